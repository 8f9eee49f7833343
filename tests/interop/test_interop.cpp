// Files recorded through the public interface only, judged by ffprobe and
// ffmpeg: streams, frame counts, durations, the box layout that the creation
// flags select, frame-for-frame equality of the decoded video with the
// fixture's decode and of the decoded audio with the ADTS source's decode;
// the callback output mode against the file mode; streams that start without
// parameter sets or far from time zero; metadata and timecode as ffprobe
// reads them; calls from several threads.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <thread>
#include <vector>

#include "InteropUtil.h"
#include "kvmp4.h"

using namespace interop;

namespace {

// None leaves the track out altogether: VideoFrames returns null for it, SetTracks skips the video
// call, and both Interop tests skip their video checks.
enum class Video { None, H264, Hevc };
// Raw48 starts from the same 48 kHz frames as Adts48 but sends them through RawAac before writing,
// so both are judged against the decode of the same ADTS source. Adts44Mono has a source and a
// rate of its own.
enum class Audio { None, Adts48, Adts44Mono, Raw48 };
// How the recording is created: the UTF-8 or the wide-path export, the
// advanced export writing a file, or the advanced export on the caller's
// callbacks (wide or UTF-8 path).
enum class Create { Utf8, Wide, AdvFile, Callback, CallbackUtf8 };

// One row of kCases. The rows fill the fields by position, so a field inserted in the middle
// shifts the meaning of the values behind it in all rows.
struct Case {
    const char* name;
    Video video;
    Audio audio;
    uint8_t flags;
    const char* extension;  // ".mov" gives the QuickTime form
    Create create;
    bool codecDataInRecord; // parameter sets in the track record, or taken from the stream
    uint32_t videoTimescale; // 0 means 1000
    bool smallSafeStep;      // safe parameters that place the movie box many times
};

// Lets googletest print a failing parameter by its name instead of dumping the bytes of the
// struct.
std::ostream& operator<<(std::ostream& os, const Case& c)
{
    return os << c.name;
}

// SetTracks hands a 0 to the library as it is, while the test still needs a real number to compute
// timestamps: with 0, the frame step ts / 25 would be 0 and all video frames would share one time.
uint32_t EffectiveTimescale(uint32_t t)
{
    return t ? t : 1000;
}

// ---- The caller's callbacks: a real file behind them ------------------------

struct CallbackLog {
    int opens = 0, closes = 0, failedWrites = 0;
    uint32_t param1 = 0, param2 = 0;
    std::wstring path;
    bool seekedPastEnd = false;
};
// Shared by all recordings made through the callbacks and not guarded by a lock; Interop::SetUp
// resets it, so the counts belong to one test. A test that records through the callbacks twice
// would see the sum of both.
CallbackLog g_callbacks;

struct CallbackFile {
    FILE* f;
    // A high-water mark: going back to patch earlier bytes does not lower it.
    int64_t end; // bytes written so far (the file's length)
};

// Records what the library passed in, then opens the real file. The attempt is counted before the
// open, so a failed one shows up in the count as well. The CallbackFile allocated here belongs to
// the handle until CbClose deletes it.
bool CbOpen(void** handle, const wchar_t* path, uint32_t param1, uint32_t param2)
{
    ++g_callbacks.opens;
    g_callbacks.param1 = param1;
    g_callbacks.param2 = param2;
    g_callbacks.path = path;
    std::string narrow;
    // Keeps just the low byte of each character, which is right for ASCII paths; another character
    // would lead to a different file name.
    for (const wchar_t* c = path; *c; ++c)
        narrow += char(*c);
    // The mode creates or empties the file and allows reading as well as writing, since CbRead and
    // CbWrite share this one stream.
    FILE* f = std::fopen(narrow.c_str(), "w+b");
    if (!f)
        return false;
    *handle = new CallbackFile{f, 0};
    return true;
}

// Turns fclose's 0 for success into the 1 that the callbacks return. fclose also writes out what
// is still buffered, so a full disk can surface here. The CallbackFile is freed whatever the
// result, and the handle must not be used afterwards.
int CbClose(void* handle)
{
    ++g_callbacks.closes;
    auto* cf = static_cast<CallbackFile*>(handle);
    const int r = std::fclose(cf->f);
    delete cf;
    return r == 0 ? 1 : 0;
}

// ftello rather than ftell, so that the position is an off_t and not limited to the range of long;
// a failure comes back as -1.
int64_t CbTell(void* handle)
{
    return ftello(static_cast<CallbackFile*>(handle)->f);
}

// Translates the origins 0, 1 and other to SEEK_SET, SEEK_CUR and SEEK_END, and notes absolute
// seeks beyond the data. With 5000 bytes written, a seek to 8192 sets seekedPastEnd and a seek to
// 5000 does not. fseeko accepts both; the file grows when something is written there.
int CbSeek(void* handle, int64_t offset, int origin)
{
    auto* cf = static_cast<CallbackFile*>(handle);
    const int whence = origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : SEEK_END;
    if (origin == 0 && offset > cf->end)
        g_callbacks.seekedPastEnd = true;
    return fseeko(cf->f, offset, whence) == 0 ? 1 : 0;
}

// Hands the stream's buffer to the operating system; it does not wait for the disk.
int CbFlush(void* handle)
{
    return std::fflush(static_cast<CallbackFile*>(handle)->f) == 0 ? 1 : 0;
}

// All or nothing: a short read at the end of the file counts as a failure, even though dst then
// holds the bytes that were there. A count of 0 succeeds.
int CbRead(void* handle, void* dst, uint32_t count)
{
    return std::fread(dst, 1, count, static_cast<CallbackFile*>(handle)->f) == count ? 1 : 0;
}

// A short write is a failure too; it is counted, and end stays where it was.
int CbWrite(void* handle, const void* src, uint32_t count)
{
    auto* cf = static_cast<CallbackFile*>(handle);
    if (std::fwrite(src, 1, count, cf->f) != count) {
        ++g_callbacks.failedWrites;
        return 0;
    }
    // The position after the write is the end of the bytes just written. After 5000 bytes, going
    // back to offset 40 and writing 8 gives a position of 48, and the maximum keeps end at 5000;
    // otherwise CbSeek would take later seeks inside the data for seeks past its end.
    cf->end = std::max<int64_t>(cf->end, ftello(cf->f));
    return 1;
}

// The functions stand in the order of the struct's members, and some of them share a signature, so
// swapping CbClose and CbFlush would still compile. Static storage keeps the table valid for as
// long as a recording may use it.
const EXTERNAL_IO_FUNC kCallbacks = {CbOpen, CbClose, CbTell, CbSeek, CbFlush, CbRead, CbWrite};

// ---- Recording a case --------------------------------------------------------

bool IsHevc(const Case& c)
{
    return c.video == Video::Hevc;
}

// Null stands for a recording without video; SetTracks tests for it and Interleave takes it as a
// missing source.
const std::vector<Bytes>* VideoFrames(const Case& c)
{
    return c.video == Video::H264 ? &Fixtures().h264 : c.video == Video::Hevc ? &Fixtures().hevc : nullptr;
}

// Returns the 48 kHz frames for Raw48 and also for None, so callers have to rule out None
// themselves before they use the result.
const std::vector<Bytes>& AdtsSource(const Case& c)
{
    return c.audio == Audio::Adts44Mono ? Fixtures().adts44 : Fixtures().adts48;
}

// Must choose in the same way as AdtsSource, since the decode of this file is the reference for
// the frames taken from there.
std::string AdtsSourceName(const Case& c)
{
    return c.audio == Audio::Adts44Mono ? "aac_44k_mono.adts" : "aac.adts";
}

// The rate doubles as the audio track's timescale, so one tick is one sample. For None it still
// gives 48000, which Record passes along with a null source.
uint32_t AudioRate(const Case& c)
{
    return c.audio == Audio::Adts44Mono ? 44100 : 48000;
}

// Small safe-mode steps: the fixtures (about 70 KiB) then see many placements.
const SAFE_PARAM kSmallSteps = {0, 8192, 8192, 0};

// Returns void because ASSERT_ macros can be used only in such functions. They leave just this
// function, so the caller wraps the call in ASSERT_NO_FATAL_FAILURE to stop as well.
void CreateRecording(const Case& c, const std::string& path, void** handle)
{
    // A Create value without a branch below leaves -1 here, and the check behind the switch
    // reports it.
    int rc = -1;
    switch (c.create) {
    case Create::Utf8:
        rc = mp4_create_file_ex(path.c_str(), c.flags, handle);
        break;
    case Create::Wide:
        rc = mp4_create_file(Wide(path).c_str(), c.flags, handle);
        break;
    case Create::AdvFile:
        rc = mp4_create_file_adv(Wide(path).c_str(), c.flags, 0, 0, MP4_IO_FILE, nullptr, handle);
        break;
    case Create::Callback:
        // The library must hand 7 and 9 on to CbOpen, where they are logged for
        // LaysOutTheBoxesTheFlagsSelect. Two different values make a swap visible.
        rc = mp4_create_file_adv(Wide(path).c_str(), c.flags, 7, 9, MP4_IO_EXTERNAL, &kCallbacks, handle);
        break;
    case Create::CallbackUtf8:
        rc = mp4_create_file_adv_ex(path.c_str(), c.flags, 7, 9, MP4_IO_EXTERNAL, &kCallbacks, handle);
        break;
    }
    ASSERT_EQ(rc, MP4_SUCCESS);
    ASSERT_NE(*handle, nullptr);
}

// Sets up the tracks that the case asks for, video before audio, which is also the stream order
// the decode test expects. Fatal checks return early, so the caller has to look for them.
void SetTracks(const Case& c, void* h)
{
    const std::vector<Bytes>* video = VideoFrames(c);
    // The parameter sets of the first access unit; the record points into
    // them for the duration of the call.
    Bytes vps, sps, pps;
    if (video) {
        VIDEO_TRACK_INFO vi{};
        // Passed on unchanged: a 0 exercises the library's own default, which EffectiveTimescale
        // has to match.
        vi.timescale = c.videoTimescale;
        // At 90000 ticks per second and 25 frames per second a frame lasts 90000 / 25 = 3600
        // ticks, the same step that Record gives to Interleave.
        vi.sampleDuration = c.videoTimescale == 90000 ? 3600 : 0; // else from the timestamps
        vi.codec = IsHevc(c) ? MP4_VIDEO_HEVC : MP4_VIDEO_H264;
        vi.width = 320;
        vi.height = 240;
        if (c.codecDataInRecord) {
            const bool hevc = IsHevc(c);
            // NAL unit types 33 and 34 are the SPS and PPS in HEVC, 7 and 8 in H.264. They are
            // looked up in the first access unit, which must contain them.
            sps = FindNal(video->front(), hevc, hevc ? 33 : 7);
            pps = FindNal(video->front(), hevc, hevc ? 34 : 8);
            ASSERT_FALSE(sps.empty());
            ASSERT_FALSE(pps.empty());
            vi.codecData.sps = sps.data();
            vi.codecData.spsLength = int16_t(sps.size());
            vi.codecData.pps = pps.data();
            vi.codecData.ppsLength = int16_t(pps.size());
            // HEVC has a third parameter set, the VPS (type 32). For H.264 the VPS fields keep the
            // zeros of the initialisation.
            if (hevc) {
                vps = FindNal(video->front(), true, 32);
                ASSERT_FALSE(vps.empty());
                vi.codecData.vps = vps.data();
                vi.codecData.vpsLength = int16_t(vps.size());
            }
        }
        ASSERT_EQ(mp4_set_video_track(h, &vi), MP4_SUCCESS);
    }
    if (c.audio != Audio::None) {
        AUDIO_TRACK_INFO ai{};
        ai.timescale = AudioRate(c);
        // An AAC frame here holds 1024 samples, and with the sample rate as timescale that is also
        // its duration in ticks: at 48000 about 21.3 ms.
        ai.sampleDuration = 1024;
        // Raw AAC frames carry no header, so the record has to state rate, channels and object
        // type (2 is AAC-LC). ADTS frames bring these in their own headers, and the fields stay
        // zero.
        if (c.audio == Audio::Raw48) {
            ai.codec = MP4_AUDIO_AAC;
            ai.sampleRate = 48000;
            ai.channels = 2;
            ai.objectType = 2;
        } else {
            ai.codec = MP4_AUDIO_ADTS;
        }
        ASSERT_EQ(mp4_set_audio_track(h, &ai), MP4_SUCCESS);
    }
}

// Records the case into path; with a journal, checks that the side file
// exists while the recording runs.
void Record(const Case& c, const std::string& path)
{
    void* h = nullptr;
    ASSERT_NO_FATAL_FAILURE(CreateRecording(c, path, &h));
    if (c.smallSafeStep)
        ASSERT_EQ(mp4_set_safe_param(h, &kSmallSteps), MP4_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(SetTracks(c, h));

    const std::vector<Bytes> raw = c.audio == Audio::Raw48 ? RawAac(Fixtures().adts48) : std::vector<Bytes>{};
    // Points to nothing, to the local raw or to the fixture. raw lives until the function returns,
    // so the pointer holds for the whole recording.
    const std::vector<Bytes>* audio =
        c.audio == Audio::None ? nullptr : c.audio == Audio::Raw48 ? &raw : &AdtsSource(c);
    const uint32_t ts = EffectiveTimescale(c.videoTimescale);
    // The video step is one 25th of a second in the track's own ticks: 3600 at 90000, 40 at 1000.
    // Audio times count in the audio rate instead, and Interleave gets both scales to order the
    // frames.
    const std::vector<Frame> frames = Interleave(VideoFrames(c), ts, ts / 25, audio, AudioRate(c));
    for (size_t i = 0; i < frames.size(); ++i) {
        const Frame& f = frames[i];
        ASSERT_EQ(WriteFrame(h, f), MP4_SUCCESS) << (f.video ? "video" : "audio") << " frame " << f.index;
        // Halfway through, the recording is certainly still open, so a missing side file cannot be
        // the result of the close.
        if (i == frames.size() / 2 && (c.flags & MP4_FLAG_INFO_FILE))
            EXPECT_TRUE(FileExists(path + ".info")) << "no journal while recording";
    }
    // Finishes the file, so everything the tests read from it comes after this call. The check
    // below also covers cases without the journal flag, which must not leave a side file either.
    ASSERT_EQ(mp4_close_file(h), MP4_SUCCESS);
    EXPECT_FALSE(FileExists(path + ".info")) << "journal left behind by a clean close";
}

// Common ground for the tests on kCases; CallbackInterop inherits the SetUp and with it the fresh
// log.
class Interop : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        KVMP4_REQUIRE_TOOLS();
        g_callbacks = CallbackLog{};
    }
};

// Records one case and has ffprobe and ffmpeg judge the result. Counts and durations are compared
// with the fixture, then the decoded content, so a file with correct tables but wrong sample data
// fails too.
TEST_P(Interop, RecordsAFileThatDecodesToTheSource)
{
    const Case& c = GetParam();
    TempFile out(c.extension);
    ASSERT_NO_FATAL_FAILURE(Record(c, out.path));

    // Nothing for ffprobe or a full decode to complain about.
    EXPECT_EQ(ProbeErrors(out.path), "");
    EXPECT_EQ(DecodeErrors(out.path), "");

    // Built in the order in which SetTracks adds the tracks. Raw and ADTS input must both come out
    // as plain AAC.
    std::vector<std::string> expected;
    if (c.video != Video::None)
        expected.push_back(IsHevc(c) ? "video:hevc" : "video:h264");
    if (c.audio != Audio::None)
        expected.push_back("audio:aac");
    ASSERT_EQ(StreamKinds(out.path), expected);

    if (c.video != Video::None) {
        const std::string v = "-select_streams v:0";
        EXPECT_EQ(Probe(out.path, v, "stream=nb_frames"), "50");
        EXPECT_EQ(Probe(out.path, v, "stream=width"), "320");
        EXPECT_EQ(Probe(out.path, v, "stream=height"), "240");
        // 50 frames at 25 per second last 2.0 seconds. The last frame has no successor to give its
        // length, so a wrong duration for it would show here.
        EXPECT_NEAR(ProbeNumber(out.path, v, "stream=duration"), 2.0, 0.001);
        EXPECT_EQ(DecodedVideoHashes(out.path), ReferenceHashes(IsHevc(c) ? "hevc.framemd5" : "h264.framemd5"));
    }
    if (c.audio != Audio::None) {
        const std::string a = "-select_streams a:0";
        const size_t frames = AdtsSource(c).size();
        // Frames times 1024 samples over the rate: 94 frames at 48000 would give 96256 / 48000 =
        // 2.0053 seconds.
        const double seconds = double(frames) * 1024 / AudioRate(c);
        EXPECT_EQ(Probe(out.path, a, "stream=nb_frames"), std::to_string(frames));
        EXPECT_EQ(Probe(out.path, a, "stream=sample_rate"), std::to_string(AudioRate(c)));
        EXPECT_EQ(Probe(out.path, a, "stream=channels"), c.audio == Audio::Adts44Mono ? "1" : "2");
        EXPECT_NEAR(ProbeNumber(out.path, a, "stream=duration"), seconds, 0.002);
        const std::string decoded = DecodedAudioMd5(out.path);
        // Without this check, two empty results would compare as equal below.
        EXPECT_FALSE(decoded.empty());
        EXPECT_EQ(decoded, DecodedAudioMd5(DataPath(AdtsSourceName(c))));
    }
    // The whole file lasts as long as its longest track. The audio does not end exactly with the
    // video's 2.0 seconds, so the larger of the two is taken.
    double longest = c.video != Video::None ? 2.0 : 0.0;
    if (c.audio != Audio::None)
        longest = std::max(longest, double(AdtsSource(c).size()) * 1024 / AudioRate(c));
    EXPECT_NEAR(ProbeNumber(out.path, "", "format=duration"), longest, 0.002);
}

// The layout that the path and the creation flags select, read from the
// file's own boxes.
TEST_P(Interop, LaysOutTheBoxesTheFlagsSelect)
{
    const Case& c = GetParam();
    TempFile out(c.extension);
    ASSERT_NO_FATAL_FAILURE(Record(c, out.path));
    const Bytes f = ReadFile(out.path);

    // Set by TopLevelBoxes; the walk over the box sizes has to use up the file exactly, with no
    // gap and no rest behind the last box.
    bool complete = false;
    const std::vector<Box> top = TopLevelBoxes(f, &complete);
    EXPECT_TRUE(complete) << "top-level boxes do not add up to the file: " << BoxTypes(top);
    const bool quickTime = std::string(c.extension) == ".mov";
    // The movie box comes last, in safe mode too (behind the box placed last,
    // which the media data box then holds).
    ASSERT_EQ(BoxTypes(top), quickTime ? "ftyp mdat moov" : "ftyp free mdat moov");
    // A box starts with a 4-byte size and a 4-byte type, so offset 8 of the file is the major
    // brand inside ftyp.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&f[8]), 4), quickTime ? "qt  " : "isom");
    // Leftovers of a movie box placed earlier would lie behind this end.
    EXPECT_EQ(top.back().End(), f.size());

    // The media data box is second to last in both layouts, as the check of the box types has just
    // established.
    const Box& mdat = top[top.size() - 2];
    // A plain box header has 4 bytes of size and 4 of type. The large form stores 1 as the size
    // and adds an 8-byte size behind the type, which makes 16.
    EXPECT_EQ(mdat.header, (c.flags & MP4_FLAG_LARGE_FILE) ? 16u : 8u);
    if (c.flags & MP4_FLAG_SAFE_MODE)
        EXPECT_EQ(mdat.End(), top.back().offset) << "media data box must end where the movie box starts";

    const Box& moov = top.back();
    const auto mvhd = Child(f, moov, "mvhd");
    ASSERT_TRUE(mvhd);
    const int version = (c.flags & MP4_FLAG_VERSION1) ? 1 : 0;
    // The first body byte of mvhd is its version; version 1 stores times and durations in 64 bits.
    EXPECT_EQ(f[mvhd->Body()], version);
    const std::vector<TrackSummary> tracks = Tracks(f, moov);
    // Each comparison counts as 0 or 1, so a case with video and audio expects two tracks.
    EXPECT_EQ(tracks.size(), size_t(c.video != Video::None) + size_t(c.audio != Audio::None));
    // The flags must reach all tracks alike: one version in the track and media headers, and
    // 64-bit chunk offsets (co64) in large-file mode even though these files are small.
    for (const TrackSummary& t : tracks) {
        EXPECT_EQ(t.tkhdVersion, version) << t.handler;
        EXPECT_EQ(t.mdhdVersion, version) << t.handler;
        EXPECT_EQ(t.chunkTable, (c.flags & MP4_FLAG_LARGE_FILE) ? "co64" : "stco") << t.handler;
    }
    if (c.video != Video::None) {
        const TrackSummary* v = FindTrack(tracks, "vide");
        ASSERT_TRUE(v);
        EXPECT_EQ(v->samples, 50u);
    }
    if (c.audio != Audio::None) {
        const TrackSummary* a = FindTrack(tracks, "soun");
        ASSERT_TRUE(a);
        EXPECT_EQ(a->samples, AdtsSource(c).size());
    }

    // The log is filled just when the library goes through the callbacks. One open and one close
    // also mean that the file is not reopened to finish it.
    if (c.create == Create::Callback || c.create == Create::CallbackUtf8) {
        EXPECT_EQ(g_callbacks.opens, 1);
        EXPECT_EQ(g_callbacks.closes, 1);
        EXPECT_EQ(g_callbacks.param1, 7u);
        EXPECT_EQ(g_callbacks.param2, 9u);
        EXPECT_EQ(g_callbacks.path, Wide(out.path));
        if (c.flags & MP4_FLAG_SAFE_MODE)
            EXPECT_TRUE(g_callbacks.seekedPastEnd) << "safe mode places the movie box beyond the data";
    }
}

// The callback output mode writes the same bytes as the file mode.
class CallbackInterop : public Interop {};

// Records the same case twice, through the callbacks and through the library's own file output,
// and compares the files whole.
TEST_P(CallbackInterop, WritesTheSameBytesAsTheFileMode)
{
    Case c = GetParam();
    TempFile viaCallbacks(c.extension), viaFile(c.extension);
    ASSERT_NO_FATAL_FAILURE(Record(c, viaCallbacks.path));
    // c is a copy of the parameter, so the second recording differs from the first in the way of
    // creation alone.
    c.create = Create::Utf8;
    ASSERT_NO_FATAL_FAILURE(Record(c, viaFile.path));
    const Bytes a = ReadFile(viaCallbacks.path), b = ReadFile(viaFile.path);
    // Two empty files would be equal as well.
    EXPECT_GT(a.size(), 0u);
    // A plain truth check, so that a failure prints the two sizes and not the contents of both
    // files.
    EXPECT_TRUE(a == b) << "callback output (" << a.size() << " bytes) differs from file output (" << b.size()
                        << " bytes)";
}

// The names become parts of the test names and must therefore be unique and made of letters,
// digits and underscores. Video frame counts and sizes are fixed in the tests, so a new row has to
// work with the existing fixtures.
const Case kCases[] = {
    // name, video, audio, flags, extension, create, codec data in record, video timescale, small safe steps
    {"h264", Video::H264, Audio::None, 0, ".mp4", Create::Utf8, false, 90000, false},
    {"h264_codec_data_in_record", Video::H264, Audio::None, 0, ".mp4", Create::Wide, true, 1000, false},
    {"hevc", Video::Hevc, Audio::None, 0, ".mp4", Create::Utf8, false, 90000, false},
    {"hevc_codec_data_in_record", Video::Hevc, Audio::None, 0, ".mp4", Create::AdvFile, true, 0, false},
    {"h264_adts", Video::H264, Audio::Adts48, 0, ".mp4", Create::Utf8, false, 90000, false},
    {"hevc_adts_44k_mono", Video::Hevc, Audio::Adts44Mono, 0, ".mp4", Create::Utf8, false, 1000, false},
    {"h264_raw_aac", Video::H264, Audio::Raw48, 0, ".mp4", Create::Utf8, true, 90000, false},
    {"raw_aac_only", Video::None, Audio::Raw48, 0, ".mp4", Create::Utf8, false, 0, false},
    {"h264_adts_mov", Video::H264, Audio::Adts48, 0, ".mov", Create::Utf8, false, 90000, false},
    {"hevc_mov", Video::Hevc, Audio::None, 0, ".mov", Create::Wide, true, 90000, false},
    {"flags_01_version1", Video::H264, Audio::Adts48, MP4_FLAG_VERSION1, ".mp4", Create::Utf8, false, 90000, false},
    {"flags_02_large_file", Video::H264, Audio::Adts48, MP4_FLAG_LARGE_FILE, ".mp4", Create::Utf8, false, 90000,
     false},
    {"flags_03", Video::Hevc, Audio::Adts48, MP4_FLAG_VERSION1 | MP4_FLAG_LARGE_FILE, ".mp4", Create::Utf8, false,
     90000, false},
    {"flags_03_mov", Video::H264, Audio::Adts48, MP4_FLAG_VERSION1 | MP4_FLAG_LARGE_FILE, ".mov", Create::Utf8,
     false, 90000, false},
    {"safe_mode_default_steps", Video::H264, Audio::Adts48, MP4_FLAG_SAFE_MODE, ".mp4", Create::Utf8, false, 90000,
     false},
    {"safe_mode_small_steps", Video::H264, Audio::Adts48, MP4_FLAG_SAFE_MODE, ".mp4", Create::Utf8, false, 90000,
     true},
    {"safe_mode_small_steps_large_file_mov", Video::Hevc, Audio::Adts48, MP4_FLAG_SAFE_MODE | MP4_FLAG_LARGE_FILE,
     ".mov", Create::Utf8, false, 90000, true},
    {"journal", Video::H264, Audio::Adts48, MP4_FLAG_INFO_FILE, ".mp4", Create::Utf8, false, 90000, false},
    {"journal_large_file", Video::Hevc, Audio::Adts48, MP4_FLAG_INFO_FILE | MP4_FLAG_LARGE_FILE, ".mp4",
     Create::Utf8, true, 90000, false},
    {"journal_safe_mode", Video::H264, Audio::Adts48, MP4_FLAG_INFO_FILE | MP4_FLAG_SAFE_MODE, ".mp4", Create::Utf8,
     false, 90000, true},
    {"callbacks", Video::H264, Audio::Adts48, 0, ".mp4", Create::Callback, false, 90000, false},
    {"callbacks_safe_mode", Video::H264, Audio::Adts48, MP4_FLAG_SAFE_MODE, ".mp4", Create::Callback, false, 90000,
     true},
    {"callbacks_utf8_mov_flags_03", Video::Hevc, Audio::Adts44Mono, MP4_FLAG_VERSION1 | MP4_FLAG_LARGE_FILE, ".mov",
     Create::CallbackUtf8, false, 90000, false},
    {"callbacks_journal", Video::H264, Audio::Raw48, MP4_FLAG_INFO_FILE, ".mp4", Create::Callback, false, 90000,
     false},
};

// Picks the rows that record through callbacks, so a new one in kCases joins the byte comparison
// by itself.
std::vector<Case> CallbackCases()
{
    std::vector<Case> cases;
    for (const Case& c : kCases)
        if (c.create == Create::Callback || c.create == Create::CallbackUtf8)
            cases.push_back(c);
    return cases;
}

std::string CaseName(const ::testing::TestParamInfo<Case>& info)
{
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, Interop, ::testing::ValuesIn(kCases), CaseName);
// A TEST_P belongs to its own suite: although CallbackInterop derives from Interop, the two
// Interop tests do not run again here.
INSTANTIATE_TEST_SUITE_P(Cases, CallbackInterop, ::testing::ValuesIn(CallbackCases()), CaseName);


// Records H.264 frames [first, end) of the fixture at 25 fps (timescale
// 1000) starting at timestamp `start`, without parameter sets in the record.
void RecordH264(void* h, size_t first, size_t end, uint64_t start)
{
    const std::vector<Bytes>& v = Fixtures().h264;
    // Times count from the first frame written, not from the start of the fixture: with first 10
    // and start 0, frame 10 gets 0 and frame 11 gets 40.
    for (size_t i = first; i < end; ++i)
        ASSERT_EQ(mp4_write_video_frame(h, v[i].data(), uint32_t(v[i].size()), start + (i - first) * 40), MP4_SUCCESS)
            << "frame " << i;
}

// Uses EXPECT because a function with a result cannot hold ASSERT_ macros. The callers check the
// returned handle for null before they write to it.
void* CreateH264(const std::string& path)
{
    void* h = nullptr;
    EXPECT_EQ(mp4_create_file_ex(path.c_str(), 0, &h), MP4_SUCCESS);
    SetH264Track(h, true);
    return h;
}

// The expected hashes when the first frames of the fixture are missing; first must not exceed the
// number of frames in the reference, and 0 gives all of it.
std::vector<std::string> ReferenceFrom(size_t first)
{
    const std::vector<std::string> all = ReferenceHashes("h264.framemd5");
    return std::vector<std::string>(all.begin() + long(first), all.end());
}

// A closed H.264 recording: nothing for ffprobe or a full decode to complain
// about, `frames` video frames, decoding to the fixture's from `first` on.
void ExpectDecodesFrom(const std::string& path, const char* frames, size_t first)
{
    EXPECT_EQ(ProbeErrors(path), "");
    EXPECT_EQ(DecodeErrors(path), "");
    EXPECT_EQ(Probe(path, "-select_streams v:0", "stream=nb_frames"), frames);
    EXPECT_EQ(DecodedVideoHashes(path), ReferenceFrom(first));
}

// A stream joined in the middle of a GOP: the frames before the first
// parameter sets are dropped (with success) and the rest decodes.
TEST(StreamEdges, FramesBeforeTheParameterSetsAreDropped)
{
    KVMP4_REQUIRE_TOOLS();
    TempFile out(".mp4");
    void* h = CreateH264(out.path);
    ASSERT_NE(h, nullptr);
    // Frames 10 to 49 go in. The expected result starts at frame 25, so frames 10 to 24 are
    // accepted without being stored and 25 of the 40 remain. The first one kept carries the
    // timestamp (25 - 10) * 40 = 600.
    ASSERT_NO_FATAL_FAILURE(RecordH264(h, 10, 50, 0));
    ASSERT_EQ(mp4_close_file(h), MP4_SUCCESS);
    ExpectDecodesFrom(out.path, "25", 25);
}

// Parameter sets that arrive in a frame of their own: the buffer of that
// call is gone (overwritten) when the frame that completes the set comes.
TEST(StreamEdges, ParameterSetsFromAnEarlierCallAreKept)
{
    KVMP4_REQUIRE_TOOLS();
    const Bytes& idr = Fixtures().h264[0];
    const Bytes aud = FindNal(idr, false, 9), sps = FindNal(idr, false, 7), pps = FindNal(idr, false, 8);
    ASSERT_FALSE(sps.empty());
    ASSERT_FALSE(pps.empty());
    // Joins NAL units into one buffer with a 4-byte start code before each, the Annex B form in
    // which frames are handed over.
    auto annexB = [](std::initializer_list<const Bytes*> nals) {
        Bytes b;
        for (const Bytes* n : nals) {
            b.insert(b.end(), {0, 0, 0, 1});
            b.insert(b.end(), n->begin(), n->end());
        }
        return b;
    };
    // The key frame without its SPS: everything but NAL type 7.
    Bytes rest;
    // The PPS stays in this part, so the SPS arrives with one call and the PPS with the next;
    // neither call alone has the complete set.
    for (const Bytes& nal : NalUnits(idr)) {
        if (NalType(nal, false) == 7)
            continue;
        rest.insert(rest.end(), {0, 0, 0, 1});
        rest.insert(rest.end(), nal.begin(), nal.end());
    }

    TempFile out(".mp4");
    void* h = CreateH264(out.path);
    ASSERT_NE(h, nullptr);
    {
        Bytes spsOnly = annexB({&aud, &sps});
        ASSERT_EQ(mp4_write_video_frame(h, spsOnly.data(), uint32_t(spsOnly.size()), 0), MP4_SUCCESS);
        // Overwritten before it is freed, because freed memory may keep its old bytes for a while
        // and would hide a pointer into the buffer.
        std::fill(spsOnly.begin(), spsOnly.end(), 0xEE); // the caller reuses its buffer
    }
    // Has the same timestamp 0 as the call before, which must not have produced a sample: the file
    // is expected to hold 50 frames, not 51.
    ASSERT_EQ(mp4_write_video_frame(h, rest.data(), uint32_t(rest.size()), 0), MP4_SUCCESS);
    // Frame 1 starts at 40, so the remaining frames keep the times they have in the full sequence.
    ASSERT_NO_FATAL_FAILURE(RecordH264(h, 1, 50, 40));
    ASSERT_EQ(mp4_close_file(h), MP4_SUCCESS);
    ExpectDecodesFrom(out.path, "50", 0);
}

// Timestamps that start far from zero (a live clock) still give a two-second
// track that decodes whole, also when the caller queries the recording after
// every frame (the duration queries fix the last sample's duration).
TEST(StreamEdges, TimestampsNeedNotStartAtZero)
{
    KVMP4_REQUIRE_TOOLS();
    for (bool query : {false, true}) {
        SCOPED_TRACE(query ? "queried after every frame" : "no queries");
        TempFile out(".mp4");
        void* h = CreateH264(out.path);
        ASSERT_NE(h, nullptr);
        const std::vector<Bytes>& v = Fixtures().h264;
        for (size_t i = 0; i < v.size(); ++i) {
            // The start of 3600000 is one hour in milliseconds. It must not turn into an hour of
            // leading time in the durations checked below.
            ASSERT_EQ(mp4_write_video_frame(h, v[i].data(), uint32_t(v[i].size()), 3600000 + i * 40), MP4_SUCCESS);
            if (query) {
                double rate = 0;
                EXPECT_EQ(mp4_get_video_bitrate(h, &rate), MP4_SUCCESS);
                EXPECT_GE(mp4_get_duration_ms(h), 0);
                EXPECT_GT(mp4_get_moov_size(h), 0u);
            }
        }
        // 50 frames of 40 ms. The last frame has no successor yet, so its 40 ms have to be part of
        // the answer while the recording is still open.
        if (query)
            EXPECT_EQ(mp4_get_duration_ms(h), 2000);
        ASSERT_EQ(mp4_close_file(h), MP4_SUCCESS);
        ExpectDecodesFrom(out.path, "50", 0);
        EXPECT_NEAR(ProbeNumber(out.path, "-select_streams v:0", "stream=duration"), 2.0, 0.001);
        EXPECT_NEAR(ProbeNumber(out.path, "", "format=duration"), 2.0, 0.001);
    }
}

// ADTS frames with a CRC (protection_absent 0, a 9-byte header): the first
// sets the track up, every one loses its whole header, and the audio decodes
// as the source's.
TEST(StreamEdges, AdtsFramesWithCrcLoseTheirNineByteHeader)
{
    KVMP4_REQUIRE_TOOLS();
    std::vector<Bytes> withCrc;
    for (const Bytes& f : Fixtures().adts48) {
        // Rebuilds each frame with the longer header: the 7 fixed bytes, two CRC bytes, then the
        // unchanged payload.
        Bytes g(f.begin(), f.begin() + 7);
        g[1] &= 0xFE; // protection_absent 0
        // The ADTS frame length counts the header too, so it grows by the two CRC bytes. Its 13
        // bits are spread over bytes 3 to 5 as 2, 8 and 3 bits: a length of 300 gives 0, 37 and 4,
        // the last shifted to 0x80. The masks keep the neighbouring fields.
        const size_t length = f.size() + 2;
        g[3] = uint8_t((g[3] & 0xFC) | ((length >> 11) & 3));
        g[4] = uint8_t(length >> 3);
        g[5] = uint8_t((g[5] & 0x1F) | ((length & 7) << 5));
        g.push_back(0xAB); // the CRC word: never looked at
        g.push_back(0xCD);
        g.insert(g.end(), f.begin() + 7, f.end());
        withCrc.push_back(std::move(g));
    }
    TempFile out(".mp4");
    void* h = nullptr;
    ASSERT_EQ(mp4_create_file_ex(out.path.c_str(), 0, &h), MP4_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(SetAdtsTrack(h));
    for (size_t i = 0; i < withCrc.size(); ++i)
        ASSERT_EQ(mp4_write_audio_frame(h, withCrc[i].data(), uint32_t(withCrc[i].size()), i * 1024), MP4_SUCCESS);
    ASSERT_EQ(mp4_close_file(h), MP4_SUCCESS);
    EXPECT_EQ(ProbeErrors(out.path), "");
    EXPECT_EQ(DecodeErrors(out.path), "");
    EXPECT_EQ(Probe(out.path, "-select_streams a:0", "stream=sample_rate"), "48000");
    EXPECT_EQ(Probe(out.path, "-select_streams a:0", "stream=channels"), "2");
    // The reference is the source without CRC: had the two extra bytes stayed in the samples, the
    // decoded audio would differ.
    EXPECT_EQ(DecodedAudioMd5(out.path), DecodedAudioMd5(DataPath("aac.adts")));
}

// Non-ASCII paths: the UTF-8 and the wide-character exports create the file
// under the same UTF-8 name, and a directory named with "mov" selects the
// QuickTime form whatever the extension.
TEST(Paths, NonAsciiPathsAndMovInADirectoryName)
{
    KVMP4_REQUIRE_TOOLS();
    const std::string dir = TempPath("_d\xc3\xa9j\xc3\xa0_movies");
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    const std::string utf8 = dir + "/\xc3\xa9t\xc3\xa9 \xe2\x82\xac.mp4";
    // The part before the first accented letter is converted by Wide; the rest is spelled out in
    // code points, so the expected name does not depend on Wide for non-ASCII text. The bytes C3
    // A9, C3 A0 and E2 82 AC in the UTF-8 name are U+00E9, U+00E0 and U+20AC.
    const std::wstring wide = Wide(dir.substr(0, dir.find("\xc3"))) + L"\u00e9j\u00e0_movies/\u00e9t\u00e9 \u20ac.mp4";
    for (int form = 0; form < 2; ++form) {
        void* h = nullptr;
        ASSERT_EQ(form == 0 ? mp4_create_file_ex(utf8.c_str(), 0, &h) : mp4_create_file(wide.c_str(), 0, &h),
                  MP4_SUCCESS);
        ASSERT_NO_FATAL_FAILURE(SetH264Track(h, false));
        ASSERT_NO_FATAL_FAILURE(RecordH264(h, 0, 50, 0));
        ASSERT_EQ(mp4_close_file(h), MP4_SUCCESS);
        ASSERT_TRUE(FileExists(utf8)) << (form == 0 ? "UTF-8" : "wide") << " export";
        const Bytes f = ReadFile(utf8);
        // The file ends in .mp4, yet it has the QuickTime layout without the free box, chosen by
        // the directory name.
        EXPECT_EQ(BoxTypes(TopLevelBoxes(f)), "ftyp mdat moov");
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&f[8]), 4), "qt  ");
        EXPECT_EQ(ProbeErrors(utf8), "");
        EXPECT_EQ(DecodedVideoHashes(utf8), ReferenceFrom(0));
        // Removed between the passes, so the file found in the second pass can only come from the
        // wide export.
        std::remove(utf8.c_str());
    }
    // rmdir takes an empty directory only, which is why the file is removed first.
    rmdir(dir.c_str());
}

// Metadata items as ffprobe reads them back: named entries and keyed items.
struct MetadataCase {
    const char* name;
    const char* extension;
    uint8_t flags;
};

std::ostream& operator<<(std::ostream& os, const MetadataCase& c)
{
    return os << c.name;
}

class Metadata : public ::testing::TestWithParam<MetadataCase> {};

TEST_P(Metadata, ReadBackByFfprobe)
{
    KVMP4_REQUIRE_TOOLS();
    const MetadataCase& c = GetParam();
    TempFile out(c.extension);
    void* h = nullptr;
    ASSERT_NO_FATAL_FAILURE(CreateWithSteps(out.path, c.flags, 8192, &h));
    ASSERT_EQ(mp4_set_metadata(h, "title", "Interop title"), MP4_SUCCESS);
    ASSERT_EQ(mp4_set_metadata(h, "artist", "kvmp4 \xc3\xa9t\xc3\xa9"), MP4_SUCCESS); // UTF-8
    ASSERT_EQ(mp4_set_metadata(h, "comment", "first"), MP4_SUCCESS);
    ASSERT_EQ(mp4_set_metadata(h, "comment", "second"), MP4_SUCCESS); // replaces
    ASSERT_EQ(mp4_set_metadata(h, "com.example.note", "keyed note"), MP4_SUCCESS);
    // Passed as 4 raw bytes with an integer type, where the calls above pass text; ffprobe must
    // print it as the number 42.
    const int32_t count = 42;
    ASSERT_EQ(mp4_set_metadata_ex(h, "com.example.count", &count, 4, MP4_DATA_INT32, nullptr), MP4_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(SetH264Track(h, false));
    ASSERT_NO_FATAL_FAILURE(RecordH264(h, 0, 50, 0));
    ASSERT_EQ(mp4_close_file(h), MP4_SUCCESS);

    EXPECT_EQ(ProbeErrors(out.path), "");
    EXPECT_EQ(Probe(out.path, "", "format_tags=title"), "Interop title");
    EXPECT_EQ(Probe(out.path, "", "format_tags=artist"), "kvmp4 \xc3\xa9t\xc3\xa9");
    EXPECT_EQ(Probe(out.path, "", "format_tags=comment"), "second");
    EXPECT_EQ(Probe(out.path, "", "format_tags=com.example.note"), "keyed note");
    EXPECT_EQ(Probe(out.path, "", "format_tags=com.example.count"), "42");
    // The metadata must not disturb the sample data or the offsets to it, so the video is decoded
    // as well.
    EXPECT_EQ(DecodedVideoHashes(out.path), ReferenceFrom(0));
}

// Used by the Metadata and the Timecode tests alike; a row added here runs in both.
const MetadataCase kMetadataCases[] = {
    {"mp4", ".mp4", 0},
    {"mov", ".mov", 0},
    {"safe_mode_journal", ".mp4", MP4_FLAG_SAFE_MODE | MP4_FLAG_INFO_FILE},
};

INSTANTIATE_TEST_SUITE_P(Cases, Metadata, ::testing::ValuesIn(kMetadataCases),
                         [](const ::testing::TestParamInfo<MetadataCase>& info) { return std::string(info.param.name); });


// Calls from several threads: video and audio of one recording handed over by
// two threads, and recordings of their own on four threads at once.
TEST(Threads, VideoAndAudioFromTwoThreadsIntoOneFile)
{
    KVMP4_REQUIRE_TOOLS();
    const FixtureStreams& fx = Fixtures();
    TempFile out(".mp4");
    void* h = nullptr;
    ASSERT_NO_FATAL_FAILURE(CreateWithSteps(out.path, MP4_FLAG_SAFE_MODE, 8192, &h));
    ASSERT_NO_FATAL_FAILURE(SetH264Track(h, false));
    ASSERT_NO_FATAL_FAILURE(SetAdtsTrack(h));

    // One counter per thread, read after the joins, so no lock is needed. Failures are counted in
    // the threads and checked afterwards on the main thread.
    int videoFailures = 0, audioFailures = 0;
    std::thread video([&] {
        for (size_t i = 0; i < fx.h264.size(); ++i) {
            videoFailures += mp4_write_video_frame(h, fx.h264[i].data(), uint32_t(fx.h264[i].size()), i * 40) != 0;
            // The answer is not looked at; the query is there to run while the other thread writes
            // to the same recording.
            double rate;
            mp4_get_video_bitrate(h, &rate);
        }
    });
    std::thread audio([&] {
        for (size_t i = 0; i < fx.adts48.size(); ++i) {
            audioFailures +=
                mp4_write_audio_frame(h, fx.adts48[i].data(), uint32_t(fx.adts48[i].size()), i * 1024) != 0;
            // Asks for the size of the movie box while the video thread may be adding samples to
            // it.
            mp4_get_moov_size(h);
        }
    });
    // Both threads must be done before the close, as they use h until their last frame.
    video.join();
    audio.join();
    EXPECT_EQ(videoFailures, 0);
    EXPECT_EQ(audioFailures, 0);
    ASSERT_EQ(mp4_close_file(h), MP4_SUCCESS);

    EXPECT_EQ(ProbeErrors(out.path), "");
    EXPECT_EQ(DecodeErrors(out.path), "");
    // How the two threads' frames alternate in the file depends on the scheduler, so the decoded
    // content is compared and not the bytes of the file.
    EXPECT_EQ(DecodedVideoHashes(out.path), ReferenceHashes("h264.framemd5"));
    EXPECT_EQ(DecodedAudioMd5(out.path), DecodedAudioMd5(DataPath("aac.adts")));
}

TEST(Threads, FourRecordingsAtOnce)
{
    KVMP4_REQUIRE_TOOLS();
    const FixtureStreams& fx = Fixtures();
    constexpr int kThreads = 4;
    std::vector<std::unique_ptr<TempFile>> outs;
    for (int t = 0; t < kThreads; ++t)
        outs.push_back(std::make_unique<TempFile>(t % 2 ? ".mov" : ".mp4"));
    // Sized before the threads start and never resized; each thread writes to its own element,
    // which needs no lock.
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it while the threads run. The
        // rest is captured by reference and outlives the joins below.
        threads.emplace_back([&, t] {
            // Odd threads record HEVC into .mov and even ones H.264 into .mp4, with safe mode on
            // thread 2, so different forms are in progress at the same time.
            const bool hevc = t % 2 == 1;
            void* h = nullptr;
            if (mp4_create_file_ex(outs[size_t(t)]->path.c_str(), uint8_t(t == 2 ? MP4_FLAG_SAFE_MODE : 0), &h) !=
                MP4_SUCCESS) {
                ++failures[size_t(t)];
                // Without a recording there is nothing to write to or close; the main thread
                // reports the failure by its number.
                return;
            }
            VIDEO_TRACK_INFO vi{};
            vi.timescale = 90000;
            vi.codec = hevc ? MP4_VIDEO_HEVC : MP4_VIDEO_H264;
            AUDIO_TRACK_INFO ai{};
            ai.timescale = 48000;
            ai.codec = MP4_AUDIO_ADTS;
            failures[size_t(t)] += mp4_set_video_track(h, &vi) != 0;
            failures[size_t(t)] += mp4_set_audio_track(h, &ai) != 0;
            // The loop keeps the temporary vector from Interleave alive until it ends. The step of
            // 3600 is one frame at 25 per second in 90000 ticks.
            for (const Frame& f : Interleave(hevc ? &fx.hevc : &fx.h264, 90000, 3600, &fx.adts48, 48000)) {
                failures[size_t(t)] += WriteFrame(h, f) != 0;
            }
            failures[size_t(t)] += mp4_close_file(h) != 0;
        });
    }
    // All joins come before the first check: a file is complete only after its thread has closed
    // it, and the counters may be read only then.
    for (std::thread& th : threads)
        th.join();
    for (int t = 0; t < kThreads; ++t) {
        SCOPED_TRACE("thread " + std::to_string(t));
        EXPECT_EQ(failures[size_t(t)], 0);
        const std::string& path = outs[size_t(t)]->path;
        EXPECT_EQ(ProbeErrors(path), "");
        EXPECT_EQ(DecodedVideoHashes(path), ReferenceHashes(t % 2 ? "hevc.framemd5" : "h264.framemd5"));
        EXPECT_EQ(DecodedAudioMd5(path), DecodedAudioMd5(DataPath("aac.adts")));
    }
}


// A timecode track as ffprobe reads it: a "tmcd" data stream whose first
// sample gives the start timecode of the video.
class Timecode : public ::testing::TestWithParam<MetadataCase> {};

TEST_P(Timecode, StartTimecodeReadBackByFfprobe)
{
    KVMP4_REQUIRE_TOOLS();
    const MetadataCase& c = GetParam();
    TempFile out(c.extension);
    void* h = nullptr;
    ASSERT_NO_FATAL_FAILURE(CreateWithSteps(out.path, c.flags, 8192, &h));
    ASSERT_NO_FATAL_FAILURE(SetH264Track(h, true));
    TIMECODE_TRACK_INFO ti{};
    // 25 ticks per second and one tick per frame, the rate of the video, so a timecode is simply a
    // count of frames.
    ti.timescale = 25;
    ti.frameDuration = 1;
    ti.numberOfFrames = 25;
    ASSERT_EQ(mp4_set_time_code_track(h, &ti), MP4_SUCCESS);
    // 01:01:00:03 as a frame count at 25 frames per second.
    ASSERT_EQ(mp4_write_time_code(h, (3600 + 60) * 25 + 3), MP4_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(RecordH264(h, 0, 50, 0));
    ASSERT_EQ(mp4_close_file(h), MP4_SUCCESS);

    EXPECT_EQ(ProbeErrors(out.path), "");
    // ffprobe knows no codec for the timecode track and lists it as unknown data, so the sample
    // entry's tag is checked next to identify it.
    EXPECT_EQ(StreamKinds(out.path), (std::vector<std::string>{"video:h264", "data:unknown"}));
    EXPECT_EQ(Probe(out.path, "-select_streams d:0", "stream=codec_tag_string"), "tmcd");
    // The written count is 3660 * 25 + 3 = 91503. Divided by 25 it gives 3660 seconds, or
    // 01:01:00, and leaves frame 3.
    EXPECT_EQ(Probe(out.path, "-select_streams d:0", "stream_tags=timecode"), "01:01:00:03");
    // The value shows up on the video stream as well when the video track refers to the timecode
    // track, so this checks the link between the two.
    EXPECT_EQ(Probe(out.path, "-select_streams v:0", "stream_tags=timecode"), "01:01:00:03");
    EXPECT_EQ(DecodedVideoHashes(out.path), ReferenceFrom(0));
}

INSTANTIATE_TEST_SUITE_P(Cases, Timecode, ::testing::ValuesIn(kMetadataCases),
                         [](const ::testing::TestParamInfo<MetadataCase>& info) { return std::string(info.param.name); });

}  // namespace
