// The movie box: track ids, the chunk rule, durations, switches, both forms
// of the write with the size check, and complete files read back by ffmpeg.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "atom/CMp4FileAtoms.h"
#include "interop/InteropUtil.h"
#include "io/CFileIO.h"
#include "kvmp4.h"
#include "moov/CMp4MoovAtom.h"
#include "track_boxes.h"

using namespace boxtest;
using namespace tracktest;

namespace {

// A written movie box: its header and its tracks by id.
struct WrittenMoov {
    Bytes bytes;
    size_t mvhd;

    // The header is looked up in the member, not in the parameter, which is empty after the move.
    // Every offset handed out by this type counts from the start of the movie box, so a caller
    // must pass it together with bytes.
    explicit WrittenMoov(Bytes b) : bytes(std::move(b)) { mvhd = FindPath(bytes, 0, {"mvhd"}); }

    std::vector<size_t> Tracks() const { return FindAll(bytes, 0, "trak"); }
    // Searches by the id inside "tkhd" and not by position, because the order of the tracks in the
    // box depends on the form of the write. An id that no track carries gives npos, which the
    // tests use to show that an old id is gone.
    size_t Track(uint32_t id) const
    {
        for (size_t trak : Tracks()) {
            if (TkhdTrackId(bytes, FindPath(bytes, trak, {"tkhd"})) == id)
                return trak;
        }
        return std::string::npos;
    }
    size_t In(uint32_t id, std::initializer_list<const char*> path) const { return FindPath(bytes, Track(id), path); }
    // Gives the offset of the table box itself, so a caller adds the box header to reach a field:
    // in "stsz" the sample count lies at +16, after size, type, version with flags and the common
    // sample size.
    size_t Table(uint32_t id, const char* type) const
    {
        return FindPath(bytes, In(id, {"mdia", "minf", "stbl"}), {type});
    }
};

using Table = std::vector<std::vector<uint32_t>>;

// Every track described and fed, metadata set: the largest tree.
void FillAll(CMp4MoovAtom& moov, int rounds, uint64_t base)
{
    // The offsets are only numbers for the tables: no sample data is written at them. A caller
    // that fills in several rounds must choose bases far enough apart that the times keep rising.
    for (int i = 0; i < rounds; ++i) {
        const uint64_t t = base + uint64_t(i);
        moov.AddVideoSample(1000 + t * 100, 50 + uint32_t(t % 7), t * 40, t * 40, t % 25 == 0);
        moov.AddAudioSample(1050 + t * 100, 20, t * 1024);
        // Captions come at every third step and alternate between 4 bytes and none: t = 3 gives 4,
        // t = 6 gives 0. So the size table always meets empty samples once t reaches 6.
        if (t % 3 == 0)
            moov.AddSubtitleSample(1070 + t * 100, t % 2 ? 4 : 0, t * 40);
        if (t % 10 == 0)
            moov.AddTimeCodeSample(1080 + t * 100);
    }
}

// Video at 1000 and audio at 48000 with the record durations given, the
// timecode at 25 per second and, with `captions`, the caption track.
void DescribeTracks(CMp4MoovAtom& moov, uint64_t videoDuration, uint64_t audioDuration, bool captions = false)
{
    const _VIDEO_TRACK_INFO v = VideoInfo(1000, videoDuration);
    const _AUDIO_TRACK_INFO a = AudioInfo(48000, audioDuration);
    const _SUBTITLE_TRACK_INFO c = CaptionInfo();
    const _TIMECODE_TRACK_INFO t = TimeCodeInfo(25);
    // The order of these calls fixes the track ids the tests look up: video 1, audio 2, timecode 3
    // and captions 4.
    moov.SetVideoTrack(&v);
    moov.SetAudioTrack(&a);
    moov.SetTimeCodeTrack(&t);
    if (captions)
        moov.SetSubtitleTrack(&c);
}

// An ASSERT in a helper leaves only the helper, so a test goes on after a failure here, though it
// is already marked as failed.
void DescribeAll(CMp4MoovAtom& moov)
{
    // The video record gives no sample duration, so the length of the last video sample has to
    // come from the sample times, while audio has 1024 units per sample from its record.
    DescribeTracks(moov, 0, 1024, true);
    ASSERT_TRUE(moov.GetMeta().SetMetaData("title", "A title", 0, MP4_DATA_UTF8, nullptr));
    ASSERT_TRUE(moov.GetMeta().SetMetaData("com.example.note", "note", 4, MP4_DATA_RAW, nullptr));
}

// A stream whose writes fail after `limit` bytes.
class FailingBuffer : public CBufferIO
{
public:
    explicit FailingBuffer(uint64_t limit) : m_limit(limit) { Open(nullptr); }
    void Write(const void* src, uint32_t count) override
    {
        // The check comes before the write, so a refused write leaves none of its bytes. It counts
        // from the stream length and not from the position: with 398 bytes present and a limit of
        // 400, patching a 4-byte size at the start fails too. The macro throws the int that the
        // test below catches.
        if (GetLength() + count > m_limit)
            KVMP4_WRITE_ERROR();
        CBufferIO::Write(src, count);
    }

private:
    uint64_t m_limit;
};

}  // namespace

TEST(MoovAtom, WithoutTracksHoldsHeaderAndUserDataOnly)
{
    Out out;
    CMp4MoovAtom moov(&out.io);
    EXPECT_EQ(moov.GetDurationMs(), 0u);
    EXPECT_EQ(moov.GetVideoBitrate(), 0.0);
    EXPECT_EQ(moov.GetAudioBitrate(), 0.0);
    const uint32_t size = moov.GetSize();
    WrittenMoov w(Written(moov, out.io));
    EXPECT_EQ(ChildTypes(w.bytes, 0), (std::vector<std::string>{"mvhd", "udta"}));
    EXPECT_EQ(size, w.bytes.size());
    // The user data box starts at 116, after the 8-byte header of the movie box and a version 0
    // "mvhd" of 108 bytes; its own size field supplies the rest of the sum.
    EXPECT_EQ(size, 8 + 108 + ReadU32(w.bytes, 8 + 108));
    EXPECT_EQ(MvhdDuration(w.bytes, w.mvhd), 0u);
    // The next id is 2 even though no track took id 1.
    EXPECT_EQ(MvhdNextTrackId(w.bytes, w.mvhd), 2u);
}

TEST(MoovAtom, TrackIdsFollowTheCalls)
{
    Out out;
    CMp4MoovAtom moov(&out.io);
    const _VIDEO_TRACK_INFO v = VideoInfo(1000, 40);
    const _AUDIO_TRACK_INFO a = AudioInfo(48000, 1024);
    EXPECT_TRUE(moov.SetAudioTrack(&a));
    EXPECT_TRUE(moov.SetVideoTrack(&v));
    // Adding a sample returns the id of its track. Audio was described first, so it has id 1 here
    // and video has 2, the reverse of what DescribeTracks gives.
    EXPECT_EQ(moov.AddAudioSample(100, 10, 0), 1u);
    EXPECT_EQ(moov.AddVideoSample(200, 10, 0, 0, true), 2u);
    {
        WrittenMoov w(Written(moov, out.io));
        EXPECT_EQ(MvhdNextTrackId(w.bytes, w.mvhd), 3u);
        EXPECT_NE(w.In(1, {"mdia", "minf", "smhd"}), std::string::npos);
        EXPECT_NE(w.In(2, {"mdia", "minf", "vmhd"}), std::string::npos);
    }
    // Described again: the next id, the samples stay, the ES_ID follows.
    EXPECT_TRUE(moov.SetAudioTrack(&a));
    EXPECT_EQ(moov.AddAudioSample(300, 10, 1024), 3u);
    WrittenMoov w(Written(moov, out.io));
    EXPECT_EQ(MvhdNextTrackId(w.bytes, w.mvhd), 4u);
    EXPECT_EQ(w.Track(1), std::string::npos);
    // The sample added under id 1 and the one added under id 3 are both counted: a new description
    // changes the id and keeps the tables.
    EXPECT_EQ(ReadU32(w.bytes, w.Table(3, "stsz") + 16), 2u);
    const size_t stsd = w.Table(3, "stsd");
    const std::string entry(w.bytes.begin() + long(stsd), w.bytes.begin() + long(stsd + ReadU32(w.bytes, stsd)));
    // The search finds the type field, and the box starts 4 bytes before it, at its size.
    const size_t esds = entry.find("esds") - 4;
    // The ES_ID is a big-endian 16-bit number at +17: 12 bytes of box header with version and
    // flags, 1 tag byte and 4 length bytes come before it. It must equal the new track id.
    EXPECT_EQ(uint32_t(uint8_t(entry[esds + 17])) << 8 | uint8_t(entry[esds + 18]), 3u);
}

TEST(MoovAtom, ConsecutiveSamplesOfOneTrackShareAChunk)
{
    Out out;
    CMp4MoovAtom moov(&out.io);
    DescribeTracks(moov, 40, 1024);
    // The samples lie back to back in the order v v a v t t a a. A chunk ends where another
    // track's sample comes in between, so video gets chunks at 100 and 128, audio at 120 and 146,
    // and timecode a single one at 138.
    moov.AddVideoSample(100, 10, 0, 0, true);
    moov.AddVideoSample(110, 10, 40, 40, false);
    moov.AddAudioSample(120, 8, 0);
    moov.AddVideoSample(128, 10, 80, 80, false);
    moov.AddTimeCodeSample(138);
    moov.AddTimeCodeSample(142);
    moov.AddAudioSample(146, 8, 1024);
    moov.AddAudioSample(154, 8, 2048);
    WrittenMoov w(Written(moov, out.io));
    // A row of "stsc" is first chunk, samples per chunk and description index. Video has two
    // samples in chunk 1 and one in chunk 2, hence {1, 2, 1} and {2, 1, 1}.
    EXPECT_EQ(Entries(w.bytes, w.Table(1, "stsc"), 3), (Table{{1, 2, 1}, {2, 1, 1}}));
    EXPECT_EQ(Entries(w.bytes, w.Table(1, "stco"), 1), (Table{{100}, {128}}));
    EXPECT_EQ(Entries(w.bytes, w.Table(2, "stsc"), 3), (Table{{1, 1, 1}, {2, 2, 1}}));
    EXPECT_EQ(Entries(w.bytes, w.Table(2, "stco"), 1), (Table{{120}, {146}}));
    EXPECT_EQ(Entries(w.bytes, w.Table(3, "stsc"), 3), (Table{{1, 2, 1}}));
    EXPECT_EQ(Entries(w.bytes, w.Table(3, "stco"), 1), (Table{{138}}));
}

// Samples handed to tracks not yet set up (both without an id) open their
// own chunks: every sample of a track stays in its chunk table.
TEST(MoovAtom, TracksWithoutAnIdStillOpenTheirOwnChunks)
{
    Out out;
    CMp4MoovAtom moov(&out.io);
    // Neither track has an id yet, so a chunk rule that compared only ids would take the timecode
    // sample for a continuation of the audio chunk, and offset 108 would be missing from the
    // timecode table.
    moov.AddAudioSample(100, 8, 0);
    moov.AddTimeCodeSample(108);
    const _AUDIO_TRACK_INFO a = AudioInfo(48000, 1024);
    const _TIMECODE_TRACK_INFO t = TimeCodeInfo(25);
    moov.SetAudioTrack(&a);
    moov.SetTimeCodeTrack(&t);
    moov.AddAudioSample(112, 8, 1024);
    moov.AddTimeCodeSample(120);
    WrittenMoov w(Written(moov, out.io));
    // One row stands for both chunks: "stsc" gets a new row only where the number of samples per
    // chunk changes. The two chunks show in the offsets that follow.
    EXPECT_EQ(Entries(w.bytes, w.Table(1, "stsc"), 3), (Table{{1, 1, 1}}));
    EXPECT_EQ(Entries(w.bytes, w.Table(1, "stco"), 1), (Table{{100}, {112}}));
    EXPECT_EQ(Entries(w.bytes, w.Table(2, "stsc"), 3), (Table{{1, 1, 1}}));
    EXPECT_EQ(Entries(w.bytes, w.Table(2, "stco"), 1), (Table{{108}, {120}}));
}

TEST(MoovAtom, MovieAndTimeCodeDurationsFollowTheLongerTrack)
{
    struct Case {
        uint64_t videoEnd;   // ms, timescale 1000
        uint64_t audioEnd;   // units of 48 kHz
        uint64_t movieMs;
    } cases[] = {{5000, 96000, 5000}, {1000, 96000, 2000}};
    // In the first case video is longer, 5000 ms against 96000 / 48 = 2000 ms of audio; in the
    // second audio is longer, 2000 ms against 1000 ms. Both directions are needed to show that the
    // movie takes the maximum.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.videoEnd);
        Out out;
        CMp4MoovAtom moov(&out.io);
        DescribeTracks(moov, 40, 1024);
        moov.AddTimeCodeSample(0);
        moov.AddVideoSample(4, 10, 0, 0, true);
        // The last sample starts one record duration before the end, and that duration is then
        // added to it: 4960 + 40 = 5000 ms. The audio does the same with 94976 + 1024 = 96000
        // units.
        moov.AddVideoSample(14, 10, c.videoEnd - 40, c.videoEnd - 40, false);
        moov.AddAudioSample(24, 10, 0);
        moov.AddAudioSample(34, 10, c.audioEnd - 1024);
        EXPECT_EQ(moov.GetDurationMs(), c.movieMs);
        WrittenMoov w(Written(moov, out.io));
        EXPECT_EQ(MvhdDuration(w.bytes, w.mvhd), c.movieMs);
        EXPECT_EQ(TkhdDuration(w.bytes, w.In(2, {"tkhd"})), c.audioEnd / 48);
        // The timecode track spans the video track, in its own units.
        EXPECT_EQ(MdhdDuration(w.bytes, w.In(3, {"mdia", "mdhd"})), c.videoEnd / 40);
        EXPECT_EQ(TkhdDuration(w.bytes, w.In(3, {"tkhd"})), c.videoEnd);
        // A single timecode sample lasts for the whole video: 5000 ms at 40 ms per frame make 125
        // frames. In the second case it has 25 frames although the movie lasts 2000 ms, so the
        // timecode follows the video and not the longest track.
        EXPECT_EQ(Entries(w.bytes, w.Table(3, "stts"), 2), (Table{{1, uint32_t(c.videoEnd / 40)}}));
    }
}

TEST(MoovAtom, RecordDurationCountsBeforeAnySample)
{
    Out out;
    CMp4MoovAtom moov(&out.io);
    const _VIDEO_TRACK_INFO v = VideoInfo(1000, 40);
    moov.SetVideoTrack(&v);
    EXPECT_EQ(moov.GetDurationMs(), 40u);
}

TEST(MoovAtom, PositionedWriteReturnsTheWriterWhereItStood)
{
    const auto build = [](CMp4MoovAtom& moov) {
        const _VIDEO_TRACK_INFO v = VideoInfo(1000, 40);
        const _AUDIO_TRACK_INFO a = AudioInfo(48000, 1024);
        moov.SetVideoTrack(&v);
        moov.SetAudioTrack(&a);
        moov.AddVideoSample(10, 10, 0, 0, true);
        moov.AddAudioSample(20, 10, 0);
    };
    // The reference is written with the plain form into an empty stream. Its bytes can be compared
    // with a box at 100 or 300 because the chunk offsets are the absolute numbers given with the
    // samples and do not depend on where the box lies.
    Out reference;
    CMp4MoovAtom own(&reference.io);
    build(own);
    const Bytes expected = Written(own, reference.io);

    // At the writer's own position: it stays at the start of the box.
    {
        Out out;
        CMp4MoovAtom moov(&out.io);
        build(moov);
        out.io.Write(Bytes(100, 0xAB).data(), 100);
        moov.Write(100);
        // After a positioned write at its own position the writer stands at the start of the new
        // box and not at its end, so a caller that wants to append must seek to the end first.
        EXPECT_EQ(out.io.Tell(), 100);
        const Bytes all = out.All();
        EXPECT_EQ(Bytes(all.begin() + 100, all.end()), expected);
    }
    // Elsewhere: it returns to where it was.
    {
        Out out;
        CMp4MoovAtom moov(&out.io);
        build(moov);
        out.io.Write(Bytes(300, 0xAB).data(), 300);
        // The target of the write and the position to restore now differ, 300 and 50, so a write
        // that merely went back to the start of the box would be found out.
        out.io.Seek(50, 0);
        moov.Write(300);
        EXPECT_EQ(out.io.Tell(), 50);
        const Bytes all = out.All();
        EXPECT_EQ(Bytes(all.begin() + 300, all.end()), expected);
        // The last filler byte before the box is intact, so the write began exactly at the
        // position asked for.
        EXPECT_EQ(all[299], 0xAB);
    }
}

TEST(MoovAtom, CaptionAndTimeCodeOrderDependsOnTheForm)
{
    Out out;
    CMp4MoovAtom moov(&out.io);
    const _SUBTITLE_TRACK_INFO c = CaptionInfo();
    const _TIMECODE_TRACK_INFO t = TimeCodeInfo(25);
    moov.SetSubtitleTrack(&c);
    moov.SetTimeCodeTrack(&t);
    moov.AddSubtitleSample(0, 4, 0);
    moov.AddTimeCodeSample(4);
    const auto trackIds = [](const Bytes& b) {
        std::vector<uint32_t> ids;
        for (size_t trak : FindAll(b, 0, "trak"))
            ids.push_back(TkhdTrackId(b, FindPath(b, trak, {"tkhd"})));
        return ids;
    };
    // Captions were described first and have id 1, timecode has id 2. The plain form puts the
    // timecode track first, the positioned form the caption track; the ids themselves stay the
    // same.
    EXPECT_EQ(trackIds(Written(moov, out.io)), (std::vector<uint32_t>{2, 1}));
    // The second box goes behind the first in the same stream, so the slice for the comparison
    // starts at the old length.
    const uint64_t at = out.io.GetLength();
    moov.Write(at);
    const Bytes all = out.All();
    EXPECT_EQ(trackIds(Bytes(all.begin() + long(at), all.end())), (std::vector<uint32_t>{1, 2}));
}

TEST(MoovAtom, SwitchesReachEveryTrack)
{
    for (int form = 0; form < 2; ++form) {
        const bool on = form == 1;
        SCOPED_TRACE(on);
        Out out;
        CMp4MoovAtom moov(&out.io);
        // The switches are set before any track is described, so what is checked is that they also
        // reach tracks set up afterwards.
        if (on) {
            moov.SetUseCo64();
            moov.SetUseVersion1();
            moov.SetTimeCodeUseNmhd(true);
        }
        DescribeAll(moov);
        FillAll(moov, 30, 0);
        WrittenMoov w(Written(moov, out.io));
        EXPECT_EQ(IsVersion1(w.bytes, w.mvhd), on);
        ASSERT_EQ(w.Tracks().size(), 4u);
        for (uint32_t id = 1; id <= 4; ++id) {
            SCOPED_TRACE(id);
            EXPECT_EQ(IsVersion1(w.bytes, w.In(id, {"tkhd"})), on);
            EXPECT_EQ(IsVersion1(w.bytes, w.In(id, {"edts", "elst"})), on);
            EXPECT_EQ(IsVersion1(w.bytes, w.In(id, {"mdia", "mdhd"})), on);
            // The two offset boxes exclude each other: each track has "co64" with the switch on
            // and "stco" with it off, and never both, although all offsets here are small.
            EXPECT_EQ(w.Table(id, "co64") != std::string::npos, on);
            EXPECT_EQ(w.Table(id, "stco") != std::string::npos, !on);
        }
        // Track 3 is the timecode track; only its media header depends on this switch.
        EXPECT_EQ(w.In(3, {"mdia", "minf", "nmhd"}) != std::string::npos, on);
        EXPECT_EQ(w.In(3, {"mdia", "minf", "gmhd"}) != std::string::npos, !on);
    }
}

TEST(MoovAtom, VideoRefersToTheCurrentWrittenTimeCodeTrack)
{
    Out out;
    CMp4MoovAtom moov(&out.io);
    const _VIDEO_TRACK_INFO v = VideoInfo(1000, 40);
    const _TIMECODE_TRACK_INFO t = TimeCodeInfo(25);
    moov.SetVideoTrack(&v);
    moov.SetTimeCodeTrack(&t);
    moov.AddVideoSample(0, 10, 0, 0, true);
    {
        // No timecode sample: no timecode track, no reference to it.
        LogCapture log;
        WrittenMoov w(Written(moov, out.io));
        // The size is asked for after the write, and it must leave out the skipped timecode track
        // just as the written bytes do.
        EXPECT_EQ(moov.GetSize(), w.bytes.size());
        EXPECT_EQ(w.In(1, {"tref"}), std::string::npos);
        // The empty track here is the timecode track, and this is the exact line logged when it is
        // left out of the write. The write itself goes on and does not throw.
        EXPECT_EQ(log.Text(), "error audio track samples 0 [Write]\n");
    }
    moov.AddTimeCodeSample(10);
    {
        WrittenMoov w(Written(moov, out.io));
        const size_t tref = w.In(1, {"tref"});
        ASSERT_NE(tref, std::string::npos);
        // The reference box is 20 bytes: its 8-byte header and a "tmcd" box of 12, made of another
        // header and one 32-bit track id.
        EXPECT_EQ(Bytes(w.bytes.begin() + long(tref), w.bytes.begin() + long(tref) + 20),
                  Be().U32(20).Type("tref").U32(12).Type("tmcd").U32(2).Bytes());
    }
    // Described again: one reference, to the new id.
    moov.SetTimeCodeTrack(&t);
    WrittenMoov w(Written(moov, out.io));
    EXPECT_EQ(MvhdNextTrackId(w.bytes, w.mvhd), 4u);
    const size_t tref = w.In(1, {"tref"});
    ASSERT_NE(tref, std::string::npos);
    // The size of 20 also proves that the old reference was replaced: a second id in the list
    // would make it 24.
    EXPECT_EQ(Bytes(w.bytes.begin() + long(tref), w.bytes.begin() + long(tref) + 20),
              Be().U32(20).Type("tref").U32(12).Type("tmcd").U32(3).Bytes());
    EXPECT_NE(w.Track(3), std::string::npos);
}

TEST(MoovAtom, SizeMatchesEveryWriteOfAFullTree)
{
    for (int form = 0; form < 16; ++form) {
        // Each bit of the counter is one option, so the 16 rounds cover every combination: form 5
        // is version1 with nmhd, written in the plain form.
        const bool version1 = form & 1, co64 = form & 2, nmhd = form & 4, positioned = form & 8;
        SCOPED_TRACE(testing::Message() << "version1 " << version1 << " co64 " << co64 << " nmhd " << nmhd
                                        << " positioned " << positioned);
        Out out;
        CMp4MoovAtom moov(&out.io);
        if (version1)
            moov.SetUseVersion1();
        if (co64)
            moov.SetUseCo64();
        moov.SetTimeCodeUseNmhd(nmhd);
        DescribeAll(moov);
        LogCapture log;
        for (int round = 0; round < 6; ++round) {
            // Round r starts at time 40r and adds 1 + 7r steps, at most 36, so the rounds never
            // overlap and times keep rising. Round 0 adds only t = 0, which still feeds all four
            // tracks, since 0 is a multiple of 3 and of 10; without that a track would be empty
            // and the log would not stay clear.
            FillAll(moov, 1 + round * 7, uint64_t(round) * 40);
            for (int again = 0; again < 2; ++again) {
                const uint64_t start = out.io.GetLength();
                if (positioned) {
                    out.io.Seek(0, 0);
                    moov.Write(start);
                    EXPECT_EQ(out.io.Tell(), 0);
                    out.io.Seek(0, 2);
                } else {
                    moov.Write();
                }
                const uint64_t written = out.io.GetLength() - start;
                EXPECT_EQ(moov.GetSize(), written);
                // The size field at the start of the box must agree with the bytes really added,
                // independently of what GetSize reports.
                EXPECT_EQ(ReadU32(out.All(), start), written);
                if (again == 1) {
                    // The same state writes the same bytes.
                    const Bytes all = out.All();
                    // The previous copy lies directly before this one and has the same length, so
                    // it begins at start - written. A write that changed the tables, for example
                    // by adding the last duration twice, would show here.
                    EXPECT_EQ(Bytes(all.begin() + long(start - written), all.begin() + long(start)),
                              Bytes(all.begin() + long(start), all.end()));
                }
            }
        }
        EXPECT_EQ(log.Text(), "");
    }
}

TEST(MoovAtom, QueriesBetweenSamplesLeaveTheBytesAlone)
{
    // Builds the same movie with or without queries after each step. A query has to work out a
    // duration for a last sample that has no successor yet; if it stored that value, the next
    // sample would find other tables and the bytes would differ.
    const auto write = [](bool queries) {
        Out out;
        CMp4MoovAtom moov(&out.io);
        // No record durations: every last-sample duration comes from the times.
        DescribeTracks(moov, 0, 0, true);
        for (uint64_t i = 0; i < 6; ++i) {
            moov.AddVideoSample(100 + i * 30, 10, 5000 + i * 40, 5000 + i * 40, i == 0);
            moov.AddAudioSample(110 + i * 30, 10, 96000 + i * 1024);
            moov.AddSubtitleSample(120 + i * 30, 10, 7000 + i * 40);
            if (i == 0)
                moov.AddTimeCodeSample(130);
            if (queries) {
                moov.GetDurationMs();
                moov.GetVideoBitrate();
                moov.GetAudioBitrate();
                moov.GetSize();
            }
        }
        return Written(moov, out.io);
    };
    const Bytes plain = write(false);
    EXPECT_EQ(write(true), plain);
    // The last video sample lasts the interval before it: 5 x 40 + 40 ms.
    WrittenMoov w(plain);
    // The video times begin at 5000 ms, yet the duration is 240 and not 5240: it is counted from
    // the first sample.
    EXPECT_EQ(MvhdDuration(w.bytes, w.mvhd), 240u);
    EXPECT_EQ(MdhdDuration(w.bytes, w.In(3, {"mdia", "mdhd"})), 6u);  // 240 ms at 25 per second
}

TEST(MoovAtom, LongDurationsAndFarOffsetsWidenOnlyTheBoxesThatNeedIt)
{
    Out out;
    CMp4MoovAtom moov(&out.io);
    // A video gap just under 2^32 ms with a last-sample duration of as much
    // again: about 99 days, past 32 bits in every unit of the movie.
    DescribeTracks(moov, 0xFFFFFFFFull, 1024);
    moov.AddVideoSample(100, 10, 0, 0, true);
    moov.AddTimeCodeSample(110);
    moov.AddAudioSample(114, 10, 0);
    // The step between the two video samples, 0xFFFFFFF0, still fits the 32-bit field of a time
    // table entry, and so does the record duration. Only their sum, 8589934575 ms, does not.
    moov.AddVideoSample(0x1'0000'0000ull, 10, 0xFFFFFFF0ull, 0xFFFFFFF0ull, false);
    LogCapture log;
    WrittenMoov w(Written(moov, out.io));
    EXPECT_EQ(moov.GetSize(), w.bytes.size());
    EXPECT_EQ(log.Text(), "");
    const uint64_t videoMs = 0xFFFFFFF0ull + 0xFFFFFFFFull;
    EXPECT_TRUE(IsVersion1(w.bytes, w.mvhd));
    EXPECT_EQ(MvhdDuration(w.bytes, w.mvhd), videoMs);
    EXPECT_TRUE(IsVersion1(w.bytes, w.In(1, {"tkhd"})));
    EXPECT_TRUE(IsVersion1(w.bytes, w.In(1, {"edts", "elst"})));
    EXPECT_TRUE(IsVersion1(w.bytes, w.In(1, {"mdia", "mdhd"})));
    // The audio track has a single sample of 1024 units, about 21 ms, so it must keep the 32-bit
    // form although the movie around it has been widened.
    EXPECT_FALSE(IsVersion1(w.bytes, w.In(2, {"tkhd"})));
    EXPECT_FALSE(IsVersion1(w.bytes, w.In(2, {"mdia", "mdhd"})));
    // The timecode track spans the video: in movie units it needs 64 bits,
    // in its own 25 per second it still fits.
    EXPECT_TRUE(IsVersion1(w.bytes, w.In(3, {"tkhd"})));
    EXPECT_FALSE(IsVersion1(w.bytes, w.In(3, {"mdia", "mdhd"})));
    EXPECT_EQ(TkhdDuration(w.bytes, w.In(1, {"tkhd"})), videoMs);
    EXPECT_EQ(ElstDuration(w.bytes, w.In(1, {"edts", "elst"})), videoMs);
    // 8589934575 x 25 / 1000 gives 214748364 after rounding down, well inside 32 bits. That is why
    // this header stays narrow while the track header does not.
    EXPECT_EQ(MdhdDuration(w.bytes, w.In(3, {"mdia", "mdhd"})), videoMs * 25 / 1000);
    // Only the video track has a chunk past 4 GiB.
    EXPECT_EQ(Entries(w.bytes, w.Table(1, "co64"), 2), (Table{{0, 100}, {1, 0}}));
    EXPECT_EQ(w.Table(1, "stco"), std::string::npos);
    EXPECT_NE(w.Table(2, "stco"), std::string::npos);
    EXPECT_NE(w.Table(3, "stco"), std::string::npos);
}

TEST(MoovAtom, ErrorsDuringTheWritePassThrough)
{
    // A failing stream: the positioned form stops where the error struck.
    {
        testing::internal::CaptureStdout();
        // 400 bytes are far too few for four tracks with metadata, so the failure strikes in the
        // middle of the tree, after part of it has been written.
        FailingBuffer io(400);
        CMp4MoovAtom moov(&io);
        DescribeAll(moov);
        FillAll(moov, 10, 0);
        // Starts at 0, so a write that throws nothing fails the comparison below as well.
        int thrown = 0;
        try {
            moov.Write(0);
        } catch (int code) {
            thrown = code;
        }
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(thrown, -1);
    }
    // Unusable H.264 parameter sets.
    {
        testing::internal::CaptureStdout();
        Out out;
        CMp4MoovAtom moov(&out.io);
        _VIDEO_TRACK_INFO v = VideoInfo(1000, 40);
        // The record now carries no parameter sets. Describing the track and adding a sample lie
        // outside the try block: the error is expected only when the box is written.
        v.codecData = _VIDEO_CODEC_DATA{};
        moov.SetVideoTrack(&v);
        moov.AddVideoSample(0, 10, 0, 0, true);
        int thrown = 0;
        try {
            moov.Write();
        } catch (int code) {
            thrown = code;
        }
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(thrown, 49);
    }
}

// ---- Sizes kept up to date, offsets widened once, refused growth ------------

namespace {

// One sample for the movie box: its track, where it lies, its size and time.
struct MoovSample {
    char kind;  // 'v'ideo, 'a'udio, 'c'aption, 't'imecode
    uint64_t offset;
    uint32_t size;
    uint64_t time;
    // Read for video samples only; Add passes it to no other track.
    bool key;
};

// Interleaved samples of all four tracks with varied sizes (runs of equal
// sizes and changes), changing time steps and chunk lengths; from `far` on
// the offsets lie past 4 GiB.
std::vector<MoovSample> VariedSamples(uint32_t seed, size_t count, size_t far)
{
    // The numbers are taken straight from the generator with a remainder and without a library
    // distribution, so a seed gives the same samples with every standard library.
    std::mt19937 rng(seed);
    std::vector<MoovSample> samples;
    // Each kind keeps its own clock, while all share one offset that grows by the size of every
    // sample, so the samples lie back to back as in a file.
    uint64_t offset = 48, vt = 0, at = 0, ct = 0;
    uint32_t videoSize = 900, audioSize = 300, videoStep = 40;
    for (size_t i = 0; i < count; ++i) {
        // The jump happens once and stays in the running offset, so every later sample lies beyond
        // 2^32 as well. With far at or above count it never happens.
        if (i == far)
            offset += 0x1'0000'0000ull;
        const uint32_t r = rng() % 100;
        if (rng() % 50 == 0)
            videoStep = 30 + rng() % 20;  // a new time step closes a run
        // Audio mostly keeps its size, which makes long runs of equal sizes; about one step in
        // twenty draws a new one, either 300 again or a value from 200 to 399.
        if (rng() % 20 == 0)
            audioSize = rng() % 4 == 0 ? 300 : 200 + rng() % 200;
        MoovSample s{};
        // Of 100 draws about 45 are video, 45 audio, 7 captions and 3 timecode. Neighbours of the
        // same kind come up by chance, which gives chunks of varying length.
        if (r < 45) {
            videoSize = rng() % 3 == 0 ? videoSize : 500 + rng() % 2000;
            s = {'v', offset, videoSize, vt, rng() % 12 == 0};
            vt += videoStep;
        } else if (r < 90) {
            s = {'a', offset, audioSize, at, false};
            at += 1024;
        } else if (r < 97) {
            // A third of the captions are empty. They do not move the offset, so the next sample
            // starts at the same place as the empty one.
            s = {'c', offset, rng() % 3 == 0 ? 0u : uint32_t(10 * (1 + rng() % 3)), ct, false};
            ct += 40 + rng() % 3;
        } else {
            // The time stays 0 because a timecode sample is handed over by its offset alone.
            s = {'t', offset, 4, 0, false};
        }
        samples.push_back(s);
        offset += s.size;
    }
    return samples;
}

void Add(CMp4MoovAtom& moov, const MoovSample& s)
{
    switch (s.kind) {
    case 'v': moov.AddVideoSample(s.offset, s.size, s.time, s.time, s.key); break;
    case 'a': moov.AddAudioSample(s.offset, s.size, s.time); break;
    case 'c': moov.AddSubtitleSample(s.offset, s.size, s.time); break;
    default: moov.AddTimeCodeSample(s.offset); break;
    }
}

// A growth hook that counts the buffer growths and refuses the one numbered
// `refuse` (none when negative), while alive.
int g_growths = 0;
// Growths are numbered from 0, so a negative value matches none of them.
int g_refuse = -1;

void* CountingGrow(void* block, size_t size)
{
    // The counter advances for a refused growth too, so a number is refused exactly once and the
    // next request goes through. Returning null without touching the block leaves the old contents
    // valid, as a failing realloc does.
    return g_growths++ == g_refuse ? nullptr : realloc(block, size);
}

struct GrowthRefusal {
    // The hook is one for all buffers and the counters are globals, so only one of these may be
    // alive at a time. Each new one starts the numbering again at 0.
    explicit GrowthRefusal(int refuse) : previous(CBufferIO::SetGrowFunction(CountingGrow))
    {
        g_growths = 0;
        g_refuse = refuse;
    }
    // Puts back the function that was in place before, so buffers growing after this scope are
    // neither counted nor refused.
    ~GrowthRefusal() { CBufferIO::SetGrowFunction(previous); }
    CBufferIO::GrowFn previous;
};

}  // namespace

TEST(MoovAtom, SizeKeptUpToDateMatchesFullWritesOfManyVariedSamples)
{
    const uint32_t seed = 20270101;
    // Printed so that a failing run can be repeated with the same samples.
    std::printf("varied samples from seed %u\n", seed);
    const std::vector<MoovSample> samples = VariedSamples(seed, 60000, 45000);
    Out out;
    CMp4MoovAtom moov(&out.io);
    DescribeAll(moov);
    std::mt19937 rng(seed);
    LogCapture log;
    size_t next = 0;
    while (next < samples.size()) {
        // Batches of 1 to 4000 samples stop the run at arbitrary points, such as inside a run of
        // equal sizes or inside an open chunk. The jump past 4 GiB at sample 45000 falls in one of
        // them.
        const size_t batch = 1 + rng() % 4000;
        for (size_t end = std::min(samples.size(), next + batch); next < end; ++next)
            Add(moov, samples[next]);
        const uint32_t before = moov.GetSize();
        const Bytes bytes = Written(moov, out.io);
        ASSERT_EQ(ReadU32(bytes, 0), bytes.size());
        ASSERT_EQ(moov.GetSize(), bytes.size()) << "after " << next << " samples";
        // Before a write each written track's time table may still lack its
        // pending entry (8 bytes; 16 for the timecode table, whose last sample
        // has an entry of its own); nothing else differs.
        ASSERT_LE(before, bytes.size());
        ASSERT_EQ((bytes.size() - before) % 8, 0u);
        // Video, audio and captions may each lack 8 bytes and the timecode 16: 3 x 8 + 16 = 40,
        // the same as 5 x 8.
        ASSERT_LE(bytes.size() - before, 5 * 8u);
        // Each batch writes into a freshly opened stream, while the movie box keeps its samples in
        // its own tables and goes on from them.
        out.io.Close();
        out.io.Open(nullptr);
    }
    EXPECT_EQ(log.Text(), "");
}

TEST(MoovAtom, ChunkOffsetsWidenOnceWhenAnOffsetReachesFourGiB)
{
    Out out;
    CMp4MoovAtom moov(&out.io);
    DescribeTracks(moov, 40, 1024);
    LogCapture log;  // the timecode track holds no samples
    moov.AddVideoSample(100, 10, 0, 0, true);
    moov.AddAudioSample(110, 10, 0);
    moov.AddVideoSample(0xFFFF'FFFFull, 10, 40, 40, false);  // the last offset "stco" holds
    moov.AddAudioSample(0xFFFF'FFF0ull, 10, 1024);
    WrittenMoov narrow(Written(moov, out.io));
    EXPECT_EQ(moov.GetSize(), narrow.bytes.size());
    EXPECT_EQ(Entries(narrow.bytes, narrow.Table(1, "stco"), 1), (Table{{100}, {0xFFFFFFFF}}));
    EXPECT_EQ(narrow.Table(1, "co64"), std::string::npos);

    // 2^32 itself needs 64 bits: the video track alone turns to "co64", with
    // its earlier offsets, in the same place in its table box.
    moov.AddVideoSample(0x1'0000'0000ull, 10, 80, 80, false);
    // The sum is 0xFFFFFFFA, six below the limit, so audio is added after the video has widened
    // and must still stay narrow. The choice depends on a track's own offsets alone.
    moov.AddAudioSample(0x1'0000'000Aull - 0x10, 10, 2048);
    const uint32_t before = moov.GetSize();
    WrittenMoov wide(Written(moov, out.io));
    EXPECT_EQ(moov.GetSize(), wide.bytes.size());
    // The size asked for before the write already includes the wider table: the offsets are
    // widened when the sample is added and not when the box is written.
    EXPECT_EQ(before, wide.bytes.size());
    EXPECT_EQ(wide.Table(1, "stco"), std::string::npos);
    const size_t co64 = wide.Table(1, "co64");
    ASSERT_NE(co64, std::string::npos);
    EXPECT_EQ(Children(wide.bytes, wide.In(1, {"mdia", "minf", "stbl"}) + 8,
                       wide.In(1, {"mdia", "minf", "stbl"}) + ReadU32(wide.bytes, wide.In(1, {"mdia", "minf", "stbl"}))),
              (std::vector<std::string>{"stsd", "stts", "stsz", "stsc", "co64", "stss"}));
    // 16 bytes of header, version with flags and count, then 8 for each offset: 16 + 3 x 8 = 40.
    // There are three chunks because an audio sample follows each video sample.
    EXPECT_EQ(ReadU32(wide.bytes, co64), 16u + 3 * 8);
    EXPECT_EQ(ReadU32(wide.bytes, co64 + 12), 3u);
    EXPECT_EQ(ReadU64(wide.bytes, co64 + 16), 100u);
    EXPECT_EQ(ReadU64(wide.bytes, co64 + 24), 0xFFFF'FFFFull);
    EXPECT_EQ(ReadU64(wide.bytes, co64 + 32), 0x1'0000'0000ull);
    // The audio track's offsets all fit: it keeps "stco".
    EXPECT_EQ(Entries(wide.bytes, wide.Table(2, "stco"), 1), (Table{{110}, {0xFFFFFFF0}, {0xFFFFFFFA}}));
}

TEST(MoovAtom, RefusedTableGrowthLeavesTheBoxAsIfTheSampleNeverCame)
{
    const uint32_t seed = 7;
    std::printf("samples from seed %u\n", seed);
    // Offsets pass 4 GiB half way, so widening the offsets is among the
    // growths refused.
    const std::vector<MoovSample> samples = VariedSamples(seed, 6000, 3000);
    int growths = 0;
    {
        Out out;
        CMp4MoovAtom moov(&out.io);
        DescribeAll(moov);
        // Refuses nothing and only counts. It is created after the tracks are described, as in the
        // runs below, so growth 0 means the same request in both places.
        GrowthRefusal count(-1);
        for (const MoovSample& s : samples)
            Add(moov, s);
        growths = g_growths;
    }
    // Makes sure that the hook was really called; with a count of 0 the loop below would pass
    // without testing anything.
    ASSERT_GT(growths, 20);
    // Up to its refused growth each run repeats the counting run step for step, so every number
    // below the count is certain to be reached.
    for (int refuse = 0; refuse < growths; ++refuse) {
        SCOPED_TRACE(testing::Message() << "growth " << refuse << " refused");
        Out out, reference;
        CMp4MoovAtom moov(&out.io), expected(&reference.io);
        DescribeAll(moov);
        DescribeAll(expected);
        std::vector<int> codes;
        std::vector<MoovSample> taken;
        testing::internal::CaptureStdout();
        {
            // The hook lives only in this block: the reference box and both writes further down
            // must be able to grow freely.
            GrowthRefusal refusal(refuse);
            for (const MoovSample& s : samples) {
                try {
                    Add(moov, s);
                    // Reached only if Add returned normally, so the list holds exactly the samples
                    // the box accepted, in their order.
                    taken.push_back(s);
                } catch (int code) {
                    codes.push_back(code);
                }
            }
        }
        const std::string printed = testing::internal::GetCapturedStdout();
        // Exactly one sample may fail. A table left half changed by the refusal could make later
        // samples throw as well, and that would show as more codes.
        EXPECT_EQ(codes, std::vector<int>{-1});
        for (const MoovSample& s : taken)
            Add(expected, s);
        EXPECT_NE(printed.find("Write error"), std::string::npos);
        // Every table left the refused sample out, and the samples after it
        // were taken as if it had never come.
        const Bytes bytes = Written(moov, out.io);
        ASSERT_EQ(bytes, Written(expected, reference.io));
        EXPECT_EQ(moov.GetSize(), bytes.size());
        EXPECT_EQ(moov.GetDurationMs(), expected.GetDurationMs());
        EXPECT_EQ(moov.GetVideoBitrate(), expected.GetVideoBitrate());
    }
}

// ---- Complete files read back by ffprobe and ffmpeg -------------------------

namespace {

// Only points into the stream it was cut from; that stream must live, unmoved, as long as the unit
// is used.
struct Nal {
    const uint8_t* data;
    size_t size;
};

// NAL units of an Annex B stream, split at 3- and 4-byte start codes.
std::vector<Nal> SplitNals(const Bytes& s)
{
    std::vector<size_t> starts;  // first payload byte
    // Written as i + 3 <= size so that a stream shorter than 3 bytes ends the loop at once; size -
    // 3 would wrap around.
    for (size_t i = 0; i + 3 <= s.size(); ++i) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            starts.push_back(i + 3);
            i += 2;
        }
    }
    std::vector<Nal> nals;
    for (size_t k = 0; k < starts.size(); ++k) {
        // A unit ends where the next start code begins, less the zeros before it. In 00 00 01 09
        // F0 00 00 00 01 67 the payloads start at 3 and 9; the first end is 9 - 3 = 6, and
        // stripping the zero at 5 leaves 09 F0.
        size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : s.size();
        while (end > starts[k] && s[end - 1] == 0)
            --end;  // zero byte of a 4-byte start code, trailing zeros
        nals.push_back({s.data() + starts[k], end - starts[k]});
    }
    return nals;
}

int NalType(const Nal& n, bool hevc)
{
    // Reads the first byte, so the unit must not be empty. H.264 has the type in the low 5 bits,
    // 0x67 gives 7; HEVC has it in the 6 bits above the lowest, 0x46 gives 35.
    return hevc ? (n.data[0] >> 1) & 0x3F : n.data[0] & 0x1F;
}

// Access units: the NAL units from one delimiter to the next.
std::vector<std::vector<Nal>> AccessUnits(const std::vector<Nal>& nals, bool hevc)
{
    std::vector<std::vector<Nal>> units;
    for (const Nal& n : nals) {
        // 35 and 9 are the access unit delimiters of HEVC and H.264. The delimiter becomes the
        // first unit of its group. A stream that begins without one still gets a first group, so
        // back() never meets an empty list.
        if (NalType(n, hevc) == (hevc ? 35 : 9) || units.empty())
            units.emplace_back();
        units.back().push_back(n);
    }
    return units;
}

class TempDir
{
public:
    TempDir()
    {
        // Must be a writable array: mkdtemp replaces the six X in place with the name it chose.
        char name[] = "/tmp/kvmp4_moov_XXXXXX";
        m_path = mkdtemp(name) ? name : "";
    }
    ~TempDir()
    {
        // The files go first, because rmdir removes only an empty directory.
        for (const std::string& f : m_files)
            std::remove(f.c_str());
        rmdir(m_path.c_str());
    }
    // Only records the path for the clean-up and creates nothing; the caller writes the file.
    std::string File(const std::string& name)
    {
        m_files.push_back(m_path + "/" + name);
        return m_files.back();
    }

private:
    std::string m_path;
    std::vector<std::string> m_files;
};

// How a file is written: the creation switches, the brand and media header
// style, and the form of the movie box write.
struct FileForm {
    bool version1, co64, quickTime, positioned;
};

std::string FormName(const FileForm& f)
{
    // The names must be unique and made of letters, digits and underscores to serve as test names,
    // for example v1_co64_mov_own.
    return std::string(f.version1 ? "v1" : "v0") + (f.co64 ? "_co64" : "_stco") + (f.quickTime ? "_mov" : "_iso") +
           (f.positioned ? "_positioned" : "_own");
}

// Writes "ftyp free mdat moov": the video stream at 90 kHz, and with
// `allKinds` the ADTS stream as raw AAC, one CEA-608 caption sample per
// frame, a timecode sample and two metadata items.
void WriteFile(const std::string& path, const std::string& videoName, bool hevc, bool allKinds, const FileForm& form)
{
    CFileWriter writer;
    // Widens the path character by character, which is right for the plain ASCII paths used here.
    const std::wstring wpath(path.begin(), path.end());
    ASSERT_TRUE(writer.Open(wpath.c_str(), 0, 0));
    CMp4FtypAtom ftyp(&writer);
    if (form.quickTime)
        ftyp.SetQuickTime();
    CMp4FreeAtom freeBox(&writer);
    CMp4MdatAtom mdat(&writer, form.co64);
    CMp4MoovAtom moov(&writer);
    if (form.co64)
        moov.SetUseCo64();
    if (form.version1)
        moov.SetUseVersion1();
    moov.SetTimeCodeUseNmhd(!form.quickTime);
    ftyp.Write();
    freeBox.Write();
    mdat.Write();

    const Bytes stream = interop::ReadFile(interop::DataPath(videoName));
    const auto units = AccessUnits(SplitNals(stream), hevc);
    _VIDEO_TRACK_INFO video{};
    video.timescale = 90000;
    // 3600 ticks of 90 kHz are 40 ms, or 25 frames per second, the rate of the timecode track and
    // the step of the captions.
    video.sampleDuration = 3600;
    video.codec = hevc ? MP4_VIDEO_HEVC : MP4_VIDEO_H264;
    video.width = 320;
    video.height = 240;
    // The parameter sets are taken from the first access unit alone. The record points into the
    // stream read above, which stays alive until this function returns and so past the write of
    // the movie box. The lengths are 16-bit, so a set must be shorter than 32768 bytes.
    for (const Nal& n : units.front()) {
        const int type = NalType(n, hevc);
        if (type == (hevc ? 33 : 7)) {
            video.codecData.sps = n.data;
            video.codecData.spsLength = int16_t(n.size);
        } else if (type == (hevc ? 34 : 8)) {
            video.codecData.pps = n.data;
            video.codecData.ppsLength = int16_t(n.size);
        } else if (hevc && type == 32) {
            video.codecData.vps = n.data;
            video.codecData.vpsLength = int16_t(n.size);
        }
    }
    ASSERT_NE(video.codecData.sps, nullptr);
    ASSERT_TRUE(moov.SetVideoTrack(&video));

    std::vector<Bytes> aac;
    if (allKinds) {
        aac = interop::RawAac(interop::AdtsFrames(interop::ReadFile(interop::DataPath("aac.adts"))));
        const _AUDIO_TRACK_INFO audio = AudioInfo(48000, 1024);
        ASSERT_TRUE(moov.SetAudioTrack(&audio));
        const _TIMECODE_TRACK_INFO tc = TimeCodeInfo(25);
        ASSERT_TRUE(moov.SetTimeCodeTrack(&tc));
        const _SUBTITLE_TRACK_INFO captions = CaptionInfo();
        ASSERT_TRUE(moov.SetSubtitleTrack(&captions));
        // The title is given with length 0 and the note with its exact 11 characters; the probe
        // test reads both back whole, so 0 takes the string up to its end.
        ASSERT_TRUE(moov.GetMeta().SetMetaData("title", "kvmp4 movie box", 0, MP4_DATA_UTF8, nullptr));
        ASSERT_TRUE(moov.GetMeta().SetMetaData("com.example.note", "four tracks", 11, MP4_DATA_UTF8, nullptr));
        // The position is read before the sample is written, since the tables need the place where
        // it starts. The other sample kinds follow the same order.
        const uint64_t at = uint64_t(writer.Tell());
        writer.WriteUInt32(0);  // frame 0
        moov.AddTimeCodeSample(at);
    }

    size_t nextAudio = 0;
    // Appends the next AAC frame and enters it at 1024 units per frame. The loop over the video
    // compares start times in whole numbers, n x 1024 x 25 against (i + 1) x 48000: for frame 0, 0
    // and 25600 lie below 48000 and 51200 does not, so two AAC frames follow it.
    const auto writeAudio = [&] {
        const uint64_t at = uint64_t(writer.Tell());
        writer.Write(aac[nextAudio].data(), uint32_t(aac[nextAudio].size()));
        moov.AddAudioSample(at, uint32_t(aac[nextAudio].size()), nextAudio * 1024);
        ++nextAudio;
    };
    for (size_t i = 0; i < units.size(); ++i) {
        const uint64_t offset = uint64_t(writer.Tell());
        uint32_t size = 0;
        bool key = false;
        for (const Nal& n : units[i]) {
            const int type = NalType(n, hevc);
            if (type == (hevc ? 35 : 9))
                continue;  // delimiters stay out of the samples
            // One such unit makes the whole sample a key frame: an IDR slice in H.264, or a type
            // from 16 to 23, the random access pictures, in HEVC.
            key = key || (hevc ? type >= 16 && type <= 23 : type == 5);
            // The start code is replaced by a 4-byte length, as samples in an MP4 file need, so
            // every unit adds 4 bytes to its own size.
            writer.WriteUInt32(uint32_t(n.size));
            writer.Write(n.data, uint32_t(n.size));
            size += 4 + uint32_t(n.size);
        }
        moov.AddVideoSample(offset, size, i * 3600, i * 3600, key);
        if (!allKinds)
            continue;
        // One "cdat" box with a pair of padding bytes (0x80 0x80) per frame.
        const uint64_t captionAt = uint64_t(writer.Tell());
        // 10 is the whole box: 4 bytes of size, 4 of type and one 2-byte pair.
        writer.WriteUInt32(10);
        writer.Write("cdat", 4);
        writer.WriteUInt16(0x8080);
        moov.AddSubtitleSample(captionAt, 10, i * 40);
        // Audio up to the end of this frame: 1024 of 48000 per frame.
        while (nextAudio < aac.size() && nextAudio * 1024 * 25 < (i + 1) * 48000)
            writeAudio();
    }
    // Takes the audio that reaches beyond the last video frame. With 50 video frames and 95 AAC
    // frames the loop above writes 94, so one is left. Without audio the list is empty and nothing
    // happens.
    while (nextAudio < aac.size())
        writeAudio();
    // Comes after the last sample and before the movie box, which must lie outside the media data
    // box.
    mdat.Finish();

    LogCapture log;
    const int64_t start = writer.Tell();
    if (form.positioned) {
        // From elsewhere: the writer comes back to where it stood.
        writer.Seek(0, 0);
        moov.Write(uint64_t(start));
        EXPECT_EQ(writer.Tell(), 0);
        // The write left the writer at 0, so it has to go to the end before the length of the box
        // can be measured.
        writer.Seek(0, 2);
    } else {
        moov.Write();
    }
    const int64_t written = writer.Tell() - start;
    EXPECT_EQ(int64_t(moov.GetSize()), written);
    EXPECT_EQ(log.Text(), "");
    writer.Close();
}

// Every stream as "type codec tag duration", one line each.
std::string Streams(const std::string& file, std::string* err)
{
    // The fields come back in the order ffprobe uses, codec name before type, whatever order is
    // asked for. Its messages are handed out separately, so that a test can demand that there are
    // none.
    const interop::CommandResult r =
        interop::Run("ffprobe -v error -show_entries stream=codec_type,codec_name,codec_tag_string,duration "
                     "-of csv=p=0 " + interop::Quote(file));
    *err = r.err;
    return r.out;
}

std::string Probe(const std::string& file, const std::string& entries)
{
    // The entries go into the command unquoted, which lets a caller append further options, as the
    // timecode check does with -select_streams.
    std::string r = interop::Run("ffprobe -v error -show_entries " + entries + " -of default=noprint_wrappers=1 " +
                                 interop::Quote(file))
                        .out;
    return r;
}

void ExpectVideoDecodes(const std::string& file, const char* reference)
{
    const std::vector<std::string> hashes = interop::DecodedVideoHashes(file);
    // 50 frames are the 2 seconds of the source at 25 per second. Checking the number as well
    // catches an empty result that an equally empty reference would let through.
    EXPECT_EQ(hashes.size(), 50u);
    EXPECT_EQ(hashes, interop::ReferenceHashes(reference));
}

class MoovAtomFile : public testing::TestWithParam<FileForm>
{
};

}  // namespace

// Video, audio, captions and timecode with metadata, in every form: ffprobe
// reads the file without a complaint, finds each track with its duration and
// the metadata, and the video and audio decode like their sources.
TEST_P(MoovAtomFile, AllTrackKindsReadBackByFfprobe)
{
    KVMP4_REQUIRE_TOOLS();
    const FileForm form = GetParam();
    TempDir dir;
    const std::string file = dir.File(std::string("all_") + std::to_string(getpid()) + (form.quickTime ? ".mov" : ".mp4"));
    WriteFile(file, "h264.264", false, true, form);

    std::string err;
    const std::string streams = Streams(file, &err);
    EXPECT_EQ(err, "");
    // 95 AAC frames of 1024 at 48 kHz: 2026 ms in the track header. The
    // positioned form writes the caption track before the timecode track.
    const std::string timecode = "unknown,data,tmcd,2.000000\n";
    const std::string captions = "eia_608,subtitle,c608,2.000000\n";
    // The tracks are listed as they lie in the file. The audio length is 95 x 1024 / 48000 s =
    // 2026.67 ms, cut to whole milliseconds.
    EXPECT_EQ(streams, "h264,video,avc1,2.000000\n"
                       "aac,audio,mp4a,2.026000\n" +
                           (form.positioned ? captions + timecode : timecode + captions));
    // The movie lasts as long as its longest track, here the audio, and not as long as the video.
    EXPECT_EQ(Probe(file, "format=duration:format_tags=title,com.example.note"),
              "duration=2.026000\nTAG:title=kvmp4 movie box\nTAG:com.example.note=four tracks\n");
    // ffmpeg gives the timecode to the video stream that refers to the timecode track, so this
    // checks the reference as well as the stored frame number 0.
    EXPECT_EQ(Probe(file, "stream_tags=timecode -select_streams v:0"), "TAG:timecode=00:00:00:00\n");
    ExpectVideoDecodes(file, "h264.framemd5");
    // Both sides are decoded by the same tool, so equal sums mean that every AAC frame was found
    // at its offset with its right size.
    EXPECT_EQ(interop::DecodedAudioMd5(file), interop::DecodedAudioMd5(interop::DataPath("aac.adts")));
}

// Four switches with two values each give 16 forms, all listed, so a fault that needs two switches
// together is met too.
INSTANTIATE_TEST_SUITE_P(EveryForm, MoovAtomFile,
                         testing::Values(FileForm{false, false, false, false}, FileForm{true, false, false, false},
                                         FileForm{false, true, false, false}, FileForm{true, true, false, false},
                                         FileForm{false, false, true, false}, FileForm{true, false, true, false},
                                         FileForm{false, true, true, false}, FileForm{true, true, true, false},
                                         FileForm{false, false, false, true}, FileForm{true, false, false, true},
                                         FileForm{false, true, false, true}, FileForm{true, true, false, true},
                                         FileForm{false, false, true, true}, FileForm{true, false, true, true},
                                         FileForm{false, true, true, true}, FileForm{true, true, true, true}),
                         [](const testing::TestParamInfo<FileForm>& info) { return FormName(info.param); });

TEST(MoovAtomFileHevc, DecodesLikeItsSource)
{
    KVMP4_REQUIRE_TOOLS();
    TempDir dir;
    const std::string file = dir.File("hevc_" + std::to_string(getpid()) + ".mp4");
    WriteFile(file, "hevc.265", true, false, FileForm{false, false, false, false});
    std::string err;
    // The video is the only stream, with no audio, caption or timecode line after it, so a movie
    // box with a single described track is covered here.
    EXPECT_EQ(Streams(file, &err), "hevc,video,hev1,2.000000\n");
    EXPECT_EQ(err, "");
    ExpectVideoDecodes(file, "hevc.framemd5");
}
