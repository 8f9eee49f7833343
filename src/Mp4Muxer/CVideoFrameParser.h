// Splits one Annex B access unit into its NAL units, referencing them in place.
#pragma once

#include <cstdint>
#include <vector>

// One NAL unit inside the caller's frame buffer; valid as long as that buffer.
struct _VIDEO_SLICE
{
    int32_t size;        // bytes of the NAL unit, start code excluded
    const uint8_t* data; // its NAL unit header
};

// The NAL units of the last parsed frame, in frame order.
class CVideoFrameParser : public std::vector<_VIDEO_SLICE>
{
public:
    virtual ~CVideoFrameParser() = default;

    // Fills the list from the frame; true when at least one NAL unit was found.
    // Bytes before the first start code belong to no NAL unit; units of size 0
    // (two start codes in a row) are not listed.
    bool Parse(const uint8_t* data, int32_t size);
};
