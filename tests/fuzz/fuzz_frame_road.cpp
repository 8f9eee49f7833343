// Fuzzed sequences of calls on one recording written into memory: every file
// that closes with success must be consistent.

#include <cstddef>
#include <cstdint>

#include "FrameRoad.h"
#include "FuzzSupport.h"
#include "Mp4Check.h"

namespace {

fuzz::MemoryFile g_file;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::QuietLibrary();
    fuzz::GetFixtures();
    return 0;
}

// Input: a flags byte (bit 0: 64-bit times, bit 1: large file, bit 2: a
// QuickTime file), then the road.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in(data, size);
    const uint8_t choice = in.U8();
    const uint8_t flags = (choice & 1 ? MP4_FLAG_VERSION1 : 0) | (choice & 2 ? MP4_FLAG_LARGE_FILE : 0);
    void* handle = nullptr;
    if (fuzz::CreateInMemory(g_file, choice & 4 ? "road.mov" : "road.mp4", flags, &handle) != MP4_SUCCESS)
        fuzz::CheckFailed("creation in memory failed", 0);
    fuzz::PlayRoad(handle, in);
    if (mp4_close_file(handle) == MP4_SUCCESS)
        fuzz::CheckMp4(g_file.bytes.data(), g_file.bytes.size());
    return 0;
}
