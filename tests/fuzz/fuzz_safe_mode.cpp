// The frame road in safe mode, into memory, with small fuzzed placement
// steps: the layout a reader finds must be consistent after every placement
// of the movie box (checked at the flush that follows the media data box's
// new size) and after close.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "FrameRoad.h"
#include "FuzzSupport.h"
#include "Mp4Check.h"

namespace {

struct Watch
{
    int64_t mdatStart = -1;   // where the media data box header was written
    bool sizeUpdated = false; // its size was written since the last flush
    bool largeFile = false;
    bool headerTail = false;  // the 64-bit size of the header itself is due
};

Watch g_watch;
fuzz::MemoryFile g_file;

void OnWrite(fuzz::MemoryFile& file, const uint8_t* data, uint32_t count)
{
    if (g_watch.mdatStart < 0) {
        if (count == 4 && memcmp(data, "mdat", 4) == 0) {
            g_watch.mdatStart = file.position - 4;
            g_watch.headerTail = g_watch.largeFile;
        }
        return;
    }
    const int64_t sizeAt = g_watch.mdatStart + (g_watch.largeFile ? 8 : 0);
    if (file.position == sizeAt && count == (g_watch.largeFile ? 8u : 4u)) {
        g_watch.sizeUpdated = !g_watch.headerTail;
        g_watch.headerTail = false;
    }
}

void OnFlush(fuzz::MemoryFile& file)
{
    if (!g_watch.sizeUpdated)
        return;
    g_watch.sizeUpdated = false;
    fuzz::CheckMp4(file.bytes.data(), file.bytes.size());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::QuietLibrary();
    fuzz::GetFixtures();
    g_file.onWrite = OnWrite;
    g_file.onFlush = OnFlush;
    return 0;
}

// Input: a flags byte (bit 0: 64-bit times, bit 1: large file), the safe
// parameters (strategy u8 % 3, minStep, maxStep and rampLength u16 each),
// then the road.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in(data, size);
    const uint8_t choice = in.U8();
    const uint8_t flags = MP4_FLAG_SAFE_MODE | (choice & 1 ? MP4_FLAG_VERSION1 : 0) |
                          (choice & 2 ? MP4_FLAG_LARGE_FILE : 0);
    SAFE_PARAM param;
    param.strategy = in.U8() % 3;
    param.minStep = in.U16();
    param.maxStep = in.U16();
    param.rampLength = in.U16();

    g_watch = Watch();
    g_watch.largeFile = flags & MP4_FLAG_LARGE_FILE;
    void* handle = nullptr;
    if (fuzz::CreateInMemory(g_file, "safe.mp4", flags, &handle) != MP4_SUCCESS)
        fuzz::CheckFailed("creation in memory failed", 0);
    if (mp4_set_safe_param(handle, &param) != MP4_SUCCESS)
        fuzz::CheckFailed("safe parameters refused", 0);
    fuzz::PlayRoad(handle, in);
    if (mp4_close_file(handle) == MP4_SUCCESS)
        fuzz::CheckMp4(g_file.bytes.data(), g_file.bytes.size());
    return 0;
}
