// A recording whose sample tables cannot grow: the frame that needs the room
// fails, every later frame fails, and close writes tables that agree with each
// other and with the journal. Files are read back by ffprobe/ffmpeg.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Mp4Muxer/CMp4Muxer.h"
#include "interop/InteropUtil.h"
#include "io/CBufferIO.h"
#include "muxer_fixture.h"

namespace fs = std::filesystem;
using namespace interop;

namespace {

// Every buffer growth past the cap is refused while alive, as the 2 GiB cap
// refuses it, only sooner.
size_t g_cap = 0;

// Stands in for the buffers' realloc. A refusal returns null before realloc is called, so the old
// block stays valid with its contents, just as when realloc itself fails.
void* CappedGrow(void* block, size_t size)
{
    // The limit applies to one block's requested size, not to a total: with a cap of 4096 a
    // request for 4096 bytes passes and one for 4097 is refused.
    return size > g_cap ? nullptr : realloc(block, size);
}

// Installs the capped growth for a scope and puts the former function back on leaving it, an early
// return from a failed ASSERT included. The hook and g_cap are shared by all buffers, and g_cap
// itself is not restored, so caps of different sizes must not be nested.
struct TableCap {
    explicit TableCap(size_t cap) : previous(CBufferIO::SetGrowFunction(CappedGrow)) { g_cap = cap; }
    ~TableCap() { CBufferIO::SetGrowFunction(previous); }
    CBufferIO::GrowFn previous;
};

// Sends a frame through the call that fits its kind. The frame's single timestamp fills both time
// fields of a video frame.
bool Write(CMp4Muxer& m, const Frame& f)
{
    if (f.video) {
        _VIDEO_FRAME v{f.data->size(), f.data->data(), f.timestamp, f.timestamp, 0};
        return m.WriteVideoFrame(&v);
    }
    _MEDIA_FRAME a{f.data->size(), f.data->data(), f.timestamp};
    return m.WriteAudioFrame(&a);
}

struct Case {
    const char* name;
    bool audio;
    uint8_t flags;
    size_t cap;
};

const Case kCases[] = {
    {"AudioAndVideo", true, 0, 4 * 1024},
    {"VideoOnly", false, 0, 4 * 1024},
    {"Journal", true, MP4_FLAG_INFO_FILE, 8 * 1024},
    {"SafeModeAndJournal", true, MP4_FLAG_SAFE_MODE | MP4_FLAG_INFO_FILE, 4 * 1024},
};

class MuxerTables : public ::testing::TestWithParam<Case>
{
};

}  // namespace

TEST_P(MuxerTables, ATableThatCannotGrowFailsTheFrameAndLeavesAConsistentFile)
{
    ASSERT_TRUE(ToolsAvailable());
    const Case& c = GetParam();
    const FixtureStreams& fixtures = Fixtures();
    const std::vector<std::string> reference = ReferenceHashes("h264.framemd5");
    ASSERT_FALSE(reference.empty());
    muxertest::LogCapture log;
    TempFile file(".mp4"), copy(".mp4");
    const bool journal = (c.flags & MP4_FLAG_INFO_FILE) != 0;
    // Video advances 40 ticks of 1000 per frame, which is 25 fps. The fixtures are repeated 24
    // times so that the tables have enough samples to reach the cap.
    const std::vector<Frame> frames =
        Interleave(&fixtures.h264, 1000, 40, c.audio ? &fixtures.adts48 : nullptr, 48000, 24);

    CMp4Muxer m;
    ASSERT_TRUE(m.Create(Wide(file.path).c_str(), 4096, 32, c.flags, MP4_IO_FILE, nullptr));
    ASSERT_TRUE(m.SetFlushInterval(10));
    if (c.flags & MP4_FLAG_SAFE_MODE) {
        const _SAFE_PARAM steps{0, 64 * 1024, 64 * 1024, 0};
        ASSERT_TRUE(m.SetSafeParam(&steps));
    }
    _VIDEO_TRACK_INFO vi{};
    vi.timescale = 1000;
    vi.codec = MP4_VIDEO_H264;
    vi.width = 320;
    vi.height = 240;
    ASSERT_TRUE(m.SetVideoTrack(&vi));
    if (c.audio) {
        _AUDIO_TRACK_INFO ai{};
        ai.timescale = 48000;
        ai.codec = MP4_AUDIO_ADTS;
        ASSERT_TRUE(m.SetAudioTrack(&ai));
    }
    // Written before the cap exists, so that a refusal later hits a growing table and not the
    // first allocations.
    ASSERT_TRUE(Write(m, frames[0]));  // streams and buffers are set up

    // The video count starts at 1 for frames[0]. Zero can mean "nothing failed yet" because the
    // loop starts at frame 1.
    size_t videoTaken = 1, audioTaken = 0, failedAt = 0;
    {
        testing::internal::CaptureStdout();
        TableCap cap(c.cap);
        for (size_t i = 1; i < frames.size(); ++i) {
            const bool ok = Write(m, frames[i]);
            if (failedAt == 0 && !ok)
                failedAt = i;
            // Only frames before the first failure count. If frame 200 is the first to fail, the
            // two counters add up to 200: frames 0 to 199.
            if (failedAt == 0)
                ++(frames[i].video ? videoTaken : audioTaken);
            else
                EXPECT_FALSE(ok) << "frame " << i << " after the failed frame " << failedAt;
        }
        // Without a refusal the checks below would prove nothing about full tables.
        ASSERT_NE(failedAt, 0u) << "no table reached the cap";
        EXPECT_TRUE(log.Has("error a sample table cannot grow, the recording takes no more frames"));
        EXPECT_TRUE(log.Has("error frame refused: the sample tables are full"));
        // The copy has to be made before Close, which removes the journal. Media and journal are
        // copied under matching names, since the journal is found as the path plus ".info".
        if (journal) {
            // What a repair would find if the recording stopped here.
            ASSERT_TRUE(m.Flush());
            fs::copy_file(file.path, copy.path);
            fs::copy_file(file.path + ".info", copy.path + ".info");
        }
        // Close needs no table to grow.
        EXPECT_TRUE(m.Close());
        testing::internal::GetCapturedStdout();
    }
    EXPECT_FALSE(FileExists(file.path + ".info"));
    EXPECT_EQ(ProbeErrors(file.path), "");
    EXPECT_EQ(DecodeErrors(file.path), "");

    // Every table holds exactly the frames taken, which decode as sent.
    const Bytes bytes = ReadFile(file.path);
    std::optional<Box> moov;
    for (const Box& b : TopLevelBoxes(bytes))
        if (b.type == "moov")
            moov = b;
    ASSERT_TRUE(moov);
    const std::vector<TrackSummary> tracks = Tracks(bytes, *moov);
    ASSERT_NE(FindTrack(tracks, "vide"), nullptr);
    EXPECT_EQ(FindTrack(tracks, "vide")->samples, videoTaken);
    if (c.audio) {
        ASSERT_NE(FindTrack(tracks, "soun"), nullptr);
        EXPECT_EQ(FindTrack(tracks, "soun")->samples, audioTaken);
    }
    const std::vector<std::string> decoded = DecodedVideoHashes(file.path);
    ASSERT_EQ(decoded.size(), videoTaken);
    // The source repeats, so the index wraps: the frame after the last reference hash is compared
    // with the first one again.
    for (size_t i = 0; i < decoded.size(); ++i)
        ASSERT_EQ(decoded[i], reference[i % reference.size()]) << "video frame " << i;

    // The journal agrees: repaired, the copy holds the same frames.
    if (journal) {
        // The flush came after the last accepted frame, so the repaired copy must match the closed
        // file in full, not just a first part of it.
        ASSERT_EQ(mp4_repair_file(Wide(copy.path).c_str(), true), MP4_SUCCESS);
        EXPECT_EQ(ProbeErrors(copy.path), "");
        EXPECT_EQ(DecodedVideoHashes(copy.path), decoded);
        // There is no reference list for audio here, so the closed file serves as the measure.
        EXPECT_EQ(DecodedAudioHashes(copy.path), DecodedAudioHashes(file.path));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, MuxerTables, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });
