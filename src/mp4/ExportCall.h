// The frame every handle export runs in: null check, the registry mutex held
// to the return, and the registry lookup, with the export's own name as the
// logged function.
#pragma once

#include <mutex>

#include <spdlog/spdlog.h>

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
        m_hold = std::unique_lock<std::recursive_mutex>(g_handleMutex);
        if (ValidateHandle(g_handleSet, handle) != MP4_SUCCESS) {
            spdlog::default_logger_raw()->log(where, spdlog::level::err, "invalid handle {}", handle);
            return;
        }
        m_muxer = static_cast<CMp4Muxer*>(handle);
    }

    // Null when the handle is null or not registered; the status is then 2.
    CMp4Muxer* Muxer() const { return m_muxer; }

private:
    std::unique_lock<std::recursive_mutex> m_hold;
    CMp4Muxer* m_muxer = nullptr;
};

// Logs a null argument of the export and gives MP4_FAILED.
inline int NullArgument(spdlog::source_loc where, const char* what)
{
    spdlog::default_logger_raw()->log(where, spdlog::level::err, "{} is NULL", what);
    return MP4_FAILED;
}
