// Recordings survive a crash: a child process records the fixture streams in
// safe mode with small steps and is killed with SIGKILL at many points after
// the first placement of the movie box. Every file it leaves must be read by
// ffprobe without complaint and decode to exactly the first N frames of the
// source, N being at least the frames written before the last placement the
// child saw complete. A clean close in safe mode decodes whole. The same for
// a recording with the journal, repaired after the kill.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "CrashUtil.h"
#include "InteropUtil.h"
#include "kvmp4.h"

using namespace interop;

namespace {

class SafeCrash : public ::testing::TestWithParam<CrashCase> {
protected:
    void SetUp() override
    {
        KVMP4_REQUIRE_TOOLS();
        const CrashCase& c = GetParam();
        m_references = ReferencesOf(c);
        ASSERT_EQ(m_references.video.size(), VideoOf(c).size() * size_t(c.repeat));
        ASSERT_EQ(m_references.audio.size(), Fixtures().adts48.size() * size_t(c.repeat));
    }

    void Judge(const std::string& path, const std::string& where, const Placement& last, bool exact)
    {
        const Verdict v = JudgeFile(path, IsQuickTime(GetParam()), m_references, last, exact);
        // KVMP4_CRASH_TRACE=1 lists what each killed recording left.
        if (std::getenv("KVMP4_CRASH_TRACE"))
            std::fprintf(stderr, "TRACE %s: box %u/%u, last seen placement %u/%u\n", where.c_str(), v.video,
                         v.audio, last.video, last.audio);
        EXPECT_TRUE(v.Playable()) << where << ": " << v.problems;
    }

    // Forks a recorder. lockstep: it waits for the parent after each call, and
    // the parent kills it right after call `killAfter`. Otherwise it runs up
    // to kWindow calls ahead of the parent, which kills it once that call has
    // been reported, so the kill lands somewhere in the calls that follow,
    // inside a call as often as between two. Returns every report the child
    // sent before it died.
    static constexpr size_t kWindow = 6;
    std::vector<Report> RunAndKill(const std::string& path, size_t killAfter, bool lockstep,
                                   const EXTERNAL_IO_FUNC* io = nullptr, size_t killAtWrite = SIZE_MAX,
                                   uint32_t killAfterBytes = 0)
    {
        ChildPlan plan;
        plan.killAfterReport = killAfter;
        plan.window = lockstep ? 0 : kWindow;
        plan.killAtWrite = killAtWrite;
        plan.killAfterBytes = killAfterBytes;
        const ChildRun run = RunChild(GetParam(), path, plan, io);
        EXPECT_TRUE(run.reports.size() > killAfter || killAfter == SIZE_MAX)
            << "the recording ended before call " << killAfter;
        EXPECT_TRUE(run.Killed()) << "the recorder was not killed (status " << run.waitStatus << ")";
        for (const Report& x : run.reports)
            EXPECT_EQ(x.status, MP4_SUCCESS) << "a frame call failed in the recorder";
        return run.reports;
    }

    // A clean, closed recording of the case: every report it gave. Returns
    // the recording's status.
    int RecordClean(const std::string& path, std::vector<Report>* reports, const EXTERNAL_IO_FUNC* io = nullptr)
    {
        RecordHooks hooks;
        hooks.afterCall = [&](const Report& r) {
            reports->push_back(r);
            return true;
        };
        return Record(GetParam(), path, hooks, io);
    }

    // Where the placements fall, from a clean run (the library is
    // deterministic): its reports and at least three placements.
    void CleanRunPlacements(std::vector<Report>* reports, std::vector<Placement>* placements)
    {
        {
            TempFile probe(GetParam().extension);
            ASSERT_EQ(RecordClean(probe.path, reports), MP4_SUCCESS);
        }
        *placements = Placements(*reports, GetParam().param.minStep);
        ASSERT_GE(placements->size(), 3u);
    }

    References m_references;
};

// A clean recording in safe mode decodes whole and shows where the box moves.
TEST_P(SafeCrash, CleanCloseDecodesWhole)
{
    const CrashCase& c = GetParam();
    TempFile out(c.extension);
    std::vector<Report> reports;
    ASSERT_EQ(RecordClean(out.path, &reports), MP4_SUCCESS);
    const std::vector<Placement> placements = Placements(reports, c.param.minStep);
    EXPECT_GE(placements.size(), 5u) << "the steps are too large to test placements";
    const Placement all{reports.size(), reports.back().video, reports.back().audio};
    Judge(out.path, "clean close", all, true);
}

// Killed between two frame calls: the file holds exactly what the last
// placement described.
TEST_P(SafeCrash, KilledBetweenCallsKeepsTheLastPlacement)
{
    const CrashCase& c = GetParam();
    std::vector<Report> reports;
    std::vector<Placement> placements;
    ASSERT_NO_FATAL_FAILURE(CleanRunPlacements(&reports, &placements));

    // Right after the first placement, around a few later ones, and spread
    // over the rest of the recording.
    std::set<size_t> kills = {placements[0].call, placements[0].call + 1};
    for (size_t i : {size_t(1), placements.size() / 2, placements.size() - 1}) {
        kills.insert(placements[i].call - 1);
        kills.insert(placements[i].call);
    }
    for (int j = 1; j <= 4; ++j)
        kills.insert(placements[0].call + (reports.size() - 1 - placements[0].call) * size_t(j) / 5);

    for (size_t k : kills) {
        TempFile out(c.extension);
        const std::vector<Report> got = RunAndKill(out.path, k, true);
        ASSERT_EQ(got.size(), k + 1);
        const std::vector<Placement> seen = Placements(got, c.param.minStep);
        ASSERT_FALSE(seen.empty());
        Judge(out.path, "killed after call " + std::to_string(k), seen.back(), true);
    }
}

// Killed while running freely: the kill lands inside frame calls, also while
// the movie box is being moved.
TEST_P(SafeCrash, KilledAnywhereStillPlays)
{
    const CrashCase& c = GetParam();
    std::vector<Report> reports;
    std::vector<Placement> placements;
    ASSERT_NO_FATAL_FAILURE(CleanRunPlacements(&reports, &placements));
    const size_t first = placements[0].call;
    for (int j = 0; j < 10; ++j) {
        const size_t k = first + (reports.size() - kWindow - 2 - first) * size_t(j) / 10;
        TempFile out(c.extension);
        const std::vector<Report> got = RunAndKill(out.path, k, false);
        const std::vector<Placement> seen = Placements(got, c.param.minStep);
        ASSERT_FALSE(seen.empty());
        Judge(out.path, "killed after report " + std::to_string(k) + " of " + std::to_string(got.size()),
              seen.back(), false);
    }
}

// Killed inside the writes of a placement (output through the caller's
// callbacks, unbuffered): before each write of the calls that move the box,
// and halfway through each large one, as a crash in the middle of writing
// the new movie box would leave it.
TEST_P(SafeCrash, KilledInsideAPlacementKeepsThePreviousBox)
{
    const CrashCase& c = GetParam();
    std::vector<Report> reports;
    std::vector<WriteRecord> writes;
    {
        TempFile probe(c.extension);
        g_writes = 0;
        g_callsDone = 0;
        g_writeLog = &writes;
        const int rc = RecordClean(probe.path, &reports, &kFdCallbacks);
        g_writeLog = nullptr;
        ASSERT_EQ(rc, MP4_SUCCESS);
    }
    const std::vector<Placement> placements = Placements(reports, c.param.minStep);
    ASSERT_GE(placements.size(), 3u);
    // In a few of the calls that move the box: its first writes, a spread of
    // the box's own, the last ones (the media data box size, the frame) and
    // every write into the file header.
    std::set<size_t> chosen;
    for (size_t p : {size_t(1), placements.size() - 1}) {
        std::vector<size_t> inCall;
        for (size_t w = 0; w < writes.size(); ++w)
            if (writes[w].call == placements[p].call)
                inCall.push_back(w);
        ASSERT_FALSE(inCall.empty());
        for (size_t j = 0; j < 8; ++j)
            chosen.insert(inCall[inCall.size() * j / 8]);
        for (size_t j = inCall.size() > 4 ? inCall.size() - 4 : 0; j < inCall.size(); ++j)
            chosen.insert(inCall[j]);
        for (size_t w : inCall)
            if (writes[w].offset < 64)
                chosen.insert(w);
    }

    size_t kills = 0;
    for (size_t w : chosen) {
        for (uint32_t bytes : {0u, writes[w].count / 2}) {
            if (bytes == 0 ? false : writes[w].count < 64)
                continue;
            TempFile out(c.extension);
            const std::vector<Report> got = RunAndKill(out.path, SIZE_MAX, false, &kFdCallbacks, w, bytes);
            EXPECT_EQ(got.size(), writes[w].call) << "the kill came in another call than planned";
            const std::vector<Placement> seen = Placements(got, c.param.minStep);
            ASSERT_FALSE(seen.empty());
            Judge(out.path,
                  "killed in write " + std::to_string(w) + " (call " + std::to_string(writes[w].call) + ", " +
                      std::to_string(writes[w].count) + " bytes at " + std::to_string(writes[w].offset) +
                      ") after " + std::to_string(bytes) + " bytes",
                  seen.back(), false);
            ++kills;
        }
    }
    EXPECT_GE(kills, 6u);
}

const CrashCase kCrashCases[] = {
    // Fixed steps of 8 KiB: the movie box soon outgrows the step.
    {"h264_fixed_8k", false, MP4_FLAG_SAFE_MODE, {0, 8192, 8192, 0}, 4, ".mp4"},
    // Steps growing from 4 KiB to 64 KiB over the first 256 KiB.
    {"h264_ramp", false, MP4_FLAG_SAFE_MODE, {1, 4096, 65536, 262144}, 4, ".mp4"},
    {"hevc_strategy2_large_file", true, MP4_FLAG_SAFE_MODE | MP4_FLAG_LARGE_FILE, {2, 4096, 32768, 1 << 20}, 4,
     ".mp4"},
    {"h264_fixed_16k_mov_journal", false, MP4_FLAG_SAFE_MODE | MP4_FLAG_INFO_FILE, {0, 16384, 16384, 0}, 3,
     ".mov"},
};

INSTANTIATE_TEST_SUITE_P(Cases, SafeCrash, ::testing::ValuesIn(kCrashCases),
                         [](const ::testing::TestParamInfo<CrashCase>& info) { return std::string(info.param.name); });

// A recording with the journal, killed and then repaired: the repaired file
// decodes to the first frames of the source, at least as many as the journal
// had flushed (every flushInterval video samples) before the kill.
class JournalCrash : public SafeCrash {};

TEST_P(JournalCrash, KilledAndRepairedDecodesToTheJournalledFrames)
{
    const CrashCase& c = GetParam();
    const size_t total = FrameCalls(c);
    for (size_t k : {size_t(3), total / 7, total / 3, total / 2, total - 10}) {
        TempFile out(c.extension);
        const std::vector<Report> got = RunAndKill(out.path, k, true);
        ASSERT_EQ(got.size(), k + 1);
        ASSERT_TRUE(FileExists(out.path + ".info"));

        const Placement flushed = LastJournalFlush(got, c.flushInterval);
        const std::string where = "killed after call " + std::to_string(k);
        const int rc = mp4_repair_file_ex(out.path.c_str(), true);
        if (flushed.video == 0) {
            // Nothing but the journal's header may be on disk yet.
            EXPECT_TRUE(rc == MP4_SUCCESS || rc == MP4_FAILED) << where;
            continue;
        }
        ASSERT_EQ(rc, MP4_SUCCESS) << where;
        EXPECT_FALSE(FileExists(out.path + ".info")) << where;
        Judge(out.path, where, flushed, false);
    }
}

const CrashCase kJournalCases[] = {
    {"h264_journal", false, MP4_FLAG_INFO_FILE, {1, 0xA00000, 0x6400000, 0x40000000}, 4, ".mp4", 10},
    {"hevc_journal_large_file_mov", true, MP4_FLAG_INFO_FILE | MP4_FLAG_LARGE_FILE,
     {1, 0xA00000, 0x6400000, 0x40000000}, 4, ".mov", 25},
    {"h264_journal_safe_mode", false, MP4_FLAG_INFO_FILE | MP4_FLAG_SAFE_MODE, {0, 16384, 16384, 0}, 4, ".mp4", 10},
    // Several KiB of packets between two journal flushes while the media of
    // the last ones may still sit in the output buffer, in front of a placed
    // box: the journal on disk must never describe media that is not there.
    {"h264_journal_safe_mode_long_interval", false, MP4_FLAG_INFO_FILE | MP4_FLAG_SAFE_MODE, {0, 262144, 262144, 0}, 12,
     ".mp4", 200},
};

INSTANTIATE_TEST_SUITE_P(Cases, JournalCrash, ::testing::ValuesIn(kJournalCases),
                         [](const ::testing::TestParamInfo<CrashCase>& info) { return std::string(info.param.name); });

}  // namespace
