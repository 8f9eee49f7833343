#include "Mp4Repair/CMp4Repair.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include <spdlog/spdlog.h>

#include "Mp4Muxer/InfoFileFormat.h"
#include "Mp4Repair/MovieBoxSamples.h"
#include "io/BigEndian.h"
#include "kvmp4.h"
#include "moov/CMp4MoovAtom.h"
#include "platform/Platform.h"

namespace {

// Ends the replay the way the journal reader ends it at the end of the file.
[[noreturn]] void ReadEof(int line)
{
    printf("[line %d] Read EOF !\n", line);
    fflush(stdout);
    throw -1;
}

#define KVMP4_REPAIR_EOF() ReadEof(__LINE__)

// Where the 32-bit size of the short media data header and the 32-bit chunk
// offsets stop reaching.
constexpr uint64_t kMax32 = 0xFFFFFFFFu;

}  // namespace

CMp4Repair::~CMp4Repair()
{
    for (CReadBuffer* buffer : m_packetBuffers)
        buffer->Release();
    m_packetBuffers.clear();
    delete m_moov;
}

bool CMp4Repair::Repair(const wchar_t* path, bool removeInfo)
{
    wchar_t infoPath[INFO_PATH_MAX];
    if (!BuildInfoPath(path, infoPath))
        return false;
    if (!LockFiles(path, infoPath))
        return false;

    bool result = false;
    bool rebuilt = false;
    uint64_t moovEnd = 0;
    if (m_writer.Open(path, 0, 0)) {
        try {
            m_writer.Seek(0, SEEK_END);
            const int64_t oldSize = m_writer.Tell();
            if (oldSize < 0)
                throw -1;
            m_fileSize = uint64_t(oldSize);

            // The first replay checks the video samples against the media
            // file as it goes.
            Replay(infoPath);
            const uint64_t header = m_largeFile ? 16 : 8;
            const uint64_t mdatEnd = m_mdatEnd;
            if (!m_mismatch)
                CheckLastSamples();
            if (m_mismatch) {
                // A journal of another recording parts from the file within
                // its opening samples; cutting the file there would destroy
                // what its own journal could still rebuild.
                if (m_firstMismatch < kCheckedFirst) {
                    SPDLOG_ERROR("video sample {} of the journal does not match the media file, repair refused",
                                 m_firstMismatch);
                    throw -1;
                }
                SPDLOG_WARN("video sample {} of the journal does not match the media file, the movie ends before it",
                            m_firstMismatch);
                m_checking = false;
                m_stopAt = m_matchEnd;
                Replay(infoPath);
            }

            // A movie box that safe mode placed at the end of the media data
            // may describe more than the journal reached: the file then plays
            // best as it is.
            uint64_t placed = 0;
            if (mdatEnd > m_mdatPos + header && CountMovieBoxSamples(m_writer, mdatEnd, m_fileSize, placed) &&
                placed > m_sampleCount) {
                SPDLOG_INFO("movie box at {} describes {} samples, the journal {}: file kept as it is", mdatEnd,
                            placed, m_sampleCount);
                result = true;
            } else {
                if (!m_videoInfoSeen && !m_audioInfoSeen) {
                    SPDLOG_ERROR("no enough info to repair mp4, repair failed");
                    throw -1;
                }
                if (m_sampleCount == 0) {
                    SPDLOG_ERROR("the journal describes no complete sample of the media file, repair refused");
                    throw -1;
                }
                moovEnd = WriteMovieBox();
                rebuilt = true;
                result = true;
            }
        } catch (...) {
            result = false;
        }
    }

    delete m_moov;
    m_moov = nullptr;
    m_reader.Close();
    const bool closed = m_writer.Close();
    result = result && closed;

    if (result) {
        if (rebuilt)
            TruncateFile(moovEnd);
        if (removeInfo) {
            SPDLOG_INFO("delete repair file");
            platform::RemoveFile(infoPath);
        }
    }
    m_mediaLock.Release();
    m_infoLock.Release();
    return result;
}

void CMp4Repair::Replay(const wchar_t* infoPath)
{
    delete m_moov;
    m_moov = nullptr;
    if (!m_reader.Open(infoPath, 0, 0))
        throw -1;
    try {
        m_moov = new (std::nothrow) CMp4MoovAtom(&m_writer);
    } catch (...) {
    }
    if (!m_moov)
        throw -1;

    // Header: creation flags and the media data box's position.
    const uint8_t flags = m_reader.ReadUInt8();
    m_largeFile = (flags & MP4_FLAG_LARGE_FILE) != 0;
    if (m_largeFile)
        m_moov->SetUseCo64();
    if (flags & MP4_FLAG_VERSION1)
        m_moov->SetUseVersion1();
    m_mdatPos = m_reader.ReadUInt32();
    if (m_fileSize < m_mdatPos + 8)
        throw -1;
    if (!CheckMdatHeader(flags, m_mdatEnd)) {
        SPDLOG_ERROR("no media data box at {} as the journal describes it, repair refused", m_mdatPos);
        throw -1;
    }

    m_videoInfoSeen = false;
    m_audioInfoSeen = false;
    m_mdatLength = 0;
    m_sampleCount = 0;
    const uint64_t header = m_largeFile ? 16 : 8;
    m_writer.Seek(int64_t(m_mdatPos + header), SEEK_SET);
    m_dataPos = m_writer.Tell();

    // Every way out of the replay counts as the end of the journal.
    try {
        while (m_stopAt < 0 || m_reader.Tell() < m_stopAt)
            ReadNextPacket();
    } catch (...) {
    }
}

bool CMp4Repair::LockFiles(const wchar_t* path, const wchar_t* infoPath)
{
    // A recording holds both from creation to close; so does a repair.
    const platform::FileLock::Result info = m_infoLock.Lock(infoPath, false);
    const platform::FileLock::Result media =
        info == platform::FileLock::kLocked ? m_mediaLock.Lock(path, false) : platform::FileLock::kNoFile;
    if (info == platform::FileLock::kBusy || media == platform::FileLock::kBusy) {
        SPDLOG_ERROR("file is in use by a recording or another repair, repair refused");
        return false;
    }
    if (media != platform::FileLock::kLocked) {
        SPDLOG_ERROR("cannot open {}, repair refused",
                     platform::DescribeOpenFailure(info == platform::FileLock::kLocked ? path : infoPath));
        return false;
    }
    return true;
}

bool CMp4Repair::CheckMdatHeader(uint8_t flags, uint64_t& mdatEnd)
{
    // Every journal that the muxer writes carries its own flag.
    if (!(flags & MP4_FLAG_INFO_FILE))
        return false;
    const uint64_t header = m_largeFile ? 16 : 8;
    if (m_fileSize - m_mdatPos < header)
        return false;
    m_writer.Seek(int64_t(m_mdatPos), SEEK_SET);
    const uint32_t size = m_writer.ReadUInt32();
    char type[4];
    m_writer.ReadBytes(type, 4);
    if (memcmp(type, "mdat", 4) != 0)
        return false;
    if (!m_largeFile) {
        // 8 as created; larger once stretched to a placed movie box or
        // finished. 0 and 1 would announce other header forms.
        if (size < 8)
            return false;
        mdatEnd = m_mdatPos + size;
        return true;
    }
    // The 64-bit size: 1 as created, the box's size once stretched or finished.
    if (size != 1)
        return false;
    const uint64_t size64 = m_writer.ReadUInt64();
    if (size64 != 1 && size64 < 16)
        return false;
    mdatEnd = size64 == 1 || size64 > m_fileSize ? m_mdatPos + 16 : m_mdatPos + size64;
    return true;
}

uint64_t CMp4Repair::WriteMovieBox()
{
    const uint64_t header = m_largeFile ? 16 : 8;
    if (m_largeFile) {
        m_writer.Seek(int64_t(m_mdatPos + 8), SEEK_SET);
        m_writer.WriteUInt64(m_mdatLength + 16);
    } else {
        m_writer.Seek(int64_t(m_mdatPos), SEEK_SET);
        m_writer.WriteUInt32(uint32_t(m_mdatLength + 8));
    }

    m_writer.Seek(int64_t(m_mdatPos + header + m_mdatLength), SEEK_SET);
    m_moov->Write();
    const int64_t end = m_writer.Tell();
    if (end < 0)
        throw -1;
    const uint64_t moovEnd = uint64_t(end);

    // The old bytes behind the movie box become one free box, in case the
    // file cannot be cut.
    if (m_fileSize >= moovEnd + 8) {
        const uint64_t rest = m_fileSize - moovEnd;
        if (rest <= kMax32) {
            m_writer.WriteUInt32(uint32_t(rest));
            m_writer.WriteBytes("free", 4);
        } else {
            m_writer.WriteUInt32(1);   // a 64-bit size follows
            m_writer.WriteBytes("free", 4);
            m_writer.WriteUInt64(rest);
        }
    }
    // Reach the disk here, so that a failing write-out fails the repair
    // before the file is cut and the journal deleted.
    m_writer.Flush();
    return moovEnd;
}

void CMp4Repair::ReadNextPacket()
{
    const uint8_t kind = m_reader.ReadUInt8();
    switch (kind) {
    case INFO_PACKET_METADATA: ReadMetadata(); break;
    case INFO_PACKET_VIDEO_INFO: ReadVideoInfo(); break;
    case INFO_PACKET_AUDIO_INFO: ReadAudioInfo(); break;
    case INFO_PACKET_VIDEO_SAMPLE: ReadVideoSample(); break;
    case INFO_PACKET_AUDIO_SAMPLE: ReadAudioSample(); break;
    case INFO_PACKET_SUBTITLE_INFO: ReadSubtitleInfo(); break;
    case INFO_PACKET_SUBTITLE_SAMPLE: ReadSubtitleSample(); break;
    case INFO_PACKET_TIMECODE_INFO: ReadTimeCodeInfo(); break;
    case INFO_PACKET_TIMECODE_SAMPLE: ReadTimeCodeSample(); break;
    default:
        SPDLOG_ERROR("unknown packet type {}", int(kind));
        KVMP4_REPAIR_EOF();
    }
    for (CReadBuffer* buffer : m_packetBuffers)
        buffer->Release();
    m_packetBuffers.clear();
}

CReadBuffer* CMp4Repair::ReadData(uint32_t length)
{
    // The length comes from the journal: it must fit in what is left of it
    // (a read longer than the reader's window cannot succeed either).
    const int64_t fileLength = m_reader.GetFileLength();
    const int64_t position = m_reader.Tell();
    uint64_t remaining = CFastFileReader::kDefaultWindow;
    if (fileLength >= 0)
        remaining = position < fileLength ? uint64_t(fileLength - position) : 0;
    if (length > remaining)
        KVMP4_REPAIR_EOF();

    CReadBuffer* buffer = m_pool.GetBuffer(length + 1);
    try {
        m_packetBuffers.push_back(buffer);
    } catch (...) {
        buffer->Release();
        throw;
    }
    m_reader.ReadBytes(buffer->GetData(), length);
    buffer->GetData()[length] = 0;
    return buffer;
}

void CMp4Repair::ReadMetadata()
{
    const uint8_t dataType = m_reader.ReadUInt8();
    CReadBuffer* key = ReadData(m_reader.ReadUInt32());
    uint32_t valueLength = m_reader.ReadUInt32();
    // An item set without a value (see INFO_NO_VALUE) is replayed so.
    const uint8_t* value = nullptr;
    if (valueLength == (dataType == MP4_DATA_UTF8 ? 0 : INFO_NO_VALUE))
        valueLength = 0;
    else
        value = ReadData(valueLength)->GetData();
    const uint32_t namespaceLength = m_reader.ReadUInt32();
    const char* keyNamespace = nullptr;
    if (namespaceLength != 0)
        keyNamespace = reinterpret_cast<const char*>(ReadData(namespaceLength)->GetData());
    m_moov->GetMeta().SetMetaData(reinterpret_cast<const char*>(key->GetData()), value, valueLength,
                                  int32_t(dataType), keyNamespace);
}

// A repeated set-up is replayed as the muxer applied it: the track takes the
// new record and keeps its samples.
void CMp4Repair::ReadVideoInfo()
{
    _VIDEO_TRACK_INFO info{};
    info.timescale = m_reader.ReadUInt32();
    info.sampleDuration = m_reader.ReadUInt64();
    info.codec = m_reader.ReadUInt8();
    info.width = m_reader.ReadUInt16();
    info.height = m_reader.ReadUInt16();

    // A set longer than the record's signed 16-bit length can carry was not
    // written by the journal: the packet counts as damaged.
    auto readSet = [this](const uint8_t*& data, int16_t& length) {
        const uint32_t count = m_reader.ReadUInt32();
        if (count > uint32_t(INT16_MAX))
            KVMP4_REPAIR_EOF();
        data = ReadData(count)->GetData();
        length = int16_t(count);
    };
    _VIDEO_CODEC_DATA& sets = info.codecData;
    if (info.codec == MP4_VIDEO_HEVC)
        readSet(sets.vps, sets.vpsLength);
    if (info.codec != MP4_VIDEO_H264 && info.codec != MP4_VIDEO_HEVC)
        KVMP4_REPAIR_EOF();
    readSet(sets.sps, sets.spsLength);
    readSet(sets.pps, sets.ppsLength);

    m_moov->SetVideoTrack(&info);
    // Counted only once the track is described: a cut-off or unusable
    // record does not make a movie box worth writing.
    m_videoInfoSeen = true;
}

void CMp4Repair::ReadAudioInfo()
{
    _AUDIO_TRACK_INFO info{};
    info.timescale = m_reader.ReadUInt32();
    info.sampleDuration = m_reader.ReadUInt64();
    info.codec = m_reader.ReadUInt8();
    info.sampleRate = m_reader.ReadUInt16();
    info.channels = m_reader.ReadUInt16();
    info.objectType = m_reader.ReadUInt8();
    m_moov->SetAudioTrack(&info);
    m_audioInfoSeen = true;
}

void CMp4Repair::ReadVideoSample()
{
    const uint64_t pts = m_reader.ReadUInt64();
    const uint64_t dts = m_reader.ReadUInt64();
    const uint8_t keyFlag = m_reader.ReadUInt8();
    const uint32_t size = m_reader.ReadUInt32();
    CheckRoom(size);
    const bool described = Described(m_moov->HasVideoTrack(), "video");
    if (described) {
        m_moov->AddVideoSample(uint64_t(m_dataPos), size, pts, dts, keyFlag != 0);
        if (m_checking)
            CheckVideoSample(uint64_t(m_dataPos), size);
    }
    Advance(size, described);
}

void CMp4Repair::ReadAudioSample()
{
    const uint64_t timestamp = m_reader.ReadUInt64();
    const uint32_t size = m_reader.ReadUInt32();
    CheckRoom(size);
    const bool described = Described(m_moov->HasAudioTrack(), "audio");
    if (described)
        m_moov->AddAudioSample(uint64_t(m_dataPos), size, timestamp);
    Advance(size, described);
}

void CMp4Repair::ReadSubtitleInfo()
{
    _SUBTITLE_TRACK_INFO info{};
    info.timescale = m_reader.ReadUInt32();
    info.codec = m_reader.ReadUInt8();
    m_moov->SetSubtitleTrack(&info);
}

void CMp4Repair::ReadSubtitleSample()
{
    const uint64_t timestamp = m_reader.ReadUInt64();
    const uint32_t size = m_reader.ReadUInt32();
    CheckRoom(size);
    const bool described = Described(m_moov->HasSubtitleTrack(), "subtitle");
    if (described)
        m_moov->AddSubtitleSample(uint64_t(m_dataPos), size, timestamp);
    Advance(size, described);
}

void CMp4Repair::ReadTimeCodeInfo()
{
    _TIMECODE_TRACK_INFO info{};
    info.timescale = m_reader.ReadUInt32();
    info.frameDuration = m_reader.ReadUInt64();
    info.numberOfFrames = m_reader.ReadUInt8();
    info.flags = m_reader.ReadUInt32();
    m_moov->SetTimeCodeTrack(&info);
}

void CMp4Repair::ReadTimeCodeSample()
{
    m_reader.ReadUInt32();   // the value itself lies in the media data
    CheckRoom(4);
    const bool described = Described(m_moov->HasTimeCodeTrack(), "time code");
    if (described)
        m_moov->AddTimeCodeSample(uint64_t(m_dataPos));
    Advance(4, described);
}

void CMp4Repair::CheckRoom(uint32_t size)
{
    const uint64_t end = uint64_t(m_dataPos) + size;
    // A sample that the media file does not hold in full was lost with the
    // recording: the movie box describes only the samples that are there.
    if (end > m_fileSize)
        KVMP4_REPAIR_EOF();
    // With the short header the media data must end below 4 GiB, where both
    // its 32-bit size and the 32-bit chunk offsets still reach.
    if (!m_largeFile && end > kMax32)
        KVMP4_REPAIR_EOF();
}

bool CMp4Repair::Described(bool described, const char* track)
{
    if (!described)
        SPDLOG_WARN("{} sample before its track info in the journal, left out of the tables", track);
    return described;
}

void CMp4Repair::Advance(uint32_t size, bool recorded)
{
    m_dataPos += int64_t(size);
    m_mdatLength += size;
    if (recorded)
        ++m_sampleCount;
}

void CMp4Repair::CheckVideoSample(uint64_t offset, uint32_t size)
{
    const uint64_t index = m_videoPlaced++;
    m_unchecked.push_back({offset, size, index, m_reader.Tell()});
    if (index >= kCheckedFirst && index % kCheckStride != 0)
        return;
    const PlacedSample& sample = m_unchecked.back();
    if (IsNalRun(sample.offset, sample.size)) {
        m_matchEnd = sample.packetEnd;
        m_unchecked.clear();
        return;
    }
    FindFirstMismatch();
    throw -1;
}

void CMp4Repair::CheckLastSamples()
{
    const size_t count = m_unchecked.size();
    for (size_t i = count > kCheckedLast ? count - kCheckedLast : 0; i < count; ++i) {
        if (!IsNalRun(m_unchecked[i].offset, m_unchecked[i].size)) {
            FindFirstMismatch();
            return;
        }
    }
    m_unchecked.clear();
}

void CMp4Repair::FindFirstMismatch()
{
    for (const PlacedSample& sample : m_unchecked) {
        if (!IsNalRun(sample.offset, sample.size)) {
            m_mismatch = true;
            m_firstMismatch = sample.index;
            return;
        }
        m_matchEnd = sample.packetEnd;
    }
}

bool CMp4Repair::IsNalRun(uint64_t offset, uint32_t size)
{
    if (size == 0)
        return false;
    try {
        for (uint64_t at = 0; at < size;) {
            if (size - at < 5)
                return false;
            uint8_t head[5];
            m_writer.Seek(int64_t(offset + at), SEEK_SET);
            if (!m_writer.ReadBytes(head, 5))
                return false;
            const uint64_t length = GetBigEndian(head, 4);
            if (length == 0 || length > size - at - 4 || (head[4] & 0x80) != 0)
                return false;
            at += 4 + length;
        }
    } catch (...) {
        return false;
    }
    return true;
}

bool CMp4Repair::TruncateFile(uint64_t length)
{
    // Through the lock's own descriptor: another open could not cut the
    // file while this repair holds its lock.
    return m_mediaLock.Truncate(int64_t(length));
}
