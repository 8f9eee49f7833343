// The muxer object: creation in every output mode and file form, close, the
// queries, track set-up and frame writers with their refusals, and whole
// fixture streams written through it and read back by ffprobe/ffmpeg.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Mp4Muxer/CMp4Muxer.h"
#include "Mp4Muxer/InfoFileFormat.h"
#include "box_bytes.h"
#include "interop/InteropUtil.h"
#include "muxer_fixture.h"

namespace fs = std::filesystem;
using namespace muxertest;

namespace {

using interop::Wide;

// Compares exactly four bytes at each offset and knows nothing of box nesting, so a match inside
// sample data counts as well. The argument must have at least four readable characters; longer
// text is matched by its first four.
bool Contains(const Bytes& b, const char* type)
{
    return std::search(b.begin(), b.end(), type, type + 4) != b.end();
}

// Start code + NAL units.
Bytes AnnexB(const std::vector<Bytes>& nals, bool fourByte = true)
{
    // An empty NAL unit yields a bare start code, which a test below uses on purpose. Three units
    // of 10, 20 and 30 bytes give 72 bytes with four-byte start codes and 69 with three-byte ones.
    Bytes out;
    for (const Bytes& n : nals) {
        if (fourByte)
            out.push_back(0);
        out.insert(out.end(), {0, 0, 1});
        out.insert(out.end(), n.begin(), n.end());
    }
    return out;
}

// The first byte is overwritten with the header, so size must be at least 1. The 0x55 filler
// contains no zeros and so can never form a start code inside the unit.
Bytes Nal(uint8_t header, size_t size, uint8_t fill = 0x55)
{
    Bytes n(size, fill);
    n[0] = header;
    return n;
}

// The NAL units of an Annex B access unit, start codes removed.
std::vector<Bytes> SplitNals(const Bytes& au)
{
    // Uses the library's own CVideoFrameParser and copies each slice, so the result outlives the
    // parser. Input that does not parse gives an empty list, not an error.
    CVideoFrameParser parser;
    std::vector<Bytes> nals;
    if (parser.Parse(au.data(), int32_t(au.size())))
        for (const _VIDEO_SLICE& s : parser)
            nals.emplace_back(s.data, s.data + s.size);
    return nals;
}

// H.264 keeps the type in the low five bits: 0x65 & 0x1F is 5. HEVC keeps it in bits 1 to 6: 0x26
// >> 1 is 19. The unit must not be empty, since its first byte is read unchecked.
int NalType(const Bytes& nal, bool hevc) { return hevc ? (nal[0] >> 1) & 0x3F : nal[0] & 0x1F; }

// Gives each test a directory of its own, a log capture and an in-memory output target. Muxers
// live in the test body or in a derived fixture, so they are gone before these members are
// destroyed.
class MuxerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "_" + info->name();
        // Names of parameterised tests contain slashes, which would otherwise turn into nested
        // directories below.
        std::replace(name.begin(), name.end(), '/', '_');
        // Upper case: a lower-case "mov" anywhere in the path selects the
        // QuickTime form.
        for (char& ch : name)
            ch = char(std::toupper(static_cast<unsigned char>(ch)));
        // The process id keeps two runs of the same test, started side by side, out of each
        // other's directory.
        m_dir = fs::temp_directory_path() / ("kvmp4_muxer_" + name + "_" + std::to_string(getpid()));
        fs::create_directories(m_dir);
        // The tests pass kMemFuncs to Create and then inspect m_target. The global has to be set
        // before any Create in external mode and is withdrawn in TearDown, before m_target dies.
        g_target = &m_target;
    }
    void TearDown() override
    {
        g_target = nullptr;
        // The error_code overload keeps a failed removal from throwing out of the tear-down;
        // leftovers in the temporary directory do not fail the test.
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }
    std::string Path(const std::string& file) const { return (m_dir / file).string(); }

    LogCapture m_log;
    MemTarget m_target;
    fs::path m_dir;
};

// A 90 kHz clock with 3600 ticks a frame is 25 frames per second, so frame i belongs at i * 3600.
// The zeroed record carries no parameter sets, which leaves the muxer to find them in the stream.
_VIDEO_TRACK_INFO VideoInfo(uint32_t codec)
{
    _VIDEO_TRACK_INFO v{};
    v.timescale = 90000;
    v.sampleDuration = 3600;
    v.codec = codec;
    v.width = 320;
    v.height = 240;
    return v;
}

// The timescale equals the sample rate, so timestamps count samples and frame i belongs at i *
// 1024. The rate is 16 bits wide: 96000 does not fit, and the 96 kHz test sets the timescale by
// hand.
_AUDIO_TRACK_INFO AudioInfo(uint32_t codec, uint16_t rate = 48000, uint16_t channels = 2, uint8_t objectType = 2)
{
    _AUDIO_TRACK_INFO a{};
    a.timescale = rate;
    a.sampleDuration = 1024;
    a.codec = codec;
    a.sampleRate = rate;
    a.channels = channels;
    a.objectType = objectType;
    return a;
}

// Both time fields of the record get the same t, so decoding and presentation order agree. The
// muxer reports its key-frame decision through the record, and it is copied out even when the call
// fails.
bool WriteVideo(CMp4Muxer& m, const Bytes& frame, uint64_t t, uint8_t* key = nullptr)
{
    _VIDEO_FRAME f{frame.size(), frame.data(), t, t, 0};
    const bool ok = m.WriteVideoFrame(&f);
    if (key)
        *key = f.keyFrame;
    return ok;
}

bool WriteAudio(CMp4Muxer& m, const Bytes& frame, uint64_t t)
{
    _MEDIA_FRAME f{frame.size(), frame.data(), t};
    return m.WriteAudioFrame(&f);
}

// ---------------------------------------------------------------------------
// Creation and close

struct FormCase {
    // Becomes the last part of the test name, so it must be unique in its list and hold only
    // letters, digits and underscores.
    const char* name;
    const char* dir;   // subdirectory of the test directory
    // Decides whether a side file is expected and is compared with the first byte of that file.
    uint8_t flags;
    bool quickTime;
    // In the ISO form the 28-byte ftyp box and an 8-byte free box come first, so the media data
    // box starts at 36. In the QuickTime form it follows the 20-byte ftyp box directly.
    uint32_t mdatPos;
    // The box position plus its header: 36 + 8 = 44 with a 32-bit size, 36 + 16 = 52 with a 64-bit
    // one, and 20 + 16 = 36 for the large QuickTime form.
    uint32_t dataPos;
};

class MuxerFormTest : public MuxerTest, public ::testing::WithParamInterface<FormCase>
{
};

// Writes a single 4-byte time code so that the whole file can be predicted: header boxes, media
// data box, sample, movie box, end of file. Each offset is then checked from the two positions in
// the case.
TEST_P(MuxerFormTest, HeaderBoxesJournalAndFirstSampleOffset)
{
    const FormCase& c = GetParam();
    fs::create_directories(m_dir / c.dir);
    const std::string path = Path(std::string(c.dir) + "/out.mp4");
    const std::string info = path + ".info";
    {
        CMp4Muxer m;
        ASSERT_TRUE(m.Create(Wide(path).c_str(), 4096, 32, c.flags, MP4_IO_FILE, nullptr));
        EXPECT_TRUE(m_log.Has("info mp4 flag is " + std::to_string(c.flags)));
        EXPECT_TRUE(m.IsOpen());
        if (c.flags & MP4_FLAG_INFO_FILE) {
            // Flags byte, then the media data box position, big-endian.
            const Bytes j = interop::ReadFile(info);
            // The side file is read while the muxer is still open and without a Flush, so Create
            // itself must have put the header on disk: one flag byte and four position bytes.
            ASSERT_EQ(j.size(), 5u);
            EXPECT_EQ(j[0], c.flags);
            EXPECT_EQ(ReadU32(j, 1), c.mdatPos);
        } else {
            EXPECT_FALSE(fs::exists(info));
        }
        // The time code track is the cheapest way to get a sample of known size: its samples are 4
        // bytes and need no codec data.
        _TIMECODE_TRACK_INFO tc{30000, 1001, 30, 0};
        ASSERT_TRUE(m.SetTimeCodeTrack(&tc));
        ASSERT_TRUE(m.WriteTimeCode(0x01020304));
        ASSERT_TRUE(m.Close());
    }
    EXPECT_FALSE(fs::exists(info)) << "a clean close removes the side file";

    const Bytes b = interop::ReadFile(path);
    // Room for the 4-byte sample and the 8-byte header of the movie box, so that the reads below
    // stay inside the buffer.
    ASSERT_GT(b.size(), c.dataPos + 12);
    EXPECT_EQ(ReadType(b, 4), "ftyp");
    // An ftyp box has 16 fixed bytes and 4 for each compatible brand: 20 bytes hold one brand, 28
    // hold three.
    EXPECT_EQ(ReadU32(b, 0), c.quickTime ? 20u : 28u);
    EXPECT_EQ(ReadType(b, 8), c.quickTime ? "qt  " : "isom");
    if (!c.quickTime)
        EXPECT_EQ(ReadType(b, 32), "free");
    EXPECT_EQ(ReadType(b, c.mdatPos + 4), "mdat");
    const uint32_t header = c.dataPos - c.mdatPos;
    uint64_t mdatSize = ReadU32(b, c.mdatPos);
    // With a 16-byte header the 32-bit size field must read 1, the marker of ISO and QuickTime
    // files for a 64-bit size stored right after the box type.
    if (header == 16) {
        EXPECT_EQ(mdatSize, 1u);
        mdatSize = ReadU64(b, c.mdatPos + 8);
    }
    // The box size includes its header: 8 + 4 = 12 in the short form, 16 + 4 = 20 in the long one.
    EXPECT_EQ(mdatSize, header + 4u);
    EXPECT_EQ(ReadU32(b, c.dataPos), 0x01020304u) << "first sample at " << c.dataPos;
    EXPECT_EQ(ReadType(b, c.dataPos + 8), "moov");
    // The movie box begins right behind the sample at dataPos + 4, and its size must reach the
    // last byte of the file, so nothing may trail it.
    EXPECT_EQ(c.dataPos + 4 + ReadU32(b, c.dataPos + 4), b.size());
    // The timecode track has a null media header only in the ISO form.
    EXPECT_EQ(Contains(b, "nmhd"), !c.quickTime);
    EXPECT_EQ(Contains(b, "gmhd"), c.quickTime);
}

// The file name is the same in each case; only the directory differs. A lower-case "mov" in it is
// enough for the QuickTime form, while the upper-case spelling leaves the file in the ISO form.
INSTANTIATE_TEST_SUITE_P(
    Forms, MuxerFormTest,
    ::testing::Values(FormCase{"Iso", "plain", 0, false, 36, 44},
                      FormCase{"IsoJournalLarge", "plain", 0x12, false, 36, 52},
                      FormCase{"QuickTimeByDirectory", "a_mov_dir", MP4_FLAG_INFO_FILE, true, 20, 28},
                      FormCase{"UpperCaseDirectoryIsIso", "a_MOV_dir", 0, false, 36, 44},
                      FormCase{"QuickTimeLarge", "mov", MP4_FLAG_LARGE_FILE, true, 20, 36}),
    [](const auto& info) { return std::string(info.param.name); });

// An output without tracks or samples is still a complete file. Close must write both the size of
// the empty media data box and a movie box.
TEST_F(MuxerTest, CloseRightAfterCreateGivesEmptyMediaAndMovieWithoutTracks)
{
    const std::string path = Path("empty.mp4");
    CMp4Muxer m;
    ASSERT_TRUE(m.Create(Wide(path).c_str(), 4096, 32, 0, MP4_IO_FILE, nullptr));
    ASSERT_TRUE(m.Close());
    // These lines report how long each stage took, so only the fixed part before the number is
    // looked for.
    for (const char* line : {"Muxer - Close - mdat finish takes", "Muxer - Close - moov write takes",
                             "Muxer - Close - remove info file takes", "Muxer - Close - uninit takes"})
        EXPECT_NE(m_log.Text().find(std::string("info ") + line), std::string::npos) << line;

    const Bytes b = interop::ReadFile(path);
    // A size of 8 is the bare box header. The movie box therefore starts at 36 + 8 = 44, and its
    // type stands at 48.
    EXPECT_EQ(ReadU32(b, 36), 8u);
    EXPECT_EQ(ReadType(b, 48), "moov");
    EXPECT_EQ(boxtest::Children(b, 0, b.size()), (std::vector<std::string>{"ftyp", "free", "mdat", "moov"}));
    // The search begins at 52, behind the 8-byte header of the movie box at 44, and so looks among
    // its children.
    EXPECT_EQ(boxtest::Find(b, 52, b.size(), "trak"), std::string::npos);

    // Closed: every open check refuses.
    m_log.Clear();
    EXPECT_FALSE(m.IsOpen());
    EXPECT_FALSE(m.Close());
    EXPECT_TRUE(m_log.Has("error file not open!"));
}

// Records the same audio once to disk and once through the function table. Comparing whole files
// requires that neither the path nor the output mode leaves a mark in the bytes.
TEST_F(MuxerTest, ExternalOutputIsByteIdenticalToTheFileOutput)
{
    const std::string path = Path("file.mp4");
    // The lambda returns nothing because the fatal ASSERT macros can only be used where a void
    // return is allowed.
    auto record = [&](CMp4Muxer& m) {
        _AUDIO_TRACK_INFO a = AudioInfo(MP4_AUDIO_AAC);
        ASSERT_TRUE(m.SetAudioTrack(&a));
        // Each frame has its own length, 100 to 104 bytes, and its own fill value, so swapped,
        // lost or shortened frames would show in the comparison.
        for (int i = 0; i < 5; ++i)
            ASSERT_TRUE(WriteAudio(m, Bytes(100 + i, uint8_t(i)), uint64_t(i) * 1024));
        ASSERT_TRUE(m.Close());
    };
    {
        CMp4Muxer m;
        ASSERT_TRUE(m.Create(Wide(path).c_str(), 4096, 32, 0, MP4_IO_FILE, nullptr));
        record(m);
    }
    {
        CMp4Muxer m;
        // The path is still required as an argument, but the bytes are collected in m_target and
        // compared from there.
        ASSERT_TRUE(m.Create(Wide(Path("external.mp4")).c_str(), 4096, 32, 0, MP4_IO_EXTERNAL, &kMemFuncs));
        record(m);
    }
    EXPECT_TRUE(m_target.closed);
    EXPECT_EQ(m_target.bytes, interop::ReadFile(path));
}

// One way for Create to fail before any track exists. The table and openResult fields separate a
// missing function table from a table whose open call reports failure.
struct CreateFailure {
    const char* name;
    int ioMode;
    bool table;
    bool openResult;
    const char* message;  // logged before "file not open!", or null
};

class MuxerCreateFailureTest : public MuxerTest, public ::testing::WithParamInterface<CreateFailure>
{
};

// Compares the complete log, not single lines, so an additional or reordered message also fails
// the test.
TEST_P(MuxerCreateFailureTest, FailsWithItsMessageThenFileNotOpen)
{
    const CreateFailure& c = GetParam();
    // Must be set before Create, which is when the external open function is called.
    m_target.openResult = c.openResult;
    CMp4Muxer m;
    EXPECT_FALSE(m.Create(Wide(Path("x.mp4")).c_str(), 4096, 32, 0, c.ioMode, c.table ? &kMemFuncs : nullptr));
    EXPECT_FALSE(m.IsOpen());
    std::string expected;
    if (c.message)
        expected += std::string("error ") + c.message + "\n";
    expected += "error file not open!\n";
    const std::string text = m_log.Text();
    // Cuts off the first line, which reports the flags before the output mode is looked at. What
    // remains is the specific message, if the case has one, followed by the general one.
    EXPECT_EQ(text.substr(text.find('\n') + 1), expected);  // after "mp4 flag is 0"
}

// An unknown mode has no message of its own, so its expected text is the general line alone. It
// gets a valid function table so that the mode is the sole reason for the refusal.
INSTANTIATE_TEST_SUITE_P(
    Modes, MuxerCreateFailureTest,
    ::testing::Values(
        CreateFailure{"Direct", MP4_IO_DIRECT, false, true, "windows platform do not support direct io"},
        CreateFailure{"UnknownMode", 3, true, true, nullptr},
        CreateFailure{"ExternalWithoutTable", MP4_IO_EXTERNAL, false, true,
                      "error: pFunc should not be null when use external io mode"},
        CreateFailure{"ExternalOpenFails", MP4_IO_EXTERNAL, true, false, "init external writer failed"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MuxerTest, CreateFailuresOfTheFileAndTheJournal)
{
    {
        CMp4Muxer m;
        EXPECT_FALSE(m.Create(Wide(Path("no/such/dir.mp4")).c_str(), 4096, 32, 0, MP4_IO_FILE, nullptr));
        // Fixes the order of the report: the writer that failed, then the path with the system's
        // reason, then the general line.
        EXPECT_EQ(m_log.Text(), "info mp4 flag is 0\n"
                                "error init CFileWriter writer failed\n"
                                "error cannot create " + Path("no/such/dir.mp4") + ": No such file or directory\n"
                                "error file not open!\n");
    }
    {
        // The side file cannot be created: no output file is made either.
        CMp4Muxer m;
        m_log.Clear();
        // The same missing directory as above, now with the journal flag. The error names the
        // .info path, which shows that the side file is what Create failed on.
        EXPECT_FALSE(m.Create(Wide(Path("no/such/dir.mp4")).c_str(), 4096, 32, MP4_FLAG_INFO_FILE, MP4_IO_FILE,
                              nullptr));
        EXPECT_TRUE(m_log.Has("error cannot create " + Path("no/such/dir.mp4.info") + ": No such file or directory"))
            << m_log.Text();
    }
    {
        // A wide path that is no Unicode text never reaches the system.
        CMp4Muxer m;
        m_log.Clear();
        // 0xD800 is half of a surrogate pair and no character by itself, so the path has no valid
        // narrow form. The message shows the text up to that point and then three dots.
        const std::wstring path = Wide(Path("bad")) + wchar_t(0xD800) + L".mp4";
        EXPECT_FALSE(m.Create(path.c_str(), 4096, 32, 0, MP4_IO_FILE, nullptr));
        EXPECT_TRUE(m_log.Has("error cannot create " + Path("bad") + "...: the path is not valid Unicode"))
            << m_log.Text();
    }
    {
        // A journalled path may have 1018 characters at most.
        std::string longPath = Path("");
        // Pads to 1019 characters, one more than the limit. The directory part must be shorter
        // than that, because the subtraction is unsigned and would wrap.
        longPath += std::string(1019 - longPath.size(), 'a');
        CMp4Muxer m;
        m_log.Clear();
        EXPECT_FALSE(m.Create(Wide(longPath).c_str(), 4096, 32, MP4_FLAG_INFO_FILE, MP4_IO_FILE, nullptr));
        EXPECT_TRUE(m_log.Has("error file not open!"));
        // A name this long can make the lookup itself fail. The error_code form then answers false
        // where the other form would throw.
        std::error_code ec;
        EXPECT_FALSE(fs::exists(longPath, ec));
    }
}

// A failed write closes the muxer by itself. The side file has to survive that, in contrast to a
// clean Close, because it describes the samples that did reach the output.
TEST_F(MuxerTest, OutputFailureKeepsTheSideFileForRepair)
{
    const std::string path = Path("broken.mp4");
    CMp4Muxer m;
    ASSERT_TRUE(m.Create(Wide(path).c_str(), 4096, 32, MP4_FLAG_INFO_FILE, MP4_IO_EXTERNAL, &kMemFuncs));
    _AUDIO_TRACK_INFO a = AudioInfo(MP4_AUDIO_AAC);
    ASSERT_TRUE(m.SetAudioTrack(&a));
    ASSERT_TRUE(WriteAudio(m, Bytes(50, 1), 0));
    // Allows 10 more bytes than are stored now. The next frame has 50, so its write crosses the
    // limit and fails while the earlier frame stays intact.
    m_target.failWritesFrom = int64_t(m_target.bytes.size()) + 10;
    EXPECT_FALSE(WriteAudio(m, Bytes(50, 2), 1024));
    EXPECT_TRUE(m_log.Has("error write buffer exception, buffer size 50"));
    EXPECT_FALSE(m.IsOpen());

    m_log.Clear();
    // Close after the failure is a plain refusal: it logs one line and must not delete the side
    // file as a successful Close would.
    EXPECT_FALSE(m.Close());
    EXPECT_EQ(m_log.Text(), "error file not open!\n");
    EXPECT_TRUE(fs::exists(path + ".info"));
    EXPECT_FALSE(WriteAudio(m, Bytes(50, 2), 2048));
    EXPECT_FALSE(m.SetMetadata("title", "x", 0, MP4_DATA_UTF8, nullptr));
}

// Walks through the query methods in three states: before Create, while recording and after Close.
// The size and bitrate queries answer quietly without a file, while duration and Flush log an
// error.
TEST_F(MuxerTest, Queries)
{
    CMp4Muxer m;
    EXPECT_EQ(m.GetMoovSize(), 0u);
    EXPECT_EQ(m.GetVideoBitrate(), -1.0);
    EXPECT_EQ(m.GetAudioBitrate(), -1.0);
    EXPECT_EQ(m.GetDurationMS(), 0);
    EXPECT_TRUE(m_log.Has("error no open file, can't get duration"));
    EXPECT_FALSE(m.Flush());
    EXPECT_TRUE(m_log.Has("error no open file, can't do flush"));

    const std::string path = Path("q.mp4");
    ASSERT_TRUE(m.Create(Wide(path).c_str(), 4096, 32, MP4_FLAG_INFO_FILE, MP4_IO_FILE, nullptr));
    _AUDIO_TRACK_INFO a = AudioInfo(MP4_AUDIO_AAC, 48000);
    ASSERT_TRUE(m.SetAudioTrack(&a));
    // A track without samples already makes a movie box of some size, which is the baseline for
    // the growth check after the frames.
    const uint32_t emptySize = m.GetMoovSize();
    EXPECT_GT(emptySize, 0u);
    // 2 s of audio: 94 frames of 1024 samples at 48 kHz, 512 bytes each.
    for (int i = 0; i < 94; ++i)
        ASSERT_TRUE(WriteAudio(m, Bytes(512, 7), uint64_t(i) * 1024));
    EXPECT_GT(m.GetMoovSize(), emptySize);
    // 94 * 1024 samples at 48 kHz last 2005.33 ms; the tolerance of 1 allows for rounding to whole
    // milliseconds.
    EXPECT_NEAR(double(m.GetDurationMS()), 94 * 1024 * 1000.0 / 48000, 1.0);
    // The unit is 1024 bytes per second, not bits: 48000 / 1024 = 46.875 frames per second, times
    // 512 bytes is 24000, and divided by 1024 is 23.44.
    EXPECT_NEAR(m.GetAudioBitrate(), 512 * 48000.0 / 1024 / 1024, 0.5);
    EXPECT_TRUE(m.Flush());
    EXPECT_TRUE(m.Close());
    // Size and bitrates ask no open state; after close no movie box is left.
    EXPECT_EQ(m.GetMoovSize(), 0u);
}

// ---------------------------------------------------------------------------
// Track set-up

class MuxerOpenTest : public MuxerTest
{
protected:
    // The base set-up runs first because it makes the directory that Path refers to. Clearing the
    // log at the end lets tests compare the whole log text without the lines from Create.
    void SetUp() override
    {
        MuxerTest::SetUp();
        m_path = Path("out.mp4");
        ASSERT_TRUE(m_muxer.Create(Wide(m_path).c_str(), 4096, 32, 0, MP4_IO_FILE, nullptr));
        m_log.Clear();
    }
    // Closes and returns the file.
    Bytes Finish()
    {
        // A non-fatal check, since the fatal macros cannot be used in a function that returns a
        // value. The file is read only after Close, when the sizes and the movie box are in place.
        EXPECT_TRUE(m_muxer.Close());
        return interop::ReadFile(m_path);
    }

    // As a member of the derived class it is destroyed before the log capture and the memory
    // target of the base.
    CMp4Muxer m_muxer;
    std::string m_path;
};

// Closes the open muxer first, then calls four track set-ups, the metadata setter and three
// writers with otherwise valid arguments, so the closed state is the one reason to refuse.
TEST_F(MuxerOpenTest, EverySetUpAndWriterRefusesWhenNotOpen)
{
    ASSERT_TRUE(m_muxer.Close());
    m_log.Clear();
    _VIDEO_TRACK_INFO v = VideoInfo(MP4_VIDEO_H264);
    _AUDIO_TRACK_INFO a = AudioInfo(MP4_AUDIO_AAC);
    _SUBTITLE_TRACK_INFO s{MP4_SUBTITLE_CEA608, 1000};
    _TIMECODE_TRACK_INFO t{30000, 1001, 30, 0};
    const Bytes frame = AnnexB({Nal(0x65, 10)});
    EXPECT_FALSE(m_muxer.SetVideoTrack(&v));
    EXPECT_FALSE(m_muxer.SetAudioTrack(&a));
    EXPECT_FALSE(m_muxer.SetSubtitleTrack(&s));
    EXPECT_FALSE(m_muxer.SetTimeCodeTrack(&t));
    EXPECT_FALSE(m_muxer.SetMetadata("title", "x", 0, MP4_DATA_UTF8, nullptr));
    EXPECT_FALSE(WriteVideo(m_muxer, frame, 0));
    EXPECT_FALSE(WriteAudio(m_muxer, frame, 0));
    EXPECT_FALSE(m_muxer.WriteTimeCode(1));
    EXPECT_EQ(m_log.Count("error file not open!"), 8u);
    // The count above shows one error line per call; the total length shows that the log holds
    // nothing besides those eight lines.
    EXPECT_EQ(m_log.Text().size(), 8 * std::string("error file not open!\n").size());
}

// One record and the answer expected for it. The video field selects which of the two records is
// passed; the other stays zeroed and is not used.
struct SetupCase {
    const char* name;
    bool video;
    _VIDEO_TRACK_INFO v;
    _AUDIO_TRACK_INFO a;
    bool result;
    const char* line;  // the first line logged
};

// The records keep pointers to these arrays, and the parameter list holds such records until the
// tests run, so the bytes need static storage. The first bytes give types 7 and 8, an H.264 SPS
// and PPS.
const uint8_t kSps[] = {0x67, 0x64, 0x00, 0x0D, 0xAC};
const uint8_t kPps[] = {0x68, 0xEE, 0x3C, 0xB0};
// Read as HEVC, 0x40 has type 32 and so passes for a VPS by its header; the bytes after it are not
// a usable parameter set.
const uint8_t kJunk[] = {0x40, 0x01, 0xFF, 0xFF, 0xFF, 0xFF};

// The lengths are signed so that a case can pass a negative one. Leaving out the last two
// arguments gives an HEVC record without a VPS.
_VIDEO_TRACK_INFO WithSets(uint32_t codec, const uint8_t* sps, int16_t spsLength, const uint8_t* pps,
                           int16_t ppsLength, const uint8_t* vps = nullptr, int16_t vpsLength = 0)
{
    _VIDEO_TRACK_INFO v = VideoInfo(codec);
    v.codecData = {sps, spsLength, pps, ppsLength, vps, vpsLength};
    return v;
}

class MuxerSetupTest : public MuxerOpenTest, public ::testing::WithParamInterface<SetupCase>
{
};

// Checks the return value and the first log line, then closes the file, so each accepted or
// refused record must leave a state from which a movie box can still be written.
TEST_P(MuxerSetupTest, ResultAndMessage)
{
    const SetupCase& c = GetParam();
    EXPECT_EQ(c.video ? m_muxer.SetVideoTrack(&c.v) : m_muxer.SetAudioTrack(&c.a), c.result);
    const std::string text = m_log.Text();
    // With an empty log, find returns npos and substr gives the empty text, which is what the case
    // with complete H.264 sets expects.
    EXPECT_EQ(text.substr(0, text.find('\n')), c.line);
    // A refused record never leaves a movie box that cannot be written.
    EXPECT_TRUE(m_muxer.Close());
}

// Three outcomes are covered: sets complete and accepted, sets absent or incomplete and left to
// the stream, and sets present but malformed and refused. For AAC the refused values are 0 and 16
// channels, rate 0, and object types 0 and 32.
INSTANTIATE_TEST_SUITE_P(
    Records, MuxerSetupTest,
    ::testing::Values(
        SetupCase{"VideoCodec2", true, VideoInfo(2), {}, false, "error invalid codec type 2"},
        SetupCase{"H264WithoutSets", true, VideoInfo(MP4_VIDEO_H264), {}, true,
                  "info no codec data in video track info, try to find it in stream"},
        SetupCase{"HevcWithoutVps", true, WithSets(MP4_VIDEO_HEVC, kSps, 5, kPps, 4), {}, true,
                  "info no codec data in video track info, try to find it in stream"},
        SetupCase{"H264Sets", true, WithSets(MP4_VIDEO_H264, kSps, 5, kPps, 4), {}, true, ""},
        SetupCase{"H264ShortSps", true, WithSets(MP4_VIDEO_H264, kSps, 3, kPps, 4), {}, false,
                  "error invalid sps in video codec data, length 3"},
        SetupCase{"H264NullPps", true, WithSets(MP4_VIDEO_H264, kSps, 5, nullptr, 4), {}, false,
                  "error invalid pps in video codec data, length 4"},
        SetupCase{"H264NegativeLength", true, WithSets(MP4_VIDEO_H264, kSps, 5, kPps, -1), {}, false,
                  "error invalid pps in video codec data, length -1"},
        SetupCase{"HevcSetsThatDoNotParse", true, WithSets(MP4_VIDEO_HEVC, kJunk, 6, kJunk, 6, kJunk, 6), {},
                  false, "error vps of the video codec data does not parse"},
        SetupCase{"AacNoChannels", false, {}, AudioInfo(MP4_AUDIO_AAC, 48000, 0), false,
                  "error invalid audio channel(0) or sample rate(48000)"},
        SetupCase{"AacNoRate", false, {}, AudioInfo(MP4_AUDIO_AAC, 0, 2), false,
                  "error invalid audio channel(2) or sample rate(0)"},
        SetupCase{"Aac16Channels", false, {}, AudioInfo(MP4_AUDIO_AAC, 48000, 16), false,
                  "error invalid audio channel(16) or sample rate(48000)"},
        SetupCase{"AacObjectType0", false, {}, AudioInfo(MP4_AUDIO_AAC, 48000, 2, 0), false,
                  "error invalid audio object type(0)"},
        SetupCase{"AacObjectType32", false, {}, AudioInfo(MP4_AUDIO_AAC, 48000, 2, 32), false,
                  "error invalid audio object type(32)"},
        SetupCase{"Adts", false, {}, AudioInfo(MP4_AUDIO_ADTS), true,
                  "info audio codec is adts, wait audio stream to get meta data"},
        // 0 is what a zeroed record holds (and the number of H.264 video).
        SetupCase{"AudioCodec0", false, {}, AudioInfo(0), false, "error invalid audio codec type 0"},
        SetupCase{"AudioCodec3", false, {}, AudioInfo(3), false, "error invalid audio codec type 3"}),
    [](const auto& info) { return std::string(info.param.name); });

// The message must carry the number exactly as given, the negative one included. The file is then
// searched for both caption handler types to show that a refusal adds no track.
TEST_F(MuxerOpenTest, CaptionCodecsOtherThan608And708AreRefused)
{
    for (const int32_t codec : {0, 3, -1}) {
        m_log.Clear();
        _SUBTITLE_TRACK_INFO s{codec, 1000};
        EXPECT_FALSE(m_muxer.SetSubtitleTrack(&s)) << codec;
        EXPECT_EQ(m_log.Text(), "error invalid subtitle codec type " + std::to_string(codec) + "\n");
    }
    const Bytes b = Finish();
    EXPECT_FALSE(Contains(b, "sbtl") || Contains(b, "clcp")) << "no caption track is described";
}

// A recording goes on after refused records, and its file reads clean.
TEST_F(MuxerTest, RecordingAfterRefusedCodecsReadsClean)
{
    KVMP4_REQUIRE_TOOLS();
    const std::string path = Path("refused.mp4");
    CMp4Muxer m;
    ASSERT_TRUE(m.Create(Wide(path).c_str(), 4096, 32, 0, MP4_IO_FILE, nullptr));
    // A zeroed record with just a timescale, so the refusal comes from the codec number alone.
    _AUDIO_TRACK_INFO a{};  // codec 0
    a.timescale = 48000;
    EXPECT_FALSE(m.SetAudioTrack(&a));
    _SUBTITLE_TRACK_INFO s{3, 1000};
    EXPECT_FALSE(m.SetSubtitleTrack(&s));
    _VIDEO_TRACK_INFO v = VideoInfo(MP4_VIDEO_H264);
    ASSERT_TRUE(m.SetVideoTrack(&v));
    const auto& aus = interop::Fixtures().h264;
    for (size_t i = 0; i < aus.size(); ++i)
        ASSERT_TRUE(WriteVideo(m, aus[i], uint64_t(i) * 3600));
    // The refused audio and caption tracks keep refusing samples while the video track goes on,
    // and these failures must not spoil the closed file.
    EXPECT_FALSE(WriteAudio(m, interop::Fixtures().adts48[0], 0));
    const Bytes packet = {0x61, 0x02, 0x01, 0xFC, 0x94, 0x2C};
    _MEDIA_FRAME caption{packet.size(), packet.data(), 0};
    EXPECT_FALSE(m.WriteSubtitleFrame(&caption));
    ASSERT_TRUE(m.Close());
    EXPECT_EQ(interop::ProbeErrors(path), "");
    EXPECT_EQ(interop::DecodeErrors(path), "");
    // Exactly one stream is expected: the refused set-ups must not show up as extra tracks to a
    // reader.
    EXPECT_EQ(interop::StreamKinds(path), std::vector<std::string>{"video:h264"});
}

// A failed second set-up does not fall back to the earlier valid one: the track counts as invalid
// afterwards, and frames that were accepted before are refused.
TEST_F(MuxerOpenTest, InvalidCodecAfterAValidSetUpFailsLaterFrames)
{
    _VIDEO_TRACK_INFO v = WithSets(MP4_VIDEO_H264, kSps, 5, kPps, 4);
    ASSERT_TRUE(m_muxer.SetVideoTrack(&v));
    const Bytes frame = AnnexB({Nal(0x65, 10)});
    // An empty frame is a warning and a success, not an error, so a caller that checks results can
    // go on recording.
    EXPECT_TRUE(WriteVideo(m_muxer, Bytes{}, 0));  // no data
    EXPECT_TRUE(m_log.Has("warning write video frame with empty data"));
    ASSERT_TRUE(WriteVideo(m_muxer, frame, 0));
    v.codec = 2;
    EXPECT_FALSE(m_muxer.SetVideoTrack(&v));
    m_log.Clear();
    EXPECT_FALSE(WriteVideo(m_muxer, frame, 3600));
    EXPECT_EQ(m_log.Text(), "error invalid video track!\n");
}

TEST_F(MuxerOpenTest, MetadataAndOtherTracks)
{
    EXPECT_TRUE(m_muxer.SetMetadata("title", "a title", 0, MP4_DATA_UTF8, nullptr));
    // An unknown key is refused, but the muxer stays usable: the track set-ups after it must
    // succeed.
    EXPECT_FALSE(m_muxer.SetMetadata("nonsense", "x", 0, MP4_DATA_UTF8, nullptr));
    _SUBTITLE_TRACK_INFO s{MP4_SUBTITLE_CEA608, 1000};
    EXPECT_TRUE(m_muxer.SetSubtitleTrack(&s));
    _TIMECODE_TRACK_INFO t{30000, 1001, 30, 0};
    EXPECT_TRUE(m_muxer.SetTimeCodeTrack(&t));
    EXPECT_TRUE(m_muxer.WriteTimeCode(7));
    const Bytes b = Finish();
    EXPECT_TRUE(Contains(b, "a title"));
    EXPECT_TRUE(Contains(b, "tmcd"));
}

// ---------------------------------------------------------------------------
// Frame writing

TEST_F(MuxerOpenTest, NalUnitsAreStoredWithLengthPrefixes)
{
    _VIDEO_TRACK_INFO v = WithSets(MP4_VIDEO_H264, kSps, 5, kPps, 4);
    ASSERT_TRUE(m_muxer.SetVideoTrack(&v));
    // 0x41 is a type 1 unit, a slice of a non-key picture. Different lengths and fill values make
    // a mix-up between the units visible.
    const std::vector<Bytes> nals = {Nal(0x41, 10, 1), Nal(0x41, 20, 2), Nal(0x41, 30, 3)};
    const Bytes four = AnnexB(nals, true), three = AnnexB(nals, false);
    ASSERT_EQ(four.size(), 72u);
    ASSERT_EQ(three.size(), 69u);
    // Two start codes in a row make no NAL unit and store nothing.
    Bytes doubled = AnnexB({Bytes{}}, true);
    // Puts one more bare start code in front of the four-byte form, so the buffer begins with two
    // in a row.
    doubled.insert(doubled.end(), four.begin(), four.end());
    ASSERT_TRUE(WriteVideo(m_muxer, four, 0));
    ASSERT_TRUE(WriteVideo(m_muxer, three, 3600));
    ASSERT_TRUE(WriteVideo(m_muxer, doubled, 7200));

    // Each unit is stored behind a four-byte big-endian length, 14 + 24 + 34 = 72 bytes a frame.
    // The single size byte written here is enough because the units are shorter than 256 bytes.
    Bytes expected;
    for (const Bytes& n : nals) {
        expected.insert(expected.end(), {0, 0, 0, uint8_t(n.size())});
        expected.insert(expected.end(), n.begin(), n.end());
    }
    const Bytes b = Finish();
    // 8 header bytes and three frames of 72 make 224, although the inputs had 72, 69 and 76 bytes.
    EXPECT_EQ(ReadU32(b, 36), 8u + 3 * 72);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Bytes(b.begin() + 44 + 72 * i, b.begin() + 44 + 72 * (i + 1)), expected) << i;
}

struct KeyCase {
    const char* name;
    uint32_t codec;
    std::vector<uint8_t> headers;  // first byte of each NAL unit
    // The value expected in the record's key-frame field after the call, 1 or 0.
    uint8_t key;
};

class MuxerKeyFrameTest : public MuxerOpenTest, public ::testing::WithParamInterface<KeyCase>
{
};

// The units carry filler instead of real slices, so the decision must come from the header bytes
// alone. The track first needs valid parameter sets, or the frame would be dropped.
TEST_P(MuxerKeyFrameTest, KeyFlagFromTheNalUnits)
{
    const KeyCase& c = GetParam();
    // The hand-written sets serve for H.264 only. HEVC sets must parse, so the track is set up
    // without any and the first fixture frame supplies them.
    _VIDEO_TRACK_INFO v = c.codec == MP4_VIDEO_H264 ? WithSets(MP4_VIDEO_H264, kSps, 5, kPps, 4)
                                                    : VideoInfo(MP4_VIDEO_HEVC);
    ASSERT_TRUE(m_muxer.SetVideoTrack(&v));
    if (c.codec == MP4_VIDEO_HEVC) {
        // Sets taken from the real stream, so that the set-up succeeds.
        const auto aus = interop::AccessUnits(interop::ReadFile(interop::DataPath("hevc.265")), true);
        ASSERT_TRUE(WriteVideo(m_muxer, aus[0], 0));
    }
    std::vector<Bytes> nals;
    for (uint8_t h : c.headers)
        nals.push_back(Nal(h, 8));
    uint8_t key = 0xEE;
    ASSERT_TRUE(WriteVideo(m_muxer, AnnexB(nals), 3600, &key));
    EXPECT_EQ(key, c.key);
}

// 19 and 20, the two IDR types, give a key frame; BLA (16) and CRA (21) do not. In the HEVC cases
// the second header byte, 1, is a unit of type 0, so an ordinary slice after the IDR unit must not
// clear the flag.
INSTANTIATE_TEST_SUITE_P(
    Nals, MuxerKeyFrameTest,
    ::testing::Values(KeyCase{"H264Idr", MP4_VIDEO_H264, {0x09, 0x67, 0x68, 0x65}, 1},
                      KeyCase{"H264NonIdr", MP4_VIDEO_H264, {0x09, 0x41}, 0},
                      KeyCase{"HevcIdrWRadl", MP4_VIDEO_HEVC, {19 << 1, 1}, 1},
                      KeyCase{"HevcIdrNLp", MP4_VIDEO_HEVC, {20 << 1, 1}, 1},
                      KeyCase{"HevcBla", MP4_VIDEO_HEVC, {16 << 1, 1}, 0},
                      KeyCase{"HevcCra", MP4_VIDEO_HEVC, {21 << 1, 1}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Goes through the refusals and drops in one file and compares the log after each. At the end the
// media data box must still be empty.
TEST_F(MuxerOpenTest, FrameRefusals)
{
    _VIDEO_TRACK_INFO v = VideoInfo(MP4_VIDEO_H264);
    const Bytes idr = AnnexB({Nal(0x65, 10)});
    EXPECT_FALSE(WriteVideo(m_muxer, idr, 0));
    EXPECT_TRUE(m_log.Has("error invalid video track!"));
    ASSERT_TRUE(m_muxer.SetVideoTrack(&v));

    m_log.Clear();
    // Holds zeros but no 00 00 01, so the parser finds no start code. This is an error, unlike an
    // empty frame.
    EXPECT_FALSE(WriteVideo(m_muxer, Bytes{0, 0, 0, 0, 5, 6}, 0));
    EXPECT_EQ(m_log.Text(), "error Parse video frame fail !\n");

    m_log.Clear();
    // The track has no parameter sets yet, so the frame is dropped with a warning. The call still
    // returns true, because waiting for the sets is normal at the start of a stream.
    EXPECT_TRUE(WriteVideo(m_muxer, idr, 0));
    EXPECT_EQ(m_log.Text(), "warning no codec data, drop frame\n");

    // Sizes beyond the signed 32-bit range are refused before any byte is read.
    m_log.Clear();
    // 0x80000000 is 2147483648, one more than a signed 32-bit integer holds. The buffer behind it
    // has 14 bytes, so any attempt to read the stated size would run far out of it.
    _VIDEO_FRAME huge{0x80000000ull, idr.data(), 0, 0, 0};
    EXPECT_FALSE(m_muxer.WriteVideoFrame(&huge));
    _MEDIA_FRAME hugeAudio{0x80000000ull, idr.data(), 0};
    EXPECT_FALSE(m_muxer.WriteAudioFrame(&hugeAudio));
    EXPECT_TRUE(m_log.Has("error video frame of 2147483648 bytes is too large"));
    EXPECT_TRUE(m_log.Has("error audio frame of 2147483648 bytes is too large"));

    m_log.Clear();
    _MEDIA_FRAME empty{0, nullptr, 0};
    EXPECT_TRUE(m_muxer.WriteAudioFrame(&empty));
    EXPECT_EQ(m_log.Text(), "warning write audio frame with empty data\n");

    // A waiting ADTS track needs a header; 7 bytes are no header.
    _AUDIO_TRACK_INFO a = AudioInfo(MP4_AUDIO_ADTS);
    ASSERT_TRUE(m_muxer.SetAudioTrack(&a));
    m_log.Clear();
    EXPECT_FALSE(WriteAudio(m_muxer, Bytes{0xFF, 0xF1, 0x50, 0x80, 0, 0, 0}, 0));
    EXPECT_EQ(m_log.Text(), "error invalid ADTS stream, please check it.\n");

    const Bytes b = Finish();
    // Reads 8, the bare box header, after the errors, the warnings and the dropped frame above.
    EXPECT_EQ(ReadU32(b, 36), 8u) << "nothing was stored";
}

// The track is described by the first header, and later headers are merely removed. Both header
// lengths are covered, 7 bytes and, with a checksum, 9.
TEST_F(MuxerOpenTest, AdtsHeadersAreRemovedAndCompleteTheTrack)
{
    _AUDIO_TRACK_INFO a = AudioInfo(MP4_AUDIO_ADTS);
    ASSERT_TRUE(m_muxer.SetAudioTrack(&a));
    // 0x50 is 01 0100 00 in bits: profile 1, which is object type 2, and rate index 4, which is
    // 44.1 kHz. The top two bits of 0x80 give 2 channels.
    Bytes first = {0xFF, 0xF1, 0x50, 0x80, 0x02, 0x1F, 0xFC};  // 44.1 kHz, LC, 2 channels
    first.insert(first.end(), 10, 0xAB);
    // The lowest bit of the second byte is 0 here, which announces two checksum bytes after the 7
    // fixed ones. The length field reads 16 in both headers while the buffers have 17 and 14
    // bytes, so the stored size must come from the call.
    Bytes crc = {0xFF, 0xF0, 0x50, 0x80, 0x02, 0x1F, 0xFC, 0x12, 0x34};  // with CRC: 9 bytes
    crc.insert(crc.end(), 5, 0xCD);
    ASSERT_TRUE(WriteAudio(m_muxer, first, 0));
    EXPECT_TRUE(m_log.Has("info ADTS stream, get and set audio track"));
    ASSERT_TRUE(WriteAudio(m_muxer, crc, 1024));
    // Still one line after the second frame: the track is completed once and not set up again.
    EXPECT_EQ(m_log.Count("info ADTS stream, get and set audio track"), 1u);

    const Bytes b = Finish();
    // 8 header bytes, 10 bytes of the first payload and 5 of the second make 23.
    EXPECT_EQ(ReadU32(b, 36), 8u + 10 + 5);
    EXPECT_EQ(Bytes(b.begin() + 44, b.begin() + 59), [] {
        Bytes e(10, 0xAB);
        e.insert(e.end(), 5, 0xCD);
        return e;
    }());
    // AudioSpecificConfig: object type 2, index 4, 2 channels.
    const uint8_t asc[] = {0x05, 0x80, 0x80, 0x80, 0x02, 0x12, 0x10};
    EXPECT_NE(std::search(b.begin(), b.end(), asc, asc + 7), b.end());
}

// Header removal goes by the bytes of the frame and not by the codec in the record: a frame
// declared as raw AAC is shortened too when it starts like an ADTS header.
TEST_F(MuxerOpenTest, RawAacWithAnAdtsLookingStartLosesIt)
{
    _AUDIO_TRACK_INFO a = AudioInfo(MP4_AUDIO_AAC);
    ASSERT_TRUE(m_muxer.SetAudioTrack(&a));
    // 0xFF 0xF9 matches the 12-bit sync word, and the set lowest bit means no checksum, so 7 of
    // the 9 bytes go and 6 and 7 remain.
    Bytes frame = {0xFF, 0xF9, 1, 2, 3, 4, 5, 6, 7};
    ASSERT_TRUE(WriteAudio(m_muxer, frame, 0));
    const Bytes b = Finish();
    EXPECT_EQ(ReadU32(b, 36), 8u + 2);
    EXPECT_EQ(b[44], 6);
}

// The record passed here still says 48000, which would be index 3. The stored configuration must
// carry index 0 from the stream, so the header wins over the record.
TEST_F(MuxerOpenTest, AdtsAt96kHzKeepsItsOwnIndex)
{
    _AUDIO_TRACK_INFO a = AudioInfo(MP4_AUDIO_ADTS);
    ASSERT_TRUE(m_muxer.SetAudioTrack(&a));
    // Index 0 (96 kHz), LC, 2 channels.
    Bytes frame = {0xFF, 0xF1, 0x40, 0x80, 0x02, 0x1F, 0xFC, 0x21, 0x10};
    ASSERT_TRUE(WriteAudio(m_muxer, frame, 0));
    const Bytes b = Finish();
    // AudioSpecificConfig: object type 2, index 0, 2 channels.
    const uint8_t asc[] = {0x05, 0x80, 0x80, 0x80, 0x02, 0x10, 0x10};
    EXPECT_NE(std::search(b.begin(), b.end(), asc, asc + 7), b.end());
}

// Three samples of 4 bytes lie at 44, 48 and 52, so the box has 8 + 12 = 20 bytes. If the data
// position stood still, they would overwrite each other.
TEST_F(MuxerOpenTest, TimeCodeSamplesAdvanceTheDataPosition)
{
    _TIMECODE_TRACK_INFO t{30000, 1001, 30, 0};
    ASSERT_TRUE(m_muxer.SetTimeCodeTrack(&t));
    for (uint32_t v : {1u, 2u, 3u})
        ASSERT_TRUE(m_muxer.WriteTimeCode(v));
    const Bytes b = Finish();
    EXPECT_EQ(ReadU32(b, 36), 8u + 12);
    EXPECT_EQ(ReadU32(b, 44), 1u);
    EXPECT_EQ(ReadU32(b, 52), 3u);
}

// A sample for a track that is not set up is refused: false with an error
// line, and neither the media data nor the journal takes anything.
struct UnsetTrackCase {
    const char* name;
    // The set-up may itself contain a refused call, so that a track that failed to set up is
    // covered as well as one that was never asked for.
    std::function<void(CMp4Muxer&)> setUp;   // what was set up before the call
    std::function<bool(CMp4Muxer&)> write;
    const char* error;
};

// gtest finds this function by the parameter's namespace and uses it in its reports; otherwise it
// would dump the raw bytes of the function objects.
void PrintTo(const UnsetTrackCase& c, std::ostream* os)
{
    *os << c.name;
}

class MuxerUnsetTrackTest : public MuxerTest, public ::testing::WithParamInterface<UnsetTrackCase>
{
};

// Takes a copy of the output and the journal before the refused call and compares both files
// afterwards, so a sample written to just one of them would show.
TEST_P(MuxerUnsetTrackTest, SampleIsRefusedAndNothingIsStored)
{
    const UnsetTrackCase& c = GetParam();
    const std::string path = Path("out.mp4");
    CMp4Muxer m;
    ASSERT_TRUE(m.Create(Wide(path).c_str(), 4096, 32, MP4_FLAG_INFO_FILE, MP4_IO_FILE, nullptr));
    c.setUp(m);
    // The flush puts pending bytes on disk, so the copies taken next are complete. The second
    // flush below does the same for anything the refused call might have buffered.
    ASSERT_TRUE(m.Flush());
    const Bytes media = interop::ReadFile(path);
    const Bytes journal = interop::ReadFile(path + ".info");
    m_log.Clear();

    EXPECT_FALSE(c.write(m));
    EXPECT_TRUE(m_log.Has(c.error)) << m_log.Text();
    ASSERT_TRUE(m.Flush());
    EXPECT_EQ(interop::ReadFile(path), media);
    EXPECT_EQ(interop::ReadFile(path + ".info"), journal);

    ASSERT_TRUE(m.Close());
    // The size field at 36 gets its final value in Close; 8 means a header with no samples behind
    // it.
    EXPECT_EQ(ReadU32(interop::ReadFile(path), 36), 8u) << "the media data stays empty";
}

const Bytes kAdtsFrame = {0xFF, 0xF1, 0x50, 0x80, 0x02, 0x1F, 0xFC, 1, 2, 3, 4};  // 44.1 kHz, LC, 2 channels

// Audio, time code, video and captions each appear without a set-up, and all but the time code
// also after a refused one. Both states must give the same error line.
INSTANTIATE_TEST_SUITE_P(
    Tracks, MuxerUnsetTrackTest,
    ::testing::Values(
        UnsetTrackCase{"AdtsAudioBeforeAnySetUp", [](CMp4Muxer&) {},
                       [](CMp4Muxer& m) { return WriteAudio(m, kAdtsFrame, 0); },
                       "error audio frame refused: no audio track is set up"},
        UnsetTrackCase{"RawAudioBeforeAnySetUp", [](CMp4Muxer&) {},
                       [](CMp4Muxer& m) { return WriteAudio(m, Bytes(20, 7), 0); },
                       "error audio frame refused: no audio track is set up"},
        UnsetTrackCase{"AudioAfterARefusedAacRecord",
                       [](CMp4Muxer& m) {
                           // Zero channels make the muxer refuse an otherwise valid AAC record.
                           _AUDIO_TRACK_INFO a = AudioInfo(MP4_AUDIO_AAC, 48000, 0);
                           EXPECT_FALSE(m.SetAudioTrack(&a));
                       },
                       [](CMp4Muxer& m) { return WriteAudio(m, Bytes(20, 7), 0); },
                       "error audio frame refused: no audio track is set up"},
        UnsetTrackCase{"AudioAfterAnUnknownCodec",
                       [](CMp4Muxer& m) {
                           _AUDIO_TRACK_INFO a = AudioInfo(0);
                           EXPECT_FALSE(m.SetAudioTrack(&a));
                       },
                       [](CMp4Muxer& m) { return WriteAudio(m, Bytes(20, 7), 0); },
                       "error audio frame refused: no audio track is set up"},
        UnsetTrackCase{"TimeCodeBeforeItsSetUp", [](CMp4Muxer&) {},
                       [](CMp4Muxer& m) { return m.WriteTimeCode(1); },
                       "error time code refused: no time code track is set up"},
        UnsetTrackCase{"VideoBeforeItsSetUp", [](CMp4Muxer&) {},
                       [](CMp4Muxer& m) { return WriteVideo(m, AnnexB({Nal(0x65, 10)}), 0); },
                       "error invalid video track!"},
        UnsetTrackCase{"VideoAfterAnInvalidCodec",
                       [](CMp4Muxer& m) {
                           _VIDEO_TRACK_INFO v = VideoInfo(2);
                           EXPECT_FALSE(m.SetVideoTrack(&v));
                       },
                       [](CMp4Muxer& m) { return WriteVideo(m, AnnexB({Nal(0x65, 10)}), 0); },
                       "error invalid video track!"},
        UnsetTrackCase{"CaptionsBeforeTheirSetUp", [](CMp4Muxer&) {},
                       [](CMp4Muxer& m) {
                           const Bytes packet = {0x61, 0x62, 0x63, 0x64};
                           _MEDIA_FRAME f{packet.size(), packet.data(), 0};
                           return m.WriteSubtitleFrame(&f);
                       },
                       "error unknown subtitle codec type 0"},
        UnsetTrackCase{"CaptionsAfterAnUnknownCodec",
                       [](CMp4Muxer& m) {
                           _SUBTITLE_TRACK_INFO s{3, 1000};
                           EXPECT_FALSE(m.SetSubtitleTrack(&s));
                       },
                       [](CMp4Muxer& m) {
                           const Bytes packet = {0x61, 0x02, 0x01, 0xFC, 0x94, 0x2C};
                           _MEDIA_FRAME f{packet.size(), packet.data(), 0};
                           return m.WriteSubtitleFrame(&f);
                       },
                       "error unknown subtitle codec type 0"}),
    [](const auto& info) { return std::string(info.param.name); });

// A target that keeps only the first bytes: the position runs on, so the
// muxer can be driven past 4 GiB without memory.
struct CountingTarget
{
    // Covers the file header and the size field of the media data box at 36, which is patched on
    // Close long after the position has moved on.
    Bytes head = Bytes(4096);
    int64_t pos = 0;
    // Kept apart from the position because the muxer seeks back to patch sizes; this is the
    // highest position written so far, in effect the file length.
    int64_t end = 0;
    int64_t lastMoov = -1;  // start of the last movie box written
    uint32_t moovSize = 0;  // its size as patched
    int64_t lastFree = -1;  // start of the last free box written after the header
    uint32_t freeSize = 0;
    // Remembered because a box header may arrive as two writes, first the size and then the type;
    // by the time the type is seen, the size is already past.
    uint32_t lastWord = 0;  // the last 4-byte write
};
// The open function gets no pointer from the caller, so the target is handed over here. It must be
// set before Create and stay valid until the muxer is closed.
CountingTarget* g_counting = nullptr;

bool CountOpen(void** h, const wchar_t*, uint32_t, uint32_t)
{
    *h = g_counting;
    return true;
}
int CountClose(void*) { return 0; }
int64_t CountTell(void* h) { return static_cast<CountingTarget*>(h)->pos; }
int CountSeek(void* h, int64_t offset, int origin)
{
    // The origin numbers are those of fseek: 0 from the start, 1 from the current position, 2 from
    // the end. Nothing is checked, and 0 reports success.
    auto* t = static_cast<CountingTarget*>(h);
    t->pos = origin == 0 ? offset : origin == 1 ? t->pos + offset : t->end + offset;
    return 0;
}
// Watches the write stream for the boxes the test cares about, keeps the first 4096 bytes and
// otherwise only moves the position. It returns 1 for success, unlike seek and close, which return
// 0.
int CountWrite(void* h, const void* src, uint32_t count)
{
    auto* t = static_cast<CountingTarget*>(h);
    const auto* b = static_cast<const uint8_t*>(src);
    // Larger writes are taken for media and not searched, which saves scanning a 256 MiB frame
    // each time.
    if (count < 4096) {
        // The type may stand anywhere in the buffer. The box starts 4 bytes before it, at its size
        // field, hence the subtraction of 4.
        const uint8_t* at = std::search(b, b + count, "moov", "moov" + 4);
        if (at != b + count)
            t->lastMoov = t->pos + (at - b) - 4;
    }
    if (count == 4) {
        const uint32_t word = ReadU32(Bytes(b, b + 4), 0);
        // A four-byte write exactly at the start of the last movie box is its size being patched
        // in, and the latest such write counts.
        if (t->pos == t->lastMoov)
            t->moovSize = word;
        // The position test leaves out the small free box in the file header. The size was the
        // four-byte write just before this one, so lastWord must not be updated until after this
        // check.
        if (memcmp(b, "free", 4) == 0 && t->pos > 4096) {
            t->lastFree = t->pos - 4;
            t->freeSize = t->lastWord;
        }
        t->lastWord = word;
    }
    // Copies only the part of the write that falls into the first 4096 bytes; a patch made later
    // by seeking back replaces the old bytes there.
    for (uint32_t i = 0; i < count && t->pos + i < int64_t(t->head.size()); ++i)
        t->head[size_t(t->pos + i)] = static_cast<const uint8_t*>(src)[i];
    t->pos += count;
    t->end = std::max(t->end, t->pos);
    return 1;
}
// The entries go by position: open, close, tell, seek, flush, read, write. Flush and read are
// borrowed from the memory target.
const _EXTERNAL_IO_FUNC kCountFuncs = {CountOpen, CountClose, CountTell, CountSeek, MemFlush, MemRead, CountWrite};

// Drives the output to the limit of a 32-bit box size, once plain and once in safe mode. The frame
// that would pass the limit must be refused, and the file must still close properly.
TEST_F(MuxerTest, MediaDataIsKeptBelow4GiBWithoutTheLargeFileFlag)
{
    for (const uint8_t flags : {uint8_t(0), uint8_t(MP4_FLAG_SAFE_MODE)}) {
        SCOPED_TRACE(int(flags));
        // Made anew for each pass and declared before the muxer, so it outlives the muxer that
        // writes to it.
        CountingTarget target;
        g_counting = &target;
        CMp4Muxer m;
        ASSERT_TRUE(m.Create(Wide(Path("big.mp4")).c_str(), 0, 0, flags, MP4_IO_EXTERNAL, &kCountFuncs));
        _AUDIO_TRACK_INFO a = AudioInfo(MP4_AUDIO_AAC);
        ASSERT_TRUE(m.SetAudioTrack(&a));
        // 256 MiB is 2^28 bytes. Fifteen frames and the 8-byte header make 4026531848, which fits
        // in 32 bits; sixteen frames would be 2^32 before the header is counted.
        const Bytes frame(256u << 20, 0x11);  // 256 MiB
        int stored = 0;
        // The bound of 20 ends the loop even if no limit were enforced, and the count check then
        // reports it.
        while (stored < 20 && WriteAudio(m, frame, uint64_t(stored) * 1024))
            ++stored;
        EXPECT_EQ(stored, 15) << "the 16th frame would pass 4 GiB";
        EXPECT_NE(m_log.Text().find("error media data would pass 4 GiB"), std::string::npos);
        ASSERT_TRUE(m.Close());
        // The media data box holds every stored frame and ends where the
        // movie box begins, which ends the file.
        const uint32_t mdatSize = ReadU32(target.head, 36);
        EXPECT_EQ(ReadType(target.head, 40), "mdat");
        if (flags == 0)
            EXPECT_EQ(uint64_t(mdatSize), 8 + 15 * uint64_t(frame.size()));
        else
            EXPECT_GE(uint64_t(mdatSize), 8 + 15 * uint64_t(frame.size()));
        // The box starts at 36, so its size added to that is the first byte behind it, where the
        // movie box must begin.
        EXPECT_EQ(target.lastMoov, 36 + int64_t(mdatSize));
        if (flags == 0) {
            EXPECT_EQ(target.lastMoov + target.moovSize, target.end);
        } else {
            // The box placed last lies at the reach of the 32-bit size: the
            // final box goes right after the media data, and a free box
            // covers the rest of the file, that box included.
            EXPECT_EQ(uint64_t(mdatSize), 8 + 15 * uint64_t(frame.size()));
            // In safe mode an earlier movie box can lie further back than the final one ends. The
            // free box has to start exactly at that end and reach the end of the file, or a reader
            // would meet stray bytes.
            EXPECT_EQ(target.lastFree, target.lastMoov + target.moovSize);
            EXPECT_EQ(target.lastFree + target.freeSize, target.end);
        }
        m_log.Clear();
    }
    g_counting = nullptr;
}

// ---------------------------------------------------------------------------
// Fixture streams through the muxer, checked by ffprobe and ffmpeg.

struct StreamCase {
    const char* name;
    const char* video;   // fixture, or null
    bool hevc;
    // With sets in the record the track is complete before the first frame; otherwise the muxer
    // has to pick them out of the first access unit.
    bool setsInRecord;   // else taken from the stream
    const char* audio;   // ADTS fixture, or null
    bool rawAudio;       // strip the headers here and describe the track
};

class MuxerStreamTest : public MuxerTest, public ::testing::WithParamInterface<StreamCase>
{
};

// Writes a fixture through the muxer and has ffprobe and ffmpeg read it back. Equal hashes of the
// decoded pictures and sound mean that the container lost and changed nothing the decoder sees.
TEST_P(MuxerStreamTest, DecodesLikeTheSource)
{
    KVMP4_REQUIRE_TOOLS();
    const StreamCase& c = GetParam();
    const std::string path = Path("stream.mp4");
    CMp4Muxer m;
    ASSERT_TRUE(m.Create(Wide(path).c_str(), 4096, 32, MP4_FLAG_INFO_FILE, MP4_IO_FILE, nullptr));

    std::vector<Bytes> aus;
    std::vector<bool> idr;
    if (c.video) {
        aus = interop::AccessUnits(interop::ReadFile(interop::DataPath(c.video)), c.hevc);
        ASSERT_FALSE(aus.empty());
        _VIDEO_TRACK_INFO v = VideoInfo(c.hevc ? MP4_VIDEO_HEVC : MP4_VIDEO_H264);
        // Slots for VPS, SPS and PPS. They end with this block, before the first frame is written,
        // so the muxer must not depend on the record's pointers once SetVideoTrack has returned.
        std::vector<Bytes> sets(3);
        for (const Bytes& n : SplitNals(aus[0])) {
            const int t = NalType(n, c.hevc);
            // H.264 has no VPS; -1 matches no unit type, so the first slot stays empty and the
            // record gets a null pointer for it.
            if (t == (c.hevc ? 32 : -1)) sets[0] = n;
            if (t == (c.hevc ? 33 : 7)) sets[1] = n;
            if (t == (c.hevc ? 34 : 8)) sets[2] = n;
        }
        if (c.setsInRecord)
            v.codecData = {sets[1].data(), int16_t(sets[1].size()), sets[2].data(), int16_t(sets[2].size()),
                           sets[0].empty() ? nullptr : sets[0].data(), int16_t(sets[0].size())};
        ASSERT_TRUE(m.SetVideoTrack(&v));
        for (const Bytes& au : aus) {
            bool key = false;
            for (const Bytes& n : SplitNals(au)) {
                const int t = NalType(n, c.hevc);
                // One IDR unit is enough to mark the whole access unit: types 19 and 20 for HEVC,
                // type 5 for H.264. The list is compared later with the key flags that ffprobe
                // reports.
                key = key || (c.hevc ? t == 19 || t == 20 : t == 5);
            }
            idr.push_back(key);
        }
    }
    std::vector<Bytes> adts;
    if (c.audio) {
        adts = interop::AdtsFrames(interop::ReadFile(interop::DataPath(c.audio)));
        ASSERT_FALSE(adts.empty());
        const uint8_t* h = adts[0].data();
        _AUDIO_TRACK_INFO a = AudioInfo(c.rawAudio ? MP4_AUDIO_AAC : MP4_AUDIO_ADTS);
        // The four bits of the rate index sit in the middle of the third header byte: 0x50 >> 2 is
        // 20, and & 0x0F leaves 4, the index for 44.1 kHz.
        a.sampleRate = uint16_t(GetAdtsSampleRate((h[2] >> 2) & 0x0F));
        a.timescale = a.sampleRate;
        // The channel number is split over two bytes: its high bit is the lowest bit of the third
        // byte, and the other two are the top bits of the fourth. 0x50 and 0x80 give 2.
        a.channels = uint16_t(((h[2] & 1) << 2) | (h[3] >> 6));
        // ADTS stores the object type minus one in the top two bits, so 0x50 gives 1 + 1 = 2.
        a.objectType = uint8_t((h[2] >> 6) + 1);
        ASSERT_TRUE(m.SetAudioTrack(&a));
    }
    // Interleave by time: video at 25 fps (90 kHz), audio 1024 samples a frame.
    const double audioRate = adts.empty() ? 1 : GetAdtsSampleRate((adts[0][2] >> 2) & 0x0F);
    size_t vi = 0, ai = 0;
    while (vi < aus.size() || ai < adts.size()) {
        // A stream that has run out gets a time far in the future, so the rest of the other one is
        // written without a special case.
        const double vt = vi < aus.size() ? vi / 25.0 : 1e9;
        const double at = ai < adts.size() ? ai * 1024 / audioRate : 1e9;
        // Equal times go to the video. At 48 kHz the order starts with video 0, audio 0, audio 1
        // at 21.3 ms, video 1 at 40 ms, audio 2 at 42.7 ms.
        if (vt <= at) {
            ASSERT_TRUE(WriteVideo(m, aus[vi], uint64_t(vi) * 3600)) << vi;
            ++vi;
        } else {
            const Bytes& f = adts[ai];
            // For the raw form the test removes the header itself: 7 bytes when the lowest bit of
            // the second byte is set, otherwise 9 because a checksum follows.
            const Bytes frame = c.rawAudio ? Bytes(f.begin() + ((f[1] & 1) ? 7 : 9), f.end()) : f;
            ASSERT_TRUE(WriteAudio(m, frame, uint64_t(ai) * 1024)) << ai;
            ++ai;
        }
    }
    ASSERT_TRUE(m.Close());
    EXPECT_FALSE(fs::exists(path + ".info"));

    const auto probe = interop::Run("ffprobe -v error -show_streams -show_format " + interop::Quote(path));
    EXPECT_EQ(probe.status, 0);
    // The error text must be empty too, since ffprobe can exit with 0 after complaining about a
    // damaged file.
    EXPECT_EQ(probe.err, "");
    if (c.video) {
        EXPECT_EQ(interop::DecodedVideoHashes(path),
                  interop::ReferenceHashes(c.hevc ? "hevc.framemd5" : "h264.framemd5"));
        const std::string flags = interop::Run("ffprobe -v error -select_streams v:0 -show_entries packet=flags "
                                               "-of csv=p=0 " + interop::Quote(path)).out;
        std::istringstream in(flags);
        std::string line;
        std::vector<bool> keys;
        // One line comes per packet, in file order, and its first character is K for a key frame.
        // The result lines up with the access units in the order they were written.
        while (std::getline(in, line))
            keys.push_back(!line.empty() && line[0] == 'K');
        EXPECT_EQ(keys, idr);
    }
    if (c.audio) {
        const std::string source = interop::DecodedAudioMd5(interop::DataPath(c.audio));
        // Without this check two failed decodes, both giving an empty text, would compare as
        // equal.
        EXPECT_FALSE(source.empty());
        EXPECT_EQ(interop::DecodedAudioMd5(path), source);
    }
}

// The cases cross the two codecs with both sources of parameter sets, and ADTS with raw AAC. The
// last one has audio alone, so the file must also work without a video track.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, MuxerStreamTest,
    ::testing::Values(StreamCase{"H264SetsFromStream", "h264.264", false, false, nullptr, false},
                      StreamCase{"H264SetsInRecordWithAdts", "h264.264", false, true, "aac.adts", false},
                      StreamCase{"HevcSetsFromStream", "hevc.265", true, false, nullptr, false},
                      StreamCase{"HevcSetsInRecordWithRawAac", "hevc.265", true, true, "aac.adts", true},
                      StreamCase{"AdtsMono44k", nullptr, false, false, "aac_44k_mono.adts", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MuxerTest, Adts96kHzDecodesLikeTheSource)
{
    KVMP4_REQUIRE_TOOLS();
    const std::string source = Path("a96k.adts"), path = Path("a96k.mp4");
    // Generates half a second of a 1 kHz tone at 96 kHz on the spot; a failed ffmpeg run ends the
    // test here.
    ASSERT_EQ(interop::Run("ffmpeg -hide_banner -nostdin -loglevel error -f lavfi -i "
                           "sine=frequency=1000:sample_rate=96000:duration=0.5 -c:a aac -f adts " +
                           interop::Quote(source)).status,
              0);
    const auto frames = interop::AdtsFrames(interop::ReadFile(source));
    ASSERT_FALSE(frames.empty());
    CMp4Muxer m;
    ASSERT_TRUE(m.Create(Wide(path).c_str(), 4096, 32, 0, MP4_IO_FILE, nullptr));
    // Rate, channels and object type are all 0, so what the track needs beyond the codec and
    // timescale must come from the first ADTS header.
    _AUDIO_TRACK_INFO a = AudioInfo(MP4_AUDIO_ADTS, 0, 0, 0);
    a.timescale = 96000;
    ASSERT_TRUE(m.SetAudioTrack(&a));
    for (size_t i = 0; i < frames.size(); ++i)
        ASSERT_TRUE(WriteAudio(m, frames[i], i * 1024));
    ASSERT_TRUE(m.Close());
    // The rate is reported as 96000 although the sample entry cannot hold it, so it has to come
    // from the AAC configuration.
    EXPECT_EQ(interop::Probe(path, "-select_streams a:0", "stream=sample_rate"), "96000");
    // The sample entry's 16.16 rate cannot hold 96000: it reads 0, never the
    // cut low bits.
    const Bytes file = interop::ReadFile(path);
    const std::string text(file.begin(), file.end());
    // Points at the box type. The 16.16 rate field starts 28 bytes after it: 4 for the type, 8 up
    // to the entry's version field, 8 more, 4 for channels and sample size, and 4 reserved.
    // Cutting 96000 to 16 bits would leave 30464.
    const size_t entry = text.find("mp4a");
    ASSERT_NE(entry, std::string::npos);
    ASSERT_LE(entry + 32, file.size());
    EXPECT_EQ(Bytes(file.begin() + long(entry) + 28, file.begin() + long(entry) + 32), Bytes(4, 0));
    EXPECT_EQ(interop::DecodedAudioMd5(path), interop::DecodedAudioMd5(source));
}

TEST_F(MuxerTest, FramesBeforeTheParameterSetsAreDroppedAndSetsAreCopied)
{
    KVMP4_REQUIRE_TOOLS();
    const std::string path = Path("late.mp4");
    const auto aus = interop::AccessUnits(interop::ReadFile(interop::DataPath("h264.264")), false);
    // The test relies on this fixture's layout, with parameter sets in frames 0 and 25, so a
    // changed fixture should stop it here.
    ASSERT_EQ(aus.size(), 50u);
    CMp4Muxer m;
    ASSERT_TRUE(m.Create(Wide(path).c_str(), 4096, 32, 0, MP4_IO_FILE, nullptr));
    _VIDEO_TRACK_INFO v = VideoInfo(MP4_VIDEO_H264);
    ASSERT_TRUE(m.SetVideoTrack(&v));
    // Frames 1..24 carry no parameter sets and are dropped. Frame 25 is sent
    // as two calls: the SPS alone in a buffer freed right after its call
    // (dropped; the set must have been copied), then the rest.
    for (size_t i = 1; i < 25; ++i)
        ASSERT_TRUE(WriteVideo(m, aus[i], i * 3600));
    EXPECT_EQ(m_log.Count("warning no codec data, drop frame"), 24u);
    std::vector<Bytes> first, rest;
    // Frame 25 is split by unit type: the SPS goes into one call, and the PPS together with the
    // slices goes into the next.
    for (const Bytes& n : SplitNals(aus[25]))
        (NalType(n, false) == 7 ? first : rest).push_back(n);
    ASSERT_EQ(first.size(), 1u);
    {
        auto sps = std::make_unique<Bytes>(AnnexB(first));
        ASSERT_TRUE(WriteVideo(m, *sps, 25 * 3600));
        // Overwrites the buffer before it is freed, so a muxer that kept the pointer would find
        // 0xEE instead of an SPS and could not pass the decode check.
        sps->assign(sps->size(), 0xEE);
    }
    EXPECT_EQ(m_log.Count("warning no codec data, drop frame"), 25u);
    // Same timestamp as the call before, which stored nothing. The PPS in this buffer completes
    // the pair, so this frame is the first one kept.
    ASSERT_TRUE(WriteVideo(m, AnnexB(rest), 25 * 3600));
    EXPECT_TRUE(m_log.Has("info found video codec data in stream, set video track info"));
    for (size_t i = 26; i < aus.size(); ++i)
        ASSERT_TRUE(WriteVideo(m, aus[i], i * 3600));
    ASSERT_TRUE(m.Close());

    const auto probe = interop::Run("ffprobe -v error -show_streams " + interop::Quote(path));
    EXPECT_EQ(probe.err, "");
    const auto reference = interop::ReferenceHashes("h264.framemd5");
    // The first 25 pictures were never written, so the decoded file must match the reference from
    // entry 25 on.
    EXPECT_EQ(interop::DecodedVideoHashes(path), std::vector<std::string>(reference.begin() + 25, reference.end()));
}

// The journal must be enough to rebuild the movie box by itself, so sets found in the stream have
// to be recorded in it as well as those given in a record.
TEST_F(MuxerTest, JournalGetsTheSetsFoundInTheStreamAndNoTextForNull)
{
    const std::string path = Path("journal.mp4");
    const auto aus = interop::AccessUnits(interop::ReadFile(interop::DataPath("h264.264")), false);
    CMp4Muxer m;
    ASSERT_TRUE(m.Create(Wide(path).c_str(), 4096, 32, MP4_FLAG_INFO_FILE, MP4_IO_FILE, nullptr));
    _VIDEO_TRACK_INFO v = VideoInfo(MP4_VIDEO_H264);
    ASSERT_TRUE(m.SetVideoTrack(&v));
    ASSERT_TRUE(WriteVideo(m, aus[0], 0));
    ASSERT_TRUE(m.SetMetadata("title", nullptr, 0, MP4_DATA_UTF8, nullptr));  // clears the item
    // Puts the journal on disk before it is read, since packets may be held back until a flush.
    ASSERT_TRUE(m.Flush());
    const Bytes j = interop::ReadFile(path + ".info");
    Bytes sps, pps;
    for (const Bytes& n : SplitNals(aus[0])) {
        if (NalType(n, false) == 7)
            sps = n;
        if (NalType(n, false) == 8)
            pps = n;
    }
    ASSERT_FALSE(sps.empty() || pps.empty());
    for (const Bytes* set : {&sps, &pps}) {
        // Each set is expected behind a four-byte big-endian length. The two high bytes are fixed
        // at 0, which is right for sets shorter than 65536 bytes.
        Bytes counted = {0, 0, uint8_t(set->size() >> 8), uint8_t(set->size())};
        counted.insert(counted.end(), set->begin(), set->end());
        EXPECT_NE(std::search(j.begin(), j.end(), counted.begin(), counted.end()), j.end());
    }
    const char key[] = "title";
    // sizeof counts the closing zero, so the key is stored as 6 bytes, "title" and its terminator,
    // with that length in front.
    Bytes item = {0, 0, 0, uint8_t(sizeof key)};
    item.insert(item.end(), key, key + sizeof key);
    item.insert(item.end(), {0, 0, 0, 0, 0, 0, 0, 0});  // no text, no namespace
    EXPECT_NE(std::search(j.begin(), j.end(), item.begin(), item.end()), j.end());
    ASSERT_TRUE(m.Close());
}

// HEVC needs VPS, SPS and PPS together. Two of the three, sent again and again, must not complete
// the track, and the frames are dropped each time.
TEST_F(MuxerTest, HevcFramesWithoutPpsSetNothingUp)
{
    const auto aus = interop::AccessUnits(interop::ReadFile(interop::DataPath("hevc.265")), true);
    CMp4Muxer m;
    ASSERT_TRUE(m.Create(Wide(Path("nopps.mp4")).c_str(), 4096, 32, 0, MP4_IO_FILE, nullptr));
    _VIDEO_TRACK_INFO v = VideoInfo(MP4_VIDEO_HEVC);
    ASSERT_TRUE(m.SetVideoTrack(&v));
    std::vector<Bytes> nals;
    // Takes out type 34, the PPS, and keeps the rest of the first access unit as it was.
    for (const Bytes& n : SplitNals(aus[0]))
        if (NalType(n, true) != 34)
            nals.push_back(n);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(WriteVideo(m, AnnexB(nals), uint64_t(i) * 3600));
    EXPECT_EQ(m_log.Count("warning no codec data, drop frame"), 3u);
    EXPECT_FALSE(m_log.Has("info found video codec data in stream, set video track info"));
    ASSERT_TRUE(m.Close());
}

// ---------------------------------------------------------------------------
// Journal order

struct JournalSample {
    uint8_t kind;
    uint64_t offset, size;  // in the media file
};

// The samples a journal describes, where they lie in the media file. The
// journal must hold whole packets only.
std::vector<JournalSample> JournalSamples(const Bytes& j)
{
    std::vector<JournalSample> samples;
    // An empty file is accepted because the journal may exist before its header reaches the disk;
    // a length of 1 to 4 bytes fails the test.
    if (j.size() < INFO_HEADER_SIZE) {
        EXPECT_EQ(j.size(), 0u) << "a partial header";
        return samples;
    }
    // The header holds the position of the media data box, and the first sample follows that box's
    // own header: 36 + 8 = 44, or 36 + 16 = 52 with the large-file flag.
    uint64_t offset = ReadU32(j, 1) + ((j[0] & MP4_FLAG_LARGE_FILE) ? 16 : 8);
    size_t at = INFO_HEADER_SIZE;
    while (at < j.size()) {
        const uint8_t kind = j[at];
        size_t length = 0;
        uint64_t size = 0;
        // Asks whether n bytes counted from the start of the current packet are there. Sizes and
        // counts are read only after this test, so a cut journal is reported and not read past its
        // end.
        auto fits = [&](size_t n) { return at + n <= j.size(); };
        switch (kind) {
        case INFO_PACKET_VIDEO_INFO: {
            // 18 fixed bytes, then the parameter sets, each behind a four-byte count: two for
            // H.264, three for HEVC. An SPS of 5 bytes and a PPS of 4 give 18 + 9 + 8 = 35.
            length = 18;
            const int sets = !fits(length) ? 0 : j[at + 13] == MP4_VIDEO_H264 ? 2 : j[at + 13] == MP4_VIDEO_HEVC ? 3 : 0;
            for (int i = 0; i < sets && fits(length + 4); ++i)
                length += 4 + ReadU32(j, at + length);
            break;
        }
        case INFO_PACKET_AUDIO_INFO: length = 19; break;
        case INFO_PACKET_VIDEO_SAMPLE: length = 22; size = fits(22) ? ReadU32(j, at + 18) : 0; break;
        case INFO_PACKET_AUDIO_SAMPLE:
        case INFO_PACKET_SUBTITLE_SAMPLE: length = 13; size = fits(13) ? ReadU32(j, at + 9) : 0; break;
        case INFO_PACKET_SUBTITLE_INFO: length = 6; break;
        case INFO_PACKET_TIMECODE_INFO: length = 18; break;
        // Time code packets carry no size field, because their samples are 4 bytes each.
        case INFO_PACKET_TIMECODE_SAMPLE: length = 5; size = 4; break;
        // Packets do not state their length in a common field, so after an unknown kind there is
        // no way to find the next one and the walk stops.
        default: ADD_FAILURE() << "packet kind " << int(kind) << " at " << at; return samples;
        }
        if (!fits(length)) {
            ADD_FAILURE() << "the journal ends inside a packet at " << at;
            return samples;
        }
        if (size != 0)
            samples.push_back({kind, offset, size});
        // Sample packets hold a size but no position: the position follows from adding up the
        // sizes before it. This works only if the journal lists samples in the order they lie in
        // the media file.
        offset += size;
        at += length;
    }
    return samples;
}

struct JournalOrderCase {
    const char* name;
    uint8_t flags;
    int interval;  // 0: the default
};

class MuxerJournalOrderTest : public MuxerTest, public ::testing::WithParamInterface<JournalOrderCase>
{
};

// Before every call on the output and after every frame, each sample that the
// journal on disk describes is already flushed to the output, byte for byte.
TEST_P(MuxerJournalOrderTest, JournalOnDiskNeverRunsAheadOfTheFlushedMedia)
{
    const JournalOrderCase& c = GetParam();
    const std::string path = Path("order.mp4");
    const std::string info = path + ".info";
    FlushTarget target;
    g_flushTarget = &target;
    // Kept between calls, so each sample is compared once, although the journal is read anew
    // whenever it grows.
    size_t verified = 0;  // journal samples checked so far
    uintmax_t journalSize = 0;
    int journalWrites = 0;  // times the journal on disk grew
    // Compares the journal as it lies on disk with the bytes the target counts as flushed. The
    // ASSERT macros leave only this lambda, and HasFailure then stops later calls from repeating
    // the same error.
    auto check = [&] {
        // Calls can arrive while the side file does not exist, so a failed size query simply ends
        // the check.
        std::error_code ec;
        const uintmax_t size = fs::file_size(info, ec);
        if (ec || size == journalSize || HasFailure())
            return;
        journalSize = size;
        ++journalWrites;
        const std::vector<JournalSample> samples = JournalSamples(interop::ReadFile(info));
        for (; verified < samples.size(); ++verified) {
            const JournalSample& s = samples[verified];
            // The range test comes first: beyond the end of the flushed bytes the comparison below
            // would read outside the buffer.
            ASSERT_LE(s.offset + s.size, target.flushed.size()) << "sample " << verified << " is not flushed";
            ASSERT_TRUE(std::equal(target.flushed.begin() + long(s.offset),
                                   target.flushed.begin() + long(s.offset + s.size),
                                   target.written.begin() + long(s.offset)))
                << "sample " << verified << " is not flushed";
        }
    };
    // Has to be in place before Create, so that the very first calls on the output are watched
    // too.
    target.onCall = check;

    CMp4Muxer m;
    ASSERT_TRUE(m.Create(Wide(path).c_str(), 0, 0, c.flags, MP4_IO_EXTERNAL, &kFlushFuncs));
    if (c.interval)
        ASSERT_TRUE(m.SetFlushInterval(c.interval));
    // Small steps make the safe-mode muxer place its movie box several times within this short
    // recording; the test below asks for at least three placements.
    const _SAFE_PARAM steps{0, 64 * 1024, 64 * 1024, 0};
    ASSERT_TRUE(m.SetSafeParam(&steps));
    _VIDEO_TRACK_INFO v = VideoInfo(MP4_VIDEO_H264);  // sets from the stream
    ASSERT_TRUE(m.SetVideoTrack(&v));
    _AUDIO_TRACK_INFO a = AudioInfo(MP4_AUDIO_ADTS);
    ASSERT_TRUE(m.SetAudioTrack(&a));
    _TIMECODE_TRACK_INFO tc{90000, 3600, 25, 0};
    ASSERT_TRUE(m.SetTimeCodeTrack(&tc));

    const auto& fx = interop::Fixtures();
    size_t videoFrames = 0;
    for (const interop::Frame& f : interop::Interleave(&fx.h264, 90000, 3600, &fx.adts48, 48000, 4)) {
        if (f.video) {
            ASSERT_TRUE(WriteVideo(m, *f.data, f.timestamp));
            // Each video frame is followed by a time code, so samples of three kinds alternate in
            // the journal and in the media data.
            ASSERT_TRUE(m.WriteTimeCode(uint32_t(f.index)));
            ++videoFrames;
        } else {
            ASSERT_TRUE(WriteAudio(m, *f.data, f.timestamp));
        }
        check();
    }

    // The journal does reach the disk: at every interval and placement.
    const uint32_t interval = c.interval ? uint32_t(c.interval) : 900;
    // Read without a Flush before it, so only what the muxer wrote out by itself counts.
    const std::vector<JournalSample> samples = JournalSamples(interop::ReadFile(info));
    const size_t videoOnDisk = size_t(std::count_if(samples.begin(), samples.end(), [](const JournalSample& s) {
        return s.kind == INFO_PACKET_VIDEO_SAMPLE;
    }));
    // Integer division gives the frames of all complete intervals: with 95 frames and an interval
    // of 10, at least 90 must be on disk.
    EXPECT_GE(videoOnDisk, videoFrames / interval * interval);
    if (c.flags & MP4_FLAG_SAFE_MODE) {
        const size_t placements = m_log.CountText("update moov header to ");
        EXPECT_GE(placements, 3u);
        // One growth for the header written by Create and at least one for each placement, so a
        // journal that is written out only on Close would fail.
        EXPECT_GE(size_t(journalWrites), 1 + placements);
    }
    ASSERT_TRUE(m.Close());
    EXPECT_FALSE(fs::exists(info));
    // The target is a local variable, so the global must not keep pointing to it after the test.
    g_flushTarget = nullptr;
}

INSTANTIATE_TEST_SUITE_P(
    Modes, MuxerJournalOrderTest,
    ::testing::Values(JournalOrderCase{"JournalEvery10", MP4_FLAG_INFO_FILE, 10},
                      JournalOrderCase{"JournalDefault", MP4_FLAG_INFO_FILE, 0},
                      JournalOrderCase{"SafeJournalEvery10", MP4_FLAG_INFO_FILE | MP4_FLAG_SAFE_MODE, 10},
                      JournalOrderCase{"SafeJournalDefault", MP4_FLAG_INFO_FILE | MP4_FLAG_SAFE_MODE, 0},
                      JournalOrderCase{"SafeLargeJournalEvery10",
                                       MP4_FLAG_INFO_FILE | MP4_FLAG_SAFE_MODE | MP4_FLAG_LARGE_FILE, 10}),
    [](const auto& info) { return std::string(info.param.name); });

// In safe mode the final movie box goes right after the one placed last,
// which can be longer than it: an audio chunk growing to the size of the
// chunk before it drops a chunk-table entry. The closed file must still be
// its boxes and nothing after them, whatever sample the last placement came
// before.
TEST_F(MuxerTest, SafeModeCloseLeavesNoBytesBehindTheMovieBox)
{
    const Bytes audio(300, 0x21);
    const Bytes caption{0x61, 1, 3, 0xFC, 0x80, 0x80};
    // Each count stops the recording at another distance from the last placement, so some of the
    // runs meet the case in which the final box comes out shorter.
    for (int count = 3; count <= 60; ++count) {
        SCOPED_TRACE(count);
        const std::string path = Path("shrink.mp4");
        CMp4Muxer m;
        ASSERT_TRUE(m.Create(Wide(path).c_str(), 4096, 32, MP4_FLAG_SAFE_MODE, MP4_IO_FILE, nullptr));
        const _SAFE_PARAM steps{0, 2000, 2000, 0};
        ASSERT_TRUE(m.SetSafeParam(&steps));
        _AUDIO_TRACK_INFO a = AudioInfo(MP4_AUDIO_AAC, 48000);
        ASSERT_TRUE(m.SetAudioTrack(&a));
        // Uses the audio rate as timescale, so one value of t serves both tracks.
        _SUBTITLE_TRACK_INFO s{MP4_SUBTITLE_CEA708, 48000};
        ASSERT_TRUE(m.SetSubtitleTrack(&s));
        // Chunks: two audio samples, one caption, again and again.
        for (int i = 0; i < count; ++i) {
            const uint64_t t = uint64_t(i) * 1024;
            // Samples 0 and 1 are audio, 2 is a caption, 3 and 4 are audio again. Each switch of
            // track ends a chunk, which keeps the chunk tables growing.
            if (i % 3 == 2) {
                _MEDIA_FRAME f{caption.size(), caption.data(), t};
                ASSERT_TRUE(m.WriteSubtitleFrame(&f));
            } else {
                ASSERT_TRUE(WriteAudio(m, audio, t));
            }
        }
        ASSERT_TRUE(m.Close());
        const Bytes b = interop::ReadFile(path);
        // Lists the boxes over the full length of the file, so remains of a longer earlier movie
        // box would break the expected list of four.
        EXPECT_EQ(boxtest::Children(b, 0, b.size()),
                  (std::vector<std::string>{"ftyp", "free", "mdat", "moov"}));
    }
}

}  // namespace
