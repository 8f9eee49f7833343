// Helpers of the track and movie box tests: track records to describe, walking
// a written box tree, the fields read from its headers, and capturing the
// default logger.
#pragma once

#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "box_bytes.h"
#include "kvmp4.h"

namespace tracktest {

using boxtest::ReadType;
using boxtest::ReadU32;
using boxtest::ReadU64;
using Bytes = std::vector<uint8_t>;

// ---- Track records ----------------------------------------------------------

inline constexpr uint8_t kSps[] = {0x67, 0x42, 0xC0, 0x1E, 0x95, 0xA0};
inline constexpr uint8_t kPps[] = {0x68, 0xCE, 0x38, 0x80};

// H.264 at 320x240 with the parameter sets above.
inline _VIDEO_TRACK_INFO VideoInfo(uint32_t timescale, uint64_t sampleDuration = 0)
{
    _VIDEO_TRACK_INFO info{};
    info.timescale = timescale;
    info.sampleDuration = sampleDuration;
    info.codec = MP4_VIDEO_H264;
    info.width = 320;
    info.height = 240;
    info.codecData.sps = kSps;
    info.codecData.spsLength = sizeof kSps;
    info.codecData.pps = kPps;
    info.codecData.ppsLength = sizeof kPps;
    return info;
}

// Raw AAC LC, 48 kHz stereo.
inline _AUDIO_TRACK_INFO AudioInfo(uint32_t timescale, uint64_t sampleDuration = 0)
{
    _AUDIO_TRACK_INFO info{};
    info.timescale = timescale;
    info.sampleDuration = sampleDuration;
    info.codec = MP4_AUDIO_AAC;
    info.sampleRate = 48000;
    info.channels = 2;
    info.objectType = 2;
    return info;
}

inline _SUBTITLE_TRACK_INFO CaptionInfo(uint32_t timescale = 1000)
{
    _SUBTITLE_TRACK_INFO info{};
    info.codec = MP4_SUBTITLE_CEA608;
    info.timescale = timescale;
    return info;
}

// One frame per sample, 25 frames a second.
inline _TIMECODE_TRACK_INFO TimeCodeInfo(uint32_t timescale)
{
    _TIMECODE_TRACK_INFO info{};
    info.timescale = timescale;
    info.frameDuration = 1;
    info.numberOfFrames = 25;
    return info;
}

// ---- Written boxes ----------------------------------------------------------

// Offset of the box reached from the box at `at` through the child types of
// `path` (plain containers only); npos when a step is missing.
inline size_t FindPath(const Bytes& b, size_t at, std::initializer_list<const char*> path)
{
    for (const char* type : path) {
        if (at == std::string::npos || at + 8 > b.size())
            return std::string::npos;
        at = boxtest::Find(b, at + 8, at + ReadU32(b, at), type);
    }
    return at;
}

// Every box of the type among the children of the box at `at`.
inline std::vector<size_t> FindAll(const Bytes& b, size_t at, const char* type)
{
    std::vector<size_t> found;
    const size_t end = at + ReadU32(b, at);
    for (size_t p = at + 8; p + 8 <= end; p += ReadU32(b, p)) {
        if (ReadType(b, p + 4) == type)
            found.push_back(p);
        if (ReadU32(b, p) < 8)
            break;
    }
    return found;
}

// Child types of the box at `at`.
inline std::vector<std::string> ChildTypes(const Bytes& b, size_t at)
{
    return boxtest::Children(b, at + 8, at + ReadU32(b, at));
}

// Header fields by version (byte 8 of the full box).
inline bool IsVersion1(const Bytes& b, size_t box) { return b[box + 8] == 1; }

inline uint64_t TkhdDuration(const Bytes& b, size_t tkhd)
{
    return IsVersion1(b, tkhd) ? ReadU64(b, tkhd + 36) : ReadU32(b, tkhd + 28);
}

inline uint32_t TkhdTrackId(const Bytes& b, size_t tkhd)
{
    return ReadU32(b, tkhd + (IsVersion1(b, tkhd) ? 28 : 20));
}

inline uint64_t ElstDuration(const Bytes& b, size_t elst)
{
    return IsVersion1(b, elst) ? ReadU64(b, elst + 16) : ReadU32(b, elst + 16);
}

inline uint32_t MdhdTimeScale(const Bytes& b, size_t mdhd)
{
    return ReadU32(b, mdhd + (IsVersion1(b, mdhd) ? 28 : 20));
}

inline uint64_t MdhdDuration(const Bytes& b, size_t mdhd)
{
    return IsVersion1(b, mdhd) ? ReadU64(b, mdhd + 32) : ReadU32(b, mdhd + 24);
}

inline uint64_t MvhdDuration(const Bytes& b, size_t mvhd)
{
    return IsVersion1(b, mvhd) ? ReadU64(b, mvhd + 32) : ReadU32(b, mvhd + 24);
}

inline uint32_t MvhdNextTrackId(const Bytes& b, size_t mvhd)
{
    return ReadU32(b, mvhd + (IsVersion1(b, mvhd) ? 116 : 104));
}

// Entries of a table box whose entries start at 16 (count at 12), each of
// `words` 32-bit words.
inline std::vector<std::vector<uint32_t>> Entries(const Bytes& b, size_t box, int words)
{
    std::vector<std::vector<uint32_t>> entries;
    const uint32_t count = ReadU32(b, box + 12);
    for (uint32_t i = 0; i < count; ++i) {
        std::vector<uint32_t> e;
        for (int w = 0; w < words; ++w)
            e.push_back(ReadU32(b, box + 16 + (size_t(i) * words + w) * 4));
        entries.push_back(e);
    }
    return entries;
}

// Captures the default logger's lines ("level text") while alive.
class LogCapture
{
public:
    LogCapture() : m_previous(spdlog::default_logger())
    {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(m_stream);
        sink->set_pattern("%l %v [%!]");
        auto logger = std::make_shared<spdlog::logger>("track_capture", sink);
        logger->set_level(spdlog::level::trace);
        spdlog::set_default_logger(logger);
    }
    ~LogCapture() { spdlog::set_default_logger(m_previous); }
    std::string Text() const { return m_stream.str(); }

private:
    std::shared_ptr<spdlog::logger> m_previous;
    std::ostringstream m_stream;
};

}  // namespace tracktest
