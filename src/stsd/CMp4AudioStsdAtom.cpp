#include "stsd/CMp4AudioStsdAtom.h"

#include <cstring>

namespace {
constexpr uint32_t kAudioEntrySize = 36;
constexpr uint32_t kEsdsSize = 44;            // without decoder-specific information
constexpr uint32_t kEsDescriptorLength = 27;  // ditto
constexpr uint32_t kDecoderConfigLength = 13;  // ditto
constexpr uint32_t kDescriptorHead = 5;
}  // namespace

void CMp4EsdsAtom::SetDecoderConfig(const uint8_t* bytes, int32_t count)
{
    m_config.clear();
    m_configLength = 0;
    if (!bytes || count <= 0)
        return;
    m_config.assign(bytes, bytes + count);
    m_configLength = count;
}

uint32_t CMp4EsdsAtom::GetSize()
{
    return m_configLength == 0 ? kEsdsSize : kEsdsSize + kDescriptorHead + uint32_t(m_configLength);
}

void CMp4EsdsAtom::WriteDescriptor(uint8_t tag, uint32_t length)
{
    m_buffer.WriteUInt8(tag);
    m_buffer.WriteUInt8(uint8_t(0x80 | ((length >> 21) & 0x7F)));
    m_buffer.WriteUInt8(uint8_t(0x80 | ((length >> 14) & 0x7F)));
    m_buffer.WriteUInt8(uint8_t(0x80 | ((length >> 7) & 0x7F)));
    m_buffer.WriteUInt8(uint8_t(length & 0x7F));
}

void CMp4EsdsAtom::Write()
{
    const uint32_t n = uint32_t(m_configLength);
    const uint32_t extra = n == 0 ? 0 : kDescriptorHead + n;
    const int64_t start = m_buffer.Tell();
    m_buffer.WriteUInt32(0);
    WriteType(&m_buffer, "esds");
    m_buffer.WriteUInt32(0);  // version 0, flags 0
    WriteDescriptor(0x03, kEsDescriptorLength + extra);  // ES_Descriptor
    m_buffer.WriteUInt16(uint16_t(m_esId));
    m_buffer.WriteUInt8(0);  // no dependence, no URL, no OCR stream, priority 0
    WriteDescriptor(0x04, kDecoderConfigLength + extra);  // DecoderConfigDescriptor
    m_buffer.WriteUInt8(0x40);  // objectTypeIndication: ISO/IEC 14496-3 audio
    m_buffer.WriteUInt8(0x15);  // streamType audio, upStream 0, reserved 1
    m_buffer.WriteUInt24(221);  // bufferSizeDB
    m_buffer.WriteUInt32(0);    // maxBitrate
    m_buffer.WriteUInt32(0);    // avgBitrate
    if (n != 0) {
        WriteDescriptor(0x05, n);  // DecoderSpecificInfo
        m_buffer.WriteBytes(m_config.data(), n);
    }
    WriteDescriptor(0x06, 1);  // SLConfigDescriptor
    m_buffer.WriteUInt8(2);    // predefined: reserved for MP4 files
    PatchBufferSize(uint64_t(start));
    m_buffer.Flush();
}

void CMp4AudioStsdAtom::SetDecoderConfig(const uint8_t* bytes, int32_t count)
{
    memcpy(m_type, "mp4a", 4);
    m_esds.SetDecoderConfig(bytes, count);
}

uint32_t CMp4AudioStsdAtom::GetSize()
{
    return kHeaderSize + kAudioEntrySize + m_esds.GetSize();
}

void CMp4AudioStsdAtom::WriteSampleEntry()
{
    static const uint8_t kZeros[8] = {};
    const int64_t start = m_writer->Tell();
    m_buffer.WriteUInt32(0);
    m_buffer.WriteBytes(m_type, 4);
    m_buffer.WriteBytes(kZeros, 6);  // reserved
    m_buffer.WriteUInt16(1);         // data_reference_index
    m_buffer.WriteBytes(kZeros, 8);  // reserved
    m_buffer.WriteUInt16(2);         // channelcount; the real count is in the config
    m_buffer.WriteUInt16(16);        // samplesize
    m_buffer.WriteUInt16(0);         // pre_defined
    m_buffer.WriteUInt16(0);         // reserved
    // Integer part of the 16.16 samplerate; a rate it cannot hold is written as 0.
    m_buffer.WriteUInt16(m_sampleRate > 65535 ? 0 : uint16_t(m_sampleRate));
    m_buffer.WriteUInt16(0);
    m_buffer.Flush();
    m_esds.Write();
    PatchSize(uint64_t(start));
}
