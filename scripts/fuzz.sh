#!/usr/bin/env bash
# Builds the fuzz targets with clang (build-fuzz), makes sure their file
# checker refuses damaged files, replays every seed input of
# tests/fuzz/corpus through its target, then fuzzes the targets side by side,
# each in one process for SECONDS (0: no time limit). A crash, a sanitizer
# report or a failed file check fails the script; the input that caused it
# is kept in build-fuzz/artifacts/. Further arguments go to every target,
# e.g. -runs=10000000 for a long run of ten million executions per target,
# or -jobs=4 -workers=4 -runs=2500000 for the same in four processes each.
# Usage: scripts/fuzz.sh [SECONDS] [libFuzzer options...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
shift || true
targets=(repair frame_road safe_mode hevc_params journal_diff)

CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKVMP4_FUZZ=ON >/dev/null
cmake --build build-fuzz -j"${FUZZ_BUILD_JOBS:-$(nproc)}" --target fuzz_targets
bin=build-fuzz/tests/fuzz
artifacts=build-fuzz/artifacts
logs=build-fuzz/logs
rm -rf "$artifacts" "$logs"
mkdir -p "$artifacts" "$logs"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The checker first: damaged copies of a good file must fail it.
if ! "$bin/fuzz_check_selftest" >"$logs/check_selftest.log" 2>&1; then
  grep "check self-test" "$logs/check_selftest.log"
  echo "the file checker lets damaged files pass; log: $logs/check_selftest.log"
  exit 1
fi

for t in "${targets[@]}"; do
  echo "replay $t: $(ls tests/fuzz/corpus/$t | wc -l) inputs"
  if ! "$bin/fuzz_$t" -artifact_prefix="$artifacts/$t-" tests/fuzz/corpus/$t/* >"$logs/$t.replay.log" 2>&1; then
    grep -E "mp4 check failed|ERROR|Running:" "$logs/$t.replay.log" | tail -n 3
    echo "replay of $t failed; log: $logs/$t.replay.log"
    exit 1
  fi
done

# New inputs go to a scratch copy; the corpus in the tree stays as it is.
# Each target runs in its own log directory, where -jobs=N also puts the
# logs of its N processes.
root=$(pwd)
pids=()
for t in "${targets[@]}"; do
  mkdir -p "$work/$t" "$logs/$t"
  (cd "$logs/$t" && exec "$root/$bin/fuzz_$t" -max_total_time="$seconds" -max_len=8192 -timeout=10 \
    -print_final_stats=1 -artifact_prefix="$root/$artifacts/$t-" "$@" "$work/$t" "$root/tests/fuzz/corpus/$t" \
    >"$root/$logs/$t/main.log" 2>&1) &
  pids+=($!)
done
failed=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then
    # With -jobs the processes log to fuzz-N.log (main.log repeats them).
    results=("$logs/$t"/fuzz-*.log)
    [ -e "${results[0]}" ] || results=("$logs/$t/main.log")
    grep -hE '^#[0-9]+[[:space:]]+DONE' "${results[@]}" | sed "s/^/fuzz $t: /"
  else
    grep -hE "mp4 check failed|ERROR|SUMMARY" "$logs/$t"/*.log | head -n 3
    echo "fuzz $t failed; logs in $logs/$t/, input in $artifacts/"
    failed=1
  fi
done
exit $failed
