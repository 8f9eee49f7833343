// The frame road: fuzzed bytes read as a sequence of calls on one recording
// (track set-ups in any order, video frames from the fixtures or from the
// input, raw and ADTS audio, caption packets, timecode, metadata, queries).
//
// Each call is one operation byte (kind = byte % kOpCount) and its fields:
//   kSetVideo     a: codec a&1 (H.264, HEVC); a&2 the fixture's parameter
//                 sets, else none (taken from the stream); timescale by
//                 (a>>2)&3; width, height u16
//   kSetAudio     a: a&1 ADTS, else AAC with rate u16, channels u8, object u8;
//                 timescale by (a>>2)&3
//   kSetSubtitle  a: codec 1 + (a&1), or a itself when a&2 (mostly unknown
//                 codecs); timescale by (a>>2)&3
//   kSetTimeCode  timescale u16, frame duration u8, frames u8, flags u8
//   kMetadata     type u8, key (length u8, bytes), value (length u8, bytes,
//                 length 255: no value), namespace flag u8
//   kVideoFixture index u8, time step u8: a fixture access unit of the codec
//                 set up last (H.264 before any set-up)
//   kVideoBytes   length u16, bytes, time step u8
//   kAudioAdts    index u8, time step u8
//   kAudioRaw     index u8, time step u8
//   kAudioBytes   length u16, bytes, time step u8
//   kSubtitle     length u8, bytes, time step u8
//   kTimeCode     value u32
//   kQueries      the duration, movie box size and bit-rate queries
//   kRun          count u8: count fixture access units with ADTS frames
//                 between them, interleaved by time
//   kMark         the caller's mark (journal_diff: the moment to copy)
// The road ends after kRoadFrameLimit frame calls, which keeps one run
// short whatever the input.
#pragma once

#include <cstdint>

#include "FuzzSupport.h"

namespace fuzz {

enum RoadOp : uint8_t {
    kSetVideo,
    kSetAudio,
    kSetSubtitle,
    kSetTimeCode,
    kMetadata,
    kVideoFixture,
    kVideoBytes,
    kAudioAdts,
    kAudioRaw,
    kAudioBytes,
    kSubtitle,
    kTimeCode,
    kQueries,
    kRun,
    kMark,
    kOpCount
};

constexpr unsigned kRoadFrameLimit = 64;

struct RoadSummary
{
    bool repeatedSetUp = false;  // some kind of track was set up more than once
};

// Plays the road on the handle until the input or the frame budget ends;
// onMark runs at each kMark.
RoadSummary PlayRoad(void* handle, Input& in, void (*onMark)(void* context) = nullptr,
                     void* context = nullptr);

}  // namespace fuzz
