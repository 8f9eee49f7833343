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

class ExportCall
{
public:
    ExportCall(void* handle, spdlog::source_loc where)
    {
        if (!handle) {
            spdlog::default_logger_raw()->log(where, spdlog::level::err, "null handle");
            return;
        }
        m_pin = ValidateHandle(g_handleSet, handle);
        if (!m_pin.Get()) {
            spdlog::default_logger_raw()->log(where, spdlog::level::err, "invalid handle {}", handle);
            return;
        }
        m_muxer = &m_pin.Get()->Muxer();
        m_lock.emplace(m_muxer->GetLock());
    }

    // Null when the handle is null or not registered; the status is then 2.
    CMp4Muxer* Muxer() const { return m_muxer; }

private:
    RecordingPin m_pin;
    std::optional<CMAutoLock> m_lock;
    CMp4Muxer* m_muxer = nullptr;
};

// Logs a null argument of the export and gives MP4_FAILED.
inline int NullArgument(spdlog::source_loc where, const char* what)
{
    spdlog::default_logger_raw()->log(where, spdlog::level::err, "{} is NULL", what);
    return MP4_FAILED;
}
