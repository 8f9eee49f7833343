#!/usr/bin/env bash
# Set-up, build of the library and the example only, then the main job:
# records sample.mp4 from the streams in tests/data.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)" --target kvmp4_record
build/kvmp4_record -a tests/data/aac.adts tests/data/h264.264 sample.mp4
echo "recorded $(pwd)/sample.mp4"
