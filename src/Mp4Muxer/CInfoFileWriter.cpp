#include "Mp4Muxer/CInfoFileWriter.h"

#include <cstdio>
#include <cstring>

bool CInfoFileWriter::Create(const wchar_t* path, int)
{
    return m_file.Open(path, 0, 0);
}

bool CInfoFileWriter::IsOpen() const
{
    return m_file.IsOpen();
}

void CInfoFileWriter::Close()
{
    m_file.Close();
    m_media = nullptr;
}

void CInfoFileWriter::SetMediaStream(IBaseIO* media)
{
    m_media = media;
}

bool CInfoFileWriter::Flush()
{
    if (!m_file.IsOpen())
        return false;
    try {
        if (m_media && m_media->IsOpen())
            m_media->Flush();
        m_file.Flush();
    } catch (...) {
        return false;
    }
    return true;
}

template <typename Fn>
bool CInfoFileWriter::WritePacket(Fn&& writeFields)
{
    if (!m_file.IsOpen())
        return false;
    try {
        writeFields();
    } catch (...) {
        Close();
        return false;
    }
    return true;
}

void CInfoFileWriter::WriteString(const char* text)
{
    if (!text)
        text = "";
    const uint32_t count = uint32_t(strlen(text) + 1);
    m_file.WriteUInt32(count);
    m_file.WriteBytes(text, count);
}

// A set that is not given (null or a length of 0 or less) is journaled as
// empty, so no byte is read from a missing buffer.
void CInfoFileWriter::WriteParameterSet(const uint8_t* data, int16_t length)
{
    const uint32_t count = (data && length > 0) ? uint32_t(length) : 0;
    m_file.WriteUInt32(count);
    m_file.WriteBytes(data, count);
}

bool CInfoFileWriter::WriteFlags(uint8_t flags)
{
    return WritePacket([&] { m_file.WriteUInt8(flags); });
}

bool CInfoFileWriter::WriteMdatPosition(uint32_t position)
{
    return WritePacket([&] { m_file.WriteUInt32(position); });
}

bool CInfoFileWriter::WriteMetadata(const char* key, const void* value, uint32_t length,
                                    int32_t dataType, const char* keyNamespace)
{
    return WritePacket([&] {
        m_file.WriteUInt8(INFO_PACKET_METADATA);
        m_file.WriteUInt8(uint8_t(dataType));
        WriteString(key);
        if (!value) {
            // No value: told apart from the empty text (count 1) and from
            // an empty value of another type (length 0).
            m_file.WriteUInt32(dataType == MP4_DATA_UTF8 ? 0 : INFO_NO_VALUE);
        } else if (dataType == MP4_DATA_UTF8) {
            WriteString(static_cast<const char*>(value));
        } else {
            m_file.WriteUInt32(length);
            m_file.WriteBytes(value, length);
        }
        if (keyNamespace)
            WriteString(keyNamespace);
        else
            m_file.WriteUInt32(0);
    });
}

bool CInfoFileWriter::WriteVideoInfo(const _VIDEO_TRACK_INFO& info)
{
    return WritePacket([&] {
        const uint8_t codec = uint8_t(info.codec);
        const _VIDEO_CODEC_DATA& sets = info.codecData;
        m_file.WriteUInt8(INFO_PACKET_VIDEO_INFO);
        m_file.WriteUInt32(info.timescale);
        m_file.WriteUInt64(info.sampleDuration);
        m_file.WriteUInt8(codec);
        m_file.WriteUInt16(info.width);
        m_file.WriteUInt16(info.height);
        // The sets follow the codec byte as written, so a reader sees the
        // layout that the byte announces.
        if (codec == MP4_VIDEO_HEVC)
            WriteParameterSet(sets.vps, sets.vpsLength);
        if (codec == MP4_VIDEO_H264 || codec == MP4_VIDEO_HEVC) {
            WriteParameterSet(sets.sps, sets.spsLength);
            WriteParameterSet(sets.pps, sets.ppsLength);
        }
    });
}

bool CInfoFileWriter::WriteAudioInfo(const _AUDIO_TRACK_INFO& info)
{
    return WritePacket([&] {
        m_file.WriteUInt8(INFO_PACKET_AUDIO_INFO);
        m_file.WriteUInt32(info.timescale);
        m_file.WriteUInt64(info.sampleDuration);
        m_file.WriteUInt8(uint8_t(info.codec));
        m_file.WriteUInt16(info.sampleRate);
        m_file.WriteUInt16(info.channels);
        m_file.WriteUInt8(info.objectType);
    });
}

bool CInfoFileWriter::WriteSubtitleInfo(const _SUBTITLE_TRACK_INFO& info)
{
    return WritePacket([&] {
        m_file.WriteUInt8(INFO_PACKET_SUBTITLE_INFO);
        m_file.WriteUInt32(info.timescale ? info.timescale : 1000);
        m_file.WriteUInt8(uint8_t(info.codec));
    });
}

bool CInfoFileWriter::WriteTimeCodeInfo(const _TIMECODE_TRACK_INFO& info)
{
    return WritePacket([&] {
        m_file.WriteUInt8(INFO_PACKET_TIMECODE_INFO);
        m_file.WriteUInt32(info.timescale);
        m_file.WriteUInt64(info.frameDuration);
        m_file.WriteUInt8(info.numberOfFrames);
        m_file.WriteUInt32(info.flags);
    });
}

bool CInfoFileWriter::WriteVideoSample(uint32_t size, uint64_t pts, uint64_t dts, uint8_t keyFlag)
{
    const bool written = WritePacket([&] {
        m_file.WriteUInt8(INFO_PACKET_VIDEO_SAMPLE);
        m_file.WriteUInt64(pts);
        m_file.WriteUInt64(dts);
        m_file.WriteUInt8(keyFlag);
        m_file.WriteUInt32(size);
    });
    if (!written)
        return false;

    ++m_packetCount;
    if (m_packetCount - m_lastFlushCount >= m_flushInterval) {
        m_lastFlushCount = m_packetCount;
        if (!Flush()) {
            // Treated like a failed packet: the journal can no longer be
            // trusted to reach the disk.
            Close();
            return false;
        }
    }
    return true;
}

bool CInfoFileWriter::WriteAudioSample(uint32_t size, uint64_t timestamp)
{
    return WritePacket([&] {
        m_file.WriteUInt8(INFO_PACKET_AUDIO_SAMPLE);
        m_file.WriteUInt64(timestamp);
        m_file.WriteUInt32(size);
    });
}

bool CInfoFileWriter::WriteSubtitleSample(uint32_t size, uint64_t timestamp)
{
    return WritePacket([&] {
        m_file.WriteUInt8(INFO_PACKET_SUBTITLE_SAMPLE);
        m_file.WriteUInt64(timestamp);
        m_file.WriteUInt32(size);
    });
}

bool CInfoFileWriter::WriteTimeCode(uint32_t value)
{
    return WritePacket([&] {
        m_file.WriteUInt8(INFO_PACKET_TIMECODE_SAMPLE);
        m_file.WriteUInt32(value);
    });
}

bool CInfoFileWriter::SetFlushInterval(uint32_t interval)
{
    if (interval < 10) {
        printf("ERROR:info file flush interval(%d) too small\n", int(interval));
        fflush(stdout);
        return false;
    }
    printf("change info file flush interval from %d to %d\n", int(m_flushInterval), int(interval));
    fflush(stdout);
    m_flushInterval = interval;
    return true;
}
