#!/usr/bin/env bash
# Makes the small fixture streams in this folder from ffmpeg's synthetic sources.
# Needs ffmpeg (Debian package; libx264, libx265 and the native AAC encoder).
# Settings are fixed and every encoder runs on one thread, so a given ffmpeg/x264/x265
# build gives the same bytes each run.
set -euo pipefail
cd "$(dirname "$0")"

FF=(ffmpeg -hide_banner -nostdin -loglevel error -y)
BITEXACT=(-fflags +bitexact -flags +bitexact)

# 320x240, 25 fps, 50 frames (2 s); 25 fps is also what the raw demuxers assume.
VSRC=(-f lavfi -i "testsrc2=size=320x240:rate=25:duration=2")

# H.264 Annex B: AUDs, no B-frames, IDR every 25 frames, SPS/PPS before every IDR.
"${FF[@]}" "${VSRC[@]}" -an -threads 1 \
  -c:v libx264 -profile:v high -preset medium -crf 30 -pix_fmt yuv420p \
  -x264-params "aud=1:bframes=0:keyint=25:min-keyint=25:scenecut=0:repeat-headers=1:threads=1:lookahead-threads=1:sliced-threads=0" \
  "${BITEXACT[@]}" -f h264 h264.264

# HEVC Annex B: AUDs, no B-frames, closed GOP, IDR every 25 frames, VPS/SPS/PPS before every IDR.
"${FF[@]}" "${VSRC[@]}" -an -threads 1 \
  -c:v libx265 -preset medium -crf 32 -pix_fmt yuv420p \
  -x265-params "log-level=quiet:aud=1:bframes=0:keyint=25:min-keyint=25:scenecut=0:open-gop=0:repeat-headers=1:pools=none:frame-threads=1" \
  "${BITEXACT[@]}" -f hevc hevc.265

# AAC-LC ADTS, 48000 Hz stereo, 2 s (440 Hz left, 660 Hz right).
"${FF[@]}" -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=2" \
  -f lavfi -i "sine=frequency=660:sample_rate=48000:duration=2" \
  -filter_complex "[0:a][1:a]join=inputs=2:channel_layout=stereo[a]" -map "[a]" \
  -c:a aac -profile:a aac_low -b:a 128k "${BITEXACT[@]}" -f adts aac.adts

# AAC-LC ADTS, 44100 Hz mono, 1 s.
"${FF[@]}" -f lavfi -i "sine=frequency=1000:sample_rate=44100:duration=1" \
  -c:a aac -profile:a aac_low -b:a 64k "${BITEXACT[@]}" -f adts aac_44k_mono.adts

# Per-frame decode checksums of the video fixtures, for interop comparisons.
"${FF[@]}" -i h264.264 "${BITEXACT[@]}" -f framemd5 h264.framemd5
"${FF[@]}" -i hevc.265 "${BITEXACT[@]}" -f framemd5 hevc.framemd5

# Decoded-audio checksums (recorded in README.md).
for f in aac.adts aac_44k_mono.adts; do
  printf '%s decoded ' "$f"
  "${FF[@]}" -i "$f" "${BITEXACT[@]}" -f md5 -
done

ls -l h264.264 hevc.265 aac.adts aac_44k_mono.adts h264.framemd5 hevc.framemd5
