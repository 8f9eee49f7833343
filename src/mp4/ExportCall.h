// The frame every handle export runs in: null check, registry lookup, and the
// recording's own lock held to the return, with the export's own name as the
// logged function. Nothing here holds the registry mutex while the muxer
// works or a line is logged.
#pragma once

#include <optional>

#include <spdlog/spdlog.h>

#include "Mp4Muxer/CMp4Muxer.h"
#include "kvmp4.h"
#include "mp4/HandleRegistry.h"

#define KVMP4_HERE spdlog::source_loc{__FILE__, __LINE__, static_cast<const char*>(__func__)}

// What an export does to its recording, for a call made from inside a
// callback of that same recording: it then runs in the middle of the
// recording's own call, whose lock this thread already holds.
enum class CallKind
{
    kChange,  // writes, describes or closes: refused there (it would change
              // the file under the running call)
    kQuery,   // a query or a stored setting: runs there
};

// The recordings whose calls run on this thread, innermost first: a call on
// a handle found here comes from one of that recording's callbacks.
class ActiveCall
{
public:
    ActiveCall(const void* handle, CMp4Muxer* muxer) : m_handle(handle), m_muxer(muxer), m_outer(s_innermost)
    {
        s_innermost = this;
    }
    ActiveCall(const ActiveCall&) = delete;
    ActiveCall& operator=(const ActiveCall&) = delete;
    ~ActiveCall() { s_innermost = m_outer; }

    // The muxer of the running call on this handle, or null.
    static CMp4Muxer* Find(const void* handle)
    {
        for (const ActiveCall* call = s_innermost; call; call = call->m_outer)
            if (call->m_handle == handle)
                return call->m_muxer;
        return nullptr;
    }

private:
    static inline thread_local ActiveCall* s_innermost = nullptr;

    const void* m_handle;
    CMp4Muxer* m_muxer;
    ActiveCall* m_outer;
};

// Logs that a call from inside a callback of its own handle was refused.
inline int RefuseFromCallback(const spdlog::source_loc& where)
{
    spdlog::default_logger_raw()->log(where, spdlog::level::err,
                                      "{} refused: called from a callback of the same handle", where.funcname);
    return MP4_FAILED;
}

class ExportCall
{
public:
    ExportCall(void* handle, spdlog::source_loc where, CallKind kind)
    {
        if (!handle) {
            spdlog::default_logger_raw()->log(where, spdlog::level::err, "null handle");
            return;
        }
        if (CMp4Muxer* running = ActiveCall::Find(handle)) {
            if (kind == CallKind::kChange)
                m_status = RefuseFromCallback(where);
            else
                m_muxer = running;  // under the lock the running call holds
            return;
        }
        m_pin = ValidateHandle(g_handleSet, handle);
        if (!m_pin.Get()) {
            spdlog::default_logger_raw()->log(where, spdlog::level::err, "invalid handle {}", handle);
            return;
        }
        m_muxer = &m_pin.Get()->Muxer();
        m_lock.emplace(m_muxer->GetLock());
        m_active.emplace(handle, m_muxer);
    }

    // Null when the call cannot run; Status() then gives its result.
    CMp4Muxer* Muxer() const { return m_muxer; }
    // MP4_INVALID_HANDLE for a null or unregistered handle, MP4_FAILED for a
    // call refused inside a callback.
    int Status() const { return m_status; }

private:
    RecordingPin m_pin;
    std::optional<CMAutoLock> m_lock;
    std::optional<ActiveCall> m_active;
    CMp4Muxer* m_muxer = nullptr;
    int m_status = MP4_INVALID_HANDLE;
};

// Logs a null argument of the export and gives MP4_FAILED.
inline int NullArgument(spdlog::source_loc where, const char* what)
{
    spdlog::default_logger_raw()->log(where, spdlog::level::err, "{} is NULL", what);
    return MP4_FAILED;
}
