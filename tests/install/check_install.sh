#!/usr/bin/env bash
# Installs a built kvmp4 into a temporary prefix and uses it from a project
# outside the tree: through find_package(kvmp4 CONFIG), through pkg-config,
# and through add_subdirectory of the source tree. Checks the installed
# files, the SONAME and the exported symbols.
#
#   check_install.sh BUILD_DIR SOURCE_DIR [CMAKE] [CC]
set -euo pipefail

build=$(realpath "$1")
source=$(realpath "$2")
cmake=${3:-cmake}
cc=${4:-cc}
jobs=${KVMP4_INSTALL_JOBS:-4}
work=$(mktemp -d /tmp/kvmp4-install.XXXXXX)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fixture=$source/tests/data/h264.264

fail() { echo "FAIL: $*" >&2; exit 1; }
# Runs the consumer program; its log lines are shown only when it fails.
record() {
  local log=$work/record.log
  "$@" 2> "$log" || { cat "$log" >&2; fail "$1 failed"; }
}

"$cmake" --install "$build" --prefix "$prefix" > "$work/install.log"

# The files, found where GNUInstallDirs put them.
lib=$(dirname "$(find "$prefix" -name libkvmp4.so.1.0.1 -print -quit)")
[ -f "$lib/libkvmp4.so.1.0.1" ] || fail "libkvmp4.so.1.0.1 not installed"
[ "$(readlink "$lib/libkvmp4.so.1")" = libkvmp4.so.1.0.1 ] || fail "libkvmp4.so.1 is not a link to libkvmp4.so.1.0.1"
[ "$(readlink "$lib/libkvmp4.so")" = libkvmp4.so.1 ] || fail "libkvmp4.so is not a link to libkvmp4.so.1"
[ -f "$prefix/include/kvmp4.h" ] || fail "kvmp4.h not installed"
for f in kvmp4Config.cmake kvmp4ConfigVersion.cmake kvmp4Targets.cmake; do
  [ -f "$lib/cmake/kvmp4/$f" ] || fail "$f not installed"
done
[ -f "$lib/pkgconfig/kvmp4.pc" ] || fail "kvmp4.pc not installed"
# What consumers link and include: nothing of spdlog or fmt.
! grep -E 'INTERFACE_(LINK_LIBRARIES|INCLUDE_DIRECTORIES)' "$lib"/cmake/kvmp4/kvmp4Targets*.cmake | grep -Eq 'fmt|spdlog' \
  || fail "the package hands spdlog or fmt to consumers"

# SONAME and exports: exactly the header's functions, each in the version node.
soname=$(readelf -d "$lib/libkvmp4.so.1.0.1" | grep SONAME)
echo "$soname"
[[ $soname == *"[libkvmp4.so.1]"* ]] || fail "SONAME is not libkvmp4.so.1"
# Needed at run time: the C and C++ runtimes only (with the dynamic loader,
# which provides thread-local storage); spdlog and fmt are inside.
needed=$(readelf -d "$lib/libkvmp4.so.1.0.1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p')
echo "needs:" $needed
for n in $needed; do
  case $n in
    libstdc++.so.*|libm.so.*|libgcc_s.so.*|libc.so.*|ld-linux*.so.*) ;;
    *) fail "libkvmp4.so.1.0.1 needs $n at run time" ;;
  esac
done
node=KVMP4_$(sed -n 's/^#define KVMP4_VERSION_MAJOR \([0-9]*\)$/\1/p' "$prefix/include/kvmp4.h")
sed -n 's/^KVMP4_API [^(]*[ *]\([a-z_0-9]*\)(.*/\1/p' "$prefix/include/kvmp4.h" | sort > "$work/declared"
{ sed "s/\$/@@$node/" "$work/declared"; echo "$node"; } | sort > "$work/expected"
nm -D --defined-only "$lib/libkvmp4.so.1.0.1" | awk '{print $NF}' | sort > "$work/exported"
diff "$work/expected" "$work/exported" || fail "exported symbols differ from the header's functions in $node"
echo "exports: $(wc -l < "$work/declared") functions in $node, nothing else"

# A consumer project outside the tree, built against the installed package.
cp -r "$source/tests/install/consumer" "$work/consumer"
mkdir "$work/out-cmake" "$work/out-pc" "$work/out-sub"
"$cmake" -S "$work/consumer" -B "$work/by-cmake" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" \
  > "$work/by-cmake.log" 2>&1 || { cat "$work/by-cmake.log"; fail "find_package(kvmp4 CONFIG) failed"; }
"$cmake" --build "$work/by-cmake" > "$work/by-cmake-build.log" || { cat "$work/by-cmake-build.log"; fail "build through find_package"; }
ldd "$work/by-cmake/record_frames" | grep -q "libkvmp4.so.1 => $lib/" || fail "find_package build does not load the installed library"
record "$work/by-cmake/record_frames" "$fixture" "$work/out-cmake"

# The same program through pkg-config alone.
export PKG_CONFIG_PATH="$lib/pkgconfig"
flags=$(pkg-config --cflags --libs kvmp4)
[[ $flags != *fmt* && $flags != *spdlog* ]] || fail "pkg-config hands spdlog or fmt to consumers: $flags"
"$cc" -std=c99 -pedantic -Wall -Wextra -Werror "$work/consumer/record_frames.c" $flags -o "$work/by-pc"
readelf -d "$work/by-pc" | grep NEEDED | grep -q "\[libkvmp4.so.1\]" || fail "the program does not need libkvmp4.so.1"
LD_LIBRARY_PATH="$lib" record "$work/by-pc" "$fixture" "$work/out-pc"
# Without the library's directory, as the README says, it does not start.
if "$work/by-pc" "$fixture" "$work/out-pc" > /dev/null 2> "$work/no-path.log"; then
  fail "the program started without the library's directory"
fi
grep -q "libkvmp4.so.1: cannot open shared object file" "$work/no-path.log" \
  || { cat "$work/no-path.log" >&2; fail "a program without the library's directory fails otherwise than the README says"; }

# The README's example program, built with the README's rpath line.
awk '/^```c$/ {on = 1; next} /^```$/ {on = 0} on' "$source/README.md" > "$work/record.c"
[ -s "$work/record.c" ] || fail "no C program in README.md"
"$cc" -std=c99 -pedantic -Wall -Wextra -Werror "$work/record.c" $flags \
  -Wl,-rpath,"$(pkg-config --variable=libdir kvmp4)" -o "$work/readme-record" || fail "the README's program does not build"
mkdir "$work/out-readme"
record "$work/readme-record" "$fixture" "$work/out-readme/record.mp4"

# The source tree inside the consumer's build: nothing of the tests, so no
# GoogleTest, and only the library with the program.
"$cmake" -S "$work/consumer" -B "$work/by-sub" -DKVMP4_SOURCE="$source" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON > "$work/by-sub.log" 2>&1 || { cat "$work/by-sub.log"; fail "add_subdirectory failed"; }
"$cmake" --build "$work/by-sub" -j"$jobs" --target help | grep -Eq 'kvmp4_tests|kvmp4_record|bench_' \
  && fail "add_subdirectory builds tests, examples or benchmarks"
"$cmake" --build "$work/by-sub" -j"$jobs" > "$work/by-sub-build.log" || { tail -30 "$work/by-sub-build.log"; fail "build through add_subdirectory"; }
record "$work/by-sub/record_frames" "$fixture" "$work/out-sub"

# The files play: ffprobe counts the recorded frames.
if command -v ffprobe > /dev/null; then
  for f in "$work"/out-*/*.mp4; do
    n=$(ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=nb_read_packets -of csv=p=0 "$f")
    want=10
    [ "$f" = "$work/out-readme/record.mp4" ] && want=50  # the whole fixture
    [ "$n" = "$want" ] || fail "$f holds $n video packets, expected $want"
    errors=$(ffprobe -v error -show_format -show_streams "$f" 2>&1 > /dev/null; ffmpeg -nostdin -v error -i "$f" -f null - 2>&1)
    [ -z "$errors" ] || fail "$f: $errors"
  done
elif [ -n "${CI:-}" ]; then
  fail "ffprobe is missing"
fi
echo "install check passed"
