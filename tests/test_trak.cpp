// Track boxes, track references and the track records.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "kvmp4.h"
#include "track_boxes.h"
#include "trak/CMp4RefTrakAtom.h"
#include "trak/CMp4TrakAtom.h"

using namespace boxtest;
using namespace tracktest;

// The records are filled by layout through the C interface: sizes and field
// offsets of the 64-bit (LP64) layout.
#if defined(__LP64__)
static_assert(sizeof(_VIDEO_CODEC_DATA) == 48, "codec data layout");
// 24 bytes of own fields plus the 48 of the embedded codec data. A change to the inner record
// moves the outer size too.
static_assert(sizeof(_VIDEO_TRACK_INFO) == 72, "video record layout");
// These fail at compile time. Callers fill the memory by offset, so a reordered or resized field
// would otherwise be read from the wrong place without any error.
static_assert(offsetof(_VIDEO_TRACK_INFO, sampleDuration) == 8, "video record layout");
static_assert(offsetof(_VIDEO_TRACK_INFO, codec) == 16, "video record layout");
static_assert(offsetof(_VIDEO_TRACK_INFO, width) == 20, "video record layout");
static_assert(offsetof(_VIDEO_TRACK_INFO, height) == 22, "video record layout");
static_assert(offsetof(_VIDEO_TRACK_INFO, codecData) == 24, "video record layout");
// Each set is an 8-byte pointer and a short length padded to 8, so the three pairs start at 0, 16
// and 32 and end at 48.
static_assert(offsetof(_VIDEO_CODEC_DATA, spsLength) == 8, "codec data layout");
static_assert(offsetof(_VIDEO_CODEC_DATA, pps) == 16, "codec data layout");
static_assert(offsetof(_VIDEO_CODEC_DATA, vps) == 32, "codec data layout");
static_assert(offsetof(_VIDEO_CODEC_DATA, vpsLength) == 40, "codec data layout");
static_assert(sizeof(_AUDIO_TRACK_INFO) == 32, "audio record layout");
static_assert(offsetof(_AUDIO_TRACK_INFO, codec) == 16, "audio record layout");
static_assert(offsetof(_AUDIO_TRACK_INFO, sampleRate) == 20, "audio record layout");
// With the rate at 20 and the channels at 22, the record has room for just 16 bits of sample rate.
static_assert(offsetof(_AUDIO_TRACK_INFO, channels) == 22, "audio record layout");
static_assert(offsetof(_AUDIO_TRACK_INFO, objectType) == 24, "audio record layout");
static_assert(sizeof(_SUBTITLE_TRACK_INFO) == 8, "caption record layout");
static_assert(offsetof(_SUBTITLE_TRACK_INFO, timescale) == 4, "caption record layout");
static_assert(sizeof(_TIMECODE_TRACK_INFO) == 24, "timecode record layout");
static_assert(offsetof(_TIMECODE_TRACK_INFO, frameDuration) == 8, "timecode record layout");
static_assert(offsetof(_TIMECODE_TRACK_INFO, numberOfFrames) == 16, "timecode record layout");
static_assert(offsetof(_TIMECODE_TRACK_INFO, flags) == 20, "timecode record layout");
#endif

namespace {

// A written track box and the offsets of its headers.
struct WrittenTrack {
    // Declared first and filled from the moved argument, so the constructor body searches this
    // member and not the emptied parameter. The other members are offsets, not pointers, and index
    // into it.
    Bytes bytes;
    size_t tkhd, elst, mdhd, stbl;

    explicit WrittenTrack(Bytes b) : bytes(std::move(b))
    {
        // Each offset points at the size field of its box, so a field is reached by adding its
        // distance from there, header included.
        tkhd = FindPath(bytes, 0, {"tkhd"});
        elst = FindPath(bytes, 0, {"edts", "elst"});
        mdhd = FindPath(bytes, 0, {"mdia", "mdhd"});
        stbl = FindPath(bytes, 0, {"mdia", "minf", "stbl"});
    }
    // Gives npos for a table that isn't there, which the stco and co64 checks rely on.
    size_t Table(const char* type) const { return FindPath(bytes, stbl, {type}); }
};

}  // namespace

TEST(RefTrakAtom, OneTimeCodeReferenceIsTwentyBytes)
{
    Out out;
    CMp4RefTrackTypeAtom type(&out.io);
    type.SetType(CMp4RefTrackTypeAtom::kTypeTimeCode);
    // One id makes the inner box 8 + 4 = 12 bytes, and the tref around it 8 + 12 = 20.
    type.AddTrackId(3);
    CMp4RefTrakAtom tref(&out.io);
    tref.AddType(type);
    EXPECT_EQ(Written(tref, out.io), Be().U32(20).Type("tref").U32(12).Type("tmcd").U32(3).Bytes());
    EXPECT_EQ(tref.GetSize(), 20u);
}

TEST(RefTrackTypeAtom, HoldsEachIdOnceAndNeverMoreThanEight)
{
    Out out;
    CMp4RefTrackTypeAtom type(&out.io);
    // Out-of-range types are ignored: the box stays "tmcd".
    type.SetType(11);
    type.SetType(-1);
    // Eleven calls with ten different ids. The repeated 2 must not use up a place, or 8 would be
    // missing. 9 and 10 find the box full and are dropped.
    for (uint32_t id : {1u, 2u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 10u})
        type.AddTrackId(id);
    EXPECT_TRUE(type.HasTrackId(8));
    EXPECT_FALSE(type.HasTrackId(9));
    Be expected;
    expected.U32(40).Type("tmcd");
    for (uint32_t id = 1; id <= 8; ++id)
        expected.U32(id);
    // 8 bytes of header plus eight ids of 4 bytes.
    EXPECT_EQ(type.GetSize(), 40u);
    EXPECT_EQ(Written(type, out.io), expected.Bytes());

    // A copy carries the type and the ids.
    CMp4RefTrackTypeAtom copy(type);
    EXPECT_EQ(Written(copy, out.io), expected.Bytes());
}

TEST(TrakAtom, WrittenOnlyWhenSetUpAndHoldingSamples)
{
    // Never set up: samples stay out of the file.
    {
        Out out;
        CMp4VideoTrakAtom video(&out.io);
        // The sample is added without SetTrackId or SetTrackInfo. Such a track counts as unused,
        // so it has size 0 and, unlike the case below, writes nothing without logging an error.
        video.AddSample(100, 10, 0, 0, true, true);
        LogCapture log;
        EXPECT_EQ(video.GetSize(), 0u);
        EXPECT_TRUE(Written(video, out.io).empty());
        EXPECT_EQ(log.Text(), "");
    }
    // Set up without samples: an error line at every write, nothing written.
    {
        Out out;
        CMp4SubtitleTrakAtom captions(&out.io);
        captions.SetTrackId(4);
        const _SUBTITLE_TRACK_INFO info = CaptionInfo(1000);
        captions.SetTrackInfo(&info);
        // Started after the set-up, so the text covers the size query and the two writes. Two
        // lines are expected, which means that GetSize reports 0 without logging.
        LogCapture log;
        EXPECT_EQ(captions.GetSize(), 0u);
        EXPECT_TRUE(Written(captions, out.io).empty());
        EXPECT_TRUE(Written(captions, out.io).empty());
        EXPECT_EQ(log.Text(), "error audio track samples 0 [Write]\n"
                              "error audio track samples 0 [Write]\n");
    }
}

TEST(TrakAtom, ZeroTimeScaleMeansThousand)
{
    Out out;
    CMp4VideoTrakAtom video(&out.io);
    CMp4AudioTrakAtom audio(&out.io);
    CMp4SubtitleTrakAtom captions(&out.io);
    CMp4TCTrakAtom timecode(&out.io);
    const _VIDEO_TRACK_INFO v = VideoInfo(0);
    const _AUDIO_TRACK_INFO a = AudioInfo(0);
    const _SUBTITLE_TRACK_INFO c = CaptionInfo(0);
    // A timecode timescale of 0 would divide the durations by 0: it takes
    // the same default.
    const _TIMECODE_TRACK_INFO t = TimeCodeInfo(0);
    video.SetTrackId(1);
    video.SetTrackInfo(&v);
    audio.SetTrackId(2);
    audio.SetTrackInfo(&a);
    captions.SetTrackId(3);
    captions.SetTrackInfo(&c);
    timecode.SetTrackId(4);
    timecode.SetTrackInfo(&t);
    video.AddSample(0, 1, 0, 0, true, true);
    audio.AddSample(0, 1, 0, true);
    captions.AddSample(0, 1, 0, true);
    timecode.AddSample(0, true);
    // Timecode samples carry no time of their own, so the track's length has to be given directly.
    timecode.SetDuration(40);

    CMp4TrakAtom* tracks[] = {&video, &audio, &captions, &timecode};
    for (CMp4TrakAtom* track : tracks) {
        SCOPED_TRACE(track->GetTrackId());
        EXPECT_EQ(track->GetTimeScale(), 1000u);
        // The movie timescale is set before the write because tkhd and elst hold durations
        // converted to it.
        track->SetMovieTimeScale(1000);
        WrittenTrack w(Written(*track, out.io));
        EXPECT_EQ(MdhdTimeScale(w.bytes, w.mdhd), 1000u);
    }

    // Any other timecode timescale is kept.
    const _TIMECODE_TRACK_INFO t25 = TimeCodeInfo(25);
    // A second set-up replaces the defaulted 1000, so the fallback applies to 0 alone and doesn't
    // stick.
    timecode.SetTrackInfo(&t25);
    EXPECT_EQ(timecode.GetTimeScale(), 25u);
}

TEST(TrakAtom, RecordSampleDurationUsesItsLow32Bits)
{
    Out out;
    CMp4VideoTrakAtom video(&out.io);
    // 2^32 + 5 keeps 5 in its low half. With a lone sample this value is the whole duration and
    // also its stts entry.
    const _VIDEO_TRACK_INFO info = VideoInfo(1000, (1ull << 32) + 5);
    video.SetTrackId(1);
    video.SetTrackInfo(&info);
    video.AddSample(0, 10, 0, 0, true, true);
    EXPECT_EQ(video.GetDuration(), 5u);
    video.SetMovieTimeScale(1000);
    WrittenTrack w(Written(video, out.io));
    // Rows of two words, sample count and duration: one sample lasting 5.
    EXPECT_EQ(Entries(w.bytes, w.Table("stts"), 2), (std::vector<std::vector<uint32_t>>{{1, 5}}));
}

TEST(TrakAtom, DurationFollowsTheSamplesNotTheQueries)
{
    struct Case {
        const char* name;
        std::vector<uint64_t> times;
        uint64_t recordDuration;
        bool queryAfterFirst;
        uint64_t expected;
    } cases[] = {
        {"last sample lasts the interval before it", {1000, 2000, 3000}, 0, false, 3000},
        {"a query after the first sample changes nothing", {1000, 2000, 3000}, 0, true, 3000},
        {"nor with a large first time", {5000, 6000, 7000}, 0, true, 3000},
        {"record duration for the last sample", {1000, 2000, 3000}, 40, false, 2040},
        {"lone sample: its own time", {1000}, 0, false, 1000},
        {"lone sample with a record duration", {1000}, 40, true, 40},
        {"no sample with a record duration", {}, 40, false, 40},
        {"no sample at all", {}, 0, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Out out;
        CMp4AudioTrakAtom audio(&out.io);
        const _AUDIO_TRACK_INFO info = AudioInfo(1000, c.recordDuration);
        audio.SetTrackId(1);
        audio.SetTrackInfo(&info);
        for (size_t i = 0; i < c.times.size(); ++i) {
            audio.AddSample(i * 10, 10, c.times[i], i == 0);
            // At this point a lone sample answers with its own time, 1000 or 5000. That interim
            // answer must not be kept and added to the later result.
            if (i == 0 && c.queryAfterFirst)
                audio.GetDuration();
        }
        EXPECT_EQ(audio.GetDuration(), c.expected);
    }
}

TEST(TrakAtom, QueriesLeaveTheWrittenBytesAlone)
{
    // Builds the same track twice, with and without queries between the samples. Both runs must
    // give identical bytes, so the getters may not leave behind any state that a later write uses.
    const auto write = [](bool queries) {
        Out out;
        CMp4VideoTrakAtom video(&out.io);
        const _VIDEO_TRACK_INFO info = VideoInfo(1000);
        video.SetTrackId(1);
        video.SetTrackInfo(&info);
        video.SetMovieTimeScale(1000);
        for (uint64_t t : {5000, 6000, 7000}) {
            video.AddSample(t, 10, t, t, true, true);
            if (queries) {
                video.GetDuration();
                video.GetBitrate();
                video.GetSize();
            }
        }
        return Written(video, out.io);
    };
    const Bytes plain = write(false);
    EXPECT_EQ(write(true), plain);
    WrittenTrack w(plain);
    // 5000 to 7000, plus 1000 for the last sample. An answer remembered from the query after the
    // first sample would show up here as a different number.
    EXPECT_EQ(MdhdDuration(w.bytes, w.mdhd), 3000u);
}

TEST(VideoTrakAtom, FirstSampleCountsEvenWithoutKeyFrame)
{
    Out out;
    CMp4VideoTrakAtom video(&out.io);
    const _VIDEO_TRACK_INFO info = VideoInfo(1000);
    video.SetTrackId(1);
    video.SetTrackInfo(&info);
    // The first sample isn't a key frame, yet its time 500 still has to start the duration.
    const bool keys[] = {false, true, false, true, false};
    for (int i = 0; i < 5; ++i)
        video.AddSample(uint64_t(i) * 100, 10, 500 + uint64_t(i) * 40, 500 + uint64_t(i) * 40, keys[i], i == 0);
    // 500 .. 660, the last sample lasting 40.
    EXPECT_EQ(video.GetDuration(), 200u);
    video.SetMovieTimeScale(1000);
    WrittenTrack w(Written(video, out.io));
    // stss numbers samples from 1, so the key frames at indexes 1 and 3 are listed as 2 and 4. The
    // first sample is left out of this table even though it counts for the duration.
    EXPECT_EQ(Entries(w.bytes, w.Table("stss"), 1), (std::vector<std::vector<uint32_t>>{{2}, {4}}));
}

TEST(TrakAtom, HeaderDurationsAreInMovieUnits)
{
    struct Case {
        uint32_t timescale;
        uint64_t sampleDuration;
        uint64_t mediaDuration, movieDuration;
    } cases[] = {
        {1000, 1000, 2000, 2000},
        {8000, 8000, 16000, 2000},
        {90000, 3600, 7200, 80},
        {44100, 1024, 45124, 1023},  // truncated
    };
    // mdhd stays in the track's timescale, while tkhd and elst are converted to movie units. 45124
    // * 1000 / 44100 is 1023.2 and is cut to 1023.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.timescale);
        Out out;
        CMp4AudioTrakAtom audio(&out.io);
        const _AUDIO_TRACK_INFO info = AudioInfo(c.timescale, c.sampleDuration);
        audio.SetTrackId(1);
        audio.SetTrackInfo(&info);
        audio.AddSample(0, 10, 0, true);
        // The second time is chosen so that adding the record's sample duration gives exactly
        // mediaDuration: 44100 + 1024 = 45124.
        audio.AddSample(10, 10, c.mediaDuration - c.sampleDuration, false);
        audio.SetMovieTimeScale(1000);
        WrittenTrack w(Written(audio, out.io));
        EXPECT_EQ(MdhdDuration(w.bytes, w.mdhd), c.mediaDuration);
        EXPECT_EQ(MdhdTimeScale(w.bytes, w.mdhd), c.timescale);
        EXPECT_EQ(TkhdDuration(w.bytes, w.tkhd), c.movieDuration);
        EXPECT_EQ(ElstDuration(w.bytes, w.elst), c.movieDuration);
    }
}

TEST(TrakAtom, BitrateInKilobytesPerSecond)
{
    Out out;
    CMp4AudioTrakAtom audio(&out.io);
    const _AUDIO_TRACK_INFO info = AudioInfo(1000);
    audio.SetTrackId(1);
    audio.SetTrackInfo(&info);
    // With no samples the duration is 0, and the result must be 0 rather than a division by it.
    EXPECT_EQ(audio.GetBitrate(), 0.0);  // duration 0
    for (int i = 0; i < 10; ++i)
        audio.AddSample(uint64_t(i) * 102400, 102400, uint64_t(i) * 1000, i == 0);
    // 1,024,000 bytes over 10000 ms.
    EXPECT_EQ(audio.GetTotalSampleSize(), 1024000u);
    // 1,024,000 bytes over 10 seconds is 102,400 bytes per second, and 100 when a kilobyte is 1024
    // bytes.
    EXPECT_DOUBLE_EQ(audio.GetBitrate(), 100.0);

    // The same bytes at timescale 8000 over 80000 units.
    CMp4VideoTrakAtom video(&out.io);
    const _VIDEO_TRACK_INFO v = VideoInfo(8000);
    video.SetTrackId(2);
    video.SetTrackInfo(&v);
    for (int i = 0; i < 10; ++i)
        video.AddSample(uint64_t(i) * 102400, 102400, uint64_t(i) * 8000, uint64_t(i) * 8000, true, i == 0);
    // 80000 units at 8000 are the same 10 seconds, so the timescale must be part of the
    // calculation.
    EXPECT_DOUBLE_EQ(video.GetBitrate(), 100.0);

    // Caption and timecode tracks count no bytes.
    CMp4SubtitleTrakAtom captions(&out.io);
    const _SUBTITLE_TRACK_INFO c = CaptionInfo(1000);
    captions.SetTrackId(3);
    captions.SetTrackInfo(&c);
    captions.AddSample(0, 5000, 0, true);
    captions.AddSample(0, 5000, 1000, false);
    // The 5000 passed as the size is not added up, so the bitrate is 0 although the track has a
    // duration.
    EXPECT_EQ(captions.GetTotalSampleSize(), 0u);
    EXPECT_EQ(captions.GetBitrate(), 0.0);
}

TEST(TrakAtom, SizeAfterWriteEqualsBytesWrittenInEveryForm)
{
    // Everything that changes a track's size: its kind (with and without a
    // reference, both timecode media headers), 32- or 64-bit times (asked
    // for, or needed by a duration past 32 bits), stco or co64 (asked for, or
    // needed by an offset past 4 GiB), and uniform or listed sample sizes.
    enum Kind { kVideo, kVideoTref, kAudio, kCaptions, kTimeCodeGmhd, kTimeCodeNmhd };
    enum Wide { kNarrow, kSwitched, kByNeed };
    // Later conditions compare kinds by order (<= kVideoTref, >= kCaptions, >= kTimeCodeGmhd), so
    // a new kind has to be placed in the enum with care. The four loops make 6 * 3 * 3 * 2 = 108
    // combinations.
    for (int kind = kVideo; kind <= kTimeCodeNmhd; ++kind) {
        for (int version : {kNarrow, kSwitched, kByNeed}) {
            for (int offsets : {kNarrow, kSwitched, kByNeed}) {
                for (bool uniform : {false, true}) {
                    SCOPED_TRACE(testing::Message() << "kind " << kind << " version " << version << " offsets "
                                                    << offsets << " uniform " << uniform);
                    Out out;
                    CMp4VideoTrakAtom video(&out.io);
                    CMp4AudioTrakAtom audio(&out.io);
                    CMp4SubtitleTrakAtom captions(&out.io);
                    CMp4TCTrakAtom timecode(&out.io);
                    // The casts give all branches of the conditional one common pointer type,
                    // which distinct derived classes don't have by themselves.
                    CMp4TrakAtom* track = kind <= kVideoTref  ? static_cast<CMp4TrakAtom*>(&video)
                                          : kind == kAudio    ? static_cast<CMp4TrakAtom*>(&audio)
                                          : kind == kCaptions ? static_cast<CMp4TrakAtom*>(&captions)
                                                              : static_cast<CMp4TrakAtom*>(&timecode);
                    // Both switches are set before the track is set up, so SetTrackInfo must not
                    // reset them.
                    if (version == kSwitched)
                        track->SetVersion1();
                    if (offsets == kSwitched)
                        track->SetUseCo64();
                    track->SetTrackId(1);
                    const _VIDEO_TRACK_INFO v = VideoInfo(90000);
                    const _AUDIO_TRACK_INFO a = AudioInfo(48000);
                    const _SUBTITLE_TRACK_INFO c = CaptionInfo(30000);
                    const _TIMECODE_TRACK_INFO t = TimeCodeInfo(25);
                    // All four tracks are set up and fed the same samples to keep the loop simple.
                    // Just the selected one is written and checked.
                    video.SetTrackInfo(&v);
                    audio.SetTrackInfo(&a);
                    captions.SetTrackInfo(&c);
                    timecode.SetTrackInfo(&t);
                    if (kind == kVideoTref)
                        video.AddTimeCodeReference(2);
                    timecode.SetUseNmhd(kind == kTimeCodeNmhd);
                    track->SetMovieTimeScale(1000);

                    // Irregular sizes, times and chunks; written between the
                    // samples. The last sample may come just under 2^32 units
                    // after the one before it, the later chunks past 4 GiB.
                    Bytes last;
                    uint64_t time = 0;
                    for (int i = 0; i < 12; ++i) {
                        // The 700 between samples is larger than any sample, so they are not
                        // contiguous. Chunks begin at samples 0, 4 and 8, so with the jump at
                        // sample 6 the chunk from sample 8 is the first to start past 4 GiB.
                        const uint64_t offset =
                            (offsets == kByNeed && i >= 6 ? 0x1'0000'0000ull : 0) + 1000 + uint64_t(i) * 700;
                        // The jump at the last sample counts twice in tracks that time their
                        // samples, as the interval before it and as its own length. The duration
                        // then passes 32 bits although the interval still fits.
                        time += i == 11 && version == kByNeed ? 0xFFFFFFF0ull : i % 3 == 0 ? 3600 : 3100;
                        const uint32_t size = uniform ? 100 : 100 + uint32_t(i);
                        const bool newChunk = i % 4 == 0;
                        video.AddSample(offset, size, time, time, i % 5 == 0, newChunk);
                        audio.AddSample(offset, size, time, newChunk);
                        captions.AddSample(offset, uniform ? 4 : i % 2 ? 4 : 0, time, newChunk);
                        timecode.AddSample(offset, newChunk);
                        // The timecode track learns its length only here, so it is updated before
                        // each write. In the wide case the whole time is used, which ends at 36100
                        // + 0xFFFFFFF0, just past 2^32.
                        timecode.SetDuration(version == kByNeed ? time : time / 3600);
                        // Writing after each sample takes the track through its narrow form before
                        // the last samples widen it. The size is asked after the write and must
                        // match it, and a second write must repeat the bytes.
                        const Bytes first = Written(*track, out.io);
                        EXPECT_EQ(track->GetSize(), first.size());
                        last = Written(*track, out.io);
                        EXPECT_EQ(last, first);
                    }
                    EXPECT_EQ(ChildTypes(last, 0),
                              kind == kVideoTref ? (std::vector<std::string>{"tkhd", "edts", "tref", "mdia"})
                                                 : (std::vector<std::string>{"tkhd", "edts", "mdia"}));
                    WrittenTrack w(last);
                    // The media header is wide both when asked for and when the duration needs it.
                    EXPECT_EQ(IsVersion1(last, w.mdhd), version != kNarrow);
                    // When the width comes from need, tkhd and elst depend on the converted value:
                    // 90000 to 1000 shrinks the duration back into 32 bits, while a timecode track
                    // at 25 multiplies it by 40. No single answer holds, so these two are not
                    // checked.
                    if (version != kByNeed) {
                        EXPECT_EQ(IsVersion1(last, w.tkhd), version == kSwitched);
                        EXPECT_EQ(IsVersion1(last, w.elst), version == kSwitched);
                    }
                    const bool co64 = offsets != kNarrow;
                    EXPECT_NE(w.Table(co64 ? "co64" : "stco"), std::string::npos);
                    // The two offset tables exclude each other: a track has one or the other.
                    EXPECT_EQ(w.Table(co64 ? "stco" : "co64"), std::string::npos);
                    // Timecode samples all have the same size, whatever the loop asks for.
                    const bool uniformTable = kind >= kTimeCodeGmhd || uniform;
                    const uint32_t common = kind >= kCaptions ? 4 : 100;
                    // Offset 12 of stsz is the common sample size. 0 there means that the sizes
                    // are listed one by one.
                    EXPECT_EQ(ReadU32(last, w.Table("stsz") + 12), uniformTable ? common : 0u);
                }
            }
        }
    }
}

TEST(TrakAtom, LongDurationsSwitchTheHeadersToVersion1)
{
    Out out;
    CMp4VideoTrakAtom video(&out.io);
    // A gap just below 2^32 units keeps the time table in 32 bits, while the
    // gap plus the record's last-sample duration no longer fits them.
    const uint64_t late = 0xFFFFFFF0ull;
    // The record duration has all 32 bits set, so the total is 4294967280 + 4294967295 =
    // 8589934575.
    const _VIDEO_TRACK_INFO info = VideoInfo(90000, 0xFFFFFFFFull);
    video.SetTrackId(1);
    video.SetTrackInfo(&info);
    video.SetMovieTimeScale(1000);
    video.AddSample(0, 10, 0, 0, true, true);
    video.AddSample(10, 10, late, late, false, false);
    WrittenTrack w(Written(video, out.io));
    EXPECT_EQ(video.GetSize(), w.bytes.size());
    EXPECT_TRUE(IsVersion1(w.bytes, w.mdhd));
    EXPECT_EQ(MdhdDuration(w.bytes, w.mdhd), late + 0xFFFFFFFFull);
    // The movie-unit durations still fit.
    EXPECT_FALSE(IsVersion1(w.bytes, w.tkhd));
    EXPECT_FALSE(IsVersion1(w.bytes, w.elst));
    // Dividing by 90 converts from 90000 to 1000 units: 95443717 after truncation, far below 2^32.
    // So the version is chosen for each header separately.
    EXPECT_EQ(TkhdDuration(w.bytes, w.tkhd), (late + 0xFFFFFFFFull) / 90);
    // The table has one row giving both samples the gap between them. The record's duration shows
    // in the header total and not here.
    EXPECT_EQ(Entries(w.bytes, w.Table("stts"), 2), (std::vector<std::vector<uint32_t>>{{2, uint32_t(late)}}));
}

TEST(AudioTrakAtom, AlternateGroupAndEsIdFromTrackId)
{
    Out out;
    CMp4AudioTrakAtom audio(&out.io);
    const _AUDIO_TRACK_INFO info = AudioInfo(48000, 1024);
    audio.SetTrackId(7);
    audio.SetTrackInfo(&info);
    audio.AddSample(0, 10, 0, true);
    audio.SetMovieTimeScale(1000);
    WrittenTrack w(Written(audio, out.io));
    // The word at 40 of a version 0 tkhd holds the 16-bit layer above the 16-bit alternate group.
    EXPECT_EQ(ReadU32(w.bytes, w.tkhd + 40), 1u);  // layer 0, alternate group 1
    EXPECT_EQ(TkhdTrackId(w.bytes, w.tkhd), 7u);
    // esds: ES_Descriptor tag, 4-byte length, ES_ID.
    const std::string all(w.bytes.begin(), w.bytes.end());
    // The search finds the type field, and the box starts 4 bytes earlier at its size.
    const size_t esds = all.find("esds") - 4;
    // Must hold before the ES_ID is read: the tag at 12 and its four length bytes put the id at 17
    // and 18, high byte first.
    ASSERT_EQ(w.bytes[esds + 12], 0x03);
    EXPECT_EQ(uint32_t(w.bytes[esds + 17]) << 8 | w.bytes[esds + 18], 7u);
    EXPECT_NE(all.find("mp4a"), std::string::npos);
}

TEST(TCTrakAtom, DisabledAndItsSamplesSpanTheTrack)
{
    using Table = std::vector<std::vector<uint32_t>>;
    for (int samples : {1, 3}) {
        SCOPED_TRACE(samples);
        Out out;
        CMp4TCTrakAtom timecode(&out.io);
        const _TIMECODE_TRACK_INFO info = TimeCodeInfo(25);
        timecode.SetTrackId(3);
        timecode.SetTrackInfo(&info);
        // AddSample returns the number of samples so far, so the first call gives 1.
        for (int i = 0; i < samples; ++i)
            EXPECT_EQ(timecode.AddSample(uint64_t(i) * 4, i == 0), i + 1);
        timecode.SetMovieTimeScale(1000);
        timecode.SetDuration(125);
        WrittenTrack w(Written(timecode, out.io));
        EXPECT_EQ(ReadU32(w.bytes, w.tkhd + 8), 2u);  // version 0, flags 2: not enabled
        EXPECT_EQ(MdhdDuration(w.bytes, w.mdhd), 125u);
        // 125 units at 25 per second are 5 seconds, or 5000 in movie units.
        EXPECT_EQ(TkhdDuration(w.bytes, w.tkhd), 5000u);
        // The durations add up to the track's.
        const Table expected = samples == 1 ? Table{{1, 125}} : Table{{2, 0}, {1, 125}};
        EXPECT_EQ(Entries(w.bytes, w.Table("stts"), 2), expected);
    }
}

TEST(VideoTrakAtom, HoldsOneTimeCodeReferenceToTheLatestId)
{
    Out out;
    CMp4VideoTrakAtom video(&out.io);
    const _VIDEO_TRACK_INFO info = VideoInfo(1000, 40);
    video.SetTrackId(1);
    video.SetTrackInfo(&info);
    video.AddSample(0, 10, 0, 0, true, true);
    video.SetMovieTimeScale(1000);
    // The size without a reference is the baseline for both later checks.
    const uint32_t plain = uint32_t(Written(video, out.io).size());
    ASSERT_EQ(video.GetSize(), plain);
    EXPECT_TRUE(video.AddTimeCodeReference(3));
    EXPECT_TRUE(video.AddTimeCodeReference(5));
    // Two calls still add 20 bytes: the second id replaces the first instead of joining it, which
    // would add 24.
    EXPECT_EQ(video.GetSize(), plain + 20);
    const Bytes bytes = Written(video, out.io);
    const size_t tref = FindPath(bytes, 0, {"tref"});
    ASSERT_NE(tref, std::string::npos);
    // The bytes are cut out from the start of the tref box, so its own size field is compared too.
    EXPECT_EQ(Bytes(bytes.begin() + long(tref), bytes.begin() + long(tref) + 20),
              Be().U32(20).Type("tref").U32(12).Type("tmcd").U32(5).Bytes());

    // Held back while the timecode track is not written.
    video.SetWriteTref(false);
    // With the reference held back the size drops to the baseline again, so GetSize follows the
    // same switch as the write.
    EXPECT_EQ(video.GetSize(), plain);
    EXPECT_EQ(ChildTypes(Written(video, out.io), 0), (std::vector<std::string>{"tkhd", "edts", "mdia"}));
}

TEST(VideoTrakAtom, SetUpAgainKeepsTheSamples)
{
    Out out;
    CMp4VideoTrakAtom video(&out.io);
    const _VIDEO_TRACK_INFO first = VideoInfo(1000, 40);
    video.SetTrackId(1);
    video.SetTrackInfo(&first);
    video.AddSample(0, 10, 0, 0, true, true);
    video.AddSample(10, 10, 40, 40, false, false);
    // Timescale 0 falls back to 1000, and a sample duration of 0 leaves the last sample to take
    // the interval before it.
    _VIDEO_TRACK_INFO second = VideoInfo(0, 0);
    second.width = 640;
    second.height = 480;
    video.SetTrackId(2);
    video.SetTrackInfo(&second);
    EXPECT_EQ(video.GetSampleCount(), 2);
    // Samples at 0 and 40: 40 between them plus 40 for the last one.
    EXPECT_EQ(video.GetDuration(), 80u);  // the last interval, no record duration now
    video.SetMovieTimeScale(1000);
    WrittenTrack w(Written(video, out.io));
    EXPECT_EQ(TkhdTrackId(w.bytes, w.tkhd), 2u);
    // Width and height are 16.16 fixed point, so 640 is stored as 640 << 16.
    EXPECT_EQ(ReadU32(w.bytes, w.tkhd + 84), 640u << 16);
    EXPECT_EQ(ReadU32(w.bytes, w.tkhd + 88), 480u << 16);
    // The count follows the common size at offset 12. Both samples added before the second set-up
    // are still there.
    EXPECT_EQ(ReadU32(w.bytes, w.Table("stsz") + 16), 2u);  // uniform size 10, count 2
}
