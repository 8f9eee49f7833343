// Discarding output callbacks for the thread tests: each target counts its
// position and keeps no bytes.
#pragma once

#include <cstdint>

#include "kvmp4.h"

namespace stress {

struct Discard
{
    int64_t position = 0;
    int64_t end = 0;
};

inline bool DiscardOpen(void** handle, const wchar_t*, uint32_t, uint32_t)
{
    *handle = new Discard();
    return true;
}

inline int DiscardClose(void* handle)
{
    delete static_cast<Discard*>(handle);
    return 0;
}

inline int64_t DiscardTell(void* handle)
{
    return static_cast<Discard*>(handle)->position;
}

inline int DiscardSeek(void* handle, int64_t offset, int origin)
{
    auto* d = static_cast<Discard*>(handle);
    d->position = (origin == 0 ? 0 : origin == 1 ? d->position : d->end) + offset;
    return 0;
}

inline int DiscardFlush(void*)
{
    return 0;
}

inline int DiscardRead(void*, void*, uint32_t)
{
    return 0;
}

inline int DiscardWrite(void* handle, const void*, uint32_t count)
{
    auto* d = static_cast<Discard*>(handle);
    d->position += count;
    if (d->position > d->end)
        d->end = d->position;
    return 1;
}

const EXTERNAL_IO_FUNC kDiscard = {DiscardOpen, DiscardClose, DiscardTell, DiscardSeek,
                                   DiscardFlush, DiscardRead, DiscardWrite};

// One raw AAC frame and the track it belongs to.
const uint8_t kAacFrame[8] = {0x21, 0x10, 0x05, 0x00, 0xA0, 0x19, 0x33, 0x87};
const AUDIO_TRACK_INFO kAacTrack = {48000, 0, MP4_AUDIO_AAC, 48000, 2, 2};

// A recording on discarding callbacks with its AAC track; null on failure.
inline void* OpenDiscarding(uint8_t flags = 0)
{
    void* handle = nullptr;
    if (mp4_create_file_adv(L"discard.mp4", flags, 4096, 32, MP4_IO_EXTERNAL, &kDiscard, &handle) != MP4_SUCCESS)
        return nullptr;
    if (mp4_set_audio_track(handle, &kAacTrack) != MP4_SUCCESS) {
        mp4_close_file(handle);
        return nullptr;
    }
    return handle;
}

}  // namespace stress
