// Sample tables and chunk offsets, byte for byte.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "box_bytes.h"
#include "stbl/CMp4StblAtom.h"

using namespace boxtest;

namespace {

using Entries = std::vector<std::pair<uint32_t, uint32_t>>;

// Builds the expected stts box: size, type, a zero word, the entry count, then 8 bytes per entry.
// {{3, 1000}} gives size 16 + 8 * 1 = 24 and count 1. Since the size is derived from the entries,
// comparing with this result checks the size field as well as the entries.
std::vector<uint8_t> Stts(const Entries& entries)
{
    Be b;
    b.U32(uint32_t(16 + 8 * entries.size())).Type("stts").U32(0).U32(uint32_t(entries.size()));
    for (const auto& e : entries)
        b.U32(e.first).U32(e.second);
    return b;
}

// Reverses Stts for tables too long to spell out. The offsets count from the start of the vector,
// so the box has to begin at index 0: the entry count is at byte 12 and entry i at 16 + 8 * i, so
// the second entry is read from bytes 24 and 28.
Entries ParseStts(const std::vector<uint8_t>& box)
{
    Entries entries;
    const uint32_t count = ReadU32(box, 12);
    for (uint32_t i = 0; i < count; ++i)
        entries.emplace_back(ReadU32(box, 16 + 8 * i), ReadU32(box, 20 + 8 * i));
    return entries;
}

// Video sample description without a codec: stsd header + 86-byte entry.
constexpr uint32_t kEmptyVideoStsd = 16 + 86;

}  // namespace

// Each delta is the next sample's time minus this one's, so the last sample has no delta of its
// own and repeats the previous one. Times 0, 1000, 3000 give deltas 1000 and 2000; the third
// sample joins the second run, hence {1, 1000}, {2, 2000}.
TEST(SttsTable, RunsFromDecodingTimes)
{
    struct Case {
        const char* name;
        std::vector<uint64_t> times;
        // Only the lone sample has no earlier delta to repeat and falls back on this value. The
        // other cases set 1, which is none of their deltas, so a frame duration used by mistake
        // would show up in the bytes.
        uint32_t frameDuration;
        Entries expected;
    } cases[] = {
        {"lone sample takes the frame duration", {5000}, 1001, {{1, 1001}}},
        {"one run, the last sample takes its delta", {0, 1000, 2000, 3000}, 1, {{4, 1000}}},
        {"changed delta closes a run", {0, 1000, 3000}, 1, {{1, 1000}, {2, 2000}}},
        {"equal times give delta 0", {7, 7, 7}, 1, {{3, 0}}},
        {"earlier time wraps modulo 2^32", {3000, 1000}, 1, {{2, 0xFFFFF830u}}},
        {"first sample's own time is no delta", {90000, 93000, 96000}, 1, {{3, 3000}}},
        {"alternating deltas", {0, 10, 30, 40, 60}, 1, {{1, 10}, {1, 20}, {1, 10}, {2, 20}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Out out;
        CMp4SttsAtom stts(&out.io);
        stts.SetFrameDuration(c.frameDuration);
        for (uint64_t t : c.times)
            stts.AddSample(t);
        const auto bytes = Written(stts, out.io);
        EXPECT_EQ(bytes, Stts(c.expected));
        // The size is compared after the write because an open run is counted only once it has
        // been written.
        EXPECT_EQ(stts.GetSize(), bytes.size());
    }
}

TEST(SttsTable, EmptyTableHasNoEntries)
{
    Out out;
    CMp4SttsAtom stts(&out.io);
    EXPECT_EQ(stts.GetSize(), 16u);
    EXPECT_EQ(Written(stts, out.io), Stts({}));
}

// The last run stays open after a write: later samples may still extend it, so the next write has
// to replace its entry rather than append a second one.
TEST(SttsTable, RewritesThePendingRunInPlace)
{
    Out out;
    CMp4SttsAtom stts(&out.io);
    for (uint64_t t : {0, 1000, 2000})
        stts.AddSample(t);
    EXPECT_EQ(Written(stts, out.io), Stts({{3, 1000}}));
    EXPECT_EQ(Written(stts, out.io), Stts({{3, 1000}}));  // no sample between: same bytes

    stts.AddSample(3000);  // same delta: the run grows, the count stays
    // 16 bytes of header plus one entry. The earlier write already counted this run, and growing
    // it from 3 to 4 samples changes only the value inside the entry.
    EXPECT_EQ(stts.GetSize(), 24u);
    EXPECT_EQ(Written(stts, out.io), Stts({{4, 1000}}));

    stts.AddSample(3500);  // closes the run; the new one is counted once written
    EXPECT_EQ(stts.GetSize(), 24u);
    const auto bytes = Written(stts, out.io);
    EXPECT_EQ(bytes, Stts({{3, 1000}, {2, 500}}));
    // Now 32 bytes: the write has added the {2, 500} run to the count. The sample at 3500 has no
    // successor, so it shares the delta 500 of the sample at 3000.
    EXPECT_EQ(stts.GetSize(), bytes.size());
}

TEST(SttsTable, LargeTableWrittenWhileGrowing)
{
    // Deltas 40, 40, 80 repeated: a run closes at almost every sample, and
    // writes in between must never leave a stale entry behind.
    Out out;
    CMp4SttsAtom stts(&out.io);
    const uint32_t deltas[] = {40, 40, 80};
    const uint32_t total = 60000;
    uint64_t t = 0;
    for (uint32_t i = 0; i < total; ++i) {
        stts.AddSample(t);
        t += deltas[i % 3];
        // 7919 is not a multiple of 3, so the writes fall on different positions of the delta
        // pattern, both inside a run of 40s and at its end. The first one, at i = 0, covers a
        // table with a single sample.
        if (i % 7919 == 0) {
            const auto bytes = Written(stts, out.io);
            ASSERT_EQ(stts.GetSize(), bytes.size());
            uint64_t samples = 0;
            for (const auto& e : ParseStts(bytes))
                samples += e.first;
            // i counts from 0, so i + 1 samples have been added by now. A leftover or doubled
            // entry would make the sum of the run lengths differ from that.
            ASSERT_EQ(samples, i + 1);
        }
    }
    const auto bytes = Written(stts, out.io);
    const Entries entries = ParseStts(bytes);
    // (2, 40), (1, 80) for each full pattern; the last run of 40s takes the
    // last sample as well.
    ASSERT_EQ(entries.size(), 2 * (total / 3) - 1);
    // With 20000 patterns of 160, t ends at 3200000. Taking off the last step of 80 and adding the
    // repeated 40 gives an expected duration of 3199960.
    uint64_t samples = 0, duration = 0;
    for (const auto& e : entries) {
        samples += e.first;
        duration += uint64_t(e.first) * e.second;
    }
    EXPECT_EQ(samples, total);
    // Every sample lasts until the next one (t ran one step of 80 past the
    // last sample); the last takes the delta before it, 40.
    EXPECT_EQ(duration, t - 80 + 40);
    EXPECT_EQ(entries.front(), std::make_pair(2u, 40u));
    EXPECT_EQ(entries.back(), std::make_pair(3u, 40u));
}

// In this mode the last sample is kept out of the run before it and lasts for the frame duration,
// instead of repeating the previous delta. Three samples at time 1 therefore give {2, 0} and {1,
// 250}, not {3, 0}.
TEST(SttsTable, LastSampleOwnEntryCarriesTheFrameDuration)
{
    Out out;
    CMp4SttsAtom stts(&out.io);
    stts.SetLastSampleOwnEntry();
    stts.SetFrameDuration(250);
    stts.AddSample(1);
    EXPECT_EQ(Written(stts, out.io), Stts({{1, 250}}));
    stts.AddSample(1);
    stts.AddSample(1);
    EXPECT_EQ(Written(stts, out.io), Stts({{2, 0}, {1, 250}}));
    // The duration may change between writes, also to the run's own delta.
    stts.SetFrameDuration(0);
    // The frame duration now equals the run's delta of 0, yet the two entries must not merge. The
    // table keeps its 32 bytes, and the next duration, 900, again changes only the last entry.
    auto bytes = Written(stts, out.io);
    EXPECT_EQ(bytes, Stts({{2, 0}, {1, 0}}));
    EXPECT_EQ(stts.GetSize(), bytes.size());
    stts.SetFrameDuration(900);
    bytes = Written(stts, out.io);
    EXPECT_EQ(bytes, Stts({{2, 0}, {1, 900}}));
    EXPECT_EQ(stts.GetSize(), bytes.size());
}

// A shared size is stored once in the word at byte 12 and the box stays at 20 bytes. Otherwise
// that word is 0 and 4 bytes per sample follow, so sizes 4 and 5 take 20 + 4 * 2 = 28 bytes.
TEST(StszTable, UniformOrListed)
{
    struct Case {
        const char* name;
        std::vector<uint32_t> sizes;
        std::vector<uint8_t> expected;
    } cases[] = {
        {"equal sizes", {1000, 1000}, Be().U32(20).Type("stsz").U32(0).U32(1000).U32(2)},
        {"one sample", {70000}, Be().U32(20).Type("stsz").U32(0).U32(70000).U32(1)},
        {"different sizes", {4, 5}, Be().U32(28).Type("stsz").U32(0).U32(0).U32(2).U32(4).U32(5)},
        // Size 0 would mean "a table follows": empty samples are listed.
        {"all empty", {0, 0}, Be().U32(28).Type("stsz").U32(0).U32(0).U32(2).U32(0).U32(0)},
        {"no samples", {}, Be().U32(20).Type("stsz").U32(0).U32(0).U32(0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Out out;
        CMp4StszAtom stsz(&out.io);
        uint64_t total = 0;
        for (uint32_t s : c.sizes) {
            stsz.AddSample(s);
            total += s;
        }
        // Checked before the first write: unlike the stts table, this one knows its final size as
        // soon as the samples are added.
        EXPECT_EQ(stsz.GetSize(), c.expected.size());
        EXPECT_EQ(Written(stsz, out.io), c.expected);
        EXPECT_EQ(Written(stsz, out.io), c.expected);
        EXPECT_EQ(stsz.GetTotalSampleSize(), total);
    }
}

TEST(StszTable, LargeListedTableAndRunningTotal)
{
    Out out;
    CMp4StszAtom stsz(&out.io);
    const uint32_t count = 50000;
    uint64_t total = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // Sizes run from 100000 to 149999, so no two are equal and the table has to be listed.
        // They add up to 6249975000, which a 32-bit total could not hold.
        const uint32_t size = 100000 + i;
        stsz.AddSample(size);
        total += size;
    }
    // Many samples of a few hundred KiB: the total passes 32 bits.
    EXPECT_GT(total, 0xFFFFFFFFull);
    EXPECT_EQ(stsz.GetTotalSampleSize(), total);
    const auto bytes = Written(stsz, out.io);
    ASSERT_EQ(bytes.size(), 20u + 4 * count);
    EXPECT_EQ(stsz.GetSize(), bytes.size());
    EXPECT_EQ(ReadU32(bytes, 12), 0u);
    EXPECT_EQ(ReadU32(bytes, 16), count);
    EXPECT_EQ(ReadU32(bytes, 20), 100000u);
    EXPECT_EQ(ReadU32(bytes, 20 + 4 * (count - 1)), 100000u + count - 1);
    // The sizes differ, so there is no uniform size to hand back and the call has to report false.
    uint32_t uniform = 0;
    EXPECT_FALSE(stsz.GetUniformSize(uniform));
}

// Passing true starts a new chunk with this sample and false adds the sample to the current chunk.
// An entry is needed only where the samples per chunk change: chunks of 3, 3, 2, 2, 2, 5 give
// entries starting at chunks 1, 3 and 6, so 16 + 12 * 3 = 52 bytes.
TEST(StscTable, EntriesWhereTheChunkSizeChanges)
{
    Out out;
    CMp4StscAtom stsc(&out.io);
    stsc.AddSample(false);  // before any chunk: counted in none
    for (int samples : {3, 3, 2, 2, 2, 5}) {
        stsc.AddSample(true);
        for (int i = 1; i < samples; ++i)
            stsc.AddSample(false);
    }
    const std::vector<uint8_t> expected = Be()
                                              .U32(52).Type("stsc").U32(0).U32(3)
                                              .U32(1).U32(3).U32(1)
                                              .U32(3).U32(2).U32(1)
                                              .U32(6).U32(5).U32(1);
    EXPECT_EQ(stsc.GetSize(), 52u);
    EXPECT_EQ(Written(stsc, out.io), expected);
    EXPECT_EQ(Written(stsc, out.io), expected);  // rebuilt the same each time

    stsc.AddSample(false);  // the last chunk grows to 6
    EXPECT_EQ(stsc.GetSize(), 52u);
    const auto bytes = Written(stsc, out.io);
    // Samples per chunk of the third entry, at byte 16 + 24 + 4 = 44. The chunk was already
    // written with 5 samples, so its count must stay open to change after a write.
    EXPECT_EQ(ReadU32(bytes, 16 + 2 * 12 + 4), 6u);
}

TEST(StscTable, LongChunksKeepTheirCounts)
{
    // Counts on both sides of every 7-bit step, also for chunks closed long
    // before the write, and equal neighbours that merge into one entry.
    const std::vector<uint32_t> counts = {1, 127, 128, 128, 300, 16383, 16384, 2097152 + 5, 1, 70000};
    Out out;
    CMp4StscAtom stsc(&out.io);
    Be body;
    uint32_t entries = 0;
    // Builds the expected entries next to the table under test. The ten chunks give nine entries,
    // because the two neighbouring chunks of 128 share one, so the box takes 16 + 12 * 9 = 124
    // bytes.
    for (size_t chunk = 0; chunk < counts.size(); ++chunk) {
        stsc.AddSample(true);
        // Starts at 1 because the call that opened the chunk already added its first sample.
        for (uint32_t i = 1; i < counts[chunk]; ++i)
            stsc.AddSample(false);
        // The test for chunk 0 comes first, so counts[chunk - 1] is not evaluated when there is no
        // previous chunk.
        if (chunk == 0 || counts[chunk] != counts[chunk - 1]) {
            body.U32(uint32_t(chunk + 1)).U32(counts[chunk]).U32(1);
            ++entries;
        }
    }
    EXPECT_EQ(stsc.GetSize(), 16 + 12 * entries);
    EXPECT_EQ(Written(stsc, out.io), Be().U32(16 + 12 * entries).Type("stsc").U32(0).U32(entries).Raw(body).Bytes());
}

TEST(StscTable, EmptyAndManyChunks)
{
    Out out;
    CMp4StscAtom empty(&out.io);
    EXPECT_EQ(empty.GetSize(), 16u);
    EXPECT_EQ(Written(empty, out.io), std::vector<uint8_t>(Be().U32(16).Type("stsc").U32(0).U32(0)));

    // 30000 chunks alternating 1 and 2 samples: one entry per chunk.
    CMp4StscAtom stsc(&out.io);
    // Chunk 0 gets one sample and chunk 1 gets two, so no two neighbours are equal and nothing
    // merges. The last index, 29999, is odd, which is why the final entry below holds 2 samples.
    for (int chunk = 0; chunk < 30000; ++chunk) {
        stsc.AddSample(true);
        if (chunk % 2)
            stsc.AddSample(false);
    }
    const auto bytes = Written(stsc, out.io);
    EXPECT_EQ(stsc.GetSize(), bytes.size());
    ASSERT_EQ(bytes.size(), 16u + 12 * 30000);
    EXPECT_EQ(ReadU32(bytes, 12), 30000u);
    EXPECT_EQ(ReadU32(bytes, 16 + 12 * 29999), 30000u);     // first chunk, 1-based
    EXPECT_EQ(ReadU32(bytes, 16 + 12 * 29999 + 4), 2u);     // samples per chunk
}

TEST(ChunkOffsetTables, ThirtyTwoAndSixtyFourBitOffsets)
{
    Out out;
    CMp4StcoAtom stco(&out.io);
    CMp4Co64Atom co64(&out.io);
    CMp4StssAtom stss(&out.io);
    EXPECT_EQ(Written(stss, out.io), std::vector<uint8_t>(Be().U32(16).Type("stss").U32(0).U32(0)));
    for (uint64_t o : {48ull, 0x12345678ull, 0x1'0000'0010ull}) {
        // The cast keeps the low 32 bits, so 0x1'0000'0010 enters the stco table as 0x10, while
        // co64 keeps the whole value. Choosing the table that fits is not done at this level; the
        // sample table classes do it.
        stco.AddOffset(uint32_t(o));
        co64.AddOffset(o);
    }
    stss.AddSample(1);
    stss.AddSample(26);

    const std::vector<uint8_t> stcoBytes =
        Be().U32(28).Type("stco").U32(0).U32(3).U32(48).U32(0x12345678).U32(0x10);
    const std::vector<uint8_t> co64Bytes = Be().U32(40).Type("co64").U32(0).U32(3)
                                               .U64(48).U64(0x12345678).U64(0x1'0000'0010ull);
    const std::vector<uint8_t> stssBytes = Be().U32(24).Type("stss").U32(0).U32(2).U32(1).U32(26);
    // The three tables write in turn to the same output. The second pass shows that a write
    // neither uses up a table's contents nor disturbs its neighbours.
    for (int pass = 0; pass < 2; ++pass) {
        EXPECT_EQ(Written(stco, out.io), stcoBytes);
        EXPECT_EQ(Written(co64, out.io), co64Bytes);
        EXPECT_EQ(Written(stss, out.io), stssBytes);
    }
    EXPECT_EQ(stco.GetSize(), 28u);
    EXPECT_EQ(co64.GetSize(), 40u);
    EXPECT_EQ(stss.GetSize(), 24u);
}

namespace {

// Samples of one track: video, video, (other track), video.
void FeedVideo(CMp4VideoStblAtom& stbl)
{
    // The arguments are file offset, size, presentation time, decoding time and whether the sample
    // starts a chunk. The decoding times 0, 40 and 80 become one stts run of three samples.
    stbl.AddSample(1000, 500, 0, 0, true);
    // Sync samples are recorded by a separate call that takes the 1-based sample number; AddSample
    // alone leaves the stss table empty.
    stbl.AddSyncSample(1);
    // Follows directly on the first sample, 1000 + 500 = 1500, and stays in its chunk, so this
    // offset does not appear in stco.
    stbl.AddSample(1500, 200, 40, 40, false);
    stbl.AddSample(3000, 300, 999, 80, true);  // pts is not recorded
}

}  // namespace

TEST(SampleTable, VideoTableChildrenAndBytes)
{
    Out out;
    CMp4VideoStblAtom stbl(&out.io);
    stbl.SetFrameDuration(40);
    FeedVideo(stbl);
    const auto bytes = Written(stbl, out.io);
    ASSERT_EQ(ReadType(bytes, 4), "stbl");
    EXPECT_EQ(ReadU32(bytes, 0), bytes.size());
    EXPECT_EQ(stbl.GetSize(), bytes.size());
    EXPECT_EQ(Children(bytes, 8, bytes.size()),
              (std::vector<std::string>{"stsd", "stts", "stsz", "stsc", "stco", "stss"}));
    EXPECT_EQ(stbl.GetTotalSampleSize(), 1000u);

    // Skips the 8-byte stbl header and the 102-byte stsd, so the comparison starts with stts at
    // byte 110.
    const size_t at = 8 + kEmptyVideoStsd;
    const std::vector<uint8_t> tables =
        Be().Raw(Stts({{3, 40}}))
            .U32(32).Type("stsz").U32(0).U32(0).U32(3).U32(500).U32(200).U32(300)
            .U32(40).Type("stsc").U32(0).U32(2).U32(1).U32(2).U32(1).U32(2).U32(1).U32(1)
            .U32(24).Type("stco").U32(0).U32(2).U32(1000).U32(3000)
            .U32(20).Type("stss").U32(0).U32(1).U32(1);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + at, bytes.end()), tables);
}

// The box must be present even with no entries: leaving stss out would declare that each sample is
// a sync sample, while an empty table says that none is.
TEST(SampleTable, VideoWithoutKeyFramesHasAnEmptySyncTable)
{
    Out out;
    CMp4VideoStblAtom stbl(&out.io);
    stbl.AddSample(0, 10, 0, 0, true);
    const auto bytes = Written(stbl, out.io);
    const size_t stss = Find(bytes, 8, bytes.size(), "stss");
    ASSERT_NE(stss, std::string::npos);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + stss, bytes.end()),
              std::vector<uint8_t>(Be().U32(16).Type("stss").U32(0).U32(0)));
}

// 0x8000'0000 still fits an unsigned 32-bit offset, so it must not trigger the switch. In the last
// case the first offset, 64, is recorded before the large one arrives, so it has to reappear in
// the 64-bit table.
TEST(SampleTable, SixtyFourBitOffsetsBySwitchOrByNeed)
{
    const uint64_t big = 0x1'2345'6780ull;
    struct Case {
        const char* name;
        bool useCo64;
        uint64_t secondOffset;
        const char* expected;
    } cases[] = {
        {"32-bit offsets", false, 0x8000'0000ull, "stco"},
        {"switched on", true, 0x8000'0000ull, "co64"},
        {"offset past 4 GiB switches by itself", false, big, "co64"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Out out;
        CMp4AudioStblAtom stbl(&out.io);
        if (c.useCo64)
            stbl.SetUseCo64();
        stbl.AddSample(64, 100, 0, 0, true);
        stbl.AddSample(c.secondOffset, 100, 1024, 1024, true);
        const auto bytes = Written(stbl, out.io);
        EXPECT_EQ(stbl.GetSize(), bytes.size());
        EXPECT_EQ(Children(bytes, 8, bytes.size()),
                  (std::vector<std::string>{"stsd", "stts", "stsz", "stsc", c.expected}));
        // Both boxes hold the count at byte 12 and the entries from byte 16. The second offset is
        // then at 20 with 4-byte entries and at 24 with 8-byte ones.
        const size_t at = Find(bytes, 8, bytes.size(), c.expected);
        EXPECT_EQ(ReadU32(bytes, at + 12), 2u);
        if (std::string(c.expected) == "co64") {
            EXPECT_EQ(ReadU64(bytes, at + 16), 64u);
            EXPECT_EQ(ReadU64(bytes, at + 24), c.secondOffset);
        } else {
            EXPECT_EQ(ReadU32(bytes, at + 20), uint32_t(c.secondOffset));
        }
    }
}

// The only sample is passed with false and no chunk is open. It gets its size and time entries,
// but stsc and stco stay empty and its offset 500 is not recorded.
TEST(SampleTable, SampleWithoutChunkCountsInSizesAndTimesOnly)
{
    Out out;
    CMp4SubtitleStblAtom stbl(&out.io);
    stbl.SetFrameDuration(0);
    stbl.AddSample(500, 7, 0, 0, false);
    const auto bytes = Written(stbl, out.io);
    EXPECT_EQ(stbl.GetSize(), bytes.size());
    const size_t stsz = Find(bytes, 8, bytes.size(), "stsz");
    EXPECT_EQ(ReadU32(bytes, stsz + 12), 7u);   // uniform size
    EXPECT_EQ(ReadU32(bytes, stsz + 16), 1u);   // one sample
    EXPECT_EQ(ReadU32(bytes, Find(bytes, 8, bytes.size(), "stsc") + 12), 0u);
    EXPECT_EQ(ReadU32(bytes, Find(bytes, 8, bytes.size(), "stco") + 12), 0u);
    const size_t stts = Find(bytes, 8, bytes.size(), "stts");
    EXPECT_EQ(ReadU32(bytes, stts + 16), 1u);
    EXPECT_EQ(ReadU32(bytes, stts + 20), 0u);  // lone caption sample: duration 0
}

// Here stsc comes before stsz, unlike in the other sample tables. The stts durations come from
// SetDuration, while the frame duration of 1 goes into the sample entry, so the lone sample lasts
// 125 and not 1.
TEST(SampleTable, TimecodeTableOrderAndDurations)
{
    Out out;
    CMp4TMCDStblAtom stbl(&out.io);
    stbl.SetNumberOfFrames(25);
    stbl.SetTimeScale(25);
    stbl.SetFrameDuration(1);
    stbl.AddSample(2000, true);
    stbl.SetDuration(125);
    auto bytes = Written(stbl, out.io);
    EXPECT_EQ(stbl.GetSize(), bytes.size());
    EXPECT_EQ(Children(bytes, 8, bytes.size()),
              (std::vector<std::string>{"stsd", "stts", "stsc", "stsz", "stco"}));
    size_t stts = Find(bytes, 8, bytes.size(), "stts");
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + stts, bytes.begin() + stts + 24),
              Stts({{1, 125}}));  // one sample spans the track

    // Lies 4 bytes after the sample at 2000 and in the same chunk. Samples are 4 bytes each
    // without a size being passed, so stsz stays uniform and stco lists only 2000 and 9000.
    stbl.AddSample(2004, false);
    stbl.AddSample(9000, true);
    stbl.SetDuration(200);
    bytes = Written(stbl, out.io);
    EXPECT_EQ(stbl.GetSize(), bytes.size());
    stts = Find(bytes, 8, bytes.size(), "stts");
    // The durations add up to the track's: the last sample takes all of it.
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + stts, bytes.begin() + stts + 32),
              Stts({{2, 0}, {1, 200}}));
    const size_t stsz = Find(bytes, 8, bytes.size(), "stsz");
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + stsz, bytes.begin() + stsz + 20),
              std::vector<uint8_t>(Be().U32(20).Type("stsz").U32(0).U32(4).U32(3)));
    const size_t stco = Find(bytes, 8, bytes.size(), "stco");
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + stco, bytes.end()),
              std::vector<uint8_t>(Be().U32(24).Type("stco").U32(0).U32(2).U32(2000).U32(9000)));
    // The timecode entry carries what the set-up gave it.
    const size_t entry = Find(bytes, 8, bytes.size(), "stsd") + 16;
    EXPECT_EQ(ReadType(bytes, entry + 4), "tmcd");
    EXPECT_EQ(ReadU32(bytes, entry + 24), 25u);
    EXPECT_EQ(ReadU32(bytes, entry + 28), 1u);
    EXPECT_EQ(bytes[entry + 32], 25);
}

TEST(SampleTable, TimecodeSixtyFourBitOffsets)
{
    for (bool bySwitch : {true, false}) {
        Out out;
        CMp4TMCDStblAtom stbl(&out.io);
        if (bySwitch)
            stbl.SetUseCo64();
        // With the switch set, even offset 100 must go to co64; without it, an offset beyond 32
        // bits has to bring about the same choice.
        stbl.AddSample(bySwitch ? 100 : 0x2'0000'0000ull, true);
        const auto bytes = Written(stbl, out.io);
        EXPECT_EQ(stbl.GetSize(), bytes.size());
        EXPECT_EQ(Children(bytes, 8, bytes.size()).back(), "co64");
    }
}

TEST(SampleTable, WritesAreRepeatableAndGrowWithSamples)
{
    Out out;
    CMp4VideoStblAtom stbl(&out.io);
    stbl.SetFrameDuration(40);
    uint64_t offset = 48;
    for (uint32_t i = 1; i <= 20000; ++i) {
        // Sizes cycle through seven values, which forces a listed stsz. A chunk opens at samples
        // 1, 4, ... 19999, giving 6667 offsets, and a sync sample comes at 1, 26, ... 19976,
        // giving 800.
        stbl.AddSample(offset, 1000 + (i % 7), 40 * i, 40 * i, i % 3 == 1);
        if (i % 25 == 1)
            stbl.AddSyncSample(i);
        offset += 1000 + (i % 7);
        if (i % 5000 == 0) {
            const auto first = Written(stbl, out.io);
            ASSERT_EQ(stbl.GetSize(), first.size());
            // The second write must match the first, and samples added afterwards must still land
            // correctly, so writing may not close or alter any table.
            ASSERT_EQ(Written(stbl, out.io), first);
        }
    }
    const auto bytes = Written(stbl, out.io);
    const size_t stsz = Find(bytes, 8, bytes.size(), "stsz");
    EXPECT_EQ(ReadU32(bytes, stsz + 16), 20000u);
    const size_t stco = Find(bytes, 8, bytes.size(), "stco");
    EXPECT_EQ(ReadU32(bytes, stco + 12), 6667u);
    const size_t stss = Find(bytes, 8, bytes.size(), "stss");
    EXPECT_EQ(ReadU32(bytes, stss + 12), 800u);
    const size_t stts = Find(bytes, 8, bytes.size(), "stts");
    // The decoding times are 40 apart throughout, so the writes in between must not split the
    // table: one run covers the 20000 samples.
    EXPECT_EQ(ReadU32(bytes, stts + 12), 1u);
    EXPECT_EQ(ReadU32(bytes, stts + 16), 20000u);
}
