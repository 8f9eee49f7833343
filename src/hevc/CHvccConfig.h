#pragma once

#include <cstdint>
#include <vector>

class CBitReader;

// One parameter-set NAL unit of the record: the bytes exactly as handed to
// CHvccConfig::AddNalUnit (header and emulation-prevention bytes included).
// The record does not own them; the caller keeps them alive and unchanged.
struct _HVCCNALUnit
{
    uint16_t nalUnitLength;
    const uint8_t* nalUnit;
};

// All units of one NAL unit type, in arrival order (numNalus = nalUnits.size()).
struct _HVCCNALUnitArray
{
    uint8_t array_completeness; // always 0
    uint8_t NAL_unit_type;      // 0..40
    std::vector<_HVCCNALUnit> nalUnits;
};

// HEVCDecoderConfigurationRecord (ISO/IEC 14496-15) built from VPS, SPS and
// PPS NAL units. Each field holds a value that fits its width in the record.
class CHvccConfig
{
public:
    CHvccConfig() = default;

    // Stores the unit in the array of its type and merges what a VPS, SPS or
    // PPS says into the record. False for a unit that is not given (null, or
    // a length below 2), too long for the record's 16-bit length, of a type
    // above 40, or whose parameter set does not parse; a unit of a valid type
    // stays stored even when its parse fails. Prints nothing.
    bool AddNalUnit(const uint8_t* data, int32_t length);

    // Settles the fields that depend on the whole set: a
    // min_spatial_segmentation_idc that does not fit its 12 bits (none seen)
    // becomes 0, and with it parallelismType. Idempotent.
    void Finalize();

    // The writer reads the fields and arrays of the object itself.
    const CHvccConfig& GetRecord() const { return *this; }

    uint8_t configurationVersion = 1;
    uint8_t general_profile_space = 0;
    uint8_t general_tier_flag = 0;
    uint8_t general_profile_idc = 0;
    uint32_t general_profile_compatibility_flags = 0xFFFFFFFFu;
    uint64_t general_constraint_indicator_flags = 0xFFFFFFFFFFFFull; // low 48 bits
    uint8_t general_level_idc = 0;
    uint16_t min_spatial_segmentation_idc = 4097; // 4097: no bitstream restriction seen
    uint8_t parallelismType = 0;
    uint8_t chromaFormat = 0;
    uint8_t bitDepthLumaMinus8 = 0;
    uint8_t bitDepthChromaMinus8 = 0;
    uint16_t avgFrameRate = 0;
    uint8_t constantFrameRate = 0;
    uint8_t numTemporalLayers = 0;
    uint8_t temporalIdNested = 0;
    uint8_t lengthSizeMinusOne = 3;
    std::vector<_HVCCNALUnitArray> arrays;

private:
    void ParseVps(CBitReader& br);
    void ParseSps(CBitReader& br);
    void ParsePps(CBitReader& br);
    void ParseProfileTierLevel(CBitReader& br, uint32_t maxNumSubLayersMinus1);
    void ParseVui(CBitReader& br, uint32_t maxNumSubLayersMinus1);
    void MergeTemporalLayers(uint32_t maxSubLayersMinus1);
    static void SkipScalingListData(CBitReader& br);
    static void SkipShortTermRefPicSet(CBitReader& br, uint64_t idx, uint64_t numSets,
                                       uint64_t* numDeltaPocs);
    static void SkipHrdParameters(CBitReader& br, uint32_t maxNumSubLayersMinus1);
    static void SkipSubLayerHrdParameters(CBitReader& br, uint64_t cpbCnt, bool subPicParams);
};
