// The recording journal: packet bytes, header, flush policy, failures, path.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "Mp4Muxer/CInfoFileWriter.h"
#include "Mp4Muxer/CMp4Muxer.h"
#include "muxer_fixture.h"

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

// The journal's clock in these tests: it moves only when a test moves it.
int64_t g_now = 0;
// Passed to the constructor of each CInfoFileWriter here. A test that leaves g_now alone sees
// flushes caused by sample count, buffer size or explicit calls, not by elapsed time.
int64_t TestClock() { return g_now; }

// Gives each test a directory of its own and the journal path m_path inside it. The tests judge
// the writer from outside, by the bytes and the size of the file at that path.
class InfoFileTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The test name and the process id together keep test processes that run side by side out
        // of each other's files.
        m_dir = fs::temp_directory_path() /
                ("kvmp4_journal_" + std::string(info->name()) + "_" + std::to_string(getpid()));
        // A run that died before TearDown may have left a directory of the same name; stale files
        // would falsify the size checks.
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
        m_path = (m_dir / "rec.mp4.info").wstring();
        // g_now is a global that outlives the fixture, so time advanced by one test would
        // otherwise carry over into the next.
        g_now = 0;
    }
    void TearDown() override { fs::remove_all(m_dir); }

    // Opens the file separately from the writer, so it sees only bytes the writer has already
    // handed to the system. The stream buffer iterator skips no whitespace, which matters because
    // bytes such as 0x0A and 0x20 are data here.
    Bytes ReadBack() const
    {
        std::ifstream in(fs::path(m_path), std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    // Bytes still held in the writer's buffer do not count, which is what makes a flush visible as
    // a jump in this size. A missing file throws instead of giving 0.
    uintmax_t SizeOnDisk() const { return fs::file_size(fs::path(m_path)); }

    fs::path m_dir;
    std::wstring m_path;
};

// A media stream that records its flushes and can be told to fail them.
class FakeMedia : public IBaseIO
{
public:
    // Nothing calls an open method on the fake, so it has to start in the open state: the
    // journal's Close writes pending packets only while its media stream is open.
    FakeMedia() { m_state = kOpen; }
    bool Close() override { m_state = kClosed; return true; }
    int64_t Tell() override { return 0; }
    void Seek(int64_t, int) override {}
    void Flush() override
    {
        // The count and the callback come before the failure, so a flush that fails is still
        // counted and onFlush still sees the journal as it was at that moment.
        ++flushes;
        if (onFlush)
            onFlush();
        if (fail)
            KVMP4_WRITE_ERROR();
    }
    bool Control(void*, int) override { return true; }
    void Read(void*, uint32_t) override {}
    void Write(const void*, uint32_t) override {}

    int flushes = 0;
    bool fail = false;
    std::function<void()> onFlush;
};

// A journal on the media stream with its header flushed to disk (5 bytes).
bool CreateWithHeader(CInfoFileWriter& writer, const std::wstring& path, FakeMedia& media)
{
    // The media stream is attached before the header is flushed, so that flush goes through it too
    // and media.flushes is already 1 on return. Tests that set onFlush or fail afterwards leave
    // the header flush unaffected.
    if (!writer.Create(path.c_str(), 0))
        return false;
    writer.SetMediaStream(&media);
    // One byte of flags and four bytes of position make the 5 bytes on which the later size checks
    // build.
    return writer.WriteFlags(0x10) && writer.WriteMdatPosition(40) && writer.Flush();
}

// The three parameter sets have the lengths 3, 2 and 1, so a swapped order or a wrong length
// prefix changes the expected bytes.
const uint8_t kSps[3] = {0x67, 0x42, 0x00};
const uint8_t kPps[2] = {0x68, 0xCE};
const uint8_t kVps[1] = {0x40};

}  // namespace

// Each case writes one packet into a new journal without a header, so the whole file must equal
// that packet, kind byte first.
TEST_F(InfoFileTest, EveryPacketKindIsWrittenByteExact)
{
    struct Case {
        const char* name;
        std::function<bool(CInfoFileWriter&)> write;
        Bytes expected;
    };
    const uint8_t raw[2] = {0xDE, 0xAD};
    // The caller supplies the integer already in big-endian order; the journal copies the four
    // bytes unchanged behind their length.
    const uint8_t int32Value[4] = {0x00, 0x00, 0x01, 0x02};
    // A metadata packet is kind, data type, then key, value and namespace, each behind a 4-byte
    // big-endian count. Strings count their NUL: "com.abc" gives 8 and "xyz" gives 4, although the
    // length passed for it is 0. Raw bytes count only themselves, so DE AD gives 2. A null
    // namespace leaves just the count 0.
    const Case cases[] = {
        {"text metadata, no namespace",
         [](CInfoFileWriter& w) { return w.WriteMetadata("com.abc", "xyz", 0, 1, nullptr); },
         {1, 1, 0, 0, 0, 8, 'c', 'o', 'm', '.', 'a', 'b', 'c', 0, 0, 0, 0, 4, 'x', 'y', 'z', 0,
          0, 0, 0, 0}},
        {"raw metadata with namespace",
         [&](CInfoFileWriter& w) { return w.WriteMetadata("com.k", raw, 2, 0, "mdta"); },
         {1, 0, 0, 0, 0, 6, 'c', 'o', 'm', '.', 'k', 0, 0, 0, 0, 2, 0xDE, 0xAD, 0, 0, 0, 5, 'm',
          'd', 't', 'a', 0}},
        {"integer metadata",
         [&](CInfoFileWriter& w) { return w.WriteMetadata("com.n", int32Value, 4, 21, nullptr); },
         {1, 21, 0, 0, 0, 6, 'c', 'o', 'm', '.', 'n', 0, 0, 0, 0, 4, 0, 0, 1, 2, 0, 0, 0, 0}},
        {"raw metadata of length 0",
         [&](CInfoFileWriter& w) { return w.WriteMetadata("com.e", raw, 0, 0, nullptr); },
         {1, 0, 0, 0, 0, 6, 'c', 'o', 'm', '.', 'e', 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"missing text value has the count 0, unlike the empty text",
         [](CInfoFileWriter& w) { return w.WriteMetadata("title", nullptr, 0, 1, nullptr); },
         {1, 1, 0, 0, 0, 6, 't', 'i', 't', 'l', 'e', 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"missing value of another type is journaled as text with the count 0",
         [](CInfoFileWriter& w) { return w.WriteMetadata("title", nullptr, 7, 0, nullptr); },
         {1, 1, 0, 0, 0, 6, 't', 'i', 't', 'l', 'e', 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"H.264 video info",
         [](CInfoFileWriter& w) {
             // 90000 is 0x00015F90 in four bytes, followed by the 64-bit field, the codec byte and
             // the 16-bit sizes 0x0780 and 0x0438. These 18 bytes, kind included, are followed by
             // SPS and PPS, each behind a 4-byte length; H.264 has no VPS entry, not even an empty
             // one.
             _VIDEO_TRACK_INFO v{90000, 0x0102030405060708ull, MP4_VIDEO_H264, 1920, 1080,
                                 {kSps, 3, kPps, 2, nullptr, 0}};
             return w.WriteVideoInfo(v);
         },
         {2, 0x00, 0x01, 0x5F, 0x90, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0x07, 0x80, 0x04, 0x38,
          0, 0, 0, 3, 0x67, 0x42, 0x00, 0, 0, 0, 2, 0x68, 0xCE}},
        {"HEVC video info",
         [](CInfoFileWriter& w) {
             // The VPS stands last in the struct but first in the packet: the order on disk is
             // VPS, SPS, PPS.
             _VIDEO_TRACK_INFO v{1000, 40, MP4_VIDEO_HEVC, 320, 240, {kSps, 3, kPps, 2, kVps, 1}};
             return w.WriteVideoInfo(v);
         },
         {2, 0, 0, 0x03, 0xE8, 0, 0, 0, 0, 0, 0, 0, 40, 1, 0x01, 0x40, 0x00, 0xF0,
          0, 0, 0, 1, 0x40, 0, 0, 0, 3, 0x67, 0x42, 0x00, 0, 0, 0, 2, 0x68, 0xCE}},
        {"other video codec: fixed fields only",
         [](CInfoFileWriter& w) {
             // Codec 7 is neither H.264 nor HEVC, so the parameter sets given here are left out
             // altogether, without length fields, and the packet ends after 18 bytes.
             _VIDEO_TRACK_INFO v{1000, 40, 7, 320, 240, {kSps, 3, kPps, 2, kVps, 1}};
             return w.WriteVideoInfo(v);
         },
         {2, 0, 0, 0x03, 0xE8, 0, 0, 0, 0, 0, 0, 0, 40, 7, 0x01, 0x40, 0x00, 0xF0}},
        {"parameter set not given is empty",
         [](CInfoFileWriter& w) {
             // A length of -1 must come out as 0, not as 0xFFFFFFFF, which would send a reader far
             // past the end. The four zero bytes are still written, so the packet keeps its
             // layout.
             _VIDEO_TRACK_INFO v{1000, 0, MP4_VIDEO_H264, 16, 16, {kSps, 3, kPps, -1, nullptr, 0}};
             return w.WriteVideoInfo(v);
         },
         {2, 0, 0, 0x03, 0xE8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 0, 16,
          0, 0, 0, 3, 0x67, 0x42, 0x00, 0, 0, 0, 0}},
        {"audio info",
         [](CInfoFileWriter& w) {
             // The first 48000 takes four bytes and the second only two (0xBB80). Of the last two
             // values the first takes two bytes and the second one, for 19 bytes in all.
             _AUDIO_TRACK_INFO a{48000, 1024, MP4_AUDIO_ADTS, 48000, 2, 2};
             return w.WriteAudioInfo(a);
         },
         {3, 0, 0, 0xBB, 0x80, 0, 0, 0, 0, 0, 0, 0x04, 0x00, 2, 0xBB, 0x80, 0, 2, 2}},
        {"video sample",
         [](CInfoFileWriter& w) {
             // The first argument is written last: two 64-bit values, the flag byte, then
             // 0xA1B2C3D4. Distinct bytes throughout expose any swap. The packet has 1 + 8 + 8 + 1
             // + 4 = 22 bytes, the size used in the flush tests.
             return w.WriteVideoSample(0xA1B2C3D4, 0x1112131415161718ull, 0x2122232425262728ull, 1);
         },
         {4, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26,
          0x27, 0x28, 1, 0xA1, 0xB2, 0xC3, 0xD4}},
        {"audio sample",
         [](CInfoFileWriter& w) { return w.WriteAudioSample(371, 0x0100000002ull); },
         {5, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0x01, 0x73}},
        {"subtitle info, timescale 0 written as 1000",
         [](CInfoFileWriter& w) {
             // Here the struct starts with the subtitle kind, while the packet puts the timescale
             // first and the kind in the last byte.
             _SUBTITLE_TRACK_INFO s{MP4_SUBTITLE_CEA708, 0};
             return w.WriteSubtitleInfo(s);
         },
         {6, 0, 0, 0x03, 0xE8, 2}},
        {"subtitle info, own timescale",
         [](CInfoFileWriter& w) {
             _SUBTITLE_TRACK_INFO s{MP4_SUBTITLE_CEA608, 90000};
             return w.WriteSubtitleInfo(s);
         },
         {6, 0, 0x01, 0x5F, 0x90, 1}},
        {"subtitle sample",
         [](CInfoFileWriter& w) { return w.WriteSubtitleSample(10, 3003); },
         {7, 0, 0, 0, 0, 0, 0, 0x0B, 0xBB, 0, 0, 0, 10}},
        {"timecode info",
         [](CInfoFileWriter& w) {
             // The second value, 1001 or 0x03E9, is widened to eight bytes, while 30 takes a
             // single byte: 1 + 4 + 8 + 1 + 4 = 18 bytes.
             _TIMECODE_TRACK_INFO t{30000, 1001, 30, 0x0000000F};
             return w.WriteTimeCodeInfo(t);
         },
         {8, 0, 0, 0x75, 0x30, 0, 0, 0, 0, 0, 0, 0x03, 0xE9, 30, 0, 0, 0, 0x0F}},
        {"timecode sample",
         [](CInfoFileWriter& w) { return w.WriteTimeCode(0x01020304); },
         {9, 1, 2, 3, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CInfoFileWriter writer(TestClock);
        // The path is the same for each case, so Create has to empty the file the previous case
        // left; otherwise old bytes would show up in the comparison.
        ASSERT_TRUE(writer.Create(m_path.c_str(), 0));
        EXPECT_TRUE(c.write(writer));
        EXPECT_TRUE(writer.IsOpen());
        // The packet may still be in the buffer, so the file is read only after Close. No media
        // stream is attached, so Close writes without waiting for one.
        writer.Close();
        EXPECT_EQ(ReadBack(), c.expected);
    }
}

// Checks that header and packets follow each other without gaps or padding. The 50 bytes of the
// video info are 18 fixed bytes, 4 + 20 for the SPS and 4 + 4 for the PPS.
TEST_F(InfoFileTest, HeaderAndOneTrackRecording)
{
    // One H.264 track with a 20-byte SPS and a 4-byte PPS, three frames:
    // 5 + 50 + 3 x 22 bytes.
    const uint8_t sps[20] = {0x67};
    const uint8_t pps[4] = {0x68};
    CInfoFileWriter writer(TestClock);
    ASSERT_TRUE(writer.Create(m_path.c_str(), 0));
    // The four flags combine to 0x1B, the first byte of the file. The position follows as four
    // big-endian bytes, so 0x01020328 becomes 01 02 03 28.
    EXPECT_TRUE(writer.WriteFlags(MP4_FLAG_INFO_FILE | MP4_FLAG_SAFE_MODE | MP4_FLAG_LARGE_FILE |
                                  MP4_FLAG_VERSION1));
    EXPECT_TRUE(writer.WriteMdatPosition(0x01020328));
    EXPECT_TRUE(writer.Flush());
    _VIDEO_TRACK_INFO v{1000, 0, MP4_VIDEO_H264, 320, 240, {sps, 20, pps, 4, nullptr, 0}};
    EXPECT_TRUE(writer.WriteVideoInfo(v));
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(writer.WriteVideoSample(100, 40 * i, 40 * i, i == 0));
    writer.Close();

    const Bytes bytes = ReadBack();
    // An assertion rather than an expectation, because the indexing below would read past the end
    // of a shorter file.
    ASSERT_EQ(bytes.size(), 121u);
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 5), (Bytes{0x1B, 0x01, 0x02, 0x03, 0x28}));
    EXPECT_EQ(bytes[5], INFO_PACKET_VIDEO_INFO);
    // Offsets follow from the sizes: the first sample starts at 5 + 50 = 55, the next ones 22
    // bytes apart at 77 and 99.
    EXPECT_EQ(bytes[55], INFO_PACKET_VIDEO_SAMPLE);
    EXPECT_EQ(bytes[77], INFO_PACKET_VIDEO_SAMPLE);
    EXPECT_EQ(bytes[99], INFO_PACKET_VIDEO_SAMPLE);
}

// The interval counts video samples only, and the clock stands still, so elapsed time cannot cause
// a flush here.
TEST_F(InfoFileTest, FlushesEveryIntervalVideoSamplesOnly)
{
    CInfoFileWriter writer(TestClock);
    ASSERT_TRUE(writer.Create(m_path.c_str(), 0));
    ASSERT_TRUE(writer.SetFlushInterval(10));
    ASSERT_TRUE(writer.WriteFlags(0x10));
    ASSERT_TRUE(writer.WriteMdatPosition(40));
    ASSERT_TRUE(writer.Flush());
    EXPECT_EQ(SizeOnDisk(), 5u);

    for (int i = 1; i <= 9; ++i)
        ASSERT_TRUE(writer.WriteVideoSample(1, i, i, 0));
    EXPECT_EQ(SizeOnDisk(), 5u);
    // The tenth sample reaches the interval and is part of the flush it triggers: the file grows
    // from 5 to 225 bytes at once.
    ASSERT_TRUE(writer.WriteVideoSample(1, 10, 10, 0));
    EXPECT_EQ(SizeOnDisk(), 5u + 10 * 22);

    // More than a C stream buffer of other packets: none reaches the disk.
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(writer.WriteAudioSample(1, i));
        ASSERT_TRUE(writer.WriteSubtitleSample(1, i));
        ASSERT_TRUE(writer.WriteTimeCode(i));
    }
    // The 200 rounds add 200 x (13 + 13 + 5) = 6200 bytes, all held in memory: these packets
    // neither count towards the interval nor leak out through a smaller stream buffer.
    EXPECT_EQ(SizeOnDisk(), 5u + 10 * 22);

    // The count restarts after a flush, so samples 11 to 19 wait again. Sample 20 then takes the
    // audio, subtitle and timecode packets along, for 5 + 440 + 6200 = 6645 bytes.
    for (int i = 11; i <= 19; ++i)
        ASSERT_TRUE(writer.WriteVideoSample(1, i, i, 0));
    EXPECT_EQ(SizeOnDisk(), 5u + 10 * 22);
    ASSERT_TRUE(writer.WriteVideoSample(1, 20, 20, 0));
    EXPECT_EQ(SizeOnDisk(), 5u + 20 * 22 + 200 * (13 + 13 + 5));
}

TEST_F(InfoFileTest, MediaStreamIsFlushedBeforeTheJournal)
{
    // Declared before the writer and so destroyed after it, since the writer keeps a pointer to
    // the stream.
    FakeMedia media;
    CInfoFileWriter writer(TestClock);
    ASSERT_TRUE(writer.Create(m_path.c_str(), 0));
    writer.SetMediaStream(&media);
    ASSERT_TRUE(writer.SetFlushInterval(10));
    std::vector<uintmax_t> journalSizeAtMediaFlush;
    // Records how large the journal is at the moment the media stream is flushed. If the journal
    // went first, the size would already include the new packets.
    media.onFlush = [&] { journalSizeAtMediaFlush.push_back(SizeOnDisk()); };

    ASSERT_TRUE(writer.WriteFlags(0x10));
    ASSERT_TRUE(writer.WriteMdatPosition(40));
    ASSERT_TRUE(writer.Flush());
    for (int i = 1; i <= 10; ++i)
        ASSERT_TRUE(writer.WriteVideoSample(1, i, i, 0));
    // At the header flush the journal was still empty, and at the flush of sample 10 it held just
    // the header: both times the media stream came first.
    EXPECT_EQ(journalSizeAtMediaFlush, (std::vector<uintmax_t>{0, 5}));
    EXPECT_EQ(SizeOnDisk(), 5u + 10 * 22);

    // A failed media flush fails the sample that triggered it and ends the
    // journal without a byte of what was pending.
    media.fail = true;
    ::testing::internal::CaptureStdout();
    for (int i = 11; i <= 19; ++i)
        ASSERT_TRUE(writer.WriteVideoSample(1, i, i, 0));
    // The nine samples before it only went into the buffer and returned true; the error surfaces
    // at the sample that reaches the interval.
    EXPECT_FALSE(writer.WriteVideoSample(1, 20, 20, 0));
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("Write error"), std::string::npos);
    EXPECT_FALSE(writer.IsOpen());
    // The header, sample 10 and the failed attempt at sample 20 make three.
    EXPECT_EQ(media.flushes, 3);
    EXPECT_EQ(SizeOnDisk(), 5u + 10 * 22);
    EXPECT_FALSE(writer.WriteAudioSample(1, 0));
}

// The journal must not describe media data that was not flushed ahead of it. Close therefore drops
// its pending packets when the media flush fails or the stream is no longer open.
TEST_F(InfoFileTest, CloseWritesWhatIsPendingOnlyAfterAMediaFlush)
{
    struct Case {
        const char* name;
        bool mediaFails;
        bool mediaClosed;
        uintmax_t onDisk;
    };
    // Three audio samples of 13 bytes are pending, so the file ends at 44 bytes if they are
    // written and stays at the 5 header bytes if they are dropped.
    const Case cases[] = {
        {"media flushed", false, false, 5 + 3 * 13},
        {"media flush fails", true, false, 5},
        {"media no longer open", false, true, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeMedia media;
        CInfoFileWriter writer(TestClock);
        ASSERT_TRUE(CreateWithHeader(writer, m_path, media));
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(writer.WriteAudioSample(1, i));
        // Set only now, because CreateWithHeader needs a working media flush to get the header to
        // disk.
        media.fail = c.mediaFails;
        if (c.mediaClosed)
            media.Close();
        std::vector<uintmax_t> journalAtMediaFlush;
        media.onFlush = [&] { journalAtMediaFlush.push_back(SizeOnDisk()); };
        ::testing::internal::CaptureStdout();
        writer.Close();
        ::testing::internal::GetCapturedStdout();
        EXPECT_FALSE(writer.IsOpen());
        EXPECT_EQ(SizeOnDisk(), c.onDisk);
        // With an open stream Close flushes it exactly once, while the journal still has 5 bytes.
        // A closed stream is not flushed at all.
        EXPECT_EQ(journalAtMediaFlush, c.mediaClosed ? std::vector<uintmax_t>{} : std::vector<uintmax_t>{5});
    }
}

// Pending packets reach the file, behind a media flush, at the first packet
// that comes once the oldest of them has waited the longest delay, whatever
// their kind; a packet that comes sooner waits.
TEST_F(InfoFileTest, PendingPacketsReachTheFileWithinTheDelay)
{
    // Declared first so that it outlives the media stream, whose callback appends to it.
    std::vector<uintmax_t> journalAtMediaFlush;
    FakeMedia media;
    CInfoFileWriter writer(TestClock);
    ASSERT_TRUE(CreateWithHeader(writer, m_path, media));
    media.onFlush = [&] { journalAtMediaFlush.push_back(SizeOnDisk()); };

    g_now = 1000;
    ASSERT_TRUE(writer.WriteVideoSample(1, 0, 0, 1));   // oldest pending packet
    // One millisecond short of the limit, so the audio packet below joins the buffer without a
    // flush.
    g_now += CInfoFileWriter::kMaxDelayMs - 1;
    ASSERT_TRUE(writer.WriteAudioSample(1, 0));
    EXPECT_EQ(SizeOnDisk(), 5u);
    g_now += 1;
    // The wait is now exactly kMaxDelayMs, which is enough. The packet that notices it goes out in
    // the same flush: 22 + 13 + 13 = 48 bytes.
    ASSERT_TRUE(writer.WriteAudioSample(1, 1));
    EXPECT_EQ(SizeOnDisk(), 5u + 22 + 13 + 13);
    EXPECT_EQ(journalAtMediaFlush, std::vector<uintmax_t>{5});

    // The wait counts from the first packet after a flush, not from the flush.
    g_now += 10 * CInfoFileWriter::kMaxDelayMs;
    // Nothing was pending during the long pause, so this packet starts a new wait instead of being
    // flushed at once.
    ASSERT_TRUE(writer.WriteTimeCode(7));
    EXPECT_EQ(SizeOnDisk(), 5u + 48);
    g_now += CInfoFileWriter::kMaxDelayMs;
    ASSERT_TRUE(writer.WriteSubtitleSample(1, 2));
    EXPECT_EQ(SizeOnDisk(), 5u + 48 + 5 + 13);
    EXPECT_EQ(journalAtMediaFlush, (std::vector<uintmax_t>{5, 5 + 48}));
}

// Without video samples the pending packets are flushed (media stream first)
// whenever the buffer limit is reached, so memory stays bounded; the journal
// on disk grows only inside those flushes.
TEST_F(InfoFileTest, PendingPacketsStayBoundedWithoutVideo)
{
    FakeMedia media;
    CInfoFileWriter writer(TestClock);
    ASSERT_TRUE(CreateWithHeader(writer, m_path, media));
    uintmax_t onDisk = SizeOnDisk();
    int flushes = media.flushes;
    // Writes 20000 x 13 = 260000 bytes of audio packets. With no video samples and a clock that
    // stands still, only the buffer limit can move them to disk.
    for (uintmax_t i = 1; i <= 20000; ++i) {
        ASSERT_TRUE(writer.WriteAudioSample(1, i));
        const uintmax_t now = SizeOnDisk();
        if (now != onDisk) {
            // Exactly one media flush belongs to each growth of the file. Growth without a flush,
            // or a flush without growth in between, breaks the count.
            ASSERT_EQ(media.flushes, flushes + 1) << i;
            flushes = media.flushes;
            onDisk = now;
        }
        // 5 + 13 * i is everything written so far, so the difference is what is still in memory.
        // It may not exceed the limit by a full packet.
        ASSERT_LT(5 + 13 * i - onDisk, CInfoFileWriter::kMaxPending + 13) << i;
    }
    // One of these is the header flush, so the limit must have triggered at least three.
    EXPECT_GE(media.flushes, 4);
}

TEST_F(InfoFileTest, FlushIntervalIsCheckedAndPrinted)
{
    struct Case {
        uint32_t value;
        bool accepted;
        const char* line;
    };
    // The cases run in order on one writer, and each "from" value is what the previous ones left.
    // The refused 9 leaves 900 in place, and the refused 0 leaves 10. The largest value is
    // accepted but printed as a signed number, hence -1.
    const Case cases[] = {
        {9, false, "ERROR:info file flush interval(9) too small\n"},
        {10, true, "change info file flush interval from 900 to 10\n"},
        {0, false, "ERROR:info file flush interval(0) too small\n"},
        {0xFFFFFFFFu, true, "change info file flush interval from 10 to -1\n"},
    };
    CInfoFileWriter writer(TestClock);  // never opened: the interval can be set at any time
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(writer.SetFlushInterval(c.value), c.accepted);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.line);
    }
}

TEST_F(InfoFileTest, JournalThatCannotBeOpenedWritesNothing)
{
    // Create makes the file but not the directories above it, so a missing parent is a dependable
    // way to make it fail.
    const std::wstring missing = (m_dir / "no_such_dir" / "rec.mp4.info").wstring();
    CInfoFileWriter writer(TestClock);
    EXPECT_FALSE(writer.Create(missing.c_str(), 0));
    EXPECT_FALSE(writer.IsOpen());
    EXPECT_FALSE(writer.WriteFlags(0x10));
    EXPECT_FALSE(writer.WriteVideoSample(1, 0, 0, 1));
    EXPECT_FALSE(writer.Flush());
    EXPECT_FALSE(fs::exists(fs::path(missing)));
}

TEST_F(InfoFileTest, WriteFailureClosesTheJournal)
{
    // Writes to /dev/full are buffered and fail when the buffer reaches it.
    // Capturing flushes every C stream, so it starts before the writes.
    {
        CInfoFileWriter writer(TestClock);
        // On Linux this device can be opened like a file but refuses each write as if the disk
        // were full.
        ASSERT_TRUE(writer.Create(L"/dev/full", 0));
        ::testing::internal::CaptureStdout();
        // Succeeds because the byte only goes into the buffer; the error appears at the Flush that
        // follows.
        ASSERT_TRUE(writer.WriteFlags(0x10));
        EXPECT_FALSE(writer.Flush());
        EXPECT_NE(::testing::internal::GetCapturedStdout().find("BaseIO : Error - [line "),
                  std::string::npos);
        EXPECT_FALSE(writer.IsOpen());
        EXPECT_FALSE(writer.WriteTimeCode(1));
    }
    {
        CInfoFileWriter writer(TestClock);
        ASSERT_TRUE(writer.Create(L"/dev/full", 0));
        ::testing::internal::CaptureStdout();
        int written = 0;
        // No explicit flush here: the error has to come back from the write that fills the buffer.
        // The bound of 100000 only ends the loop if that never happens.
        while (written < 100000 && writer.WriteAudioSample(1, written))
            ++written;
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_LT(written, 100000);
        EXPECT_NE(out.find("Write error"), std::string::npos);
        EXPECT_FALSE(writer.IsOpen());
        EXPECT_FALSE(writer.WriteAudioSample(1, 0));
    }
    {
        // The periodic flush fails: the video sample that triggered it reports it.
        CInfoFileWriter writer(TestClock);
        ASSERT_TRUE(writer.Create(L"/dev/full", 0));
        ::testing::internal::CaptureStdout();
        ASSERT_TRUE(writer.SetFlushInterval(10));
        for (int i = 1; i <= 9; ++i)
            ASSERT_TRUE(writer.WriteVideoSample(1, i, i, 0));
        EXPECT_FALSE(writer.WriteVideoSample(1, 10, 10, 0));
        ::testing::internal::GetCapturedStdout();
        EXPECT_FALSE(writer.IsOpen());
    }
}

TEST_F(InfoFileTest, SideFilePathFromWidePath)
{
    // Built without the process locale: the name is UTF-8 on disk.
    const std::wstring media = m_dir.wstring() + L"/vid\u00e9o_\u65e5\u672c.mp4";
    wchar_t info[INFO_PATH_MAX];
    // The result goes into a fixed buffer of INFO_PATH_MAX wide characters supplied by the caller;
    // the return value tells whether the path fitted.
    ASSERT_TRUE(BuildInfoPath(media.c_str(), info));
    EXPECT_EQ(std::wstring(info), media + L".info");

    CInfoFileWriter writer(TestClock);
    ASSERT_TRUE(writer.Create(info, 0));
    ASSERT_TRUE(writer.WriteFlags(0x10));
    writer.Close();
    // The same name spelled as UTF-8 bytes: U+00E9 is C3 A9, U+65E5 is E6 97 A5 and U+672C is E6
    // 9C AC. The size 1 is the single flags byte.
    EXPECT_EQ(fs::file_size(m_dir / "vid\xC3\xA9o_\xE6\x97\xA5\xE6\x9C\xAC.mp4.info"), 1u);

    // The path, ".info" and the NUL must fit in 1024 wide characters.
    const std::wstring longest(1018, L'a');
    // 1018 + 5 + 1 = 1024 just fits; one character more makes 1025 and is refused.
    ASSERT_TRUE(BuildInfoPath(longest.c_str(), info));
    EXPECT_EQ(std::wstring(info), longest + L".info");
    const std::wstring tooLong(1019, L'a');
    EXPECT_FALSE(BuildInfoPath(tooLong.c_str(), info));
    // A refused path leaves an empty string, not the previous result or a truncated name that
    // could point to another file.
    EXPECT_EQ(info[0], L'\0');
    EXPECT_FALSE(BuildInfoPath(nullptr, info));
}

namespace {

// A reader that follows the journal format to the letter: every count or
// length is followed by that many bytes. The kinds of the packets, in order;
// a packet that does not fit the file fails the test.
std::vector<uint8_t> StrictPacketKinds(const Bytes& j)
{
    std::vector<uint8_t> kinds;
    size_t at = 5;
    // Problems are thrown as text from any depth of the helpers and turned into one test failure
    // by the catch below.
    auto need = [&](uint64_t n) {
        if (j.size() - at < n)
            throw std::string("packet past the end at ") + std::to_string(at);
    };
    auto u32 = [&] {
        need(4);
        const uint32_t v = uint32_t(j[at]) << 24 | uint32_t(j[at + 1]) << 16 | uint32_t(j[at + 2]) << 8 | j[at + 3];
        at += 4;
        return v;
    };
    // In skip(u32()) the argument is evaluated first, so the position is already behind the count
    // when its bytes are skipped. A count of 0 moves nothing further.
    auto skip = [&](uint64_t n) { need(n); at += size_t(n); };
    try {
        need(0);
        while (at < j.size()) {
            const uint8_t kind = j[at++];
            switch (kind) {
            case INFO_PACKET_METADATA:
                skip(1);            // data type
                skip(u32());        // key
                skip(u32());        // value: a string or a length and its bytes
                skip(u32());        // namespace, 0 when none
                break;
            // Audio info has 4 + 8 + 1 + 2 + 2 + 1 = 18 bytes behind the kind, an audio sample 8 +
            // 4 = 12.
            case INFO_PACKET_AUDIO_INFO: skip(18); break;
            case INFO_PACKET_AUDIO_SAMPLE: skip(12); break;
            // Only the kinds its one test produces are known. A wrong count earlier on makes the
            // reader land inside a packet, where a stray byte usually ends up here.
            default: throw std::string("kind ") + std::to_string(kind);
            }
            kinds.push_back(kind);
        }
    } catch (const std::string& why) {
        ADD_FAILURE() << why;
    }
    return kinds;
}

}  // namespace

// Cleared items of every type and a refused keyed item leave a journal that
// a strict reader takes to its end, every sample behind them included.
TEST_F(InfoFileTest, JournalWithClearedItemsReadsByTheFormat)
{
    muxertest::MemTarget target;
    muxertest::g_target = &target;
    // The media data goes to the external functions, and only the journal becomes a real file,
    // named like the media path plus ".info". That is m_path, so ReadBack finds it.
    const std::wstring media = (m_dir / "rec.mp4").wstring();
    CMp4Muxer m;
    ASSERT_TRUE(m.Create(media.c_str(), 0, 0, MP4_FLAG_INFO_FILE, MP4_IO_EXTERNAL, &muxertest::kMemFuncs));
    const _AUDIO_TRACK_INFO audio{48000, 0, MP4_AUDIO_AAC, 48000, 2, 2};
    ASSERT_TRUE(m.SetAudioTrack(&audio));
    ASSERT_TRUE(m.SetMetadata("title", "hello", 5, MP4_DATA_UTF8, nullptr));
    EXPECT_TRUE(m.SetMetadata("title", nullptr, 0, MP4_DATA_RAW, nullptr));
    // The length 9 comes without data and must not be journaled: a strict reader would skip nine
    // bytes of the packets behind it.
    EXPECT_TRUE(m.SetMetadata("album", nullptr, 9, MP4_DATA_INT32, nullptr));
    EXPECT_TRUE(m.SetMetadata("comment", nullptr, 0, MP4_DATA_UTF8, nullptr));
    EXPECT_FALSE(m.SetMetadata("com.kvmp4.gone", nullptr, 0, MP4_DATA_RAW, nullptr));
    ASSERT_TRUE(m.SetMetadata("com.kvmp4.kept", "kept", 4, MP4_DATA_UTF8, nullptr));
    const uint8_t frame[6] = {0x21, 0x10, 0x05, 0x00, 0x00, 0x80};
    for (uint64_t t = 0; t < 3; ++t) {
        const _MEDIA_FRAME f{sizeof frame, frame, t * 1024};
        ASSERT_TRUE(m.WriteAudioFrame(&f));
    }
    // The journal is read while the recording is still open, so pending packets have to be pushed
    // out first.
    ASSERT_TRUE(m.Flush());
    // One audio info, five metadata packets and three samples. The five are title, title cleared,
    // album, comment and com.kvmp4.kept; the refused item leaves no packet.
    EXPECT_EQ(StrictPacketKinds(ReadBack()), (std::vector<uint8_t>{3, 1, 1, 1, 1, 1, 5, 5, 5}));
    EXPECT_TRUE(m.Close());
}
