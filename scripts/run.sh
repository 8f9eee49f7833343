#!/usr/bin/env bash
# Set-up, build, then the main job: records sample.mp4 from the streams in tests/data.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)"
build/kvmp4_record -a tests/data/aac.adts tests/data/h264.264 sample.mp4
echo "recorded $(pwd)/sample.mp4"
