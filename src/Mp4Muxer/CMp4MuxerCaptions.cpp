// Caption samples: a CEA-608 or CEA-708 packet (laid out like an ancillary
// data packet: 0x61, a secondary identifier, a count, then the data) becomes
// the small boxes of a QuickTime closed-caption sample.
//
//   CEA-608 (identifier 2): triplets of a type byte (low two bits: 0 field 1,
//     1 field 2, 2 and 3 CEA-708 data) and a byte pair. Each field 1 or 2
//     pair is stored as a 10-byte "cdat" or "cdt2" box; others are skipped.
//   CEA-708 (identifier 1): the count bytes after the header are stored as
//     one "ccdp" box.
//
// A packet in the wrong form is stored as an empty sample at its time.

#include <spdlog/spdlog.h>

#include <cstring>

#include "Mp4Muxer/CMp4Muxer.h"
#include "io/BigEndian.h"
#include "moov/CMp4MoovAtom.h"

namespace {

constexpr uint8_t kCaptionDataId = 0x61;
constexpr uint8_t kCc608Id = 2;
constexpr uint8_t kCc708Id = 1;
constexpr uint32_t kPacketHeader = 3;
constexpr uint32_t kCc608BoxSize = 10;
constexpr uint32_t kCcdpHeader = 8;

bool IsCc608Packet(const uint8_t* data, uint32_t size)
{
    return data != nullptr && size >= 6 && data[0] == kCaptionDataId && data[1] == kCc608Id;
}

bool IsCc708Packet(const uint8_t* data, uint32_t size)
{
    return data != nullptr && size >= kPacketHeader && data[0] == kCaptionDataId &&
           data[1] == kCc708Id && size - kPacketHeader >= data[2];
}

// Every triplet stored as a box must keep the sample size within 32 bits.
bool Cc608Fits(uint32_t size)
{
    return uint64_t((size - kPacketHeader) / 3) * kCc608BoxSize <= UINT32_MAX;
}

// The bytes WriteCC608 / WriteCC708 store for the packet; 0 when refused.
uint64_t Cc608SampleBytes(const uint8_t* data, uint32_t size)
{
    if (!IsCc608Packet(data, size) || !Cc608Fits(size))
        return 0;
    uint64_t bytes = 0;
    for (uint32_t at = kPacketHeader; size - at >= 3; at += 3) {
        if ((data[at] & 3) < 2)
            bytes += kCc608BoxSize;
    }
    return bytes;
}

uint64_t Cc708SampleBytes(const uint8_t* data, uint32_t size)
{
    return IsCc708Packet(data, size) ? uint64_t(data[2]) + kCcdpHeader : 0;
}

}  // namespace

bool CMp4Muxer::WriteSubtitleFrame(const _MEDIA_FRAME* frame)
{
    if (!IsOpen()) {
        SPDLOG_ERROR("file not open!");
        return false;
    }
    if (FramesStopped())
        return false;
    // The codec is checked first, so that a packet that cannot be stored
    // writes nothing at all, not even a movie box placed by the safe-mode check.
    const int32_t codec = m_subtitleInfo.codec;
    if (codec != MP4_SUBTITLE_CEA608 && codec != MP4_SUBTITLE_CEA708) {
        SPDLOG_ERROR("unknown subtitle codec type {}", codec);
        return false;
    }
    const uint8_t* data = frame->data;
    const uint32_t size = uint32_t(frame->size);

    // A CEA-608 sample can be more than three times the packet: the checks
    // take the bytes the sample will occupy, not the packet size.
    const uint64_t stored =
        codec == MP4_SUBTITLE_CEA608 ? Cc608SampleBytes(data, size) : Cc708SampleBytes(data, size);
    if (!CheckDataLimit(stored) || !CheckSafeWrite(stored))
        return false;

    CMAutoLock lock(&m_lock);
    uint32_t written = 0;
    try {
        // A refused packet has written nothing and is stored as an empty sample.
        if (codec == MP4_SUBTITLE_CEA608)
            WriteCC608(data, size, &written);
        else
            WriteCC708(data, size, &written);
    } catch (...) {
        return false;
    }
    if (!m_writer->IsOpen())
        return false;
    const bool recorded =
        AddSample([&] { m_moov->AddSubtitleSample(uint64_t(m_dataPos), written, frame->timestamp); });
    m_dataPos += written;
    if (!recorded)
        return false;
    if (m_infoFile.IsOpen() && !m_infoFile.WriteSubtitleSample(written, frame->timestamp))
        return false;
    return true;
}

bool CMp4Muxer::WriteCC608(const uint8_t* data, uint32_t size, uint32_t* written)
{
    *written = 0;
    if (!IsCc608Packet(data, size)) {
        SPDLOG_ERROR("subtitle 608 frame format error");
        return false;
    }
    if (!Cc608Fits(size)) {
        SPDLOG_ERROR("subtitle 608 frame of {} bytes too large for one sample", size);
        return false;
    }
    uint8_t box[kCc608BoxSize];
    PutBigEndian(box, kCc608BoxSize, 4);
    for (uint32_t at = kPacketHeader; size - at >= 3; at += 3) {
        const uint8_t type = data[at] & 3;
        if (type > 1)
            continue;
        memcpy(box + 4, type == 0 ? "cdat" : "cdt2", 4);
        box[8] = data[at + 1];
        box[9] = data[at + 2];
        if (!m_writer->WriteBytes(box, kCc608BoxSize))
            return false;
        *written += kCc608BoxSize;
    }
    return true;
}

bool CMp4Muxer::WriteCC708(const uint8_t* data, uint32_t size, uint32_t* written)
{
    *written = 0;
    if (!IsCc708Packet(data, size)) {
        SPDLOG_ERROR("subtitle 708 frame format error");
        return false;
    }
    const uint32_t count = data[2];
    uint8_t header[kCcdpHeader];
    PutBigEndian(header, count + kCcdpHeader, 4);
    memcpy(header + 4, "ccdp", 4);
    if (!m_writer->WriteBytes(header, kCcdpHeader))
        return false;
    *written = kCcdpHeader;
    if (!m_writer->WriteBytes(data + kPacketHeader, count))
        return false;
    *written = count + kCcdpHeader;
    return true;
}
