// The repair exports: rebuild a recording that was never closed from its
// journal. They take no handle and no lock.

#include <cwchar>
#include <string>

#include "Mp4Muxer/InfoFileFormat.h"
#include "Mp4Repair/CMp4Repair.h"
#include "kvmp4.h"
#include "mp4/ExportCall.h"
#include "platform/Platform.h"

extern "C" {

KVMP4_API int mp4_repair_file(const wchar_t* path, bool removeInfo)
{
    if (!path)
        return NullArgument(KVMP4_HERE, "path");
    try {
        CMp4Repair repair;
        platform::SetUtf8Locale();
        return repair.Repair(path, removeInfo) ? MP4_SUCCESS : MP4_FAILED;
    } catch (...) {
        return MP4_FAILED;
    }
}

KVMP4_API int mp4_repair_file_ex(const char* path, bool removeInfo)
{
    if (!path)
        return NullArgument(KVMP4_HERE, "path");
    try {
        wchar_t buffer[INFO_PATH_MAX] = {};
        platform::SetUtf8Locale();
        // The path is UTF-8 whatever the locale holds; an invalid sequence is
        // refused rather than repaired under a mangled name.
        std::wstring wide;
        if (!platform::Utf8ToWide(path, wide)) {
            spdlog::default_logger_raw()->log(KVMP4_HERE, spdlog::level::err,
                                              "repair refused: the path is not valid UTF-8");
            return MP4_FAILED;
        }
        // No room for the terminator: longer than any path the repair takes.
        if (wide.size() >= INFO_PATH_MAX)
            return MP4_FAILED;
        wmemcpy(buffer, wide.data(), wide.size());
        return mp4_repair_file(buffer, removeInfo);
    } catch (...) {
        return MP4_FAILED;
    }
}

}  // extern "C"
