/*
 * Writes the visual sample entry and nests the codec box in it. SetAvcConfig or SetHevcConfig
 * stores the entry type along with the parameter sets, and CodecBox later picks the box from that
 * type alone, for both GetSize and WriteSampleEntry. The last of the two calls decides what is
 * written.
 */
#include "stsd/CMp4VideoStsdAtom.h"

#include <cstring>

namespace {
// Bytes written before the codec box: 16 common, 16 pre_defined and reserved, 4 for width and
// height, 12 for the resolutions and a reserved word, 2 for frame_count, 32 for the name and 4 for
// the last two fields.
constexpr uint32_t kVisualEntrySize = 86;
}

CMp4VideoStsdAtom::CMp4VideoStsdAtom(IBaseIO* writer)
    : CMp4StsdAtom(writer), m_hvcc(writer), m_avcc(writer)
{
}

void CMp4VideoStsdAtom::SetSize(int32_t width, int32_t height)
{
    m_width = width;
    m_height = height;
}

void CMp4VideoStsdAtom::SetAvcConfig(const _VIDEO_CODEC_DATA* data)
{
    memcpy(m_type, "avc1", 4);
    m_avcc.SetParameterSets(data);
}

void CMp4VideoStsdAtom::SetHevcConfig(const _VIDEO_CODEC_DATA* data)
{
    memcpy(m_type, "hev1", 4);
    m_hvcc.SetParameterSets(data);
}

CMp4Atom* CMp4VideoStsdAtom::CodecBox()
{
    if (memcmp(m_type, "hev1", 4) == 0)
        return &m_hvcc;
    if (memcmp(m_type, "avc1", 4) == 0)
        return &m_avcc;
    return nullptr;
}

uint32_t CMp4VideoStsdAtom::GetSize()
{
    CMp4Atom* codec = CodecBox();
    return kHeaderSize + kVisualEntrySize + (codec ? codec->GetSize() : 0);
}

void CMp4VideoStsdAtom::WriteSampleEntry()
{
    static const uint8_t kZeros[32] = {};
    const int64_t start = m_writer->Tell();
    m_buffer.WriteUInt32(0);
    m_buffer.WriteBytes(m_type, 4);
    m_buffer.WriteBytes(kZeros, 6);   // reserved
    m_buffer.WriteUInt16(1);          // data_reference_index
    m_buffer.WriteUInt16(0);          // pre_defined
    m_buffer.WriteUInt16(0);          // reserved
    m_buffer.WriteBytes(kZeros, 12);  // pre_defined
    // The box has 16 bits for each dimension, so only the low 16 bits are kept.
    m_buffer.WriteUInt16(uint16_t(m_width));
    m_buffer.WriteUInt16(uint16_t(m_height));
    m_buffer.WriteUInt32(0x00480000);  // horizresolution, 72 dpi
    m_buffer.WriteUInt32(0x00480000);  // vertresolution
    m_buffer.WriteUInt32(0);           // reserved
    m_buffer.WriteUInt16(1);           // frame_count
    m_buffer.WriteBytes(kZeros, 32);   // compressorname: empty counted string
    m_buffer.WriteUInt16(0x0018);      // depth
    m_buffer.WriteUInt16(0xFFFF);      // pre_defined -1
    // The codec box writes through a buffer of its own, so the entry has to reach the writer
    // first. PatchSize comes last so that the size takes in the codec box.
    m_buffer.Flush();
    if (CMp4Atom* codec = CodecBox())
        codec->Write();
    PatchSize(uint64_t(start));
}
