// Helpers of the muxer tests: the box readers they share, capturing the
// default logger and an in-memory target for MP4_IO_EXTERNAL.
#pragma once

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "box_bytes.h"
#include "interop/InteropUtil.h"
#include "kvmp4.h"

namespace muxertest {

using boxtest::ReadType;
using boxtest::ReadU32;
using boxtest::ReadU64;
using interop::Bytes;

// Captures the default logger's lines ("level text") while alive.
class LogCapture
{
public:
    LogCapture() : m_previous(spdlog::default_logger())
    {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(m_stream);
        sink->set_pattern("%l %v");
        auto logger = std::make_shared<spdlog::logger>("muxer_capture", sink);
        logger->set_level(spdlog::level::trace);
        spdlog::set_default_logger(logger);
    }
    ~LogCapture() { spdlog::set_default_logger(m_previous); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string Text() const { return m_stream.str(); }
    bool Has(const std::string& line) const { return Text().find(line + "\n") != std::string::npos; }
    // Occurrences of the text anywhere in the lines.
    size_t CountText(const std::string& text) const
    {
        size_t n = 0;
        const std::string all = Text();
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
            ++n;
        return n;
    }
    // Occurrences of the text as the end of a line.
    size_t Count(const std::string& line) const { return CountText(line + "\n"); }
    void Clear() { m_stream.str(""); }

private:
    std::shared_ptr<spdlog::logger> m_previous;
    std::ostringstream m_stream;
};

// An in-memory target for MP4_IO_EXTERNAL: writes land at the position
// (gaps read as zeros); a write can be made to fail.
struct MemTarget
{
    Bytes bytes;
    int64_t pos = 0;
    bool openResult = true;
    int64_t failWritesFrom = -1;  // a write reaching past this position fails
    bool closed = false;
};

// The target the next open hands out.
inline MemTarget* g_target = nullptr;

inline bool MemOpen(void** handle, const wchar_t*, uint32_t, uint32_t)
{
    *handle = g_target;
    return g_target->openResult;
}
inline int MemClose(void* h)
{
    static_cast<MemTarget*>(h)->closed = true;
    return 0;
}
inline int64_t MemTell(void* h) { return static_cast<MemTarget*>(h)->pos; }
inline int MemSeek(void* h, int64_t offset, int origin)
{
    auto* t = static_cast<MemTarget*>(h);
    t->pos = origin == 0 ? offset : origin == 1 ? t->pos + offset : int64_t(t->bytes.size()) + offset;
    return 0;
}
inline int MemFlush(void*) { return 0; }
inline int MemRead(void*, void*, uint32_t) { return 0; }
inline int MemWrite(void* h, const void* src, uint32_t count)
{
    auto* t = static_cast<MemTarget*>(h);
    if (t->failWritesFrom >= 0 && t->pos + int64_t(count) > t->failWritesFrom)
        return 0;
    if (t->bytes.size() < uint64_t(t->pos) + count)
        t->bytes.resize(size_t(t->pos) + count);
    memcpy(t->bytes.data() + t->pos, src, count);
    t->pos += count;
    return 1;
}
inline const _EXTERNAL_IO_FUNC kMemFuncs = {MemOpen, MemClose, MemTell, MemSeek, MemFlush, MemRead, MemWrite};

// An in-memory target for MP4_IO_EXTERNAL that keeps apart the bytes
// written and the bytes flushed (what a crash would leave), counts writes,
// can fail every write from a given count on, and runs a hook at the start
// of each call.
struct FlushTarget
{
    Bytes written;
    Bytes flushed;
    int64_t pos = 0;
    int64_t writes = 0;
    int64_t failFromWrite = -1;
    std::function<void()> onCall;
};

inline FlushTarget* g_flushTarget = nullptr;

inline FlushTarget& Hooked(void* h)
{
    auto& t = *static_cast<FlushTarget*>(h);
    if (t.onCall)
        t.onCall();
    return t;
}
inline bool FlushOpen(void** handle, const wchar_t*, uint32_t, uint32_t)
{
    *handle = g_flushTarget;
    return true;
}
inline int FlushClose(void*) { return 0; }
inline int64_t FlushTell(void* h) { return Hooked(h).pos; }
inline int FlushSeek(void* h, int64_t offset, int origin)
{
    FlushTarget& t = Hooked(h);
    t.pos = origin == 0 ? offset : origin == 1 ? t.pos + offset : int64_t(t.written.size()) + offset;
    return 0;
}
inline int FlushFlush(void* h)
{
    FlushTarget& t = Hooked(h);
    t.flushed = t.written;
    return 0;
}
inline int FlushWrite(void* h, const void* src, uint32_t count)
{
    FlushTarget& t = Hooked(h);
    if (t.failFromWrite >= 0 && t.writes >= t.failFromWrite)
        return 0;
    ++t.writes;
    if (t.written.size() < uint64_t(t.pos) + count)
        t.written.resize(size_t(t.pos) + count);
    memcpy(t.written.data() + t.pos, src, count);
    t.pos += count;
    return 1;
}
inline const _EXTERNAL_IO_FUNC kFlushFuncs = {FlushOpen, FlushClose, FlushTell, FlushSeek,
                                              FlushFlush, MemRead, FlushWrite};

}  // namespace muxertest
