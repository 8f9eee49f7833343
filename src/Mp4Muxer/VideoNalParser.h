// NAL-unit classifiers: tell a NAL unit's type and whether it is a key-frame
// picture, one class per video codec.
#pragma once

#include <cstdint>

class IVideoNalParser
{
public:
    virtual ~IVideoNalParser() = default;
    // Type from the NAL unit header; 0 for an empty unit.
    virtual uint8_t GetNalType(const uint8_t* nal, int32_t size) const = 0;
    // True when the unit belongs in a sample (not a parameter set, delimiter, ...).
    virtual bool IsSampleNal(const uint8_t* nal, int32_t size) const = 0;
    // True when the unit is an IDR picture.
    virtual bool IsKeyFrameNal(const uint8_t* nal, int32_t size) const = 0;
};

// H.264: the type is the low five bits of the first byte.
class CH264Nal : public IVideoNalParser
{
public:
    uint8_t GetNalType(const uint8_t* nal, int32_t size) const override;
    bool IsSampleNal(const uint8_t* nal, int32_t size) const override;
    bool IsKeyFrameNal(const uint8_t* nal, int32_t size) const override;
};

// HEVC: the type is bits 1..6 of the first byte.
class CHevcNal : public IVideoNalParser
{
public:
    uint8_t GetNalType(const uint8_t* nal, int32_t size) const override;
    bool IsSampleNal(const uint8_t* nal, int32_t size) const override;
    bool IsKeyFrameNal(const uint8_t* nal, int32_t size) const override;
};
