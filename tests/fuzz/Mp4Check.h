// An independent reader of the files the library writes, with the checks
// every fuzz target makes on them. It knows the box layout only, none of the
// library's classes. A failed check prints what failed and aborts, so the
// fuzzer records the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzz {

struct Sample
{
    uint64_t offset;
    uint32_t size;
    bool operator==(const Sample& o) const { return offset == o.offset && size == o.size; }
};

struct TrackTables
{
    std::string handler;     // the handler type of the track's hdlr box
    std::vector<uint8_t> stsd;  // the sample description box, whole
    std::vector<Sample> samples;
};

struct Mp4Layout
{
    uint64_t mdatBegin = 0;  // first payload byte of the media data box
    uint64_t mdatEnd = 0;
    std::vector<TrackTables> tracks;
};

// Checks a finished file (or one laid out for a reader while recording):
// - the top-level boxes follow each other to the end of the file exactly
//   (size 0: to the end, size 1: a 64-bit size follows), with one media
//   data box and one movie box;
// - inside the movie box, the boxes walked lie inside their parents and
//   fill them;
// - per track: the sample count of stsz equals the samples that the stsc
//   runs give the chunks of stco/co64, and the count of stts; every sample
//   lies inside the media data payload.
Mp4Layout CheckMp4(const uint8_t* data, size_t size);

// Aborts with the message.
[[noreturn]] void CheckFailed(const char* what, uint64_t at);

}  // namespace fuzz
