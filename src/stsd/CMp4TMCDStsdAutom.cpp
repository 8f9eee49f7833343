/*
 * Writes the timecode sample entry from the values held by the setters. The entry is gathered in
 * m_buffer and flushed before PatchSize, which works from a position taken on the writer.
 */
#include "stsd/CMp4TMCDStsdAutom.h"

void CMp4TMCDStsdAutom::WriteSampleEntry()
{
    static const uint8_t kZeros[6] = {};
    const int64_t start = m_writer->Tell();
    m_buffer.WriteUInt32(0);
    WriteType(&m_buffer, "tmcd");
    m_buffer.WriteBytes(kZeros, 6);  // reserved
    m_buffer.WriteUInt16(1);         // data_reference_index
    m_buffer.WriteUInt32(0);         // reserved
    m_buffer.WriteUInt32(m_flags);
    m_buffer.WriteUInt32(m_timescale);
    m_buffer.WriteUInt32(m_frameDuration);
    m_buffer.WriteUInt8(m_numberOfFrames);
    m_buffer.WriteUInt8(0);
    m_buffer.WriteUInt16(0);
    m_buffer.Flush();
    PatchSize(uint64_t(start));
}
