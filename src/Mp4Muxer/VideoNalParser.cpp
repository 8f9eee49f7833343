#include "Mp4Muxer/VideoNalParser.h"

namespace {
// A unit without a header byte has no type and is neither a sample nor a key frame.
bool HasHeader(const uint8_t* nal, int32_t size)
{
    return nal != nullptr && size > 0;
}
} // namespace

uint8_t CH264Nal::GetNalType(const uint8_t* nal, int32_t size) const
{
    if (!HasHeader(nal, size))
        return 0;
    return nal[0] & 0x1F;
}

bool CH264Nal::IsSampleNal(const uint8_t* nal, int32_t size) const
{
    if (!HasHeader(nal, size))
        return false;
    // SEI, SPS, PPS and access unit delimiter.
    const uint8_t type = GetNalType(nal, size);
    return type < 6 || type > 9;
}

bool CH264Nal::IsKeyFrameNal(const uint8_t* nal, int32_t size) const
{
    if (!HasHeader(nal, size))
        return false;
    return GetNalType(nal, size) == 5;
}

uint8_t CHevcNal::GetNalType(const uint8_t* nal, int32_t size) const
{
    if (!HasHeader(nal, size))
        return 0;
    return (nal[0] >> 1) & 0x3F;
}

bool CHevcNal::IsSampleNal(const uint8_t* nal, int32_t size) const
{
    if (!HasHeader(nal, size))
        return false;
    // Picture slices (0..21) and prefix SEI (39).
    const uint8_t type = GetNalType(nal, size);
    return type <= 21 || type == 39;
}

bool CHevcNal::IsKeyFrameNal(const uint8_t* nal, int32_t size) const
{
    if (!HasHeader(nal, size))
        return false;
    // IDR_W_RADL and IDR_N_LP.
    const uint8_t type = GetNalType(nal, size);
    return type == 19 || type == 20;
}
