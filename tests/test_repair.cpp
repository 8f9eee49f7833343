// Repair of recordings that were never closed: media files and journals
// written by hand (file-level boxes, samples, CInfoFileWriter packets) or by
// a recorder that crashed, left without a movie box, repaired, and checked
// byte by byte and with ffmpeg.

#include <gtest/gtest.h>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "Mp4Muxer/CInfoFileWriter.h"
#include "atom/CMp4FileAtoms.h"
#include "interop/InteropUtil.h"
#include "io/CFileIO.h"
#include "kvmp4.h"
#include "platform/Platform.h"

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

// ---- byte helpers ---------------------------------------------------------

// The wide form of a path whose bytes are UTF-8, whatever the process locale.
std::wstring Wide(const fs::path& path)
{
    std::wstring wide;
    EXPECT_TRUE(platform::Utf8ToWide(path.c_str(), wide)) << path;
    return wide;
}

Bytes ReadAll(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const fs::path& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

uint32_t U32(const Bytes& b, uint64_t p)
{
    return uint32_t(b[p]) << 24 | uint32_t(b[p + 1]) << 16 | uint32_t(b[p + 2]) << 8 | b[p + 3];
}

uint64_t U64(const Bytes& b, uint64_t p)
{
    return uint64_t(U32(b, p)) << 32 | U32(b, p + 4);
}

std::string Type(const Bytes& b, uint64_t p)
{
    return std::string(reinterpret_cast<const char*>(&b[p]), 4);
}

void PutU32(Bytes& b, uint32_t v)
{
    for (int s = 24; s >= 0; s -= 8)
        b.push_back(uint8_t(v >> s));
}

void PutU64(Bytes& b, uint64_t v)
{
    PutU32(b, uint32_t(v >> 32));
    PutU32(b, uint32_t(v));
}

// A video sample of size bytes (5 or more) as the media data holds one: a
// NAL unit behind its 4-byte length, every byte of it fill (below 0x80, so
// that the unit's header has its forbidden bit clear).
Bytes NalSample(uint32_t size, uint8_t fill)
{
    Bytes b;
    PutU32(b, size - 4);
    b.resize(size, fill);
    return b;
}

struct Box {
    uint64_t pos = 0, size = 0, header = 0;
    uint64_t Body() const { return pos + header; }
    uint64_t End() const { return pos + size; }
};

// The first box of the type between begin and end.
std::optional<Box> Find(const Bytes& b, uint64_t begin, uint64_t end, const char* type)
{
    for (uint64_t p = begin; p + 8 <= end;) {
        Box box{p, U32(b, p), 8};
        if (box.size == 1 && p + 16 <= end) {
            box.size = U64(b, p + 8);
            box.header = 16;
        }
        if (box.size < box.header || box.size > end - p)
            return std::nullopt;
        if (Type(b, p + 4) == type)
            return box;
        p += box.size;
    }
    return std::nullopt;
}

// A path of container boxes from the top of the file.
std::optional<Box> FindPath(const Bytes& b, std::initializer_list<const char*> types)
{
    uint64_t begin = 0, end = b.size();
    std::optional<Box> box;
    for (const char* type : types) {
        box = Find(b, begin, end, type);
        if (!box)
            return std::nullopt;
        begin = box->Body();
        end = box->End();
    }
    return box;
}

// ---- fixture streams ------------------------------------------------------

// NAL unit payloads of one Annex B access unit.
std::vector<Bytes> NalUnits(const Bytes& au)
{
    std::vector<std::pair<size_t, size_t>> starts;   // payload start, start code start
    for (size_t i = 0; i + 2 < au.size(); ++i) {
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
            starts.emplace_back(i + 3, i > 0 && au[i - 1] == 0 ? i - 1 : i);
            i += 2;
        }
    }
    std::vector<Bytes> units;
    for (size_t k = 0; k < starts.size(); ++k) {
        const size_t end = k + 1 < starts.size() ? starts[k + 1].second : au.size();
        units.emplace_back(au.begin() + long(starts[k].first), au.begin() + long(end));
    }
    return units;
}

struct VideoFrame {
    Bytes sample;   // 4-byte lengths and NAL units, as stored in the media data
    bool key = false;
};

struct H264Stream {
    Bytes sps, pps;
    std::vector<VideoFrame> frames;
};

const H264Stream& H264()
{
    static const H264Stream stream = [] {
        H264Stream s;
        for (const Bytes& au : interop::AccessUnits(interop::ReadFile(interop::DataPath("h264.264")), false)) {
            VideoFrame frame;
            for (const Bytes& nal : NalUnits(au)) {
                const int type = nal[0] & 0x1F;
                if (type == 7 && s.sps.empty())
                    s.sps = nal;
                if (type == 8 && s.pps.empty())
                    s.pps = nal;
                frame.key |= type == 5;
                PutU32(frame.sample, uint32_t(nal.size()));
                frame.sample.insert(frame.sample.end(), nal.begin(), nal.end());
            }
            s.frames.push_back(frame);
        }
        return s;
    }();
    return stream;
}

// Raw AAC payloads (ADTS headers removed).
const std::vector<Bytes>& AacFrames()
{
    static const std::vector<Bytes> frames = [] {
        std::vector<Bytes> out;
        for (const Bytes& f : interop::AdtsFrames(interop::ReadFile(interop::DataPath("aac.adts")))) {
            const size_t header = (f[1] & 1) ? 7 : 9;
            out.emplace_back(f.begin() + long(header), f.end());
        }
        return out;
    }();
    return frames;
}

// Non-comment lines of a framemd5 listing.
std::vector<std::string> FrameLines(const std::string& listing)
{
    std::vector<std::string> lines;
    std::istringstream in(listing);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty() && line[0] != '#')
            lines.push_back(line);
    return lines;
}

std::vector<std::string> DecodedFrames(const fs::path& file)
{
    return FrameLines(interop::Run("ffmpeg -hide_banner -nostdin -loglevel error -i " +
                                   interop::Quote(file.string()) +
                                   " -map 0:v -fflags +bitexact -flags +bitexact -f framemd5 -")
                          .out);
}

std::vector<std::string> ReferenceFrames(size_t count = SIZE_MAX)
{
    const Bytes b = interop::ReadFile(interop::DataPath("h264.framemd5"));
    std::vector<std::string> lines = FrameLines(std::string(b.begin(), b.end()));
    if (count < lines.size())
        lines.resize(count);
    return lines;
}

// ---- a recording written by hand ------------------------------------------

// Media file: ftyp, free and an mdat header (or a free box of leadBytes
// bytes before the mdat header), then the samples. Journal: flags, mdat
// position, packets.
class HandRecording
{
public:
    HandRecording(const fs::path& path, uint8_t flags, uint32_t leadBytes = 0)
        : m_path(path), m_large((flags & MP4_FLAG_LARGE_FILE) != 0)
    {
        EXPECT_TRUE(m_media.Open(Wide(path).c_str(), 0, 0));
        if (leadBytes) {
            Bytes lead;
            PutU32(lead, leadBytes);
            lead.insert(lead.end(), {'f', 'r', 'e', 'e'});
            lead.resize(leadBytes, 0);
            m_media.WriteBytes(lead.data(), leadBytes);
        } else {
            CMp4FtypAtom(&m_media).Write();
            CMp4FreeAtom(&m_media).Write();
        }
        m_mdatPos = uint32_t(m_media.Tell());
        CMp4MdatAtom(&m_media, m_large).Write();
        EXPECT_TRUE(m_journal.Create((Wide(path) + L".info").c_str(), 0));
        EXPECT_TRUE(m_journal.WriteFlags(flags));
        EXPECT_TRUE(m_journal.WriteMdatPosition(m_mdatPos));
    }
    ~HandRecording() { Abandon(); }

    void H264Info(uint64_t sampleDuration = 40)
    {
        _VIDEO_TRACK_INFO info{};
        info.timescale = 1000;
        info.sampleDuration = sampleDuration;
        info.codec = MP4_VIDEO_H264;
        info.width = 320;
        info.height = 240;
        info.codecData.sps = H264().sps.data();
        info.codecData.spsLength = int16_t(H264().sps.size());
        info.codecData.pps = H264().pps.data();
        info.codecData.ppsLength = int16_t(H264().pps.size());
        EXPECT_TRUE(m_journal.WriteVideoInfo(info));
    }
    void AacInfo()
    {
        _AUDIO_TRACK_INFO info{};
        info.timescale = 48000;
        info.sampleDuration = 1024;
        info.codec = MP4_AUDIO_AAC;
        info.sampleRate = 48000;
        info.channels = 2;
        info.objectType = 2;
        EXPECT_TRUE(m_journal.WriteAudioInfo(info));
    }
    void Video(const Bytes& sample, uint64_t pts, bool key)
    {
        m_media.WriteBytes(sample.data(), uint32_t(sample.size()));
        EXPECT_TRUE(m_journal.WriteVideoSample(uint32_t(sample.size()), pts, pts, key ? 1 : 0));
    }
    void Audio(const Bytes& payload, uint64_t timestamp)
    {
        m_media.WriteBytes(payload.data(), uint32_t(payload.size()));
        EXPECT_TRUE(m_journal.WriteAudioSample(uint32_t(payload.size()), timestamp));
    }
    void TimeCode(uint32_t value)
    {
        m_media.WriteUInt32(value);
        EXPECT_TRUE(m_journal.WriteTimeCode(value));
    }
    // The H.264 fixture and the AAC frames interleaved by time: video every
    // 40 ms, audio every 1024/48000 s.
    void Interleaved()
    {
        const auto& video = H264().frames;
        const auto& audio = AacFrames();
        size_t v = 0, a = 0;
        while (v < video.size() || a < audio.size()) {
            const bool videoNext = a == audio.size() || (v < video.size() && v * 40 * 48 <= a * 1024);
            if (videoNext) {
                Video(video[v].sample, 40 * v, video[v].key);
                ++v;
            } else {
                Audio(audio[a], 1024 * a);
                ++a;
            }
        }
    }
    // The first count frames of the H.264 fixture at 40 ms each.
    void H264Frames(size_t count = SIZE_MAX)
    {
        const auto& frames = H264().frames;
        for (size_t i = 0; i < frames.size() && i < count; ++i)
            Video(frames[i].sample, 40 * i, frames[i].key);
    }
    // A sample in the media data that the journal does not describe.
    void MediaOnly(const Bytes& sample) { m_media.WriteBytes(sample.data(), uint32_t(sample.size())); }
    // Bytes appended to the media file without a journal packet.
    void Junk(size_t count)
    {
        const Bytes junk(count, 0xEE);
        m_media.WriteBytes(junk.data(), uint32_t(count));
    }

    CInfoFileWriter& Journal() { return m_journal; }
    uint32_t MdatPos() const { return m_mdatPos; }

    // The recording stops without a movie box, as after a crash.
    void Abandon()
    {
        m_media.Close();
        m_journal.Close();
    }

private:
    fs::path m_path;
    bool m_large;
    CFileWriter m_media;
    CInfoFileWriter m_journal;
    uint32_t m_mdatPos = 0;
};

class RepairTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "_" + info->name();
        for (char& c : name)
            if (c == '/')
                c = '_';
        // "mov" in a path would make the muxer write the QuickTime form.
        for (size_t at; (at = name.find("ov")) != std::string::npos;)
            name[at] = '0';
        m_dir = fs::temp_directory_path() / ("kvmp4_repair_" + name + "_" + std::to_string(getpid()));
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
        m_media = m_dir / "rec.mp4";
        m_info = m_dir / "rec.mp4.info";
    }
    void TearDown() override { fs::remove_all(m_dir); }

    int Repair(bool removeInfo = true) { return mp4_repair_file(Wide(m_media).c_str(), removeInfo); }

    // A refused repair, asked to remove the journal, leaves both files byte
    // for byte as they were.
    void ExpectRefusedAndUntouched()
    {
        const Bytes media = ReadAll(m_media);
        const Bytes journal = ReadAll(m_info);
        EXPECT_EQ(Repair(true), MP4_FAILED);
        EXPECT_EQ(ReadAll(m_media), media);
        EXPECT_EQ(ReadAll(m_info), journal);
    }

    // Checks that the file is ftyp..mdat followed by exactly one moov that
    // ends the file, with the mdat size covering mdatLength bytes of samples.
    void ExpectRepairedLayout(const Bytes& file, uint32_t mdatPos, bool large, uint64_t mdatLength)
    {
        ASSERT_GE(file.size(), mdatPos + 16u);
        EXPECT_EQ(Type(file, mdatPos + 4), "mdat");
        const uint64_t header = large ? 16 : 8;
        if (large) {
            EXPECT_EQ(U32(file, mdatPos), 1u);
            EXPECT_EQ(U64(file, mdatPos + 8), mdatLength + 16);
        } else {
            EXPECT_EQ(U32(file, mdatPos), mdatLength + 8);
        }
        const uint64_t moov = mdatPos + header + mdatLength;
        ASSERT_GE(file.size(), moov + 8);
        EXPECT_EQ(Type(file, moov + 4), "moov");
        EXPECT_EQ(moov + U32(file, moov), file.size()) << "the file ends where the movie box ends";
    }

    fs::path m_dir;
    fs::path m_media;
    fs::path m_info;
};

uint64_t H264Bytes(size_t count = SIZE_MAX)
{
    uint64_t total = 0;
    for (size_t i = 0; i < H264().frames.size() && i < count; ++i)
        total += H264().frames[i].sample.size();
    return total;
}

// ---- decoding checks --------------------------------------------------------

// The repaired recording decodes to the source's frames, in every header form.
class RepairFlagsTest : public RepairTest, public ::testing::WithParamInterface<uint8_t>
{
};

TEST_P(RepairFlagsTest, H264RecordingDecodesLikeTheSource)
{
    KVMP4_REQUIRE_TOOLS();
    const uint8_t flags = GetParam() | MP4_FLAG_INFO_FILE;
    uint32_t mdatPos;
    {
        HandRecording rec(m_media, flags);
        rec.H264Info();
        rec.H264Frames();
        mdatPos = rec.MdatPos();
    }
    EXPECT_EQ(Repair(), MP4_SUCCESS);
    EXPECT_FALSE(fs::exists(m_info));

    const Bytes file = ReadAll(m_media);
    ExpectRepairedLayout(file, mdatPos, (flags & MP4_FLAG_LARGE_FILE) != 0, H264Bytes());
    const bool large = (flags & MP4_FLAG_LARGE_FILE) != 0;
    EXPECT_EQ(FindPath(file, {"moov", "trak", "mdia", "minf", "stbl", large ? "co64" : "stco"}).has_value(), true);
    const auto mvhd = FindPath(file, {"moov", "mvhd"});
    ASSERT_TRUE(mvhd);
    EXPECT_EQ(file[mvhd->Body()], (flags & MP4_FLAG_VERSION1) ? 1 : 0);

    EXPECT_EQ(DecodedFrames(m_media), ReferenceFrames());
}

INSTANTIATE_TEST_SUITE_P(Flags, RepairFlagsTest,
                         ::testing::Values(uint8_t(0), uint8_t(MP4_FLAG_LARGE_FILE),
                                           uint8_t(MP4_FLAG_LARGE_FILE | MP4_FLAG_VERSION1)));

TEST_F(RepairTest, H264AndAacInterleavedDecodeLikeTheSources)
{
    KVMP4_REQUIRE_TOOLS();
    const auto& video = H264().frames;
    const auto& audio = AacFrames();
    ASSERT_EQ(video.size(), 50u);
    ASSERT_GT(audio.size(), 90u);
    {
        HandRecording rec(m_media, MP4_FLAG_INFO_FILE);
        rec.H264Info();
        rec.AacInfo();
        EXPECT_TRUE(rec.Journal().WriteMetadata("title", "repaired take", 0, MP4_DATA_UTF8, nullptr));
        EXPECT_TRUE(rec.Journal().WriteMetadata("com.kvmp4.note", "from the journal", 0, MP4_DATA_UTF8, nullptr));
        rec.Interleaved();
    }
    EXPECT_EQ(Repair(false), MP4_SUCCESS);
    EXPECT_TRUE(fs::exists(m_info)) << "remove false keeps the journal";

    EXPECT_EQ(DecodedFrames(m_media), ReferenceFrames());
    const std::string source = interop::DecodedAudioMd5(interop::DataPath("aac.adts"));
    EXPECT_FALSE(source.empty());
    EXPECT_EQ(interop::DecodedAudioMd5(m_media.string()), source);
    EXPECT_EQ(interop::Probe(m_media.string(), "", "format_tags=title"), "repaired take");
    EXPECT_EQ(interop::Probe(m_media.string(), "", "format_tags=com.kvmp4.note"), "from the journal");
}

// ---- real recordings, cut after the crash ---------------------------------

// Runs a recording script on a journalled recording in a child process,
// which then closes the file or ends without closing it, as a crashed
// recorder would. The journal is flushed every 10 video frames; a script
// whose journal must be complete ends right after such a flush. passOn hands the C runtime's buffers to the files
// before the end; without it the files keep what the buffers had passed on.
// True when every call did what the script expected.
bool RecordInChild(const fs::path& path, uint8_t flags, const std::function<int(void*)>& script, bool close,
                   bool passOn)
{
    const std::wstring wide = Wide(path);
    fflush(nullptr);   // nothing buffered by this process is written twice
    const pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        void* h = nullptr;
        if (mp4_create_file(wide.c_str(), flags | MP4_FLAG_INFO_FILE, &h) != MP4_SUCCESS)
            _exit(2);
        int failures = mp4_repair_set_flush_interval(h, 10);
        failures += script(h);
        if (close)
            failures += mp4_close_file(h);
        if (passOn)
            fflush(nullptr);
        _exit(failures == 0 ? 0 : 1);
    }
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Records a fixture and ends without closing: video with its codec data taken
// from the stream and, with audio, the AAC fixture as ADTS frames,
// interleaved by time.
bool RecordAndCrash(const fs::path& path, uint8_t flags, bool hevc, bool audio, bool passOn)
{
    const std::vector<Bytes> video =
        interop::AccessUnits(interop::ReadFile(interop::DataPath(hevc ? "hevc.265" : "h264.264")), hevc);
    const std::vector<Bytes> adts =
        audio ? interop::AdtsFrames(interop::ReadFile(interop::DataPath("aac.adts"))) : std::vector<Bytes>{};
    auto script = [&](void* h) {
        VIDEO_TRACK_INFO v{};
        v.timescale = 1000;
        v.codec = hevc ? MP4_VIDEO_HEVC : MP4_VIDEO_H264;
        v.width = 320;
        v.height = 240;
        int failures = mp4_set_video_track(h, &v);
        if (audio) {
            AUDIO_TRACK_INFO a{};
            a.timescale = 48000;
            a.codec = MP4_AUDIO_ADTS;
            failures += mp4_set_audio_track(h, &a);
        }
        // The last video frame comes after every audio frame: its sample
        // packet is the 50th and flushes the journal, which then describes
        // the whole recording.
        size_t vi = 0, ai = 0;
        while (vi < video.size() || ai < adts.size()) {
            if (ai == adts.size() || (vi + 1 < video.size() && vi * 40 * 48 <= ai * 1024)) {
                failures += mp4_write_video_frame(h, video[vi].data(), uint32_t(video[vi].size()), 40 * vi);
                ++vi;
            } else {
                failures += mp4_write_audio_frame(h, adts[ai].data(), uint32_t(adts[ai].size()), 1024 * ai);
                ++ai;
            }
        }
        return failures;
    };
    return RecordInChild(path, flags, script, false, passOn);
}

struct Sample {
    uint64_t offset = 0, size = 0;
    bool operator==(const Sample& o) const { return offset == o.offset && size == o.size; }
};

void PrintTo(const Sample& s, std::ostream* os)
{
    *os << s.size << "@" << s.offset;
}

// Where the samples of the track with the handler type lie, from its sample
// sizes, sample-to-chunk table and chunk offsets.
std::vector<Sample> TrackSamples(const Bytes& b, const char* handler)
{
    std::vector<Sample> samples;
    const auto moov = FindPath(b, {"moov"});
    if (!moov)
        return samples;
    for (uint64_t p = moov->Body(); p < moov->End();) {
        const auto trak = Find(b, p, moov->End(), "trak");
        if (!trak)
            break;
        p = trak->End();
        const auto mdia = Find(b, trak->Body(), trak->End(), "mdia");
        const auto hdlr = mdia ? Find(b, mdia->Body(), mdia->End(), "hdlr") : std::nullopt;
        if (!hdlr || Type(b, hdlr->Body() + 8) != handler)
            continue;
        const auto minf = Find(b, mdia->Body(), mdia->End(), "minf");
        const auto stbl = minf ? Find(b, minf->Body(), minf->End(), "stbl") : std::nullopt;
        if (!stbl)
            break;
        const auto stsz = Find(b, stbl->Body(), stbl->End(), "stsz");
        const auto stsc = Find(b, stbl->Body(), stbl->End(), "stsc");
        auto chunks = Find(b, stbl->Body(), stbl->End(), "stco");
        const bool co64 = !chunks;
        if (co64)
            chunks = Find(b, stbl->Body(), stbl->End(), "co64");
        if (!stsz || !stsc || !chunks)
            break;
        const uint32_t fixed = U32(b, stsz->Body() + 4), count = U32(b, stsz->Body() + 8);
        const uint32_t runs = U32(b, stsc->Body() + 4), chunkCount = U32(b, chunks->Body() + 4);
        uint32_t next = 0, run = 0;
        for (uint32_t chunk = 1; chunk <= chunkCount && next < count; ++chunk) {
            while (run + 1 < runs && U32(b, stsc->Body() + 8 + 12 * (run + 1)) <= chunk)
                ++run;
            const uint32_t perChunk = U32(b, stsc->Body() + 8 + 12 * run + 4);
            uint64_t offset = co64 ? U64(b, chunks->Body() + 8 + 8 * (chunk - 1))
                                   : U32(b, chunks->Body() + 8 + 4 * (chunk - 1));
            for (uint32_t k = 0; k < perChunk && next < count; ++k, ++next) {
                const uint64_t size = fixed ? fixed : U32(b, stsz->Body() + 12 + 4 * next);
                samples.push_back({offset, size});
                offset += size;
            }
        }
        break;
    }
    return samples;
}

// What ffprobe and a full decode of every stream report as errors.
std::string PlaybackErrors(const fs::path& file)
{
    const std::string quoted = interop::Quote(file.string());
    return interop::Run("ffprobe -v error -show_format -show_streams " + quoted).err +
           interop::Run("ffmpeg -hide_banner -nostdin -v error -i " + quoted + " -map 0 -f null -").err;
}

std::vector<std::string> AudioHashes(const fs::path& file)
{
    return interop::Hashes(interop::Run("ffmpeg -hide_banner -nostdin -loglevel error -i " +
                                        interop::Quote(file.string()) +
                                        " -map 0:a:0 -fflags +bitexact -flags +bitexact -f framemd5 -")
                               .out);
}

template <typename T>
std::vector<T> Prefix(const std::vector<T>& v, size_t n)
{
    return std::vector<T>(v.begin(), v.begin() + long(std::min(n, v.size())));
}

// A sample packet ahead of its track's info packet (damage: a recording
// refuses such frames) stays out of the tables, while the samples after it
// still point at their own bytes: the repaired file decodes like the sources.
struct EarlySample {
    const char* name;
    std::function<void(HandRecording&)> early;   // media bytes and journal packet
    // After the video and audio info: the early track's info and samples.
    std::function<void(HandRecording&)> later;
    uint32_t laterSamples;
};

void PrintTo(const EarlySample& c, std::ostream* os)
{
    *os << c.name;
}

class RepairEarlySampleTest : public RepairTest, public ::testing::WithParamInterface<EarlySample>
{
};

TEST_P(RepairEarlySampleTest, IsLeftOutAndLaterOffsetsStayRight)
{
    KVMP4_REQUIRE_TOOLS();
    const auto& video = H264().frames;
    const auto& audio = AacFrames();
    {
        HandRecording rec(m_media, MP4_FLAG_INFO_FILE);
        GetParam().early(rec);
        rec.H264Info();
        rec.AacInfo();
        GetParam().later(rec);
        rec.Interleaved();
    }
    ASSERT_EQ(Repair(), MP4_SUCCESS);
    const Bytes file = ReadAll(m_media);
    EXPECT_EQ(interop::SampleTableProblems(file), "");
    EXPECT_EQ(TrackSamples(file, "vide").size(), video.size());
    EXPECT_EQ(TrackSamples(file, "soun").size(), audio.size());
    const auto moov = FindPath(file, {"moov"});
    ASSERT_TRUE(moov);
    uint32_t samples = 0;
    for (const interop::TrackSummary& t : interop::Tracks(file, {"moov", moov->pos, moov->size, moov->header}))
        samples += t.samples;
    EXPECT_EQ(samples, video.size() + audio.size() + GetParam().laterSamples);
    // Video and audio decode to the sources (a caption stream has no decoder to run).
    EXPECT_EQ(interop::ProbeErrors(m_media.string()), "");
    EXPECT_EQ(DecodedFrames(m_media), ReferenceFrames());
    EXPECT_EQ(interop::DecodedAudioMd5(m_media.string()),
              interop::DecodedAudioMd5(interop::DataPath("aac.adts")));
}

INSTANTIATE_TEST_SUITE_P(
    Tracks, RepairEarlySampleTest,
    ::testing::Values(
        EarlySample{"Video", [](HandRecording& r) { r.Video(Bytes(100, 0xEE), 0, true); }, [](HandRecording&) {}, 0},
        EarlySample{"Audio", [](HandRecording& r) { r.Audio(Bytes(100, 0xEE), 0); }, [](HandRecording&) {}, 0},
        EarlySample{"TimeCode", [](HandRecording& r) { r.TimeCode(0xEEEEEEEE); },
                    [](HandRecording& r) {
                        const _TIMECODE_TRACK_INFO tc{25, 1, 25, 0};
                        EXPECT_TRUE(r.Journal().WriteTimeCodeInfo(tc));
                        r.TimeCode(3);
                    },
                    1},
        EarlySample{"Captions",
                    [](HandRecording& r) {
                        r.MediaOnly(Bytes(100, 0xEE));
                        EXPECT_TRUE(r.Journal().WriteSubtitleSample(100, 0));
                    },
                    [](HandRecording& r) {
                        const _SUBTITLE_TRACK_INFO captions{MP4_SUBTITLE_CEA608, 1000};
                        EXPECT_TRUE(r.Journal().WriteSubtitleInfo(captions));
                        // One cdat box holding a padding pair.
                        r.MediaOnly(Bytes{0, 0, 0, 10, 'c', 'd', 'a', 't', 0x80, 0x80});
                        EXPECT_TRUE(r.Journal().WriteSubtitleSample(10, 0));
                    },
                    1}),
    [](const auto& info) { return std::string(info.param.name); });

struct RecordingCase {
    const char* name;
    bool hevc;
    uint8_t flags;
    bool audio;
};

void PrintTo(const RecordingCase& c, std::ostream* os)
{
    *os << c.name;
}

class RepairRecordingTest : public RepairTest, public ::testing::WithParamInterface<RecordingCase>
{
protected:
    // Repairs the media and journal bytes given, then checks that the file
    // plays without errors and holds exactly the samples of the whole
    // recording that lie before the cut, decoding like the source's first ones.
    void RepairAndCompare(const Bytes& media, const Bytes& journal, std::optional<uint64_t> mediaCut)
    {
        WriteAll(m_media, media);
        WriteAll(m_info, journal);
        ASSERT_EQ(Repair(), MP4_SUCCESS);
        const Bytes file = ReadAll(m_media);
        EXPECT_EQ(PlaybackErrors(m_media), "");
        const std::vector<Sample> video = TrackSamples(file, "vide");
        const std::vector<Sample> audio = TrackSamples(file, "soun");
        size_t videoKept = video.size(), audioKept = audio.size();
        if (mediaCut) {
            auto before = [&](const Sample& s) { return s.offset + s.size <= *mediaCut; };
            videoKept = size_t(std::count_if(m_video.begin(), m_video.end(), before));
            audioKept = size_t(std::count_if(m_audio.begin(), m_audio.end(), before));
        }
        ASSERT_GT(videoKept, 0u);
        EXPECT_EQ(video, Prefix(m_video, videoKept));
        EXPECT_EQ(audio, Prefix(m_audio, audioKept));
        uint64_t end = 0;
        for (const Sample& s : video)
            end = std::max(end, s.offset + s.size);
        for (const Sample& s : audio)
            end = std::max(end, s.offset + s.size);
        const auto moov = FindPath(file, {"moov"});
        ASSERT_TRUE(moov);
        EXPECT_EQ(moov->pos, end) << "the movie box follows the last sample kept";
        EXPECT_EQ(moov->End(), file.size());
        EXPECT_EQ(interop::DecodedVideoHashes(m_media.string()), Prefix(m_reference, videoKept));
        if (GetParam().audio)
            EXPECT_EQ(AudioHashes(m_media), Prefix(m_audioFrames, audioKept));
    }

    std::vector<Sample> m_video, m_audio;   // of the whole recording
    std::vector<std::string> m_reference, m_audioFrames;
};

TEST_P(RepairRecordingTest, CutRecordingsDecodeToTheFramesBeforeTheCut)
{
    KVMP4_REQUIRE_TOOLS();
    const RecordingCase& c = GetParam();
    const fs::path recorded = m_dir / "recorded.mp4";
    ASSERT_TRUE(RecordAndCrash(recorded, c.flags, c.hevc, c.audio, true));
    const Bytes media = ReadAll(recorded);
    const Bytes journal = ReadAll(recorded.string() + ".info");

    // Nothing lost: the whole recording comes back.
    m_reference = interop::ReferenceHashes(c.hevc ? "hevc.framemd5" : "h264.framemd5");
    ASSERT_EQ(m_reference.size(), 50u);
    {
        WriteAll(m_media, media);
        WriteAll(m_info, journal);
        ASSERT_EQ(Repair(), MP4_SUCCESS);
        EXPECT_EQ(PlaybackErrors(m_media), "");
        const Bytes whole = ReadAll(m_media);
        m_video = TrackSamples(whole, "vide");
        m_audio = TrackSamples(whole, "soun");
        ASSERT_EQ(m_video.size(), 50u);
        EXPECT_EQ(interop::DecodedVideoHashes(m_media.string()), m_reference);
        if (c.audio) {
            EXPECT_EQ(m_audio.size(), interop::AdtsFrames(interop::ReadFile(interop::DataPath("aac.adts"))).size());
            EXPECT_EQ(interop::DecodedAudioMd5(m_media.string()), interop::DecodedAudioMd5(interop::DataPath("aac.adts")));
            m_audioFrames = AudioHashes(m_media);
        }
        const auto moov = FindPath(whole, {"moov"});
        ASSERT_TRUE(moov);
        EXPECT_EQ(moov->pos, media.size()) << "the movie box follows the media data";
    }

    // The media file cut inside a sample, at a sample's end, and one byte
    // short of the last: the journal describes more than the file holds.
    const Sample& inside = m_video[30];
    const Sample& ten = m_video[10];
    for (const uint64_t cut : {inside.offset + inside.size / 2, ten.offset + ten.size, uint64_t(media.size() - 1)}) {
        SCOPED_TRACE("media cut at " + std::to_string(cut));
        RepairAndCompare(Bytes(media.begin(), media.begin() + long(cut)), journal, cut);
    }
    // The journal cut at several points, inside packets and between them.
    for (const size_t cut : {journal.size() / 2, journal.size() / 3 + 1, journal.size() - 1}) {
        SCOPED_TRACE("journal cut at " + std::to_string(cut));
        RepairAndCompare(media, Bytes(journal.begin(), journal.begin() + long(cut)), std::nullopt);
    }

    // A real crash: what the C runtime had not passed on yet is lost.
    ASSERT_TRUE(RecordAndCrash(recorded, c.flags, c.hevc, c.audio, false));
    SCOPED_TRACE("crash without the buffers");
    const Bytes crashedMedia = ReadAll(recorded);
    RepairAndCompare(crashedMedia, ReadAll(recorded.string() + ".info"), crashedMedia.size());
}

INSTANTIATE_TEST_SUITE_P(Recordings, RepairRecordingTest,
                         ::testing::Values(RecordingCase{"H264", false, 0, false},
                                           RecordingCase{"H264AacLarge", false, MP4_FLAG_LARGE_FILE, true},
                                           RecordingCase{"HevcAacVersion1", true, MP4_FLAG_VERSION1, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- layout -----------------------------------------------------------------

// Three samples of 1000, 2000 and 3000 bytes behind an mdat at 40: the box
// sizes, the chunk offset, the movie box position and the cut.
class RepairLayoutTest : public RepairTest, public ::testing::WithParamInterface<bool>
{
};

TEST_P(RepairLayoutTest, SamplesOffsetsAndMovieBoxPosition)
{
    const bool large = GetParam();
    {
        HandRecording rec(m_media, MP4_FLAG_INFO_FILE | (large ? MP4_FLAG_LARGE_FILE : 0), 40);
        ASSERT_EQ(rec.MdatPos(), 40u);
        rec.H264Info();
        for (uint32_t i = 1; i <= 3; ++i)
            rec.Video(NalSample(1000 * i, uint8_t(i)), 40 * (i - 1), i == 1);
        rec.Junk(20000);   // media bytes the journal never described
    }
    ASSERT_EQ(Repair(), MP4_SUCCESS);
    const Bytes file = ReadAll(m_media);
    ExpectRepairedLayout(file, 40, large, 6000);
    const uint64_t moov = large ? 6056 : 6048;
    EXPECT_EQ(Type(file, moov + 4), "moov");

    const auto offsets = FindPath(file, {"moov", "trak", "mdia", "minf", "stbl", large ? "co64" : "stco"});
    ASSERT_TRUE(offsets);
    ASSERT_EQ(U32(file, offsets->Body() + 4), 1u) << "one chunk";
    EXPECT_EQ(large ? U64(file, offsets->Body() + 8) : U32(file, offsets->Body() + 8), large ? 56u : 48u);
    const auto stsz = FindPath(file, {"moov", "trak", "mdia", "minf", "stbl", "stsz"});
    ASSERT_TRUE(stsz);
    EXPECT_EQ(U32(file, stsz->Body() + 4), 0u);
    ASSERT_EQ(U32(file, stsz->Body() + 8), 3u);
    EXPECT_EQ(U32(file, stsz->Body() + 12), 1000u);
    EXPECT_EQ(U32(file, stsz->Body() + 16), 2000u);
    EXPECT_EQ(U32(file, stsz->Body() + 20), 3000u);
    // The media data itself is untouched.
    EXPECT_EQ(file[56 + (large ? 8 : 0) + 1004], 2);
}

INSTANTIATE_TEST_SUITE_P(Header, RepairLayoutTest, ::testing::Bool());

// Timecode samples take 4 bytes of media data each: in the offsets, the
// media data size and the movie box position.
TEST_F(RepairTest, TimecodeSamplesOccupyFourBytes)
{
    {
        HandRecording rec(m_media, MP4_FLAG_INFO_FILE, 40);
        rec.H264Info();
        _TIMECODE_TRACK_INFO tc{};
        tc.timescale = 25;
        tc.frameDuration = 1;
        tc.numberOfFrames = 25;
        EXPECT_TRUE(rec.Journal().WriteTimeCodeInfo(tc));
        rec.TimeCode(0x01020304);
        rec.Video(NalSample(1000, 1), 0, true);
        rec.TimeCode(0x01020305);
        rec.Video(NalSample(2000, 2), 40, false);
    }
    ASSERT_EQ(Repair(), MP4_SUCCESS);
    const Bytes file = ReadAll(m_media);
    ExpectRepairedLayout(file, 40, false, 3008);

    // The video samples sit at 52 and 1056; the timecode samples at 48 and 1052.
    std::vector<uint32_t> firstOffsets;
    const auto moov = FindPath(file, {"moov"});
    ASSERT_TRUE(moov);
    for (uint64_t p = moov->Body(); p < moov->End();) {
        auto trak = Find(file, p, moov->End(), "trak");
        if (!trak)
            break;
        const auto mdia = Find(file, trak->Body(), trak->End(), "mdia");
        const auto minf = mdia ? Find(file, mdia->Body(), mdia->End(), "minf") : std::nullopt;
        const auto stbl = minf ? Find(file, minf->Body(), minf->End(), "stbl") : std::nullopt;
        const auto stco = stbl ? Find(file, stbl->Body(), stbl->End(), "stco") : std::nullopt;
        ASSERT_TRUE(stco);
        ASSERT_EQ(U32(file, stco->Body() + 4), 2u) << "two chunks per track";
        firstOffsets.push_back(U32(file, stco->Body() + 8));
        firstOffsets.push_back(U32(file, stco->Body() + 12));
        p = trak->End();
    }
    std::sort(firstOffsets.begin(), firstOffsets.end());
    EXPECT_EQ(firstOffsets, (std::vector<uint32_t>{48, 52, 1052, 1056}));
}

// ---- journals that end early or hold damage -----------------------------------

// The journal is cut at bytes before its end: only complete packets count.
struct CutCase {
    uint32_t cutBack;       // bytes removed from the end of the journal
    size_t framesKept;
};

class RepairCutJournalTest : public RepairTest, public ::testing::WithParamInterface<CutCase>
{
};

TEST_P(RepairCutJournalTest, KeepsTheCompletePackets)
{
    KVMP4_REQUIRE_TOOLS();
    uint32_t mdatPos;
    {
        HandRecording rec(m_media, MP4_FLAG_INFO_FILE);
        rec.H264Info();
        rec.H264Frames();
        mdatPos = rec.MdatPos();
    }
    fs::resize_file(m_info, fs::file_size(m_info) - GetParam().cutBack);
    ASSERT_EQ(Repair(), MP4_SUCCESS);
    const Bytes file = ReadAll(m_media);
    // The movie box lies over the media data of the samples that were lost.
    ExpectRepairedLayout(file, mdatPos, false, H264Bytes(GetParam().framesKept));
    EXPECT_EQ(DecodedFrames(m_media), ReferenceFrames(GetParam().framesKept));
}

// A video-sample packet is 22 bytes.
INSTANTIATE_TEST_SUITE_P(Cuts, RepairCutJournalTest,
                         ::testing::Values(CutCase{0, 50}, CutCase{1, 49}, CutCase{21, 49},
                                           CutCase{22, 49}, CutCase{23, 48}, CutCase{22 * 30 + 5, 19}),
                         [](const auto& info) { return "Back" + std::to_string(info.param.cutBack); });

// Journals from which no movie box can be rebuilt: repair fails and leaves
// both files as they were.
struct BadJournal {
    const char* name;
    Bytes (*make)(uint32_t mdatPos);
};

Bytes Header(uint32_t mdatPos, uint8_t flags = MP4_FLAG_INFO_FILE)
{
    Bytes b{flags};
    PutU32(b, mdatPos);
    return b;
}

// A video info packet with the given codec and parameter-set lengths (the
// bytes present are count bytes of 0x67, up to available).
Bytes VideoInfo(uint8_t codec, uint32_t spsLength, uint32_t available)
{
    Bytes b{INFO_PACKET_VIDEO_INFO};
    PutU32(b, 1000);
    PutU64(b, 40);
    b.push_back(codec);
    b.insert(b.end(), {0x01, 0x40, 0x00, 0xF0});
    PutU32(b, spsLength);
    b.insert(b.end(), std::min(spsLength, available), 0x67);
    return b;
}

const BadJournal kBadJournals[] = {
    {"Empty", [](uint32_t) { return Bytes{}; }},
    {"CutHeader", [](uint32_t p) { Bytes b = Header(p); b.resize(3); return b; }},
    {"HeaderOnly", [](uint32_t p) { return Header(p); }},
    {"UnknownKind", [](uint32_t p) { Bytes b = Header(p); b.insert(b.end(), {0x55, 1, 2, 3}); return b; }},
    {"KindZero", [](uint32_t p) { Bytes b = Header(p); b.resize(64, 0); return b; }},
    {"MdatBeyondMediaFile", [](uint32_t) { return Header(1u << 30); }},
    {"VideoCodecUnknown", [](uint32_t p) {
         Bytes b = Header(p);
         Bytes v = VideoInfo(5, 0, 0);
         v.resize(v.size() - 4);   // no parameter sets for this codec
         b.insert(b.end(), v.begin(), v.end());
         PutU64(b, 0); PutU64(b, 0); b.push_back(1); PutU32(b, 100);   // stray bytes
         return b;
     }},
    {"VideoInfoCut", [](uint32_t p) {
         Bytes b = Header(p);
         Bytes v = VideoInfo(0, 20, 10);
         b.insert(b.end(), v.begin(), v.end());
         return b;
     }},
    {"ParameterSetLengthHuge", [](uint32_t p) {
         Bytes b = Header(p);
         Bytes v = VideoInfo(0, 0xFFFFFFF0u, 64);
         b.insert(b.end(), v.begin(), v.end());
         return b;
     }},
    {"ParameterSetBeyondSignedSixteenBits", [](uint32_t p) {
         // 40000 bytes are really there, but no record can carry them.
         Bytes b = Header(p);
         Bytes v = VideoInfo(0, 40000, 40000);
         b.insert(b.end(), v.begin(), v.end());
         PutU32(b, 0);
         return b;
     }},
    {"MetadataKeyLengthHuge", [](uint32_t p) {
         Bytes b = Header(p);
         b.insert(b.end(), {INFO_PACKET_METADATA, 1});
         PutU32(b, 0x7FFFFFFF);
         b.insert(b.end(), 32, 'k');
         return b;
     }},
    {"OnlyTimecodeAndCaptions", [](uint32_t p) {
         Bytes b = Header(p);
         b.push_back(INFO_PACKET_TIMECODE_INFO);
         PutU32(b, 25); PutU64(b, 1); b.push_back(25); PutU32(b, 0);
         b.push_back(INFO_PACKET_SUBTITLE_INFO);
         PutU32(b, 1000); b.push_back(1);
         b.push_back(INFO_PACKET_TIMECODE_SAMPLE); PutU32(b, 7);
         b.push_back(INFO_PACKET_SUBTITLE_SAMPLE); PutU64(b, 0); PutU32(b, 4);
         return b;
     }},
};

class RepairBadJournalTest : public RepairTest, public ::testing::WithParamInterface<BadJournal>
{
};

TEST_P(RepairBadJournalTest, FailsAndLeavesTheFiles)
{
    uint32_t mdatPos;
    {
        HandRecording rec(m_media, MP4_FLAG_INFO_FILE);
        rec.H264Frames(5);
        mdatPos = rec.MdatPos();
    }
    const Bytes journal = GetParam().make(mdatPos);
    WriteAll(m_info, journal);
    ExpectRefusedAndUntouched();
    EXPECT_EQ(ReadAll(m_info), journal) << "the journal stays after a failure";
}

INSTANTIATE_TEST_SUITE_P(Journals, RepairBadJournalTest, ::testing::ValuesIn(kBadJournals),
                         [](const auto& info) { return std::string(info.param.name); });

// Raw packet bytes, as the journal writer lays them out.
Bytes VideoSamplePacket(uint32_t size, uint64_t pts, bool key)
{
    Bytes b{INFO_PACKET_VIDEO_SAMPLE};
    PutU64(b, pts);
    PutU64(b, pts);
    b.push_back(key ? 1 : 0);
    PutU32(b, size);
    return b;
}

Bytes H264InfoPacket()
{
    Bytes b{INFO_PACKET_VIDEO_INFO};
    PutU32(b, 1000);
    PutU64(b, 40);
    b.push_back(MP4_VIDEO_H264);
    b.insert(b.end(), {0x01, 0x40, 0x00, 0xF0});
    PutU32(b, uint32_t(H264().sps.size()));
    b.insert(b.end(), H264().sps.begin(), H264().sps.end());
    PutU32(b, uint32_t(H264().pps.size()));
    b.insert(b.end(), H264().pps.begin(), H264().pps.end());
    return b;
}

// Damage behind ten journaled frames ends the replay there: the repair keeps
// those ten, although the journal describes all fifty after the damage.
TEST_F(RepairTest, DamageEndsTheReplayButKeepsEarlierSamples)
{
    KVMP4_REQUIRE_TOOLS();
    Bytes metadataPastTheEnd{INFO_PACKET_METADATA, MP4_DATA_RAW};
    PutU32(metadataPastTheEnd, 6);
    metadataPastTheEnd.insert(metadataPastTheEnd.end(), {'t', 'i', 't', 'l', 'e', 0});
    PutU32(metadataPastTheEnd, 0x10000000);
    struct Case {
        const char* name;
        Bytes damage;
    };
    const Case cases[] = {
        {"unknown kind", Bytes{0x42}},
        {"kind zero", Bytes{0}},
        {"metadata length past the end", metadataPastTheEnd},
    };
    const auto& frames = H264().frames;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            HandRecording rec(m_media, MP4_FLAG_INFO_FILE);
            rec.H264Info();
            rec.H264Frames(10);
            for (size_t i = 10; i < frames.size(); ++i)
                rec.MediaOnly(frames[i].sample);
        }
        Bytes journal = ReadAll(m_info);
        journal.insert(journal.end(), c.damage.begin(), c.damage.end());
        for (size_t i = 10; i < frames.size(); ++i) {
            const Bytes packet = VideoSamplePacket(uint32_t(frames[i].sample.size()), 40 * i, frames[i].key);
            journal.insert(journal.end(), packet.begin(), packet.end());
        }
        WriteAll(m_info, journal);
        ASSERT_EQ(Repair(), MP4_SUCCESS);
        EXPECT_EQ(DecodedFrames(m_media), ReferenceFrames(10));
    }
}

// The journal written by hand equals what the journal writer writes, so the
// damage cases above sit between real packets.
TEST_F(RepairTest, HandPacketsMatchTheJournalWriter)
{
    {
        HandRecording rec(m_media, MP4_FLAG_INFO_FILE);
        rec.H264Info();
        rec.H264Frames(1);
    }
    const Bytes journal = ReadAll(m_info);
    Bytes built = H264InfoPacket();
    const Bytes sample = VideoSamplePacket(uint32_t(H264().frames[0].sample.size()), 0, true);
    built.insert(built.end(), sample.begin(), sample.end());
    ASSERT_EQ(journal.size(), 5 + built.size());
    EXPECT_EQ(Bytes(journal.begin() + 5, journal.end()), built);
}

// Random bytes behind a valid header and track record, or behind a track
// record whose parameter sets are random bytes: never a read outside the
// journal (the sanitizer build checks), and the media data stays.
TEST_F(RepairTest, GarbageJournalsAreReadSafely)
{
    std::mt19937 random(1234);
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE(round);
        const int mode = round % 3;   // 0 no track record, 1 H.264's, 2 random sets
        uint32_t mdatPos;
        {
            HandRecording rec(m_media, MP4_FLAG_INFO_FILE);
            if (mode == 1)
                rec.H264Info();
            rec.H264Frames(3);
            mdatPos = rec.MdatPos();
        }
        Bytes journal = ReadAll(m_info);
        if (mode == 2) {
            const uint8_t codec = round % 2 ? MP4_VIDEO_HEVC : MP4_VIDEO_H264;
            journal.push_back(INFO_PACKET_VIDEO_INFO);
            PutU32(journal, 1000);
            PutU64(journal, 40);
            journal.insert(journal.end(), {codec, 0x01, 0x40, 0x00, 0xF0});
            for (int set = codec == MP4_VIDEO_HEVC ? 3 : 2; set > 0; --set) {
                const uint32_t length = random() % 40;
                PutU32(journal, length);
                for (uint32_t i = 0; i < length; ++i)
                    journal.push_back(uint8_t(random()));
            }
        }
        const size_t extra = random() % 300;
        for (size_t i = 0; i < extra; ++i) {
            // Mostly small kinds and lengths, so that packets are taken apart.
            const uint32_t r = random();
            journal.push_back(uint8_t(r % 4 == 0 ? r % 10 : r >> 8));
        }
        WriteAll(m_info, journal);
        const int status = Repair(false);
        EXPECT_TRUE(status == MP4_SUCCESS || status == MP4_FAILED);
        const Bytes media = ReadAll(m_media);
        ASSERT_GE(media.size(), mdatPos + 8u);
        EXPECT_EQ(Type(media, mdatPos + 4), "mdat");
        if (status == MP4_SUCCESS)
            EXPECT_TRUE(FindPath(media, {"moov"}).has_value());
    }
}

// A key and a text value whose journal bytes have no terminating NUL are
// taken as the bytes there are.
TEST_F(RepairTest, TextsWithoutTerminatorStayInsideTheirBytes)
{
    {
        HandRecording rec(m_media, MP4_FLAG_INFO_FILE);
        rec.H264Info();
        rec.H264Frames(2);
    }
    Bytes journal = ReadAll(m_info);
    journal.insert(journal.end(), {INFO_PACKET_METADATA, MP4_DATA_UTF8});
    PutU32(journal, 11);
    for (char c : std::string("com.kv.text"))
        journal.push_back(uint8_t(c));
    PutU32(journal, 5);
    for (char c : std::string("hello"))
        journal.push_back(uint8_t(c));
    PutU32(journal, 0);
    WriteAll(m_info, journal);

    ASSERT_EQ(Repair(), MP4_SUCCESS);
    const Bytes file = ReadAll(m_media);
    const auto keys = FindPath(file, {"moov", "udta"});
    ASSERT_TRUE(keys);
    const std::string udta(file.begin() + long(keys->pos), file.begin() + long(keys->End()));
    EXPECT_NE(udta.find("mdtacom.kv.text"), std::string::npos);
    EXPECT_NE(udta.find("hello"), std::string::npos);
}

// ---- journals whose samples do not match the media file -------------------------

// The fixture streams repeated, interleaved by time, in a hand recording.
// The hook runs before each video frame with its index, the audio frames
// and the media data bytes written before it.
void RecordRepeated(HandRecording& rec, int repeat,
                    const std::function<void(size_t, size_t, uint64_t)>& beforeVideo)
{
    std::vector<Bytes> video;
    for (const VideoFrame& f : H264().frames)
        video.push_back(f.sample);
    rec.H264Info();
    rec.AacInfo();
    size_t audio = 0;
    uint64_t written = 0;
    for (const interop::Frame& f : interop::Interleave(&video, 1000, 40, &AacFrames(), 48000, repeat)) {
        if (f.video) {
            beforeVideo(f.index, audio, written);
            rec.Video(*f.data, f.timestamp, H264().frames[f.index % video.size()].key);
        } else {
            rec.Audio(*f.data, f.timestamp);
            ++audio;
        }
        written += f.data->size();
    }
}

// The media data stops matching the journal at a video sample: the movie
// ends with the video sample before it (and the samples of other tracks
// journaled up to there), wherever the checks find the parting.
struct Parting {
    const char* name;
    int repeat;   // video frames: 50 times this
    size_t at;    // the first video sample that does not match
    bool shift;   // one byte more in the media data before it; else zeros from it on
};

void PrintTo(const Parting& c, std::ostream* os)
{
    *os << c.name;
}

class RepairPartingTest : public RepairTest, public ::testing::WithParamInterface<Parting>
{
};

TEST_P(RepairPartingTest, MovieEndsWithTheLastMatchingVideoSample)
{
    KVMP4_REQUIRE_TOOLS();
    const Parting& c = GetParam();
    uint64_t partAt = 0, keptLength = 0;
    size_t audioKept = 0;
    uint32_t mdatPos;
    {
        HandRecording rec(m_media, MP4_FLAG_INFO_FILE);
        mdatPos = rec.MdatPos();
        RecordRepeated(rec, c.repeat, [&](size_t index, size_t audio, uint64_t written) {
            if (index + 1 == c.at) {
                audioKept = audio;
                keptLength = written + H264().frames[index % H264().frames.size()].sample.size();
            }
            if (index == c.at) {
                partAt = rec.MdatPos() + 8 + written;
                if (c.shift)
                    rec.MediaOnly(Bytes{0});
            }
        });
    }
    if (!c.shift) {
        Bytes media = ReadAll(m_media);
        ASSERT_LT(partAt, media.size());
        std::fill(media.begin() + long(partAt), media.end(), 0);
        WriteAll(m_media, media);
    }
    ASSERT_EQ(Repair(), MP4_SUCCESS);
    EXPECT_EQ(PlaybackErrors(m_media), "");
    const Bytes file = ReadAll(m_media);
    EXPECT_EQ(TrackSamples(file, "vide").size(), c.at);
    EXPECT_EQ(TrackSamples(file, "soun").size(), audioKept);
    ExpectRepairedLayout(file, mdatPos, false, keptLength);
    std::vector<std::string> reference;
    for (int i = 0; i < c.repeat; ++i)
        for (const std::string& hash : interop::ReferenceHashes("h264.framemd5"))
            reference.push_back(hash);
    EXPECT_EQ(interop::DecodedVideoHashes(m_media.string()), Prefix(reference, c.at));
}

INSTANTIATE_TEST_SUITE_P(
    Partings, RepairPartingTest,
    ::testing::Values(Parting{"ZeroedBeforeTheLastSamples", 3, 100, false},
                      Parting{"ShiftedBetweenTwoStrideChecks", 42, 1500, true},
                      Parting{"ZeroedAfterTheLastStrideCheck", 24, 1100, false},
                      Parting{"ShiftedAtAStrideCheck", 24, 1024, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Journals that do not describe the media file from its start, or describe
// none of its samples: refused, both files as they were.
struct Mismatch {
    const char* name;
    std::function<void(HandRecording&)> record;   // after the H.264 and AAC info
};

void PrintTo(const Mismatch& c, std::ostream* os)
{
    *os << c.name;
}

// A sample of NAL units with the given lengths and first header bytes (a
// unit of length 0 is its length alone).
Bytes Units(std::initializer_list<std::pair<uint32_t, uint8_t>> units)
{
    Bytes b;
    for (const auto& [length, header] : units) {
        PutU32(b, length);
        if (length == 0)
            continue;
        b.push_back(header);
        b.resize(b.size() + length - 1, 0x11);
    }
    return b;
}

class RepairMismatchTest : public RepairTest, public ::testing::WithParamInterface<Mismatch>
{
};

TEST_P(RepairMismatchTest, IsRefusedWithTheFilesUnchanged)
{
    {
        HandRecording rec(m_media, MP4_FLAG_INFO_FILE);
        rec.H264Info();
        rec.AacInfo();
        GetParam().record(rec);
    }
    ExpectRefusedAndUntouched();
}

INSTANTIATE_TEST_SUITE_P(
    Journals, RepairMismatchTest,
    ::testing::Values(
        Mismatch{"NoSample", [](HandRecording&) {}},
        Mismatch{"OnlySampleBeyondTheFileEnd",
                 [](HandRecording& r) {
                     r.MediaOnly(Bytes(10, 0));
                     EXPECT_TRUE(r.Journal().WriteVideoSample(11, 0, 0, 1));
                 }},
        Mismatch{"NotNalUnits", [](HandRecording& r) { r.Video(Bytes(1000, 0xEE), 0, true); }},
        Mismatch{"UnitPastTheSample",
                 [](HandRecording& r) {
                     const Bytes sample = Units({{100, 0x65}});
                     r.MediaOnly(sample);
                     EXPECT_TRUE(r.Journal().WriteVideoSample(uint32_t(sample.size() - 1), 0, 0, 1));
                     r.Junk(1);
                 }},
        Mismatch{"UnitsShortOfTheSample",
                 [](HandRecording& r) {
                     const Bytes sample = Units({{9, 0x06}, {100, 0x65}});
                     r.MediaOnly(sample);
                     r.Junk(4);
                     EXPECT_TRUE(r.Journal().WriteVideoSample(uint32_t(sample.size() + 4), 0, 0, 1));
                 }},
        Mismatch{"UnitOfLengthZero",
                 [](HandRecording& r) { r.Video(Units({{9, 0x06}, {0, 0}, {100, 0x65}}), 0, true); }},
        Mismatch{"ForbiddenBitSet", [](HandRecording& r) { r.Video(Units({{9, 0x06}, {100, 0xE5}}), 0, true); }},
        Mismatch{"AudioPlacedBeforeTheFirstVideoSample",
                 [](HandRecording& r) {
                     EXPECT_TRUE(r.Journal().WriteAudioSample(7, 0));
                     r.H264Frames(3);
                 }},
        Mismatch{"PartsWithinTheOpeningSamples",
                 [](HandRecording& r) {
                     r.H264Frames(20);
                     r.Video(NalSample(500, 1), 800, false);
                     r.MediaOnly(Bytes{0});
                     for (size_t i = 21; i < 50; ++i)
                         r.Video(H264().frames[i].sample, 40 * i, H264().frames[i].key);
                 }}),
    [](const auto& info) { return std::string(info.param.name); });

// Audio cannot be checked against the media data: an audio-only journal
// repairs within the file's bounds alone.
TEST_F(RepairTest, AudioOnlyJournalRepairsWithinTheFile)
{
    KVMP4_REQUIRE_TOOLS();
    {
        HandRecording rec(m_media, MP4_FLAG_INFO_FILE);
        rec.AacInfo();
        for (size_t i = 0; i < AacFrames().size(); ++i)
            rec.Audio(AacFrames()[i], 1024 * i);
    }
    ASSERT_EQ(Repair(), MP4_SUCCESS);
    EXPECT_EQ(TrackSamples(ReadAll(m_media), "soun").size(), AacFrames().size());
    EXPECT_EQ(interop::DecodedAudioMd5(m_media.string()), interop::DecodedAudioMd5(interop::DataPath("aac.adts")));
}

// ---- files, paths and the journal's removal --------------------------------------

TEST_F(RepairTest, MissingFilesFail)
{
    // No media file and no journal.
    EXPECT_EQ(Repair(), MP4_FAILED);
    EXPECT_FALSE(fs::exists(m_media));

    // A media file without its journal stays as it was.
    {
        HandRecording rec(m_media, MP4_FLAG_INFO_FILE);
        rec.H264Info();
        rec.H264Frames(3);
    }
    const Bytes journal = ReadAll(m_info);
    fs::remove(m_info);
    const Bytes media = ReadAll(m_media);
    EXPECT_EQ(Repair(), MP4_FAILED);
    EXPECT_EQ(ReadAll(m_media), media);

    // A journal without its media file.
    fs::remove(m_media);
    WriteAll(m_info, journal);
    EXPECT_EQ(Repair(), MP4_FAILED);
    EXPECT_FALSE(fs::exists(m_media));
    EXPECT_TRUE(fs::exists(m_info));

    // Null paths.
    EXPECT_EQ(mp4_repair_file(nullptr, true), MP4_FAILED);
    EXPECT_EQ(mp4_repair_file_ex(nullptr, true), MP4_FAILED);
}

TEST_F(RepairTest, RemoveFlagDecidesTheJournalsFate)
{
    for (bool remove : {false, true}) {
        SCOPED_TRACE(remove);
        {
            HandRecording rec(m_media, MP4_FLAG_INFO_FILE);
            rec.H264Info();
            rec.H264Frames(4);
        }
        ASSERT_EQ(Repair(remove), MP4_SUCCESS);
        EXPECT_EQ(fs::exists(m_info), !remove);
        const Bytes once = ReadAll(m_media);
        // Again: with the journal kept, the same movie box is rebuilt in place;
        // without it, the repair cannot start.
        EXPECT_EQ(Repair(remove), remove ? MP4_FAILED : MP4_SUCCESS);
        EXPECT_EQ(ReadAll(m_media), once);
    }
}

// A path of n characters below dir: folders of up to 200 characters, then
// a file name of what is left.
fs::path PathOfLength(const fs::path& dir, size_t n)
{
    std::string p = dir.string();
    while (n - p.size() > 1 + 200)
        p += "/" + std::string(std::min<size_t>(200, n - p.size() - 1 - 50), 'd');
    const size_t name = n - p.size() - 1;
    p += "/" + std::string(name - 4, 'f') + ".mp4";
    EXPECT_EQ(p.size(), n);
    return p;
}

TEST_F(RepairTest, PathLengthLimit)
{
    for (size_t n : {size_t(1018), size_t(1019)}) {
        SCOPED_TRACE(n);
        const fs::path media = PathOfLength(m_dir / std::to_string(n), n);
        fs::create_directories(media.parent_path());
        {
            HandRecording rec(media, MP4_FLAG_INFO_FILE);
            rec.H264Info();
            rec.H264Frames(3);
        }
        const Bytes before = ReadAll(media);
        const int expected = n == 1018 ? MP4_SUCCESS : MP4_FAILED;
        EXPECT_EQ(mp4_repair_file(Wide(media).c_str(), false), expected);
        EXPECT_EQ(ReadAll(media) == before, n == 1019) << "1019 characters touch no file";
        // The multibyte form converts to the same wide path.
        EXPECT_EQ(mp4_repair_file_ex(media.string().c_str(), false), expected);
    }
}

TEST_F(RepairTest, MultibytePaths)
{
    const fs::path media = m_dir / fs::u8path(u8"r\u00e9par\u00e9\u4e2d.mp4");
    {
        HandRecording rec(media, MP4_FLAG_INFO_FILE);
        rec.H264Info();
        rec.H264Frames(3);
    }
    EXPECT_EQ(mp4_repair_file_ex(media.string().c_str(), true), MP4_SUCCESS);
    EXPECT_FALSE(fs::exists(media.string() + ".info"));
    EXPECT_TRUE(FindPath(ReadAll(media), {"moov"}).has_value());

    // Not UTF-8: refused, although such a file and its journal exist.
    {
        HandRecording rec(m_media, MP4_FLAG_INFO_FILE);
        rec.H264Info();
        rec.H264Frames(3);
    }
    const std::string bad = m_dir.string() + "/bad\xff\xfe.mp4";
    ASSERT_EQ(std::rename(m_media.c_str(), bad.c_str()), 0);
    ASSERT_EQ(std::rename(m_info.c_str(), (bad + ".info").c_str()), 0);
    const Bytes before = ReadAll(bad);
    EXPECT_EQ(mp4_repair_file_ex(bad.c_str(), true), MP4_FAILED);
    EXPECT_EQ(ReadAll(bad), before);
    EXPECT_TRUE(fs::exists(bad + ".info"));
    // 1024 characters or more: no room for the terminator.
    const std::string tooLong = m_dir.string() + "/" + std::string(1100, 'x');
    EXPECT_EQ(mp4_repair_file_ex(tooLong.c_str(), true), MP4_FAILED);
}

// ---- the old bytes behind the movie box --------------------------------------------

// Runs the repair in a child process in which every ftruncate fails (a
// seccomp filter), so that the file keeps the bytes behind the movie box.
int RepairWithFailingCut(const std::wstring& media)
{
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_ftruncate, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program{uint16_t(sizeof filter / sizeof filter[0]), filter};
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
            _exit(100);
        const int status = mp4_repair_file(media.c_str(), false);
        fflush(nullptr);
        _exit(status);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

TEST_F(RepairTest, OldBytesBehindTheMovieBoxBecomeAFreeBox)
{
    // rest: old bytes behind the movie box. When the file cannot be cut, the
    // free box header is what remains of them.
    struct Case {
        uint32_t rest;
        bool cutFails;
    };
    for (const Case c : {Case{0, true}, Case{7, true}, Case{8, true}, Case{5000, true}, Case{5000, false}}) {
        SCOPED_TRACE(std::to_string(c.rest) + (c.cutFails ? " cut fails" : ""));
        {
            HandRecording rec(m_media, MP4_FLAG_INFO_FILE);
            rec.H264Info();
            rec.H264Frames(2);
        }
        // A first repair, keeping the journal, shows where the movie box ends.
        ASSERT_EQ(Repair(false), MP4_SUCCESS);
        const uint64_t moovEnd = fs::file_size(m_media);
        {
            std::ofstream out(m_media, std::ios::binary | std::ios::app);
            out << std::string(c.rest, '\xEE');
        }
        if (c.cutFails)
            ASSERT_EQ(RepairWithFailingCut(Wide(m_media)), MP4_SUCCESS) << "a failed cut is not reported";
        else
            ASSERT_EQ(Repair(false), MP4_SUCCESS);
        const Bytes file = ReadAll(m_media);
        if (!c.cutFails) {
            EXPECT_EQ(file.size(), moovEnd);
            continue;
        }
        ASSERT_EQ(file.size(), moovEnd + c.rest);
        if (c.rest >= 8) {
            EXPECT_EQ(U32(file, moovEnd), c.rest);
            EXPECT_EQ(Type(file, moovEnd + 4), "free");
        } else {
            EXPECT_EQ(Bytes(file.begin() + long(moovEnd), file.end()), Bytes(c.rest, 0xEE));
        }
    }
}

// Sizes beyond 32 bits, on sparse files: without the large header the replay
// ends where the media data would pass 4 GiB; more than 4 GiB of old bytes
// behind the movie box get a free box with a 64-bit size.
TEST_F(RepairTest, SizesBeyondThirtyTwoBits)
{
    uint32_t mdatPos;
    {
        HandRecording rec(m_media, MP4_FLAG_INFO_FILE);
        rec.H264Info();
        mdatPos = rec.MdatPos();
        EXPECT_TRUE(rec.Journal().WriteVideoSample(0xF0000000u, 0, 0, 1));
        EXPECT_TRUE(rec.Journal().WriteVideoSample(0x20000000u, 40, 40, 0));
    }
    // Sparse: the media file holds both samples, the first one NAL unit.
    fs::resize_file(m_media, uint64_t(mdatPos) + 8 + 0xF0000000u + 0x20000000u);
    {
        std::fstream out(m_media, std::ios::binary | std::ios::in | std::ios::out);
        out.seekp(mdatPos + 8);
        Bytes length;
        PutU32(length, 0xF0000000u - 4);
        out.write(reinterpret_cast<const char*>(length.data()), 4);
    }
    ASSERT_EQ(Repair(), MP4_SUCCESS);
    {
        std::ifstream in(m_media, std::ios::binary);
        EXPECT_EQ(fs::file_size(m_media) > 0xF0000000u, true);
        in.seekg(mdatPos);
        Bytes mdat(8);
        in.read(reinterpret_cast<char*>(mdat.data()), 8);
        EXPECT_EQ(U32(mdat, 0), 0xF0000008u) << "only the first sample fits";
        in.seekg(std::streamoff(mdatPos) + 0xF0000008);
        Bytes moov(8);
        in.read(reinterpret_cast<char*>(moov.data()), 8);
        EXPECT_EQ(Type(moov, 4), "moov");
        EXPECT_EQ(fs::file_size(m_media), std::uintmax_t(mdatPos) + 0xF0000008 + U32(moov, 0));
    }
    fs::remove(m_media);

    {
        HandRecording rec(m_media, MP4_FLAG_INFO_FILE | MP4_FLAG_LARGE_FILE);
        rec.H264Info();
        rec.H264Frames(2);
        mdatPos = rec.MdatPos();
    }
    const uint64_t oldSize = (uint64_t(5) << 30);
    fs::resize_file(m_media, oldSize);
    ASSERT_EQ(RepairWithFailingCut(Wide(m_media)), MP4_SUCCESS);
    std::ifstream in(m_media, std::ios::binary);
    const uint64_t moovPos = mdatPos + 16 + H264Bytes(2);
    in.seekg(std::streamoff(moovPos));
    Bytes moov(8);
    in.read(reinterpret_cast<char*>(moov.data()), 8);
    ASSERT_EQ(Type(moov, 4), "moov");
    const uint64_t moovEnd = moovPos + U32(moov, 0);
    in.seekg(std::streamoff(moovEnd));
    Bytes free(16);
    in.read(reinterpret_cast<char*>(free.data()), 16);
    EXPECT_EQ(U32(free, 0), 1u);
    EXPECT_EQ(Type(free, 4), "free");
    EXPECT_EQ(U64(free, 8), oldSize - moovEnd);
}


// ---- locks: a recording that is still being written --------------------------

TEST_F(RepairTest, LiveRecordingIsRefusedAndThenClosesWhole)
{
    KVMP4_REQUIRE_TOOLS();
    const auto& frames = interop::Fixtures().h264;
    void* h = nullptr;
    ASSERT_EQ(mp4_create_file(Wide(m_media).c_str(), MP4_FLAG_INFO_FILE, &h), MP4_SUCCESS);
    interop::SetH264Track(h, true);
    for (size_t i = 0; i < 20; ++i)
        ASSERT_EQ(mp4_write_video_frame(h, frames[i].data(), uint32_t(frames[i].size()), 40 * i), MP4_SUCCESS);

    const Bytes media = ReadAll(m_media);
    const Bytes journal = ReadAll(m_info);
    EXPECT_EQ(Repair(true), MP4_FAILED);
    EXPECT_EQ(mp4_repair_file_ex(m_media.c_str(), false), MP4_FAILED);
    EXPECT_EQ(ReadAll(m_media), media);
    EXPECT_EQ(ReadAll(m_info), journal);

    for (size_t i = 20; i < frames.size(); ++i)
        ASSERT_EQ(mp4_write_video_frame(h, frames[i].data(), uint32_t(frames[i].size()), 40 * i), MP4_SUCCESS);
    ASSERT_EQ(mp4_close_file(h), MP4_SUCCESS);
    EXPECT_FALSE(fs::exists(m_info));
    EXPECT_EQ(PlaybackErrors(m_media), "");
    EXPECT_EQ(DecodedFrames(m_media), ReferenceFrames());
}

// Either lock held elsewhere (the journal's alone, as with external output,
// or the media file's) refuses the repair; once it is let go, the repair runs.
TEST_F(RepairTest, EitherLockHeldElsewhereRefusesTheRepair)
{
    for (const bool journalLock : {true, false}) {
        SCOPED_TRACE(journalLock ? "journal locked" : "media file locked");
        {
            HandRecording rec(m_media, MP4_FLAG_INFO_FILE);
            rec.H264Info();
            rec.H264Frames(5);
        }
        {
            platform::FileLock lock;
            ASSERT_EQ(lock.Lock(Wide(journalLock ? m_info : m_media).c_str(), false), platform::FileLock::kLocked);
            ExpectRefusedAndUntouched();
        }
        EXPECT_EQ(Repair(true), MP4_SUCCESS);
        EXPECT_TRUE(FindPath(ReadAll(m_media), {"moov"}).has_value());
        EXPECT_FALSE(fs::exists(m_info));
    }
}

// ---- journals whose header does not match the media file ----------------------

struct WrongHeader {
    const char* name;
    bool largeMedia;        // the media data box has the 16-byte header
    uint8_t flags;          // the journal's flags byte
    int32_t shift;          // added to the journal's media data position
    std::optional<uint32_t> sizeWord;   // written over the box's first word
};

class RepairWrongHeaderTest : public RepairTest, public ::testing::WithParamInterface<WrongHeader>
{
};

TEST_P(RepairWrongHeaderTest, IsRefusedWithTheFilesUnchanged)
{
    const WrongHeader& c = GetParam();
    uint32_t mdatPos;
    {
        HandRecording rec(m_media, MP4_FLAG_INFO_FILE | (c.largeMedia ? MP4_FLAG_LARGE_FILE : 0));
        rec.H264Info();
        rec.H264Frames(5);
        mdatPos = rec.MdatPos();
    }
    Bytes journal = Header(uint32_t(int64_t(mdatPos) + c.shift), c.flags);
    const Bytes packets = ReadAll(m_info);
    journal.insert(journal.end(), packets.begin() + 5, packets.end());
    WriteAll(m_info, journal);
    if (c.sizeWord) {
        Bytes media = ReadAll(m_media);
        Bytes word;
        PutU32(word, *c.sizeWord);
        std::copy(word.begin(), word.end(), media.begin() + mdatPos);
        WriteAll(m_media, media);
    }
    ExpectRefusedAndUntouched();
}

INSTANTIATE_TEST_SUITE_P(
    Headers, RepairWrongHeaderTest,
    ::testing::Values(WrongHeader{"PositionAtTheFreeBox", false, MP4_FLAG_INFO_FILE, -8, std::nullopt},
                      WrongHeader{"PositionAtTheFileType", false, MP4_FLAG_INFO_FILE, -36, std::nullopt},
                      WrongHeader{"PositionInsideTheSamples", false, MP4_FLAG_INFO_FILE, 8, std::nullopt},
                      WrongHeader{"LargeFlagOverShortHeader", false, MP4_FLAG_INFO_FILE | MP4_FLAG_LARGE_FILE, 0,
                                  std::nullopt},
                      WrongHeader{"ShortFlagOverLargeHeader", true, MP4_FLAG_INFO_FILE, 0, std::nullopt},
                      WrongHeader{"NoJournalFlag", false, 0, 0, std::nullopt},
                      WrongHeader{"ShortSizeZero", false, MP4_FLAG_INFO_FILE, 0, 0u},
                      WrongHeader{"ShortSizeBelowItsHeader", false, MP4_FLAG_INFO_FILE, 0, 7u},
                      WrongHeader{"LargeSizeWordNotOne", true, MP4_FLAG_INFO_FILE | MP4_FLAG_LARGE_FILE, 0, 16u}),
    [](const auto& info) { return std::string(info.param.name); });

// The same refusal for a recording made through the exports and left as after
// a crash, its journal header changed the way a damaged journal could be.
struct CrashedHeader {
    const char* name;
    uint8_t flags;                        // the recording's creation flags
    std::function<void(Bytes&)> change;   // applied to the journal
};

void PrintTo(const CrashedHeader& c, std::ostream* os)
{
    *os << c.name;
}

class RepairCrashedHeaderTest : public RepairTest, public ::testing::WithParamInterface<CrashedHeader>
{
};

TEST_P(RepairCrashedHeaderTest, IsRefusedAndTheJournalStays)
{
    const CrashedHeader& c = GetParam();
    ASSERT_TRUE(RecordAndCrash(m_media, c.flags, false, true, true));
    Bytes journal = ReadAll(m_info);
    ASSERT_GT(journal.size(), 5u);
    c.change(journal);
    WriteAll(m_info, journal);
    ExpectRefusedAndUntouched();
}

INSTANTIATE_TEST_SUITE_P(
    Headers, RepairCrashedHeaderTest,
    ::testing::Values(CrashedHeader{"MediaDataPositionZero", 0, [](Bytes& j) { std::fill(j.begin() + 1, j.begin() + 5, 0); }},
                      CrashedHeader{"LargeFlagOverShortHeader", 0, [](Bytes& j) { j[0] |= MP4_FLAG_LARGE_FILE; }},
                      CrashedHeader{"ShortFlagOverLargeHeader", MP4_FLAG_LARGE_FILE,
                                    [](Bytes& j) { j[0] &= uint8_t(~MP4_FLAG_LARGE_FILE); }},
                      CrashedHeader{"SafeModeLargeFlagOverShortHeader", MP4_FLAG_SAFE_MODE,
                                    [](Bytes& j) { j[0] |= MP4_FLAG_LARGE_FILE; }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- recordings through the exports, closed or left as after a crash -----------

VIDEO_TRACK_INFO H264Record()
{
    VIDEO_TRACK_INFO v{};
    v.timescale = 1000;
    v.codec = MP4_VIDEO_H264;
    v.width = 320;
    v.height = 240;
    return v;
}

// Video and audio set up, then set up again after 25 video frames (the video
// with its parameter sets given this time, the audio again from the next
// ADTS header); 50 video frames with the audio between them.
int RepeatedSetUps(void* h)
{
    const VIDEO_TRACK_INFO v = H264Record();
    AUDIO_TRACK_INFO a{};
    a.timescale = 48000;
    a.codec = MP4_AUDIO_ADTS;
    int failures = mp4_set_video_track(h, &v) + mp4_set_audio_track(h, &a);
    const auto& f = interop::Fixtures();
    for (const interop::Frame& frame : interop::Interleave(&f.h264, 1000, 40, &f.adts48, 48000)) {
        if (frame.video && frame.index == 25) {
            VIDEO_TRACK_INFO again = v;
            again.codecData.sps = H264().sps.data();
            again.codecData.spsLength = int16_t(H264().sps.size());
            again.codecData.pps = H264().pps.data();
            again.codecData.ppsLength = int16_t(H264().pps.size());
            failures += mp4_set_video_track(h, &again) + mp4_set_audio_track(h, &a);
        }
        failures += interop::WriteFrame(h, frame);
        if (frame.video && frame.index == 49)
            break;
    }
    return failures;
}

TEST_F(RepairTest, RepeatedSetUpsRepairToTheClosedRecording)
{
    KVMP4_REQUIRE_TOOLS();
    const fs::path closed = m_dir / "closed.mp4";
    ASSERT_TRUE(RecordInChild(closed, 0, RepeatedSetUps, true, true));
    ASSERT_TRUE(RecordInChild(m_media, 0, RepeatedSetUps, false, true));
    ASSERT_EQ(Repair(), MP4_SUCCESS);
    EXPECT_EQ(PlaybackErrors(m_media), "");

    const Bytes want = ReadAll(closed), got = ReadAll(m_media);
    EXPECT_EQ(TrackSamples(got, "vide"), TrackSamples(want, "vide"));
    EXPECT_EQ(TrackSamples(got, "soun"), TrackSamples(want, "soun"));
    const std::vector<std::string> video = interop::DecodedVideoHashes(m_media.string());
    EXPECT_EQ(video.size(), 50u);
    EXPECT_EQ(video, interop::DecodedVideoHashes(closed.string()));
    const std::vector<std::string> audio = AudioHashes(m_media);
    EXPECT_GT(audio.size(), 80u);
    EXPECT_EQ(audio, AudioHashes(closed));
}

// ---- metadata items set, cleared and emptied ------------------------------------

// "title" set and cleared, "album" cleared by a value-less item of another
// type, "comment" the empty text, a keyed text, a keyed raw value of length
// 0, and a keyed item without a value (refused, its key listed all the same).
int MetadataItems(void* h)
{
    const VIDEO_TRACK_INFO v = H264Record();
    int failures = mp4_set_video_track(h, &v);
    failures += mp4_set_metadata(h, "title", "hello");
    failures += mp4_set_metadata(h, "title", nullptr);
    failures += mp4_set_metadata(h, "album", "an album");
    failures += mp4_set_metadata_ex(h, "album", nullptr, 0, MP4_DATA_RAW, nullptr);
    failures += mp4_set_metadata(h, "comment", "");
    failures += mp4_set_metadata(h, "com.kvmp4.kept", "kept");
    const uint8_t none[1] = {0};
    failures += mp4_set_metadata_ex(h, "com.kvmp4.empty", none, 0, MP4_DATA_RAW, nullptr);
    failures += mp4_set_metadata_ex(h, "com.kvmp4.gone", nullptr, 0, MP4_DATA_RAW, nullptr) != MP4_FAILED;
    const auto& frames = interop::Fixtures().h264;
    for (size_t i = 0; i < 10; ++i)
        failures += mp4_write_video_frame(h, frames[i].data(), uint32_t(frames[i].size()), 40 * i);
    return failures;
}

std::string Udta(const Bytes& file)
{
    const auto udta = FindPath(file, {"moov", "udta"});
    return udta ? std::string(file.begin() + long(udta->pos), file.begin() + long(udta->End())) : "";
}

TEST_F(RepairTest, ClearedItemsStayClearedAndEmptyTextsStayEmpty)
{
    const fs::path closed = m_dir / "closed.mp4";
    ASSERT_TRUE(RecordInChild(closed, 0, MetadataItems, true, true));
    ASSERT_TRUE(RecordInChild(m_media, 0, MetadataItems, false, true));
    ASSERT_EQ(Repair(), MP4_SUCCESS);

    const std::string want = Udta(ReadAll(closed));
    EXPECT_EQ(want.find("\xA9nam"), std::string::npos);
    EXPECT_EQ(want.find("\xA9" "alb"), std::string::npos);
    EXPECT_NE(want.find("\xA9" "cmt"), std::string::npos);
    // The refused keyed item left its key in the closed file's list; it was
    // not journaled, so the repaired list does without it. The items agree.
    EXPECT_NE(want.find("com.kvmp4.gone"), std::string::npos);
    const std::string got = Udta(ReadAll(m_media));
    EXPECT_EQ(got.find("com.kvmp4.gone"), std::string::npos);
    EXPECT_NE(got.find("com.kvmp4.kept"), std::string::npos);
    ASSERT_NE(want.find("ilst"), std::string::npos);
    ASSERT_NE(got.find("ilst"), std::string::npos);
    EXPECT_EQ(got.substr(got.find("ilst") - 4), want.substr(want.find("ilst") - 4));
}

// Journals written before the value-less form: a text count of 1 is the
// empty text, as it always was.
TEST_F(RepairTest, OldFormTextItemsStillRepair)
{
    {
        HandRecording rec(m_media, MP4_FLAG_INFO_FILE);
        rec.H264Info();
        rec.H264Frames(3);
    }
    Bytes journal = ReadAll(m_info);
    for (const std::string& text : {std::string(), std::string("hello")}) {
        journal.insert(journal.end(), {INFO_PACKET_METADATA, MP4_DATA_UTF8});
        const std::string key = text.empty() ? "title" : "comment";
        PutU32(journal, uint32_t(key.size() + 1));
        journal.insert(journal.end(), key.begin(), key.end() + 1);
        PutU32(journal, uint32_t(text.size() + 1));
        journal.insert(journal.end(), text.begin(), text.end() + 1);
        PutU32(journal, 0);
    }
    WriteAll(m_info, journal);
    ASSERT_EQ(Repair(), MP4_SUCCESS);
    const std::string udta = Udta(ReadAll(m_media));
    EXPECT_NE(udta.find("\xA9nam"), std::string::npos);
    EXPECT_NE(udta.find("hello"), std::string::npos);
}

// ---- a failed creation --------------------------------------------------------

bool OpenRefused(void**, const wchar_t*, uint32_t, uint32_t)
{
    return false;
}

TEST_F(RepairTest, FailedCreationLeavesNoJournal)
{
    EXTERNAL_IO_FUNC refusing{};
    refusing.open = OpenRefused;
    const fs::path directory = m_dir / "a_directory.mp4";
    fs::create_directories(directory);
    struct Case {
        const char* name;
        fs::path path;
        int ioMode;
        const EXTERNAL_IO_FUNC* table;
        bool mediaLocked;
    };
    const Case cases[] = {
        {"direct output", m_media, MP4_IO_DIRECT, nullptr, false},
        {"unknown output mode", m_media, 3, nullptr, false},
        {"external output without a table", m_media, MP4_IO_EXTERNAL, nullptr, false},
        {"external open refused", m_media, MP4_IO_EXTERNAL, &refusing, false},
        {"media path is a directory", directory, MP4_IO_FILE, nullptr, false},
        {"media file locked elsewhere", m_media, MP4_IO_FILE, nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::FileLock lock;
        if (c.mediaLocked) {
            WriteAll(c.path, Bytes{1, 2, 3});
            ASSERT_EQ(lock.Lock(Wide(c.path).c_str(), false), platform::FileLock::kLocked);
        }
        void* h = nullptr;
        EXPECT_EQ(mp4_create_file_adv(Wide(c.path).c_str(), MP4_FLAG_INFO_FILE, 4096, 32, c.ioMode, c.table, &h),
                  MP4_INVALID_HANDLE);
        EXPECT_FALSE(fs::exists(c.path.string() + ".info"));
        if (c.mediaLocked)
            EXPECT_EQ(ReadAll(c.path), (Bytes{1, 2, 3}));
    }

    // A journal held by another recording is neither emptied nor removed.
    const Bytes journal{0x10, 0, 0, 0, 36};
    WriteAll(m_info, journal);
    platform::FileLock lock;
    ASSERT_EQ(lock.Lock(Wide(m_info).c_str(), false), platform::FileLock::kLocked);
    void* h = nullptr;
    EXPECT_EQ(mp4_create_file(Wide(m_media).c_str(), MP4_FLAG_INFO_FILE, &h), MP4_INVALID_HANDLE);
    EXPECT_EQ(ReadAll(m_info), journal);
}

// ---- a movie box already placed in the file ---------------------------------

// Video and audio in safe mode with the movie box placed every 16 KiB.
int PlacedRecording(void* h)
{
    const SAFE_PARAM steps{0, 16384, 16384, 0};
    const VIDEO_TRACK_INFO v = H264Record();
    AUDIO_TRACK_INFO a{};
    a.timescale = 48000;
    a.codec = MP4_AUDIO_ADTS;
    int failures = mp4_set_safe_param(h, &steps) + mp4_set_video_track(h, &v) + mp4_set_audio_track(h, &a);
    const auto& f = interop::Fixtures();
    for (const interop::Frame& frame : interop::Interleave(&f.h264, 1000, 40, &f.adts48, 48000)) {
        failures += interop::WriteFrame(h, frame);
        if (frame.video && frame.index == 49)
            break;
    }
    return failures;
}

// The journal up to the end of its packet for the count-th sample.
Bytes JournalUpToSample(const Bytes& journal, size_t count)
{
    size_t at = INFO_HEADER_SIZE, samples = 0;
    while (at < journal.size() && samples < count) {
        const uint8_t kind = journal[at];
        if (kind == INFO_PACKET_VIDEO_INFO) {
            size_t p = at + 18;
            for (int set = journal[at + 13] == MP4_VIDEO_HEVC ? 3 : 2; set > 0; --set)
                p += 4 + U32(journal, p);
            at = p;
        } else if (kind == INFO_PACKET_AUDIO_INFO) {
            at += 19;
        } else if (kind == INFO_PACKET_VIDEO_SAMPLE) {
            at += 22, ++samples;
        } else if (kind == INFO_PACKET_AUDIO_SAMPLE) {
            at += 13, ++samples;
        } else {
            ADD_FAILURE() << "unexpected packet kind " << int(kind);
            break;
        }
    }
    return Bytes(journal.begin(), journal.begin() + long(std::min(at, journal.size())));
}

// The journal lags behind the box placed last: the file is kept as it is and
// plays what that box describes. A journal that reaches further rebuilds it.
TEST_F(RepairTest, PlacedMovieBoxThatDescribesMoreIsKept)
{
    KVMP4_REQUIRE_TOOLS();
    const fs::path recorded = m_dir / "recorded.mp4";
    ASSERT_TRUE(RecordInChild(recorded, MP4_FLAG_SAFE_MODE, PlacedRecording, false, true));
    const Bytes media = ReadAll(recorded);
    const Bytes journal = ReadAll(recorded.string() + ".info");
    const std::vector<Sample> placedVideo = TrackSamples(media, "vide");
    const std::vector<Sample> placedAudio = TrackSamples(media, "soun");
    ASSERT_GT(placedVideo.size() + placedAudio.size(), 10u) << "the recording placed its movie box";
    ASSERT_LT(placedVideo.size(), 50u);

    WriteAll(m_media, media);
    WriteAll(m_info, JournalUpToSample(journal, 10));
    ASSERT_EQ(Repair(), MP4_SUCCESS);
    EXPECT_EQ(ReadAll(m_media), media);
    EXPECT_FALSE(fs::exists(m_info));
    EXPECT_EQ(PlaybackErrors(m_media), "");
    EXPECT_EQ(interop::DecodedVideoHashes(m_media.string()),
              Prefix(interop::ReferenceHashes("h264.framemd5"), placedVideo.size()));

    WriteAll(m_media, media);
    WriteAll(m_info, journal);
    ASSERT_EQ(Repair(), MP4_SUCCESS);
    EXPECT_EQ(TrackSamples(ReadAll(m_media), "vide").size(), 50u);
    EXPECT_EQ(interop::DecodedVideoHashes(m_media.string()), interop::ReferenceHashes("h264.framemd5"));
}

}  // namespace
