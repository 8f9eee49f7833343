#!/usr/bin/env bash
# Set-up, then builds twice (plain, and with address and undefined-behaviour
# sanitizers) and runs every test in both builds (the plain one also installs
# the library into a temporary prefix and builds a consumer against it); then
# the thread tests with the thread sanitizer; then the fuzz targets (clang):
# every seed input replayed, and 30 s of fuzzing per target.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc)

# Everything is built here, whatever an earlier configuration chose.
all=(-DKVMP4_BUILD_TESTS=ON -DKVMP4_BUILD_EXAMPLES=ON -DKVMP4_BUILD_BENCH=ON)

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo "${all[@]}"
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DKVMP4_SANITIZE=ON "${all[@]}"
cmake --build build-sanitize -j"$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-sanitize --output-on-failure -j"$jobs"

# The thread tests once more with the thread sanitizer; only their targets
# (and the library) are built.
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKVMP4_SANITIZE_THREAD=ON -DKVMP4_BUILD_TESTS=ON
cmake --build build-tsan -j"$jobs" --target kvmp4_stress kvmp4_first_create kvmp4_first_create_stalled
TSAN_OPTIONS=second_deadlock_stack=1 ctest --test-dir build-tsan -L threads --output-on-failure

scripts/fuzz.sh 30
