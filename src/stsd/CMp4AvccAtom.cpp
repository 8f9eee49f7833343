/*
 * Keeps private copies of one SPS and one PPS and builds the avcC record from them in the buffer,
 * which is flushed once its size is patched in. SetParameterSets must have supplied both sets
 * before Write is called.
 */
#include "stsd/CMp4AvccAtom.h"

#include <cstdio>

namespace {
// Copies a parameter set; returns its length, 0 when it is not given.
int16_t CopySet(const uint8_t* src, int16_t length, std::vector<uint8_t>& copy)
{
    copy.clear();
    if (!src || length <= 0)
        return 0;
    copy.assign(src, src + length);
    // The result is never negative, so the size sum cannot wrap.
    return length;
}
}  // namespace

void CMp4AvccAtom::SetParameterSets(const _VIDEO_CODEC_DATA* data)
{
    m_spsLength = CopySet(data ? data->sps : nullptr, data ? data->spsLength : 0, m_sps);
    m_ppsLength = CopySet(data ? data->pps : nullptr, data ? data->ppsLength : 0, m_pps);
    // 19 is the 8-byte box header plus 11 fixed bytes; sets of 10 and 4 bytes give 33.
    m_size = 19 + uint32_t(m_spsLength) + uint32_t(m_ppsLength);
}

void CMp4AvccAtom::Write()
{
    // Checked before anything is buffered; the three profile and level bytes are read from SPS
    // offsets 1 to 3, hence the minimum of 4.
    if (m_spsLength < 4 || m_ppsLength < 1) {
        printf("ZodIv4 : Error - Invalid sps(%d) or pps(%d) size !\n", int(m_spsLength),
               int(m_ppsLength));
        throw 49;
    }
    const int64_t start = m_buffer.Tell();
    // Placeholder for the box size, filled in by PatchBufferSize below.
    m_buffer.WriteUInt32(0);
    WriteType(&m_buffer, "avcC");
    m_buffer.WriteUInt8(1);  // configurationVersion
    // AVCProfileIndication, profile_compatibility, AVCLevelIndication
    m_buffer.WriteBytes(m_sps.data() + 1, 3);
    m_buffer.WriteUInt8(0xFF);  // lengthSizeMinusOne 3
    m_buffer.WriteUInt8(0xE1);  // one SPS
    m_buffer.WriteUInt16(uint16_t(m_spsLength));
    m_buffer.WriteBytes(m_sps.data(), uint32_t(m_spsLength));
    m_buffer.WriteUInt8(1);  // one PPS
    m_buffer.WriteUInt16(uint16_t(m_ppsLength));
    m_buffer.WriteBytes(m_pps.data(), uint32_t(m_ppsLength));
    PatchBufferSize(uint64_t(start));
    m_buffer.Flush();
}
