// Bad input through the public interface: the specified status codes, no
// crash, and nothing already recorded lost (the file still decodes to the
// source). Also the smallest recordings: create and close alone.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "InteropUtil.h"
#include "kvmp4.h"

using namespace interop;

namespace {

// Every handle export, called with the given handle and harmless arguments;
// the result widened so that the two queries fit. Out-records are checked to
// stay untouched.
struct HandleCall {
    const char* name;
    std::function<int64_t(void*)> call;
};

const std::vector<HandleCall>& HandleCalls()
{
    static const uint8_t bytes[16] = {0, 0, 0, 1, 9, 0xF0};
    static const std::vector<HandleCall> calls = {
        {"mp4_close_file", [](void* h) { return int64_t(mp4_close_file(h)); }},
        {"mp4_set_video_track",
         [](void* h) {
             VIDEO_TRACK_INFO vi{};
             vi.codec = MP4_VIDEO_H264;
             return int64_t(mp4_set_video_track(h, &vi));
         }},
        {"mp4_set_audio_track",
         [](void* h) {
             AUDIO_TRACK_INFO ai{};
             ai.codec = MP4_AUDIO_ADTS;
             return int64_t(mp4_set_audio_track(h, &ai));
         }},
        {"mp4_set_time_code_track",
         [](void* h) {
             TIMECODE_TRACK_INFO ti{};
             ti.timescale = 25000;
             ti.frameDuration = 1000;
             ti.numberOfFrames = 25;
             return int64_t(mp4_set_time_code_track(h, &ti));
         }},
        {"mp4_set_subtitle_track",
         [](void* h) {
             SUBTITLE_TRACK_INFO si{};
             si.codec = MP4_SUBTITLE_CEA608;
             return int64_t(mp4_set_subtitle_track(h, &si));
         }},
        {"mp4_set_metadata", [](void* h) { return int64_t(mp4_set_metadata(h, "title", "x")); }},
        {"mp4_set_metadata_ex",
         [](void* h) { return int64_t(mp4_set_metadata_ex(h, "com.example.k", "v", 1, MP4_DATA_UTF8, nullptr)); }},
        {"mp4_write_video_frame", [](void* h) { return int64_t(mp4_write_video_frame(h, bytes, 6, 0)); }},
        {"mp4_write_audio_frame", [](void* h) { return int64_t(mp4_write_audio_frame(h, bytes, 16, 0)); }},
        {"mp4_write_subtitle_frame", [](void* h) { return int64_t(mp4_write_subtitle_frame(h, bytes, 2, 0)); }},
        {"mp4_write_time_code", [](void* h) { return int64_t(mp4_write_time_code(h, 1)); }},
        {"mp4_get_video_bitrate",
         [](void* h) {
             double v = 123.0;
             const int rc = mp4_get_video_bitrate(h, &v);
             EXPECT_EQ(v, 123.0) << "out-value written on a handle error";
             return int64_t(rc);
         }},
        {"mp4_get_audio_bitrate",
         [](void* h) {
             double v = 123.0;
             const int rc = mp4_get_audio_bitrate(h, &v);
             EXPECT_EQ(v, 123.0) << "out-value written on a handle error";
             return int64_t(rc);
         }},
        {"mp4_get_moov_size", [](void* h) { return int64_t(mp4_get_moov_size(h)); }},
        {"mp4_get_duration_ms", [](void* h) { return mp4_get_duration_ms(h); }},
        {"mp4_get_safe_param",
         [](void* h) {
             SAFE_PARAM p{11, 22, 33, 44};
             const int rc = mp4_get_safe_param(h, &p);
             EXPECT_EQ(p.strategy, 11u) << "out-record written on a handle error";
             EXPECT_EQ(p.rampLength, 44u) << "out-record written on a handle error";
             return int64_t(rc);
         }},
        {"mp4_set_safe_param",
         [](void* h) {
             const SAFE_PARAM p{0, 4096, 4096, 0};
             return int64_t(mp4_set_safe_param(h, &p));
         }},
        {"mp4_repair_set_flush_interval", [](void* h) { return int64_t(mp4_repair_set_flush_interval(h, 20)); }},
    };
    return calls;
}

TEST(BadHandle, NullUnknownAndClosedHandlesGiveInvalidHandle)
{
    // A null handle, a pointer no creation returned (never dereferenced),
    // and a handle after its successful close.
    int notAHandle = 0;
    TempFile out(".mp4");
    void* closed = nullptr;
    ASSERT_EQ(mp4_create_file_ex(out.path.c_str(), 0, &closed), MP4_SUCCESS);
    ASSERT_EQ(mp4_close_file(closed), MP4_SUCCESS);

    for (void* h : {static_cast<void*>(nullptr), static_cast<void*>(&notAHandle), closed}) {
        for (const HandleCall& c : HandleCalls())
            EXPECT_EQ(c.call(h), MP4_INVALID_HANDLE) << c.name << " with handle " << h;
    }
    EXPECT_EQ(notAHandle, 0);
}

TEST(BadHandle, FailedCreationLeavesTheHandleVariable)
{
    void* h = reinterpret_cast<void*>(0x1234);
    EXPECT_EQ(mp4_create_file_ex("/nonexistent-dir/x.mp4", 0, &h), MP4_INVALID_HANDLE);
    EXPECT_EQ(mp4_create_file(L"/nonexistent-dir/x.mp4", 0, &h), MP4_INVALID_HANDLE);
    EXPECT_EQ(mp4_create_file_adv(L"/tmp/x.mp4", 0, 0, 0, MP4_IO_DIRECT, nullptr, &h), MP4_INVALID_HANDLE);
    EXPECT_EQ(mp4_create_file_adv(L"/tmp/x.mp4", 0, 0, 0, MP4_IO_EXTERNAL, nullptr, &h), MP4_INVALID_HANDLE);
    EXPECT_EQ(mp4_create_file_adv(L"/tmp/x.mp4", 0, 0, 0, 3, nullptr, &h), MP4_INVALID_HANDLE);
    EXPECT_EQ(mp4_create_file_ex("\xff\xfe.mp4", 0, &h), MP4_FAILED); // not UTF-8
    EXPECT_EQ(h, reinterpret_cast<void*>(0x1234));
}

// Null records and out-pointers are refused without being touched.
TEST(BadArguments, NullPointersGiveFailed)
{
    TempFile out(".mp4");
    void* h = nullptr;
    ASSERT_EQ(mp4_create_file_ex(out.path.c_str(), 0, &h), MP4_SUCCESS);
    EXPECT_EQ(mp4_set_video_track(h, nullptr), MP4_FAILED);
    EXPECT_EQ(mp4_set_audio_track(h, nullptr), MP4_FAILED);
    EXPECT_EQ(mp4_set_time_code_track(h, nullptr), MP4_FAILED);
    EXPECT_EQ(mp4_set_subtitle_track(h, nullptr), MP4_FAILED);
    EXPECT_EQ(mp4_set_metadata(h, nullptr, "x"), MP4_FAILED);
    // A null value means "no value" for a metadata item: either refused or
    // stored as empty, never read; the file stays readable (checked below).
    const int nullValue = mp4_set_metadata(h, "title", nullptr);
    EXPECT_TRUE(nullValue == MP4_SUCCESS || nullValue == MP4_FAILED) << nullValue;
    const int nullValueEx = mp4_set_metadata_ex(h, "com.example.none", nullptr, 16, MP4_DATA_RAW, nullptr);
    EXPECT_TRUE(nullValueEx == MP4_SUCCESS || nullValueEx == MP4_FAILED) << nullValueEx;
    EXPECT_EQ(mp4_get_video_bitrate(h, nullptr), MP4_FAILED);
    EXPECT_EQ(mp4_get_audio_bitrate(h, nullptr), MP4_FAILED);
    EXPECT_EQ(mp4_get_safe_param(h, nullptr), MP4_FAILED);
    EXPECT_EQ(mp4_set_safe_param(h, nullptr), MP4_FAILED);
    SAFE_PARAM p{};
    EXPECT_EQ(mp4_get_safe_param(h, &p), MP4_SUCCESS);
    EXPECT_EQ(p.strategy, 1u); // the refused set changed nothing
    EXPECT_EQ(p.minStep, 0xA00000u);
    EXPECT_EQ(p.maxStep, 0x6400000u);
    EXPECT_EQ(p.rampLength, 0x40000000u);
    EXPECT_EQ(mp4_close_file(h), MP4_SUCCESS);
    EXPECT_EQ(mp4_close_file(h), MP4_INVALID_HANDLE);
    if (ToolsAvailable())
        EXPECT_EQ(ProbeErrors(out.path), "");
}

// A recording of H.264 and ADTS audio into which bad frames are mixed; every
// bad frame gets its specified status and the file decodes to the whole
// source.
TEST(BadFrames, AreRefusedOrIgnoredAndTheRecordingSurvives)
{
    KVMP4_REQUIRE_TOOLS();
    const FixtureStreams& fx = Fixtures();
    TempFile out(".mp4");
    void* h = nullptr;
    ASSERT_EQ(mp4_create_file_ex(out.path.c_str(), 0, &h), MP4_SUCCESS);

    // Before any track is described: a video frame fails (no video track).
    EXPECT_EQ(mp4_write_video_frame(h, fx.h264[0].data(), uint32_t(fx.h264[0].size()), 0), MP4_FAILED);

    ASSERT_NO_FATAL_FAILURE(SetH264Track(h, true));
    ASSERT_NO_FATAL_FAILURE(SetAdtsTrack(h));

    // The ADTS track waits for a header: a truncated frame (the header alone,
    // or part of it) and a frame without one are refused.
    const Bytes& a0 = fx.adts48[0];
    EXPECT_EQ(mp4_write_audio_frame(h, a0.data(), 7, 0), MP4_FAILED);
    EXPECT_EQ(mp4_write_audio_frame(h, a0.data(), 4, 0), MP4_FAILED);
    EXPECT_EQ(mp4_write_audio_frame(h, a0.data() + 7, uint32_t(a0.size() - 7), 0), MP4_FAILED);

    // Garbage bytes without a start code: no NAL unit, refused.
    std::mt19937 rng(7);
    Bytes garbage(3000);
    for (uint8_t& b : garbage)
        b = uint8_t(1 + rng() % 255);

    const std::vector<Frame> frames = Interleave(&fx.h264, 1000, 40, &fx.adts48, 48000);
    for (size_t i = 0; i < frames.size(); ++i) {
        const Frame& f = frames[i];
        if (i == frames.size() / 3 || i == 2 * frames.size() / 3) {
            EXPECT_EQ(mp4_write_video_frame(h, garbage.data(), uint32_t(garbage.size()), f.timestamp), MP4_FAILED);
            // Empty frames: success, nothing stored.
            EXPECT_EQ(mp4_write_video_frame(h, garbage.data(), 0, f.timestamp), MP4_SUCCESS);
            EXPECT_EQ(mp4_write_video_frame(h, nullptr, 100, f.timestamp), MP4_SUCCESS);
            EXPECT_EQ(mp4_write_audio_frame(h, a0.data(), 0, f.timestamp), MP4_SUCCESS);
            EXPECT_EQ(mp4_write_audio_frame(h, nullptr, 100, f.timestamp), MP4_SUCCESS);
            EXPECT_EQ(mp4_set_safe_param(h, nullptr), MP4_FAILED);
        }
        ASSERT_EQ(WriteFrame(h, f), MP4_SUCCESS) << (f.video ? "video" : "audio") << " frame " << f.index;
    }
    ASSERT_EQ(mp4_close_file(h), MP4_SUCCESS);

    EXPECT_EQ(ProbeErrors(out.path), "");
    EXPECT_EQ(DecodeErrors(out.path), "");
    EXPECT_EQ(Probe(out.path, "-select_streams v:0", "stream=nb_frames"), "50");
    EXPECT_EQ(Probe(out.path, "-select_streams a:0", "stream=nb_frames"), std::to_string(fx.adts48.size()));
    EXPECT_EQ(DecodedVideoHashes(out.path), ReferenceHashes("h264.framemd5"));
    EXPECT_EQ(DecodedAudioMd5(out.path), DecodedAudioMd5(DataPath("aac.adts")));
}

// A truncated ADTS frame after the track is set up is stored as what it is
// (its header removed, success); what came before it still decodes.
TEST(BadFrames, TruncatedAdtsFrameAtTheEndKeepsTheRecordedFrames)
{
    KVMP4_REQUIRE_TOOLS();
    const FixtureStreams& fx = Fixtures();
    TempFile out(".mp4");
    void* h = nullptr;
    ASSERT_EQ(mp4_create_file_ex(out.path.c_str(), 0, &h), MP4_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(SetH264Track(h, false));
    ASSERT_NO_FATAL_FAILURE(SetAdtsTrack(h));
    for (const Frame& f : Interleave(&fx.h264, 1000, 40, &fx.adts48, 48000))
        ASSERT_EQ(WriteFrame(h, f), MP4_SUCCESS);
    const Bytes& last = fx.adts48[5];
    EXPECT_EQ(mp4_write_audio_frame(h, last.data(), uint32_t(last.size() / 2), fx.adts48.size() * 1024),
              MP4_SUCCESS);
    ASSERT_EQ(mp4_close_file(h), MP4_SUCCESS);

    EXPECT_EQ(ProbeErrors(out.path), "");
    EXPECT_EQ(Probe(out.path, "-select_streams a:0", "stream=nb_frames"), std::to_string(fx.adts48.size() + 1));
    EXPECT_EQ(DecodedVideoHashes(out.path), ReferenceHashes("h264.framemd5"));
    const std::vector<std::string> source = DecodedAudioHashes(DataPath("aac.adts"));
    std::vector<std::string> decoded = DecodedAudioHashes(out.path);
    ASSERT_GE(decoded.size(), source.size());
    decoded.resize(source.size());
    EXPECT_EQ(decoded, source);
}

// A frame for a track that is not set up yet is refused; once the track is
// set up the recording goes on, and the closed file has sample tables that
// agree and decodes without an error line.
struct EarlyCase {
    const char* name;
    bool audio;    // an ADTS frame before any audio set-up, else a timecode
    uint8_t flags;
};

void PrintTo(const EarlyCase& c, std::ostream* os)
{
    *os << c.name;
}

class FrameBeforeItsSetUp : public ::testing::TestWithParam<EarlyCase> {};

TEST_P(FrameBeforeItsSetUp, IsRefusedAndTheFileStaysWhole)
{
    KVMP4_REQUIRE_TOOLS();
    const EarlyCase& c = GetParam();
    const FixtureStreams& fx = Fixtures();
    TempFile out(".mp4");
    void* h = nullptr;
    // Small safe-mode steps: many placements among the interleaved samples.
    ASSERT_NO_FATAL_FAILURE(CreateWithSteps(out.path, c.flags, 4096, &h));
    ASSERT_NO_FATAL_FAILURE(SetH264Track(h, true));
    const uint32_t timecode = (3600 + 60) * 25 + 3;  // 01:01:00:03 at 25 frames per second
    if (c.audio) {
        EXPECT_EQ(mp4_write_audio_frame(h, fx.adts48[0].data(), uint32_t(fx.adts48[0].size()), 0), MP4_FAILED);
        ASSERT_NO_FATAL_FAILURE(SetAdtsTrack(h));
    } else {
        EXPECT_EQ(mp4_write_time_code(h, 1), MP4_FAILED);
        TIMECODE_TRACK_INFO ti{};
        ti.timescale = 25;
        ti.frameDuration = 1;
        ti.numberOfFrames = 25;
        ASSERT_EQ(mp4_set_time_code_track(h, &ti), MP4_SUCCESS);
    }
    size_t timecodes = 0;
    for (const Frame& f : Interleave(&fx.h264, 1000, 40, c.audio ? &fx.adts48 : nullptr, 48000)) {
        if (!c.audio && f.index % 10 == 0) {
            ASSERT_EQ(mp4_write_time_code(h, timecode + uint32_t(f.index)), MP4_SUCCESS);
            ++timecodes;
        }
        ASSERT_EQ(WriteFrame(h, f), MP4_SUCCESS) << (f.video ? "video" : "audio") << " frame " << f.index;
    }
    ASSERT_EQ(mp4_close_file(h), MP4_SUCCESS);

    EXPECT_EQ(SampleTableProblems(ReadFile(out.path)), "");
    EXPECT_EQ(ProbeErrors(out.path), "");
    EXPECT_EQ(DecodeErrors(out.path), "");
    EXPECT_EQ(DecodedVideoHashes(out.path), ReferenceHashes("h264.framemd5"));
    if (c.audio) {
        EXPECT_EQ(Probe(out.path, "-select_streams a:0", "stream=nb_frames"), std::to_string(fx.adts48.size()));
        EXPECT_EQ(DecodedAudioMd5(out.path), DecodedAudioMd5(DataPath("aac.adts")));
    } else {
        EXPECT_EQ(Probe(out.path, "-select_streams d:0", "stream=nb_frames"), std::to_string(timecodes));
        EXPECT_EQ(Probe(out.path, "-select_streams v:0", "stream_tags=timecode"), "01:01:00:03");
    }
}

const EarlyCase kEarlyCases[] = {
    {"audio", true, 0},
    {"audio_safe_mode", true, MP4_FLAG_SAFE_MODE},
    {"timecode", false, 0},
    {"timecode_safe_mode_journal", false, MP4_FLAG_SAFE_MODE | MP4_FLAG_INFO_FILE},
};

INSTANTIATE_TEST_SUITE_P(Cases, FrameBeforeItsSetUp, ::testing::ValuesIn(kEarlyCases),
                         [](const ::testing::TestParamInfo<EarlyCase>& info) { return std::string(info.param.name); });

// The smallest recordings still give files that ffprobe reads without complaint.
struct EmptyCase {
    const char* name;
    const char* extension;
    uint8_t flags;
    bool describeTracks; // tracks described, no frame written
};

class EmptyRecording : public ::testing::TestWithParam<EmptyCase> {};

TEST_P(EmptyRecording, ParsesWithoutErrors)
{
    KVMP4_REQUIRE_TOOLS();
    const EmptyCase& c = GetParam();
    TempFile out(c.extension);
    void* h = nullptr;
    ASSERT_NO_FATAL_FAILURE(CreateWithSteps(out.path, c.flags, 4096, &h));
    if (c.describeTracks) {
        VIDEO_TRACK_INFO vi{};
        vi.codec = MP4_VIDEO_H264;
        ASSERT_EQ(mp4_set_video_track(h, &vi), MP4_SUCCESS);
        AUDIO_TRACK_INFO ai{};
        ai.codec = MP4_AUDIO_AAC;
        ai.sampleRate = 48000;
        ai.channels = 2;
        ai.objectType = 2;
        ASSERT_EQ(mp4_set_audio_track(h, &ai), MP4_SUCCESS);
    }
    EXPECT_EQ(mp4_get_duration_ms(h), 0);
    ASSERT_EQ(mp4_close_file(h), MP4_SUCCESS);

    EXPECT_EQ(ProbeErrors(out.path), "");
    const Bytes f = ReadFile(out.path);
    bool complete = false;
    const std::vector<Box> top = TopLevelBoxes(f, &complete);
    EXPECT_TRUE(complete) << BoxTypes(top);
    ASSERT_FALSE(top.empty());
    EXPECT_EQ(top.back().type, "moov");
    EXPECT_TRUE(Tracks(f, top.back()).empty()) << "a track without samples is left out";
}

const EmptyCase kEmptyCases[] = {
    {"mp4", ".mp4", 0, false},
    {"mov", ".mov", 0, false},
    {"large_file_version1", ".mp4", MP4_FLAG_LARGE_FILE | MP4_FLAG_VERSION1, false},
    {"safe_mode", ".mp4", MP4_FLAG_SAFE_MODE, false},
    {"journal", ".mp4", MP4_FLAG_INFO_FILE, false},
    {"tracks_without_frames", ".mp4", 0, true},
    {"tracks_without_frames_mov_safe_mode", ".mov", MP4_FLAG_SAFE_MODE, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, EmptyRecording, ::testing::ValuesIn(kEmptyCases),
                         [](const ::testing::TestParamInfo<EmptyCase>& info) { return std::string(info.param.name); });

}  // namespace
