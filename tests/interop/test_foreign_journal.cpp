// A recording left without its movie box, repaired with the journal of
// another recording of the same fixtures (other codec, other audio, extra
// tracks, a later start, no audio), or cut before its first complete
// sample: the repair refuses, and the media file and the journal stay byte
// for byte as they were, the journal kept although its removal was asked.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "InteropUtil.h"
#include "kvmp4.h"

using namespace interop;

namespace {

void WriteBytes(const std::string& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// What a recorder left on disk.
struct Left {
    Bytes media, journal;
};

// The recorder's calls after creation; a count of failed calls.
using Script = std::function<int(void*)>;

// Runs the script on a journalled recording in a child process, which passes
// its streams on and ends without closing, as a crashed recorder would.
Left RecordUnclosed(const Script& script)
{
    TempFile file(".mp4");
    fflush(nullptr);   // nothing buffered here is written twice
    const pid_t pid = fork();
    if (pid == 0) {
        void* h = nullptr;
        if (mp4_create_file_ex(file.path.c_str(), MP4_FLAG_INFO_FILE, &h) != MP4_SUCCESS)
            _exit(2);
        const int failures = mp4_repair_set_flush_interval(h, 10) + script(h);
        fflush(nullptr);
        _exit(failures == 0 ? 0 : 1);
    }
    int status = 0;
    EXPECT_TRUE(pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the recorder's calls failed";
    return {ReadFile(file.path), ReadFile(file.path + ".info")};
}

int SetVideo(void* h, bool hevc)
{
    VIDEO_TRACK_INFO v{};
    v.timescale = 1000;
    v.codec = hevc ? MP4_VIDEO_HEVC : MP4_VIDEO_H264;
    v.width = 320;
    v.height = 240;
    return mp4_set_video_track(h, &v);
}

int SetAdts(void* h, uint32_t rate)
{
    AUDIO_TRACK_INFO a{};
    a.timescale = rate;
    a.codec = MP4_AUDIO_ADTS;
    return mp4_set_audio_track(h, &a);
}

// Writes the frames up to the last video frame whose count is a multiple of
// the flush interval (10), so that the journal describes all of them; after
// runs behind each video frame.
int WriteFrames(void* h, const std::vector<Frame>& frames, const std::function<int(const Frame&)>& after = {})
{
    size_t videos = 0;
    for (const Frame& f : frames)
        videos += f.video;
    const size_t last = videos - videos % 10;
    int failures = 0;
    size_t written = 0;
    for (const Frame& f : frames) {
        failures += WriteFrame(h, f);
        if (!f.video)
            continue;
        if (after)
            failures += after(f);
        if (++written == last)
            break;
    }
    return failures;
}

// The recording repaired: H.264 and 48 kHz stereo AAC, interleaved by time.
int H264Aac(void* h)
{
    const FixtureStreams& fx = Fixtures();
    return SetVideo(h, false) + SetAdts(h, 48000) + WriteFrames(h, Interleave(&fx.h264, 1000, 40, &fx.adts48, 48000));
}

struct Foreign {
    const char* name;
    Script script;
};

void PrintTo(const Foreign& c, std::ostream* os)
{
    *os << c.name;
}

const Foreign kForeign[] = {
    {"Hevc",
     [](void* h) {
         const FixtureStreams& fx = Fixtures();
         return SetVideo(h, true) + SetAdts(h, 48000) +
                WriteFrames(h, Interleave(&fx.hevc, 1000, 40, &fx.adts48, 48000));
     }},
    {"OtherAudio",
     [](void* h) {
         const FixtureStreams& fx = Fixtures();
         return SetVideo(h, false) + SetAdts(h, 44100) +
                WriteFrames(h, Interleave(&fx.h264, 1000, 40, &fx.adts44, 44100));
     }},
    {"CaptionsAndTimecode",
     [](void* h) {
         const FixtureStreams& fx = Fixtures();
         const SUBTITLE_TRACK_INFO captions{MP4_SUBTITLE_CEA608, 1000};
         TIMECODE_TRACK_INFO tc{};
         tc.timescale = 25;
         tc.frameDuration = 1;
         tc.numberOfFrames = 25;
         const Bytes pair = {0x61, 0x02, 0x01, 0xFC, 0x94, 0x2C};
         // Behind each video frame, so that the first video sample lies
         // where the repaired recording has its own.
         auto extra = [&](const Frame& f) {
             int failures = mp4_write_subtitle_frame(h, pair.data(), uint32_t(pair.size()), f.timestamp);
             if (f.index % 10 == 0)
                 failures += mp4_write_time_code(h, 3600 * 25 + uint32_t(f.index));
             return failures;
         };
         return SetVideo(h, false) + SetAdts(h, 48000) + mp4_set_subtitle_track(h, &captions) +
                mp4_set_time_code_track(h, &tc) +
                WriteFrames(h, Interleave(&fx.h264, 1000, 40, &fx.adts48, 48000), extra);
     }},
    {"SevenFramesLater",
     [](void* h) {
         // The same sources from their 7th video frame and the audio of that
         // moment on; the parameter sets come with the record.
         const FixtureStreams& fx = Fixtures();
         static const std::vector<Bytes> video(fx.h264.begin() + 7, fx.h264.end());
         static const std::vector<Bytes> audio(fx.adts48.begin() + 13, fx.adts48.end());
         const Bytes sps = FindNal(fx.h264[0], false, 7), pps = FindNal(fx.h264[0], false, 8);
         VIDEO_TRACK_INFO v{};
         v.timescale = 1000;
         v.codec = MP4_VIDEO_H264;
         v.width = 320;
         v.height = 240;
         v.codecData.sps = sps.data();
         v.codecData.spsLength = int16_t(sps.size());
         v.codecData.pps = pps.data();
         v.codecData.ppsLength = int16_t(pps.size());
         return mp4_set_video_track(h, &v) + SetAdts(h, 48000) +
                WriteFrames(h, Interleave(&video, 1000, 40, &audio, 48000));
     }},
    {"VideoOnly",
     [](void* h) {
         return SetVideo(h, false) + WriteFrames(h, Interleave(&Fixtures().h264, 1000, 40, nullptr, 48000));
     }},
};

const Left& Recorded(const std::string& name, const Script& script)
{
    static std::map<std::string, Left> recorded;
    auto it = recorded.find(name);
    if (it == recorded.end())
        it = recorded.emplace(name, RecordUnclosed(script)).first;
    return it->second;
}

const Left& Target()
{
    return Recorded("H264Aac", H264Aac);
}

// Repairs media with journal beside it, asking for the journal's removal;
// expects the refusal and both files as they were.
void ExpectRefused(const Bytes& media, const Bytes& journal)
{
    TempFile file(".mp4");
    WriteBytes(file.path, media);
    WriteBytes(file.path + ".info", journal);
    EXPECT_EQ(mp4_repair_file_ex(file.path.c_str(), true), MP4_FAILED);
    EXPECT_EQ(ReadFile(file.path), media) << "the media file is untouched";
    ASSERT_TRUE(FileExists(file.path + ".info")) << "the journal stays";
    EXPECT_EQ(ReadFile(file.path + ".info"), journal);
}

// The recording's own journal repairs it whole: the refusals below come
// from the journals, not from the recording.
TEST(ForeignJournal, OwnJournalRepairsTheRecording)
{
    KVMP4_REQUIRE_TOOLS();
    const Left& target = Target();
    ASSERT_GT(target.journal.size(), 5u);
    TempFile file(".mp4");
    WriteBytes(file.path, target.media);
    WriteBytes(file.path + ".info", target.journal);
    ASSERT_EQ(mp4_repair_file_ex(file.path.c_str(), true), MP4_SUCCESS);
    EXPECT_EQ(ProbeErrors(file.path), "");
    EXPECT_EQ(DecodedVideoHashes(file.path), ReferenceHashes("h264.framemd5"));
    const std::vector<std::string> audio = DecodedAudioHashes(file.path);
    const std::vector<std::string> source = DecodedAudioHashes(DataPath("aac.adts"));
    ASSERT_GT(audio.size(), 90u);
    EXPECT_EQ(audio, std::vector<std::string>(source.begin(), source.begin() + long(audio.size())));
}

class ForeignJournalTest : public ::testing::TestWithParam<Foreign>
{
};

TEST_P(ForeignJournalTest, IsRefusedAndBothFilesStayAsTheyWere)
{
    const Left& foreign = Recorded(GetParam().name, GetParam().script);
    ASSERT_GT(foreign.journal.size(), 5u);
    ASSERT_NE(foreign.journal, Target().journal);
    ExpectRefused(Target().media, foreign.journal);
}

INSTANTIATE_TEST_SUITE_P(Recordings, ForeignJournalTest, ::testing::ValuesIn(kForeign),
                         [](const auto& info) { return std::string(info.param.name); });

// The media file cut before the end of its first sample: the journal
// describes no complete sample of it.
TEST(CutRecording, WithNoCompleteSampleIsRefused)
{
    const Left& target = Target();
    ASSERT_GT(target.journal.size(), 5u);
    const uint64_t samples = uint64_t(Be32(target.journal, 1)) + 8;   // behind the media data box's header
    ASSERT_LT(samples + 100, target.media.size());
    for (const uint64_t cut : {samples, samples + 1, samples + 100}) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        ExpectRefused(Bytes(target.media.begin(), target.media.begin() + long(cut)), target.journal);
    }
}

}  // namespace
