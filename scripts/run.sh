#!/usr/bin/env bash
# Set-up, build, then the main job: records a sample file from the streams in tests/data.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)"
if [ -x build/kvmp4_record ]; then
  build/kvmp4_record tests/data/h264.264 tests/data/aac.adts sample.mp4
  echo "recorded sample.mp4"
fi
