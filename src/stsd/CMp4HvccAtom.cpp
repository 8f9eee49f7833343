/*
 * Builds the hvcC box in two stages. SetParameterSets copies the three HEVC sets, feeds them to a
 * fresh record and works out the box size, so GetSize can answer before anything is written. Write
 * then requires all three lengths to be non-zero, finalizes the record and packs its fields into
 * m_buffer. SetParameterSets has to run first, since Write throws without a record.
 */
#include "stsd/CMp4HvccAtom.h"

#include <cstdio>

int16_t CMp4HvccAtom::AddSet(const uint8_t* src, int16_t length, std::vector<uint8_t>& copy,
                             const char* failLine)
{
    if (!src || length <= 0)
        return 0;
    // The record gets the address of this member copy, not src, so the caller's buffer need not
    // outlive the call.
    copy.assign(src, src + length);
    if (!m_config->AddNalUnit(copy.data(), length)) {
        printf("%s\n", failLine);
        return 0;  // the copy stays until the sets are replaced
    }
    return length;
}

void CMp4HvccAtom::SetParameterSets(const _VIDEO_CODEC_DATA* data)
{
    // The old record goes before the vectors are cleared because it points into them.
    m_config.reset();
    m_vps.clear();
    m_sps.clear();
    m_pps.clear();
    m_vpsLength = m_spsLength = m_ppsLength = 0;
    m_config.reset(new CHvccConfig());
    if (data) {
        m_vpsLength = AddSet(data->vps, data->vpsLength, m_vps,
                             "ZodIv4 : Error - Parse hevc vps fail !");
        m_spsLength = AddSet(data->sps, data->spsLength, m_sps,
                             "ZodIv4 : Error - Parse hevc sps fail !");
        m_ppsLength = AddSet(data->pps, data->ppsLength, m_pps,
                             "ZodIv4 : Error - Parse hevc pps fail !");
    }
    // 31 is the 8-byte box header plus 23 bytes of fixed fields. An array adds a type byte and a
    // 2-byte count, a unit its 2-byte length and its data. Three arrays with one unit each of 24,
    // 40 and 7 bytes give 31 + 9 + 6 + 71 = 117.
    uint32_t size = 31;
    for (const _HVCCNALUnitArray& array : m_config->GetRecord().arrays) {
        size += 3;
        for (const _HVCCNALUnit& unit : array.nalUnits)
            size += 2 + uint32_t(unit.nalUnitLength);
    }
    m_size = size;
}

void CMp4HvccAtom::Write()
{
    if (!m_config || m_vpsLength == 0 || m_spsLength == 0 || m_ppsLength == 0) {
        printf("ZodIv4 : Error - NULL hevc head !\n");
        throw 71;
    }
    m_config->Finalize();
    const CHvccConfig& r = m_config->GetRecord();

    const int64_t start = m_buffer.Tell();
    m_buffer.WriteUInt32(0);
    WriteType(&m_buffer, "hvcC");
    m_buffer.WriteUInt8(r.configurationVersion);
    m_buffer.WriteUInt8(uint8_t(((r.general_profile_space & 3) << 6) |
                                ((r.general_tier_flag & 1) << 5) | (r.general_profile_idc & 0x1F)));
    m_buffer.WriteUInt32(r.general_profile_compatibility_flags);
    // The 48 constraint bits go out as the upper 32, then the lower 16: 0x900000000000 becomes
    // 0x90000000 and 0x0000.
    const uint64_t constraints = r.general_constraint_indicator_flags & 0xFFFFFFFFFFFFull;
    m_buffer.WriteUInt32(uint32_t(constraints >> 16));
    m_buffer.WriteUInt16(uint16_t(constraints & 0xFFFF));
    m_buffer.WriteUInt8(r.general_level_idc);
    // From here the reserved bits above the narrow fields are written as ones, so a chromaFormat
    // of 1 becomes 0xFD.
    m_buffer.WriteUInt16(uint16_t(0xF000 | (r.min_spatial_segmentation_idc & 0x0FFF)));
    m_buffer.WriteUInt8(uint8_t(0xFC | (r.parallelismType & 3)));
    m_buffer.WriteUInt8(uint8_t(0xFC | (r.chromaFormat & 3)));
    m_buffer.WriteUInt8(uint8_t(0xF8 | (r.bitDepthLumaMinus8 & 7)));
    m_buffer.WriteUInt8(uint8_t(0xF8 | (r.bitDepthChromaMinus8 & 7)));
    m_buffer.WriteUInt16(r.avgFrameRate);
    m_buffer.WriteUInt8(uint8_t(((r.constantFrameRate & 3) << 6) | ((r.numTemporalLayers & 7) << 3) |
                                ((r.temporalIdNested & 1) << 2) | (r.lengthSizeMinusOne & 3)));
    m_buffer.WriteUInt8(uint8_t(r.arrays.size()));
    for (const _HVCCNALUnitArray& array : r.arrays) {
        m_buffer.WriteUInt8(uint8_t(((array.array_completeness & 1) << 7) | (array.NAL_unit_type & 0x3F)));
        m_buffer.WriteUInt16(uint16_t(array.nalUnits.size()));
        for (const _HVCCNALUnit& unit : array.nalUnits) {
            m_buffer.WriteUInt16(unit.nalUnitLength);
            m_buffer.WriteBytes(unit.nalUnit, unit.nalUnitLength);
        }
    }
    PatchBufferSize(uint64_t(start));
    m_buffer.Flush();
}
