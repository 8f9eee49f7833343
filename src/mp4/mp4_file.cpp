// The create and close exports: path checks, the one-time logging set-up,
// and creation, registration, closing and deletion of muxers.

#include <cwchar>
#include <memory>
#include <string>

#include <spdlog/spdlog.h>

#include "Mp4Muxer/CMp4Muxer.h"
#include "kvmp4.h"
#include "mp4/ExportCall.h"
#include "mp4/HandleRegistry.h"
#include "mp4/Logging.h"
#include "platform/Platform.h"

namespace {

// A muxer keeps its path in 1024 wide characters; with room for the
// terminator and a spare one, paths of up to 1022 characters are taken.
constexpr size_t kPathBuffer = 1024;
constexpr size_t kPathRefused = 1023;

constexpr uint32_t kFileParam1 = 4096;
constexpr uint32_t kFileParam2 = 32;

void LogError(const spdlog::source_loc& where, const char* text)
{
    spdlog::default_logger_raw()->log(where, spdlog::level::err, text);
}

// Null arguments and the path limit, checked before anything of the
// creation happens. MP4_SUCCESS when the creation may go on.
int CheckWidePath(const wchar_t* path, void** handle, const spdlog::source_loc& where)
{
    if (!path)
        return NullArgument(where, "path");
    if (!handle)
        return NullArgument(where, "handle");
    if (wcsnlen(path, kPathRefused) >= kPathRefused) {
        LogError(where, "file path reach the max path size 1024");
        return MP4_FAILED;
    }
    return MP4_SUCCESS;
}

// The multibyte forms: UTF-8 whatever the process locale holds, converted
// into a zero-filled buffer of 1024 wide characters.
int ConvertPath(const char* path, void** handle, wchar_t (&buffer)[kPathBuffer],
                const spdlog::source_loc& where)
{
    if (!path)
        return NullArgument(where, "path");
    if (!handle)
        return NullArgument(where, "handle");
    std::wstring wide;
    if (!platform::Utf8ToWide(path, wide)) {
        LogError(where, "wcstombs failed");
        return MP4_FAILED;
    }
    if (wide.size() >= kPathRefused) {
        LogError(where, "file path reach the max path size 1024");
        return MP4_FAILED;
    }
    wmemset(buffer, 0, kPathBuffer);
    wmemcpy(buffer, wide.data(), wide.size());
    return MP4_SUCCESS;
}

// Creates and registers a muxer; *handle is written only on success. No
// registry lock is held while the muxer opens its output and writes the
// header boxes, so a slow output holds up no other recording.
int CreateMuxer(const wchar_t* path, uint8_t flags, uint32_t param1, uint32_t param2, int ioMode,
                const EXTERNAL_IO_FUNC* pFunc, void** handle)
{
    std::unique_ptr<CMp4Muxer> muxer(new CMp4Muxer());
    if (!muxer->Create(path, param1, param2, flags, ioMode, pFunc))
        return MP4_INVALID_HANDLE;
    *handle = RegisterHandle(g_handleSet, std::make_shared<Recording>(std::move(muxer)));
    return MP4_SUCCESS;
}

void LogUnexpected(const spdlog::source_loc& where)
{
    try {
        LogError(where, "unexpected failure");
    } catch (...) {
    }
}

// The multibyte create forms: the path converted, then the wide form.
template <typename Create>
int WithWidePath(const char* path, void** handle, const spdlog::source_loc& where, Create&& create)
{
    try {
        platform::SetUtf8Locale();
        wchar_t buffer[kPathBuffer];
        const int converted = ConvertPath(path, handle, buffer, where);
        if (converted != MP4_SUCCESS)
            return converted;
        return create(buffer);
    } catch (...) {
        LogUnexpected(where);
        return MP4_INVALID_HANDLE;
    }
}

}  // namespace

extern "C" {

KVMP4_API int mp4_create_file(const wchar_t* path, uint8_t flags, void** handle)
{
    try {
        const int checked = CheckWidePath(path, handle, KVMP4_HERE);
        if (checked != MP4_SUCCESS)
            return checked;
        SetupLogging();
        return CreateMuxer(path, flags, kFileParam1, kFileParam2, MP4_IO_FILE, nullptr, handle);
    } catch (...) {
        LogUnexpected(KVMP4_HERE);
        return MP4_INVALID_HANDLE;
    }
}

KVMP4_API int mp4_create_file_ex(const char* path, uint8_t flags, void** handle)
{
    return WithWidePath(path, handle, KVMP4_HERE,
                        [&](const wchar_t* wide) { return mp4_create_file(wide, flags, handle); });
}

KVMP4_API int mp4_create_file_adv(const wchar_t* path, uint8_t flags, uint32_t param1,
                                  uint32_t param2, int ioMode, const EXTERNAL_IO_FUNC* pFunc,
                                  void** handle)
{
    try {
        const int checked = CheckWidePath(path, handle, KVMP4_HERE);
        if (checked != MP4_SUCCESS)
            return checked;
        platform::SetUtf8Locale();
        return CreateMuxer(path, flags, param1, param2, ioMode, pFunc, handle);
    } catch (...) {
        LogUnexpected(KVMP4_HERE);
        return MP4_INVALID_HANDLE;
    }
}

KVMP4_API int mp4_create_file_adv_ex(const char* path, uint8_t flags, uint32_t param1,
                                     uint32_t param2, int ioMode, const EXTERNAL_IO_FUNC* pFunc,
                                     void** handle)
{
    return WithWidePath(path, handle, KVMP4_HERE, [&](const wchar_t* wide) {
        return mp4_create_file_adv(wide, flags, param1, param2, ioMode, pFunc, handle);
    });
}

KVMP4_API int mp4_close_file(void* handle)
{
    try {
        if (!handle) {
            LogError(KVMP4_HERE, "null handle");
            return MP4_INVALID_HANDLE;
        }
        // From a callback of the handle, the close would wait for the very
        // call that runs the callback.
        if (ActiveCall::Find(handle))
            return RefuseFromCallback(KVMP4_HERE);
        // Unregistered first, so no new call reaches the muxer; the calls
        // already running on it finish before it closes.
        std::shared_ptr<Recording> recording = UnregisterHandle(g_handleSet, handle);
        if (!recording) {
            spdlog::default_logger_raw()->log(KVMP4_HERE, spdlog::level::err, "invalid handle {}", handle);
            return MP4_INVALID_HANDLE;
        }
        recording->WaitIdle();
        bool closed = false;
        {
            // Calls from the close's own callbacks find the recording here.
            const ActiveCall active(handle, &recording->Muxer());
            closed = recording->Muxer().Close();
        }
        if (!closed) {
            // The handle stays valid: every later call finds no open file.
            RegisterHandle(g_handleSet, handle, std::move(recording));
            return MP4_FAILED;
        }
        return MP4_SUCCESS;  // the muxer goes with the last reference
    } catch (...) {
        LogUnexpected(KVMP4_HERE);
        return MP4_FAILED;
    }
}

}  // extern "C"
