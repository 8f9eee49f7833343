#include "Mp4Muxer/CVideoFrameParser.h"

#include <cstring>

bool CVideoFrameParser::Parse(const uint8_t* data, int32_t size)
{
    clear();
    // A start code needs three bytes and a NAL unit at least one more.
    if (data == nullptr || size <= 3)
        return false;

    const uint8_t* open = nullptr;
    auto closeAt = [&](const uint8_t* end) {
        const int32_t length = static_cast<int32_t>(end - open);
        if (length > 0)
            push_back({length, open});
    };

    // Start codes are found by their 01 byte (memchr is far faster than a
    // byte loop). The last start examined is at size - 4, so 00 00 01 in the
    // last three bytes stays in the last NAL unit, which is never empty.
    const uint8_t* const last = data + size - 1; // one past the last 01 looked at
    for (const uint8_t* p = data + 2; p < last;) {
        p = static_cast<const uint8_t*>(std::memchr(p, 1, static_cast<size_t>(last - p)));
        if (p == nullptr)
            break;
        const uint8_t* code = p - 2;
        ++p;
        if (code[0] != 0 || code[1] != 0)
            continue;
        // One zero byte in front makes a four-byte start code; further zeros
        // stay at the end of the previous unit.
        const uint8_t* start = (code > data && code[-1] == 0) ? code - 1 : code;
        if (open != nullptr)
            closeAt(start);
        open = code + 3;
    }
    if (open != nullptr)
        closeAt(data + size);
    return !empty();
}
