// The ".info" side file that journals a recording, shared by its writer
// (CInfoFileWriter) and the repair reader.
//
// Header (5 bytes): the creation flags (8 bits), then the offset of the media
// data box's header in the media file (32 bits). Packets follow back to back:
// a kind byte and the kind's fields. All integers are unsigned big-endian.
// A string is a 32-bit count (text length + 1) followed by the text and its NUL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cwchar>

enum INFO_PACKET_TYPE : uint8_t {
    INFO_PACKET_METADATA = 1,         // type 8; key string; value (see INFO_NO_VALUE); namespace string or 32-bit 0
    INFO_PACKET_VIDEO_INFO = 2,       // timescale 32; duration 64; codec 8; width 16; height 16; sets
    INFO_PACKET_AUDIO_INFO = 3,       // timescale 32; duration 64; codec 8; rate 16; channels 16; object 8
    INFO_PACKET_VIDEO_SAMPLE = 4,     // pts 64; dts 64; key 8; size 32
    INFO_PACKET_AUDIO_SAMPLE = 5,     // timestamp 64; size 32
    INFO_PACKET_SUBTITLE_INFO = 6,    // timescale 32 (0 written as 1000); codec 8
    INFO_PACKET_SUBTITLE_SAMPLE = 7,  // timestamp 64; size 32
    INFO_PACKET_TIMECODE_INFO = 8,    // timescale 32; frame duration 64; frames 8; flags 32
    INFO_PACKET_TIMECODE_SAMPLE = 9,  // value 32 (the sample always occupies 4 bytes)
};

constexpr uint32_t INFO_HEADER_SIZE = 5;

// A metadata packet without a value (which clears a named item) is a text
// (data type 1) with the string count 0. Journals of earlier versions wrote
// this length, with no bytes behind it, for an item of any other type; the
// repair still reads it so.
constexpr uint32_t INFO_NO_VALUE = 0xFFFFFFFFu;

// Paths of the media file and its journal are held in this many wide
// characters, terminating NUL included.
constexpr size_t INFO_PATH_MAX = 1024;

// out = mediaPath followed by ".info". False (out left empty) for a null path
// or when the result with its NUL would not fit in INFO_PATH_MAX characters.
inline bool BuildInfoPath(const wchar_t* mediaPath, wchar_t (&out)[INFO_PATH_MAX])
{
    static const wchar_t kExtension[] = L".info";
    const size_t extLength = sizeof(kExtension) / sizeof(kExtension[0]) - 1;
    out[0] = L'\0';
    if (!mediaPath)
        return false;
    const size_t length = wcslen(mediaPath);
    if (length + extLength + 1 > INFO_PATH_MAX)
        return false;
    wmemcpy(out, mediaPath, length);
    wmemcpy(out + length, kExtension, extLength + 1);
    return true;
}
