/*
 * Writes a caption sample entry that has only the common fields, under the type chosen by
 * SetCodec, which therefore has to run before Write.
 */
#include "stsd/CMp4SubtitleStsdAtom.h"

#include <cstring>

#include <spdlog/spdlog.h>

void CMp4SubtitleStsdAtom::SetCodec(int codec)
{
    if (codec == 1)
        memcpy(m_type, "c608", 4);
    else if (codec == 2)
        memcpy(m_type, "c708", 4);
    else
        SPDLOG_ERROR("unknown subtitle codec {}", codec);
}

void CMp4SubtitleStsdAtom::WriteSampleEntry()
{
    static const uint8_t kZeros[6] = {};
    const int64_t start = m_writer->Tell();
    // Size word, type, 6 reserved bytes and the index make the 16 bytes that GetSize adds.
    m_buffer.WriteUInt32(0);
    m_buffer.WriteBytes(m_type, 4);
    m_buffer.WriteBytes(kZeros, 6);  // reserved
    m_buffer.WriteUInt16(1);         // data_reference_index
    m_buffer.Flush();
    PatchSize(uint64_t(start));
}
