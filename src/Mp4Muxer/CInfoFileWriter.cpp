/*
 * Turns each recording event into a length-prefixed or fixed-size binary record, and decides when
 * the collected records go to disk. The record writers hand a lambda to WritePacket, which runs it
 * at once against m_pending and then tests the size, age and video-count limits. When one is
 * reached, Flush pushes the media stream out first and FlushPending then moves the buffer into the
 * file. Create has to come first, since without an open file the record writers just return false.
 * A failed write or due flush closes the journal, and later records are then refused the same way.
 */
#include "Mp4Muxer/CInfoFileWriter.h"

#include <cstdio>
#include <cstring>

#include "io/BigEndian.h"

namespace {

// A sample packet (at most 22 bytes) assembled on the stack, so that it
// reaches the pending buffer in one write: these packets come with every
// sample.
class SamplePacket
{
public:
    explicit SamplePacket(uint8_t kind) { Put(kind, 1); }
    // value's low `bytes` bytes, big-endian.
    SamplePacket& Put(uint64_t value, unsigned bytes)
    {
        PutBigEndian(m_bytes + m_length, value, bytes);
        m_length += bytes;
        return *this;
    }
    const uint8_t* Data() const { return m_bytes; }
    uint32_t Length() const { return m_length; }

private:
    // Sized for the largest packet, a video sample: 1 kind + 8 pts + 8 dts + 1 key flag + 4 size =
    // 22. Audio and subtitle samples take 13 bytes and a timecode 5. Put does no bounds check, so
    // a new field needs a larger array.
    uint8_t m_bytes[22];
    uint32_t m_length = 0;
};

}  // namespace

CInfoFileWriter::~CInfoFileWriter()
{
    // Still flushes through m_media, so the media stream must outlive this object unless Close ran
    // or the stream was detached before.
    Close();
}

bool CInfoFileWriter::Create(const wchar_t* path, int)
{
    if (!m_file.Open(path, 0, 0))
        return false;
    m_pending.Open(&m_file);
    return true;
}

bool CInfoFileWriter::IsOpen() const
{
    return m_file.IsOpen();
}

void CInfoFileWriter::Close()
{
    // The result is ignored: whatever could not be flushed is dropped by Abandon.
    if (m_file.IsOpen())
        Flush();
    Abandon();
}

void CInfoFileWriter::Abandon()
{
    // The buffer was opened on m_file, so it is closed before the file it refers to.
    m_pending.Close();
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
    if (m_media) {
        // Each failure here returns before FlushPending, so the pending packets stay in memory and
        // the file does not get ahead of the media data.
        if (!m_media->IsOpen())
            return false;
        try {
            m_media->Flush();
        } catch (...) {
            return false;
        }
    }
    return FlushPending();
}

bool CInfoFileWriter::FlushPending()
{
    if (!m_file.IsOpen())
        return false;
    try {
        m_pending.Flush();
        m_file.Flush();
    } catch (...) {
        return false;
    }
    // Reset only on success; after a failure the age of the oldest packet keeps counting.
    m_pendingSince = -1;
    return true;
}

template <typename Fn>
bool CInfoFileWriter::WritePacket(Fn&& writeFields, bool videoSample)
{
    if (!m_file.IsOpen())
        return false;
    try {
        writeFields();
    } catch (...) {
        // The buffer could not grow: keep what came before and stop.
        Close();
        return false;
    }
    const int64_t now = m_clock();
    // Only the first packet after a flush sets the time. With one at 1000 ms, a packet at 1249
    // leaves the buffer waiting and one at 1250 makes it due; no timer runs between calls.
    if (m_pendingSince < 0)
        m_pendingSince = now;
    bool due = m_pending.GetLength() >= kMaxPending || now - m_pendingSince >= kMaxDelayMs;
    if (videoSample) {
        ++m_packetCount;
        // m_lastFlushCount moves only when this limit is reached, not on flushes caused by size,
        // age or a caller. The unsigned difference stays right when the counter wraps: 4 -
        // 4294967290 gives 10.
        if (m_packetCount - m_lastFlushCount >= m_flushInterval) {
            m_lastFlushCount = m_packetCount;
            due = true;
        }
    }
    if (due && !Flush()) {
        // The journal can no longer follow the media data.
        Abandon();
        return false;
    }
    return true;
}

void CInfoFileWriter::WriteString(const char* text)
{
    if (!text)
        text = "";
    // The count includes the terminating zero: "abc" is stored as 4 and four bytes, and a null
    // pointer, like an empty text, as 1 and a single zero byte.
    const uint32_t count = uint32_t(strlen(text) + 1);
    m_pending.WriteUInt32(count);
    m_pending.WriteBytes(text, count);
}

// A set that is not given (null or a length of 0 or less) is journaled as
// empty, so no byte is read from a missing buffer.
void CInfoFileWriter::WriteParameterSet(const uint8_t* data, int16_t length)
{
    const uint32_t count = (data && length > 0) ? uint32_t(length) : 0;
    m_pending.WriteUInt32(count);
    m_pending.WriteBytes(data, count);
}

// The flags byte and the 32-bit position carry no kind byte, so they can be recognised only by
// their place: flags first, then position, ahead of all packets.
bool CInfoFileWriter::WriteFlags(uint8_t flags)
{
    return WritePacket([&] { m_pending.WriteUInt8(flags); });
}

bool CInfoFileWriter::WriteMdatPosition(uint32_t position)
{
    return WritePacket([&] { m_pending.WriteUInt32(position); });
}

bool CInfoFileWriter::WriteMetadata(const char* key, const void* value, uint32_t length,
                                    int32_t dataType, const char* keyNamespace)
{
    return WritePacket([&] {
        m_pending.WriteUInt8(INFO_PACKET_METADATA);
        // An item without a value (a cleared named item, whose type does not
        // matter) is journaled as text with the count 0: told apart from the
        // empty text (count 1), and every count is followed by its bytes.
        m_pending.WriteUInt8(uint8_t(value ? dataType : MP4_DATA_UTF8));
        WriteString(key);
        if (!value) {
            m_pending.WriteUInt32(0);
        } else if (dataType == MP4_DATA_UTF8) {
            // For text the length argument is ignored and the value must be zero-terminated; other
            // types use length as given.
            WriteString(static_cast<const char*>(value));
        } else {
            m_pending.WriteUInt32(length);
            m_pending.WriteBytes(value, length);
        }
        // A missing namespace has the count 0, while an empty one has 1.
        if (keyNamespace)
            WriteString(keyNamespace);
        else
            m_pending.WriteUInt32(0);
    });
}

bool CInfoFileWriter::WriteVideoInfo(const _VIDEO_TRACK_INFO& info)
{
    return WritePacket([&] {
        const uint8_t codec = uint8_t(info.codec);
        const _VIDEO_CODEC_DATA& sets = info.codecData;
        m_pending.WriteUInt8(INFO_PACKET_VIDEO_INFO);
        m_pending.WriteUInt32(info.timescale);
        m_pending.WriteUInt64(info.sampleDuration);
        m_pending.WriteUInt8(codec);
        m_pending.WriteUInt16(info.width);
        m_pending.WriteUInt16(info.height);
        // The sets follow the codec byte as written, so a reader sees the
        // layout that the byte announces.
        if (codec == MP4_VIDEO_HEVC)
            WriteParameterSet(sets.vps, sets.vpsLength);
        // HEVC stores VPS, SPS, PPS; H.264 stores SPS, PPS; for any other codec the packet ends
        // after the height.
        if (codec == MP4_VIDEO_H264 || codec == MP4_VIDEO_HEVC) {
            WriteParameterSet(sets.sps, sets.spsLength);
            WriteParameterSet(sets.pps, sets.ppsLength);
        }
    });
}

bool CInfoFileWriter::WriteAudioInfo(const _AUDIO_TRACK_INFO& info)
{
    return WritePacket([&] {
        m_pending.WriteUInt8(INFO_PACKET_AUDIO_INFO);
        m_pending.WriteUInt32(info.timescale);
        m_pending.WriteUInt64(info.sampleDuration);
        m_pending.WriteUInt8(uint8_t(info.codec));
        m_pending.WriteUInt16(info.sampleRate);
        m_pending.WriteUInt16(info.channels);
        m_pending.WriteUInt8(info.objectType);
    });
}

bool CInfoFileWriter::WriteSubtitleInfo(const _SUBTITLE_TRACK_INFO& info)
{
    return WritePacket([&] {
        m_pending.WriteUInt8(INFO_PACKET_SUBTITLE_INFO);
        // A timescale of 0 is journaled as 1000, so a reader never gets a zero here.
        m_pending.WriteUInt32(info.timescale ? info.timescale : 1000);
        m_pending.WriteUInt8(uint8_t(info.codec));
    });
}

bool CInfoFileWriter::WriteTimeCodeInfo(const _TIMECODE_TRACK_INFO& info)
{
    return WritePacket([&] {
        m_pending.WriteUInt8(INFO_PACKET_TIMECODE_INFO);
        m_pending.WriteUInt32(info.timescale);
        m_pending.WriteUInt64(info.frameDuration);
        m_pending.WriteUInt8(info.numberOfFrames);
        m_pending.WriteUInt32(info.flags);
    });
}

bool CInfoFileWriter::WriteVideoSample(uint32_t size, uint64_t pts, uint64_t dts, uint8_t keyFlag)
{
    SamplePacket packet(INFO_PACKET_VIDEO_SAMPLE);
    packet.Put(pts, 8).Put(dts, 8).Put(keyFlag, 1).Put(size, 4);
    // The true makes this the one packet type that counts towards the flush interval.
    return WritePacket([&] { m_pending.WriteBytes(packet.Data(), packet.Length()); }, true);
}

bool CInfoFileWriter::WriteAudioSample(uint32_t size, uint64_t timestamp)
{
    SamplePacket packet(INFO_PACKET_AUDIO_SAMPLE);
    packet.Put(timestamp, 8).Put(size, 4);
    return WritePacket([&] { m_pending.WriteBytes(packet.Data(), packet.Length()); });
}

bool CInfoFileWriter::WriteSubtitleSample(uint32_t size, uint64_t timestamp)
{
    SamplePacket packet(INFO_PACKET_SUBTITLE_SAMPLE);
    packet.Put(timestamp, 8).Put(size, 4);
    return WritePacket([&] { m_pending.WriteBytes(packet.Data(), packet.Length()); });
}

bool CInfoFileWriter::WriteTimeCode(uint32_t value)
{
    SamplePacket packet(INFO_PACKET_TIMECODE_SAMPLE);
    packet.Put(value, 4);
    return WritePacket([&] { m_pending.WriteBytes(packet.Data(), packet.Length()); });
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
    // Applies from the next video sample, measured from the old m_lastFlushCount: with 500 samples
    // counted since then, a change from 900 to 100 makes that sample flush. A refused value leaves
    // the old interval in place.
    m_flushInterval = interval;
    return true;
}
