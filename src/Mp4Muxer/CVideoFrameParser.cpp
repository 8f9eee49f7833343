#include "Mp4Muxer/CVideoFrameParser.h"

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

    // The last position examined is size - 4, so 00 00 01 in the last three
    // bytes stays in the last NAL unit, which is never empty.
    for (int32_t i = 0; i < size - 3; ++i) {
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1)
            continue;
        // One zero byte in front makes a four-byte start code; further zeros
        // stay at the end of the previous unit.
        const int32_t start = (i > 0 && data[i - 1] == 0) ? i - 1 : i;
        if (open != nullptr)
            closeAt(data + start);
        open = data + i + 3;
    }
    if (open != nullptr)
        closeAt(data + size);
    return !empty();
}
