// Video, audio and timecode samples: payload into the media data, sample into
// its track, packet into the journal.

#include <spdlog/spdlog.h>

#include <cstdint>

#include "Mp4Muxer/CMp4Muxer.h"
#include "moov/CMp4MoovAtom.h"
#include "stsd/AacAudioConfig.h"

int32_t GetAdtsSampleRate(uint32_t index)
{
    return int32_t(AacGetSampleRate(index));
}

void CMp4Muxer::StopFrames()
{
    m_framesStopped = true;
    SPDLOG_ERROR("a sample table cannot grow, the recording takes no more frames");
}

bool CMp4Muxer::FramesStopped() const
{
    if (m_framesStopped)
        SPDLOG_ERROR("frame refused: the sample tables are full");
    return m_framesStopped;
}

bool CMp4Muxer::WriteVideoFrame(_VIDEO_FRAME* frame)
{
    CVideoFrameParser parser;
    if (!IsOpen()) {
        SPDLOG_ERROR("file not open!");
        return false;
    }
    if (FramesStopped())
        return false;
    if (frame->data == nullptr || frame->size == 0) {
        SPDLOG_WARN("write video frame with empty data");
        return true;
    }
    const uint32_t size = uint32_t(frame->size);
    if (size > uint32_t(INT32_MAX)) {
        // The parser and the sample sizes count in signed 32 bits.
        SPDLOG_ERROR("video frame of {} bytes is too large", size);
        return false;
    }
    if (!parser.Parse(frame->data, int32_t(size))) {
        SPDLOG_ERROR("Parse video frame fail !");
        return false;
    }
    if (!m_nalParser) {
        SPDLOG_ERROR("invalid video track!");
        return false;
    }

    // Each NAL unit is stored behind a 4-byte length instead of its start code,
    // so the sample can be larger than the frame (three-byte start codes).
    uint64_t stored = 0;
    for (const _VIDEO_SLICE& slice : parser)
        stored += 4 + uint64_t(slice.size);
    if (stored > uint64_t(INT32_MAX)) {
        SPDLOG_ERROR("video frame of {} bytes is too large", size);
        return false;
    }
    if (!CheckDataLimit(stored) || !CheckSafeWrite(stored))
        return false;

    CMAutoLock lock(&m_lock);
    if (!m_hasCodecData && !GetVideoCodecData(parser)) {
        SPDLOG_WARN("no codec data, drop frame");
        return true;
    }
    try {
        for (const _VIDEO_SLICE& slice : parser) {
            m_writer->WriteUInt32(uint32_t(slice.size));
            m_writer->WriteBytes(slice.data, uint32_t(slice.size));
            frame->keyFrame |= uint8_t(m_nalParser->IsKeyFrameNal(slice.data, slice.size));
        }
    } catch (...) {
        SPDLOG_ERROR("exception when write file");
        return false;
    }
    // The bytes are in the file whether or not the sample could be recorded:
    // the data position follows them either way.
    const bool recorded = AddSample([&] {
        m_moov->AddVideoSample(uint64_t(m_dataPos), uint32_t(stored), frame->pts, frame->dts,
                               frame->keyFrame != 0);
    });
    m_dataPos += int64_t(stored);
    if (!recorded)
        return false;
    if (m_infoFile.IsOpen() &&
        !m_infoFile.WriteVideoSample(uint32_t(stored), frame->pts, frame->dts, frame->keyFrame))
        return false;
    return true;
}

bool CMp4Muxer::WriteAudioFrame(const _MEDIA_FRAME* frame)
{
    if (!IsOpen()) {
        SPDLOG_ERROR("file not open!");
        return false;
    }
    if (FramesStopped())
        return false;
    if (frame->data == nullptr || frame->size == 0) {
        SPDLOG_WARN("write audio frame with empty data");
        return true;
    }
    const uint8_t* data = frame->data;
    const uint32_t length = uint32_t(frame->size);
    if (length > uint32_t(INT32_MAX)) {
        // The frame length counts in signed 32 bits.
        SPDLOG_ERROR("audio frame of {} bytes is too large", length);
        return false;
    }
    // Only a described track can take the sample; an ADTS track waiting for
    // its first frame describes itself from that frame below.
    const bool waitingAdts = !m_audioReady && m_audioInfo.codec == MP4_AUDIO_ADTS;
    if (!m_moov->HasAudioTrack() && !waitingAdts) {
        SPDLOG_ERROR("audio frame refused: no audio track is set up");
        return false;
    }

    // ADTS header: 7 bytes, or 9 with its CRC (protection_absent 0). A frame
    // no longer than its header is not taken as ADTS.
    uint32_t header = 0;
    if (length > 7 && data[0] == 0xFF && (data[1] & 0xF0) == 0xF0) {
        header = (data[1] & 1) ? 7 : 9;
        if (length <= header)
            header = 0;
    }
    const uint8_t* payload = data + header;
    const uint32_t payloadLength = length - header;
    if (!CheckDataLimit(payloadLength) || !CheckSafeWrite(payloadLength))
        return false;

    if (waitingAdts) {
        if (header == 0) {
            SPDLOG_ERROR("invalid ADTS stream, please check it.");
            return false;
        }
        const uint32_t rateIndex = (data[2] >> 2) & 0x0F;
        const int32_t rate = GetAdtsSampleRate(rateIndex);
        if (rate <= 0) {
            // A reserved index names no rate: the track would be described
            // with a wrong one.
            SPDLOG_ERROR("unsupported ADTS sampling frequency index {}", rateIndex);
            return false;
        }
        // 88200 and 96000 Hz keep their low 16 bits, from which the
        // AudioSpecificConfig takes the header's own index again.
        m_audioInfo.sampleRate = uint16_t(rate);
        m_audioInfo.objectType = uint8_t((data[2] >> 6) + 1);
        m_audioInfo.channels = uint16_t(((data[2] & 1) << 2) | (data[3] >> 6));
        SPDLOG_INFO("ADTS stream, get and set audio track");
        if (!MoovCall([&] { return m_moov->SetAudioTrack(&m_audioInfo); }))
            return false;
        if (m_infoFile.IsOpen() && !m_infoFile.WriteAudioInfo(m_audioInfo))
            return false;
        m_audioReady = true;
    }

    CMAutoLock lock(&m_lock);
    try {
        m_writer->WriteBytes(payload, payloadLength);
    } catch (...) {
        SPDLOG_ERROR("write buffer exception, buffer size {}", payloadLength);
        return false;
    }
    const bool recorded =
        AddSample([&] { m_moov->AddAudioSample(uint64_t(m_dataPos), payloadLength, frame->timestamp); });
    m_dataPos += payloadLength;
    if (!recorded)
        return false;
    if (m_infoFile.IsOpen() && !m_infoFile.WriteAudioSample(payloadLength, frame->timestamp))
        return false;
    return true;
}

bool CMp4Muxer::WriteTimeCode(uint32_t value)
{
    if (!IsOpen()) {
        SPDLOG_ERROR("file not open!");
        return false;
    }
    if (FramesStopped())
        return false;
    if (!m_moov->HasTimeCodeTrack()) {
        SPDLOG_ERROR("time code refused: no time code track is set up");
        return false;
    }
    // Timecode samples are media data too: they must not reach the movie box
    // placed ahead in safe mode.
    if (!CheckDataLimit(4) || !CheckSafeWrite(4))
        return false;

    CMAutoLock lock(&m_lock);
    try {
        m_writer->WriteUInt32(value);
    } catch (...) {
        return false;
    }
    const bool recorded = AddSample([&] { m_moov->AddTimeCodeSample(uint64_t(m_dataPos)); });
    m_dataPos += 4;
    if (!recorded)
        return false;
    if (m_infoFile.IsOpen() && !m_infoFile.WriteTimeCode(value))
        return false;
    return true;
}
