// Safe mode: the step arithmetic, the parameters, and where the movie box is
// placed ahead of the media data while recording and at close.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Mp4Muxer/CMp4Muxer.h"
#include "box_bytes.h"
#include "interop/InteropUtil.h"
#include "muxer_fixture.h"

namespace fs = std::filesystem;
using namespace muxertest;

namespace {

// Unsigned 32-bit, so a product of 4096 MiB or more would wrap to a small value; the large table
// entries multiply by an ll literal instead.
constexpr uint32_t MiB = 1u << 20;

// ---------------------------------------------------------------------------
// Step arithmetic

struct StepCase {
    // Becomes the suffix of the generated test name, so it must be unique in the table and hold
    // nothing but letters, digits and underscores.
    const char* name;
    _SAFE_PARAM param;
    // The end of the media data, as an absolute file offset.
    int64_t pos;
    // The expected absolute offset of the next movie box, that is pos plus the step, not the step
    // alone.
    int64_t next;
};

class SafeStepTest : public ::testing::TestWithParam<StepCase>
{
};

// The calculation needs nothing but the parameters, so no Create call comes first.
TEST_P(SafeStepTest, NextPosition)
{
    const StepCase& c = GetParam();
    CMp4Muxer m;  // no file needed
    ASSERT_TRUE(m.SetSafeParam(&c.param));
    EXPECT_EQ(m.CalcNextMoovPosition(c.pos), c.next);
}

// Strategy 1 with steps growing from 10 MiB to 100 MiB while the data grows from 0 to 1 GiB.
constexpr _SAFE_PARAM kDefaults = {1, 0xA00000, 0x6400000, 0x40000000};
// Takes the strategy from the argument and the other three fields from p, so a case can change the
// strategy alone.
constexpr _SAFE_PARAM With(uint32_t strategy, _SAFE_PARAM p = kDefaults)
{
    return {strategy, p.minStep, p.maxStep, p.rampLength};
}

// Strategy 0 adds minStep wherever the data ends. Strategy 1 interpolates: at 512 of 1024 MiB the
// step is 10 + 90 / 2 = 55 MiB, giving 567. Strategy 2 steps by the current position, raised to
// minStep and then capped at maxStep: 5 MiB steps by 10, 50 by 50, 500 by 100. As the cap comes
// last, minStep 100 with maxStep 10 gives a step of 10, so 50 becomes 60. From rampLength on,
// strategies 1 and 2 both step by maxStep, and a rampLength of 0 means that from the start, with
// no division by it.
INSTANTIATE_TEST_SUITE_P(
    Strategies, SafeStepTest,
    ::testing::Values(
        StepCase{"Fixed1MiB", {0, MiB, 100 * MiB, 0x40000000}, 5000, 5000 + MiB},
        StepCase{"FixedBeyondRamp", {0, MiB, 100 * MiB, 0x40000000}, 2048ll * MiB, 2049ll * MiB},
        StepCase{"RampStart", kDefaults, 0, 10 * MiB},
        // 10 MiB + 90 MiB x 10/1024: about 10.9 MiB beyond the data end.
        StepCase{"RampAt10MiB", kDefaults, 10 * MiB, 10 * MiB + 10 * MiB + 921600},
        StepCase{"RampHalfway", kDefaults, 512 * MiB, 567 * MiB},
        StepCase{"RampEnd", kDefaults, 1024 * MiB, 1124 * MiB},
        StepCase{"RampEndPlusOne", kDefaults, 1024ll * MiB + 1, 1124ll * MiB + 1},
        StepCase{"RampLengthZero", {1, MiB, 7 * MiB, 0}, 100, 100 + 7 * MiB},
        // A maximum below the minimum falls from minStep to maxStep, no wrap.
        StepCase{"RampFalling", {1, 100, 10, 1000}, 500, 500 + 55},
        // Products beyond 64 bits.
        StepCase{"RampExtreme", {1, 0, 0xFFFFFFFF, 0xFFFFFFFF}, 0xFFFFFFFE, 2 * 0xFFFFFFFEll},
        StepCase{"DoublingBelowMin", With(2), 5 * MiB, 15 * MiB},
        StepCase{"DoublingBetween", With(2), 50 * MiB, 100 * MiB},
        StepCase{"DoublingCapped", With(2), 500 * MiB, 600 * MiB},
        StepCase{"DoublingAtRamp", With(2), 1024 * MiB, 1124 * MiB},
        StepCase{"DoublingRampZero", {2, MiB, 7 * MiB, 0}, 100, 100 + 7 * MiB},
        StepCase{"DoublingFalling", {2, 100, 10, 1000}, 50, 60}),
    [](const auto& info) { return std::string(info.param.name); });

// An unknown strategy is accepted when set and reported when a position is asked for. Callers must
// therefore treat -1 as a failure and not as an offset.
TEST(SafeParamTest, UnsupportedStrategyGivesMinusOne)
{
    LogCapture log;
    CMp4Muxer m;
    const _SAFE_PARAM p = With(3);
    ASSERT_TRUE(m.SetSafeParam(&p));
    EXPECT_EQ(m.CalcNextMoovPosition(1000), -1);
    EXPECT_EQ(log.Text(), "error unsupported strategy 3\n");
}

TEST(SafeParamTest, DefaultsSetAndGet)
{
    // The exact comparison of the whole text further down also proves that the successful set and
    // get calls log nothing.
    LogCapture log;
    CMp4Muxer m;
    _SAFE_PARAM p{};
    ASSERT_TRUE(m.GetSafeParam(&p));
    EXPECT_EQ(p.strategy, 1u);
    EXPECT_EQ(p.minStep, 0xA00000u);
    EXPECT_EQ(p.maxStep, 0x6400000u);
    EXPECT_EQ(p.rampLength, 0x40000000u);

    const _SAFE_PARAM q{7, 1, 2, 3};  // copied unchecked
    EXPECT_TRUE(m.SetSafeParam(&q));
    EXPECT_FALSE(m.SetSafeParam(nullptr));
    EXPECT_EQ(log.Text(), "error params is NULL when set safe param\n");
    // The rejected null call must leave the parameters set before it in place.
    ASSERT_TRUE(m.GetSafeParam(&p));
    EXPECT_EQ(memcmp(&p, &q, sizeof p), 0);
}

// With all steps zero and a size of 1 GiB, a check that went by the parameters alone would try to
// place a box. Without the safe mode flag it has to return true before it looks at them.
TEST(SafeParamTest, CheckWithoutSafeModeDoesNothing)
{
    CMp4Muxer m;  // no writer: the check must not touch one
    const _SAFE_PARAM p{0, 0, 0, 0};
    m.SetSafeParam(&p);
    EXPECT_TRUE(m.CheckSafeWrite(1u << 30));
}

// ---------------------------------------------------------------------------
// Placement

class SafeModeTest : public ::testing::Test
{
protected:
    // The callbacks in kMemFuncs are plain functions and reach the test's buffer through this
    // global, so it must be set before Create. Members are destroyed after TearDown, when the
    // global is already null, so a passing test has its muxer closed by the end of its body.
    void SetUp() override { g_target = &m_target; }
    void TearDown() override { g_target = nullptr; }

    // Adds the safe mode flag to the given flags, then sets the parameters and an audio track. A
    // failed ASSERT here returns from this helper alone; the calling test runs on.
    void Open(uint8_t flags, _SAFE_PARAM param)
    {
        ASSERT_TRUE(m_muxer.Create(L"SAFE.MP4", 0, 0, uint8_t(flags | MP4_FLAG_SAFE_MODE), MP4_IO_EXTERNAL,
                                   &kMemFuncs));
        ASSERT_TRUE(m_muxer.SetSafeParam(&param));
        m_large = (flags & MP4_FLAG_LARGE_FILE) != 0;
        _AUDIO_TRACK_INFO a{48000, 1024, MP4_AUDIO_AAC, 48000, 2, 2};
        ASSERT_TRUE(m_muxer.SetAudioTrack(&a));
    }
    // End of the media data box by its header.
    uint64_t MdatEnd() const
    {
        const Bytes& b = m_target.bytes;
        if (m_large) {
            EXPECT_EQ(ReadU32(b, 36), 1u);
            return 36 + ReadU64(b, 44);
        }
        return 36 + ReadU32(b, 36);
    }
    bool WriteAudio(uint32_t size)
    {
        const Bytes frame(size, uint8_t(m_frames % 251));  // never 0xFF: no ADTS look
        _MEDIA_FRAME f{frame.size(), frame.data(), uint64_t(m_frames) * 1024};
        const bool ok = m_muxer.WriteAudioFrame(&f);
        // The counter moves on success alone, so a frame tried again after a failure gets the same
        // timestamp and leaves no gap in the track.
        m_frames += ok;
        return ok;
    }
    // The file parses as ftyp, free, mdat, moov up to the end of the box the
    // media data box points to; returns that box's [start, end).
    std::pair<uint64_t, uint64_t> CheckLayout() const
    {
        const Bytes& b = m_target.bytes;
        const uint64_t at = MdatEnd();
        EXPECT_LE(at + 8, b.size());
        // EXPECT does not stop the function, so this return keeps the reads below inside the
        // buffer. The caller gets an empty range.
        if (at + 8 > b.size())
            return {at, at};
        EXPECT_EQ(ReadType(b, size_t(at) + 4), "moov");
        const uint64_t end = at + ReadU32(b, size_t(at));
        EXPECT_LE(end, b.size());
        // For large files the check stops at the movie box found through the 64-bit size; the
        // sequence of top-level boxes is compared for plain files.
        if (!m_large) {
            EXPECT_EQ(boxtest::Children(b, 0, size_t(end)),
                      (std::vector<std::string>{"ftyp", "free", "mdat", "moov"}));
        }
        return {at, end};
    }

    // Members are destroyed in reverse order, so the muxer goes before the buffer it writes to and
    // the log it reports to.
    LogCapture m_log;
    MemTarget m_target;
    CMp4Muxer m_muxer;
    bool m_large = false;
    int m_frames = 0;
};

struct PlacementCase {
    const char* name;
    uint8_t flags;
    _SAFE_PARAM param;
    // Bytes per audio frame. With 0 the test writes timecode samples of 4 bytes each instead.
    uint32_t frameSize;  // 0: timecode samples
};

// SafeModeTest is already a gtest Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class SafePlacementTest : public SafeModeTest, public ::testing::WithParamInterface<PlacementCase>
{
};

// Writes 400 samples and follows the file after each one, using the log line of a placement as the
// signal that a new box was written. It keeps the range and bytes of the latest box, to prove that
// neither later data nor a later box changes them.
TEST_P(SafePlacementTest, MediaDataNeverReachesTheBoxAndBoxesNeverOverlap)
{
    const PlacementCase& c = GetParam();
    Open(c.flags, c.param);
    const uint32_t stored = c.frameSize ? c.frameSize : 4;
    if (!c.frameSize) {
        _TIMECODE_TRACK_INFO tc{30000, 1001, 30, 0};
        ASSERT_TRUE(m_muxer.SetTimeCodeTrack(&tc));
    }
    const uint64_t header = m_large ? 16 : 8;
    // The end of the media data as the test computes it, starting at 44, or 52 with the 16-byte
    // header, and growing by the stored size alone. It serves as an independent check on the
    // writer's position.
    uint64_t dataEnd = 36 + header;
    std::pair<uint64_t, uint64_t> box{0, 0};
    Bytes boxBytes;
    int placements = 0;
    for (int i = 0; i < 400; ++i) {
        // A placement happens before the frame's own bytes are written, so the expected positions
        // are computed from the data end as it was before the call.
        const uint64_t before = dataEnd;
        ASSERT_TRUE(c.frameSize ? WriteAudio(c.frameSize) : m_muxer.WriteTimeCode(uint32_t(i))) << i;
        dataEnd += stored;
        // Placing a box moves the writer far ahead; without the way back, the next frame would
        // land behind the box.
        ASSERT_EQ(uint64_t(m_target.pos), dataEnd) << "the writer stays at the data end";
        const size_t logged = m_log.CountText("update moov header to ");
        // No new log line means no placement, and the media data box must still end where the
        // latest box starts.
        if (logged == size_t(placements)) {
            if (placements > 0)
                EXPECT_EQ(MdatEnd(), box.first);
            continue;
        }
        // One frame may cause at most one placement.
        ASSERT_EQ(logged, size_t(placements + 1)) << i;
        // The previous box is untouched by the new one.
        if (placements > 0)
            EXPECT_EQ(Bytes(m_target.bytes.begin() + long(box.first), m_target.bytes.begin() + long(box.second)),
                      boxBytes);
        const auto next = CheckLayout();
        EXPECT_TRUE(m_log.Has("info update moov header to " + std::to_string(next.first)));
        if (placements == 0)
            EXPECT_GT(before + 2 * stored, c.param.minStep) << "first box only once minStep is within reach";
        else
            EXPECT_GE(next.first, box.second + 8) << "never over the box the media data box pointed to";
        // In the MP4 format a size of 0 means that the box runs to the end of the file. Until the
        // media data box is stretched over this header, a reader skips the unfinished movie box
        // behind it.
        if (placements > 0) {
            // A free box to the end of the file hid the new box while it was written.
            EXPECT_EQ(ReadU32(m_target.bytes, size_t(box.second)), 0u);
            EXPECT_EQ(ReadType(m_target.bytes, size_t(box.second) + 4), "free");
        }
        // Room for two frames of this size: the one being written and as much again before the
        // data would reach the box.
        EXPECT_GE(next.first, before + 2 * stored);
        // The 8 bytes are the header of the free box that sits between the previous movie box and
        // the new one.
        const uint64_t behindLast = placements > 0 ? box.second + 8 : 0;
        // The largest of three lower bounds wins. With 20000-byte frames, a step of 4096 and the
        // data ending at 44, they are 4140, 40044 and 0, so the box goes to 40044; the step alone
        // would put it inside the frame.
        if (c.param.strategy == 0)
            EXPECT_EQ(next.first, std::max({before + c.param.minStep, before + 2 * stored, behindLast}));
        // Replaced after the comparisons above, which still need the range of the previous box.
        box = next;
        boxBytes.assign(m_target.bytes.begin() + long(box.first), m_target.bytes.begin() + long(box.second));
        ++placements;
    }
    // The comparisons with a previous box run from the second placement on, so fewer than two
    // would leave them untested.
    EXPECT_GE(placements, 2);
    EXPECT_LE(dataEnd, box.first);

    ASSERT_TRUE(m_muxer.Close());
    EXPECT_TRUE(m_log.Has("info mdat end update to " + std::to_string(box.second + 8)));
    EXPECT_EQ(Bytes(m_target.bytes.begin() + long(box.first), m_target.bytes.begin() + long(box.second)), boxBytes)
        << "the box placed last is never written over";
    const auto final = CheckLayout();
    // Behind the box placed last and the free box header that hid the final
    // box until the media data box ended at it.
    EXPECT_EQ(final.first, box.second + 8) << "the final box follows the one placed last";
    EXPECT_EQ(ReadU32(m_target.bytes, size_t(box.second)), 0u);
    EXPECT_EQ(ReadType(m_target.bytes, size_t(box.second) + 4), "free");
    EXPECT_EQ(final.second, m_target.bytes.size()) << "and ends the file";
}

// The cases cover frames below and above the step, all three strategies and both header sizes.
// RampLargeFile writes 400 x 3000 = 1200000 bytes and so passes the end of its 1 MiB ramp, while
// Doubling writes 2000000 and stays below its 4 MiB.
INSTANTIATE_TEST_SUITE_P(
    Cases, SafePlacementTest,
    ::testing::Values(PlacementCase{"FixedStep", 0, {0, 64 * 1024, 0, 0}, 10000},
                      PlacementCase{"FramesLargerThanTheStep", 0, {0, 4096, 4096, 0}, 20000},
                      PlacementCase{"RampLargeFile", MP4_FLAG_LARGE_FILE, {1, 32 * 1024, 256 * 1024, MiB}, 3000},
                      PlacementCase{"Doubling", 0, {2, 16 * 1024, 512 * 1024, 4 * MiB}, 5000},
                      PlacementCase{"TimeCodeOnly", 0, {0, 256, 256, 0}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// With no box placed yet, the final one goes to the absolute offset minStep, 10 MiB here, and not
// to the data end plus a step. The media data box then spans the 1000 bytes and the gap behind
// them.
TEST_F(SafeModeTest, CloseBeforeAnyPlacementWritesAtMinStep)
{
    Open(0, kDefaults);
    ASSERT_TRUE(WriteAudio(1000));
    EXPECT_EQ(m_target.bytes.size(), 44u + 1000);
    ASSERT_TRUE(m_muxer.Close());
    EXPECT_TRUE(m_log.Has("info mdat end update to 10485760"));
    EXPECT_EQ(MdatEnd(), 10485760u);
    const auto box = CheckLayout();
    EXPECT_EQ(box.second, m_target.bytes.size());
}

TEST_F(SafeModeTest, CloseAfterTheDataPassedMinStepWritesRightAfterIt)
{
    Open(0, kDefaults);
    ASSERT_TRUE(WriteAudio(1000));
    // Lowers minStep to 100 after the data has already reached 1044, so minStep can no longer
    // serve as the position.
    const _SAFE_PARAM small{0, 100, 100, 0};
    ASSERT_TRUE(m_muxer.SetSafeParam(&small));
    ASSERT_TRUE(m_muxer.Close());
    EXPECT_EQ(MdatEnd(), 44u + 1000) << "never over the media data";
    EXPECT_EQ(CheckLayout().second, m_target.bytes.size());
}

// A strategy error is recoverable: the frame is refused before anything is written and the muxer
// stays open. The first frame needs no box, since 44 + 2 x 1000 = 2044 is below 4096; the second
// does, since 1044 + 2 x 3000 = 7044 is not.
TEST_F(SafeModeTest, UnsupportedStrategyFailsTheFrameUntilReplaced)
{
    Open(0, {3, 4096, 4096, 0});
    ASSERT_TRUE(WriteAudio(1000));  // no placement needed yet
    const size_t size = m_target.bytes.size();
    EXPECT_FALSE(WriteAudio(3000));
    EXPECT_TRUE(m_log.Has("error unsupported strategy 3"));
    EXPECT_EQ(m_target.bytes.size(), size) << "nothing of the frame written";
    EXPECT_TRUE(m_muxer.IsOpen());

    const _SAFE_PARAM fixed{0, 4096, 4096, 0};
    ASSERT_TRUE(m_muxer.SetSafeParam(&fixed));
    ASSERT_TRUE(WriteAudio(2000));
    // The step counts from the data end before the frame, 1044 + 4096 = 5140, which is beyond the
    // 5044 that two frames of 2000 bytes would need.
    EXPECT_EQ(CheckLayout().first, size + 4096);
    ASSERT_TRUE(m_muxer.Close());
}

TEST_F(SafeModeTest, FailedPlacementWritesNothingOfTheFrame)
{
    Open(0, {0, 4096, 4096, 0});
    ASSERT_TRUE(WriteAudio(1000));
    // The box would go to 1044 + 4096 = 5140, past this limit, while the frame itself would end at
    // 3044, below it. So it is the placement that fails, not the frame data.
    m_target.failWritesFrom = 4096;  // the movie box cannot be written
    EXPECT_FALSE(WriteAudio(2000));
    EXPECT_EQ(m_target.bytes.size(), 44u + 1000);
    EXPECT_EQ(m_target.pos, 44 + 1000) << "the writer is back at the data end";
    // 8 is the bare header: the size takes in the media data when a box is placed, not with each
    // frame.
    EXPECT_EQ(ReadU32(m_target.bytes, 36), 8u) << "the media data box was not stretched";
    // Unlike an unsupported strategy, a failed write during a placement ends the recording.
    EXPECT_FALSE(m_muxer.IsOpen());
}

// 8 KiB steps and the H.264 fixture's track (codec data from the stream).
bool SetUpSmallSteps(CMp4Muxer& m)
{
    const _SAFE_PARAM p{0, 8 * 1024, 8 * 1024, 0};
    _VIDEO_TRACK_INFO v{};
    v.timescale = 90000;
    v.sampleDuration = 3600;
    v.codec = MP4_VIDEO_H264;
    v.width = 320;
    v.height = 240;
    return m.SetSafeParam(&p) && m.SetVideoTrack(&v);
}

// A file cut right after a placement plays every frame written before it.
TEST_F(SafeModeTest, FileCutAfterAPlacementDecodes)
{
    KVMP4_REQUIRE_TOOLS();
    const auto aus = interop::AccessUnits(interop::ReadFile(interop::DataPath("h264.264")), false);
    ASSERT_EQ(aus.size(), 50u);
    ASSERT_TRUE(m_muxer.Create(L"CUT.MP4", 0, 0, MP4_FLAG_SAFE_MODE, MP4_IO_EXTERNAL, &kMemFuncs));
    ASSERT_TRUE(SetUpSmallSteps(m_muxer));

    // The process id keeps test processes that run at the same time from sharing the file.
    const fs::path file = fs::temp_directory_path() / ("kvmp4_safe_cut_" + std::to_string(getpid()) + ".mp4");
    const auto reference = interop::ReferenceHashes("h264.framemd5");
    int checked = 0;
    for (size_t i = 0; i < aus.size(); ++i) {
        // Counted before the write, so a higher count afterwards shows that this very frame caused
        // a placement.
        const size_t placements = m_log.CountText("update moov header to ");
        _VIDEO_FRAME f{aus[i].size(), aus[i].data(), i * 3600, i * 3600, 0};
        ASSERT_TRUE(m_muxer.WriteVideoFrame(&f));
        if (m_log.CountText("update moov header to ") == placements)
            continue;
        // The box describes frames 0 .. i-1. Cut the file where it ends.
        const auto box = CheckLayout();
        {
            // The cut also keeps bytes of frame i, which the box does not describe, so the decoder
            // must return exactly i frames. The file has to be closed before the tools read it, as
            // stdio may still hold part of it.
            FILE* out = fopen(file.c_str(), "wb");
            ASSERT_NE(out, nullptr);
            fwrite(m_target.bytes.data(), 1, size_t(box.second), out);
            fclose(out);
        }
        const auto probe = interop::Run("ffprobe -v error -show_streams " + interop::Quote(file.string()));
        EXPECT_EQ(probe.err, "") << i;
        EXPECT_EQ(interop::DecodedVideoHashes(file.string()),
                  std::vector<std::string>(reference.begin(), reference.begin() + long(i)))
            << i;
        ++checked;
    }
    EXPECT_GE(checked, 2);
    ASSERT_TRUE(m_muxer.Close());
    {
        FILE* out = fopen(file.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        fwrite(m_target.bytes.data(), 1, m_target.bytes.size(), out);
        fclose(out);
    }
    EXPECT_EQ(interop::DecodedVideoHashes(file.string()), reference) << "a clean close decodes whole";
    fs::remove(file);
}

// ---------------------------------------------------------------------------
// Close

// The fixture recorded in safe mode with 8 KiB steps, the muxer left open.
struct OpenRecording {
    // Start and end offsets, the end being one past the last byte.
    std::pair<uint64_t, uint64_t> box;  // the box placed last
    uint64_t dataAtBox = 0;             // the data end when it was placed
    size_t framesInBox = 0;             // frames it describes
    Bytes written;                      // the output before the close
};

uint64_t MdatEndOf(const Bytes& b, bool large)
{
    return large ? 36 + ReadU64(b, 44) : 36 + ReadU32(b, 36);
}

// Records the whole fixture and notes the latest placement by watching the end in the media data
// box header, not the log. It points g_flushTarget at t, so t must outlive the muxer's use of it.
OpenRecording RecordOpen(CMp4Muxer& m, FlushTarget& t, uint8_t flags)
{
    OpenRecording r;
    g_flushTarget = &t;
    const bool large = (flags & MP4_FLAG_LARGE_FILE) != 0;
    EXPECT_TRUE(m.Create(L"CLOSE.MP4", 0, 0, uint8_t(flags | MP4_FLAG_SAFE_MODE), MP4_IO_EXTERNAL, &kFlushFuncs));
    EXPECT_TRUE(SetUpSmallSteps(m));
    const auto& aus = interop::Fixtures().h264;
    uint64_t mdatEnd = 0;
    for (size_t i = 0; i < aus.size(); ++i) {
        const uint64_t dataEnd = uint64_t(t.pos);
        _VIDEO_FRAME f{aus[i].size(), aus[i].data(), i * 3600, i * 3600, 0};
        EXPECT_TRUE(m.WriteVideoFrame(&f));
        // mdatEnd starts at 0 and a real end is at least 36, so frame 0 enters here even without a
        // placement. What it stores then is replaced at the first real one, and the EXPECT_GT
        // below the loop makes sure there was one.
        if (MdatEndOf(t.written, large) != mdatEnd) {
            mdatEnd = MdatEndOf(t.written, large);
            r.box = {mdatEnd, mdatEnd + ReadU32(t.written, size_t(mdatEnd))};
            r.dataAtBox = dataEnd;
            // The box is written before frame i, so it describes frames 0 to i-1, which is i
            // frames.
            r.framesInBox = i;
        }
    }
    EXPECT_GT(r.framesInBox, 0u);
    r.written = t.written;
    return r;
}

class SafeCloseTest : public ::testing::TestWithParam<uint8_t>
{
protected:
    void TearDown() override { g_flushTarget = nullptr; }
    LogCapture m_log;
};

// A close that stops at any of its writes (the output failing from there on)
// leaves, in what was written and in what was flushed alike, the media data
// box ending at the box placed last, intact, and the file as left plays the
// frames that box describes. The finished close adds the final box after it.
TEST_P(SafeCloseTest, InterruptedCloseKeepsThePlacedBox)
{
    KVMP4_REQUIRE_TOOLS();
    const bool large = (GetParam() & MP4_FLAG_LARGE_FILE) != 0;
    const auto reference = interop::ReferenceHashes("h264.framemd5");
    const std::string file =
        (fs::temp_directory_path() / ("kvmp4_safe_close_" + std::to_string(getpid()) + ".mp4")).string();
    // Writes an image to disk and expects it to open without errors and to decode to exactly the
    // first frames of the reference.
    auto decodes = [&](const Bytes& image, size_t frames) {
        {
            FILE* out = fopen(file.c_str(), "wb");
            ASSERT_NE(out, nullptr);
            fwrite(image.data(), 1, image.size(), out);
            fclose(out);
        }
        EXPECT_EQ(interop::ProbeErrors(file), "");
        EXPECT_EQ(interop::DecodedVideoHashes(file),
                  std::vector<std::string>(reference.begin(), reference.begin() + long(frames)));
    };

    // An undisturbed run comes first, to learn how many writes a close makes and what the box
    // placed last looks like. The interrupted runs below are compared with its bytes, which works
    // because the same input has to give the same output.
    FlushTarget whole;
    int64_t closeWrites = 0;
    OpenRecording rec;
    {
        CMp4Muxer m;
        rec = RecordOpen(m, whole, GetParam());
        const int64_t before = whole.writes;
        ASSERT_TRUE(m.Close());
        closeWrites = whole.writes - before;
    }
    const Bytes oldBox(rec.written.begin() + long(rec.box.first), rec.written.begin() + long(rec.box.second));
    bool complete = false;
    const auto boxes = interop::TopLevelBoxes(whole.written, &complete);
    EXPECT_TRUE(complete);
    ASSERT_EQ(interop::BoxTypes(boxes), "ftyp free mdat moov");
    EXPECT_EQ(boxes[3].offset, rec.box.second + 8) << "the final box follows the box placed last";
    EXPECT_EQ(Bytes(whole.written.begin() + long(rec.box.first), whole.written.begin() + long(rec.box.second)),
              oldBox);
    decodes(whole.written, reference.size());

    // With at least three writes, the first, middle and last stops picked for decoding are
    // different ones.
    ASSERT_GT(closeWrites, 2);
    // The last round lets all writes of the close but one succeed and still expects the old end of
    // the media data box. So the write that moves this end to the final box has to come last;
    // moving it earlier would break these checks.
    for (int64_t k = 0; k < closeWrites; ++k) {
        SCOPED_TRACE("close stopped at its write " + std::to_string(k));
        FlushTarget t;
        CMp4Muxer m;
        RecordOpen(m, t, GetParam());
        // The target counts writes from the start of the recording, so k is added to the count
        // reached before the close; k = 0 fails the first write of the close.
        t.failFromWrite = t.writes + k;
        ASSERT_FALSE(m.Close());
        // Written and flushed may differ, as data can be written but not yet flushed. Both must
        // hold the old box and the frames before it, so the order of flushes matters as much as
        // that of writes.
        for (const Bytes* left : {&t.written, &t.flushed}) {
            ASSERT_GE(left->size(), rec.box.second);
            EXPECT_EQ(MdatEndOf(*left, large), rec.box.first);
            EXPECT_EQ(Bytes(left->begin() + long(rec.box.first), left->begin() + long(rec.box.second)), oldBox);
            EXPECT_TRUE(std::equal(left->begin(), left->begin() + long(rec.dataAtBox), rec.written.begin()))
                << "the frames the box describes are there";
        }
        // Checked on the written bytes alone, since this range also takes in frames recorded after
        // the placement, which the flushed copy may not have yet.
        EXPECT_TRUE(std::equal(t.written.begin(), t.written.begin() + long(rec.box.second), rec.written.begin()))
            << "nothing below the end of the box placed last was written";
        if (k == 0 || k == closeWrites / 2 || k == closeWrites - 1)
            decodes(t.written, rec.framesInBox);
    }
    fs::remove(file);
}

// Both header forms are covered, because the end of the media data box is a 32-bit field in one
// and a 64-bit field in the other.
INSTANTIATE_TEST_SUITE_P(Flags, SafeCloseTest, ::testing::Values(uint8_t(0), uint8_t(MP4_FLAG_LARGE_FILE)),
                         [](const auto& info) { return info.param ? std::string("LargeFile") : std::string("Plain"); });

}  // namespace
