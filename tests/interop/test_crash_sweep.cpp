// Randomized crash and disk-full sweeps. A child process records the fixture
// streams with the journal, in safe mode, or both, and dies at moments drawn
// from a seed that the test prints (KVMP4_SWEEP_SEED replays one): killed by
// the parent after a number of acknowledged frame calls, killed inside a
// chosen write of the caller's callbacks (in a placement of the movie box or
// during a close), killed a drawn time into the close, or stopped by a full
// disk (RLIMIT_FSIZE, SIGXFSZ ignored). Every file, as left in safe mode or
// after repair with the journal, must be read by ffprobe without complaint
// and decode to exactly the first frames of the source: at least those that
// were acknowledged before the journal's last flush or the last placement,
// whichever came later. Recordings paced in real time (30 fps video, 48 kHz
// audio) are killed at drawn moments from 1 s after their start: each
// repaired file must also hold every frame acknowledged more than half a
// second before the kill.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "CrashUtil.h"
#include "InteropUtil.h"
#include "kvmp4.h"

using namespace interop;

namespace {

constexpr uint32_t kDefaultFlushInterval = 900;

uint64_t SweepSeed()
{
    const char* env = std::getenv("KVMP4_SWEEP_SEED");
    return env ? std::strtoull(env, nullptr, 0) : 20270101;
}

// splitmix64 seeded by the sweep seed and the case name, so that each case
// replays on its own.
class Draw {
public:
    Draw(uint64_t seed, const char* name) : m_state(seed)
    {
        for (const char* c = name; *c; ++c)
            m_state = (m_state ^ uint8_t(*c)) * 0x100000001B3ull;
    }
    uint64_t Next()
    {
        uint64_t z = (m_state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in [0, n); 0 when n is 0.
    uint64_t Below(uint64_t n) { return n ? Next() % n : 0; }

private:
    uint64_t m_state;
};

bool Journalled(const CrashCase& c)
{
    return c.flags & MP4_FLAG_INFO_FILE;
}

bool Safe(const CrashCase& c)
{
    return c.flags & MP4_FLAG_SAFE_MODE;
}

// The frames the file must hold at least: those written before the last
// placement or acknowledged before the journal's last flush, the later one.
Placement LeastRecovered(const CrashCase& c, const std::vector<Report>& reports)
{
    Placement least{0, 0, 0};
    if (Safe(c)) {
        const std::vector<Placement> placed = Placements(reports, c.param.minStep);
        if (!placed.empty())
            least = placed.back();
    }
    if (Journalled(c)) {
        const Placement flushed = LastJournalFlush(reports, c.flushInterval ? c.flushInterval : kDefaultFlushInterval);
        if (flushed.video + flushed.audio > least.video + least.audio)
            least = flushed;
    }
    return least;
}

// What a sweep case counts, printed at its end.
struct Tally {
    size_t runs = 0, kills = 0, judged = 0, playable = 0, empty = 0;
    uint64_t recovered = 0, acknowledged = 0;
};

// Judges what a recording left: the closed file, the file as left in safe
// mode, or the file repaired from its journal. `least` is what it must hold
// at least (exactly with `exact`) when it did not close; `where` names the
// moment for the failure message.
void RepairAndJudge(const CrashCase& c, const References& refs, const std::string& path, const ChildRun& run,
                    Placement least, bool exact, const std::string& where, Tally* tally)
{
    const bool complete = run.finished && run.result == MP4_SUCCESS;
    const Placement acked = run.reports.empty() ? Placement{0, 0, 0}
                                                : Placement{run.reports.size() - 1, run.reports.back().video,
                                                            run.reports.back().audio};
    std::ostringstream fault;
    for (const Report& r : run.reports)
        if (r.status != MP4_SUCCESS) {
            fault << "a frame call failed in the recorder (status " << r.status << "); ";
            break;
        }

    bool judge = true;
    int repair = -1;
    const bool journalLeft = FileExists(path + ".info");
    if (complete) {
        least = acked;
        exact = true;
        if (journalLeft)
            fault << "the journal is still there after a successful close; ";
    } else if (Journalled(c) && journalLeft) {
        repair = mp4_repair_file_ex(path.c_str(), true);
        if (repair != MP4_SUCCESS) {
            if (least.video + least.audio > 0)
                fault << "the repair failed; ";
            else
                ++tally->empty;
            judge = false;
        } else if (FileExists(path + ".info")) {
            fault << "the journal is still there after a successful repair; ";
        }
    } else if (Journalled(c) && run.closing && !run.finished) {
        // Killed in a close that had removed the journal: the file is finished.
        least = acked;
    } else if (Journalled(c) && run.closing) {
        fault << "the failed close removed the journal; ";
        judge = false;
    } else if (Journalled(c)) {
        if (!run.reports.empty())
            fault << "the journal is gone before the recording closed; ";
        else
            ++tally->empty; // the creation failed
        judge = false;
    } else if (least.video + least.audio == 0) {
        // Safe mode before a placement known to be done: judged only when a
        // movie box is there already.
        const std::vector<Box> top = TopLevelBoxes(ReadFile(path));
        judge = !exact && std::any_of(top.begin(), top.end(), [](const Box& b) { return b.type == "moov"; });
        tally->empty += judge ? 0 : 1;
    }

    Verdict v;
    if (judge) {
        v = JudgeFile(path, IsQuickTime(c), refs, least, exact);
        ++tally->judged;
        if (v.Playable())
            ++tally->playable;
        else
            fault << v.problems;
    }
    ++tally->runs;
    tally->kills += run.Killed() ? 1 : 0;
    tally->recovered += v.video + v.audio;
    tally->acknowledged += acked.video + acked.audio;
    if (!fault.str().empty())
        ADD_FAILURE() << "FAULT in " << c.name << " (seed " << SweepSeed() << ") " << where << ": acknowledged "
                      << acked.video << " video / " << acked.audio << " audio"
                      << (run.closing ? ", close begun" : "")
                      << (run.finished ? ", the recording returned " + std::to_string(run.result) : std::string())
                      << "; at least " << least.video << " / " << least.audio << " expected"
                      << (repair >= 0 ? ", repair returned " + std::to_string(repair) : std::string())
                      << "; the file holds " << v.video << " / " << v.audio << ": " << fault.str();
}

void PrintTally(const char* name, const Tally& t, const char* what)
{
    std::printf("[sweep] %s, seed %" PRIu64 " (KVMP4_SWEEP_SEED replays): %zu %s, %zu killed, %zu of %zu files "
                "playable, %zu with nothing to recover yet, frames recovered / acknowledged: %" PRIu64 " / %" PRIu64
                "\n",
                name, SweepSeed(), t.runs, what, t.kills, t.playable, t.judged, t.empty, t.recovered, t.acknowledged);
    std::fflush(stdout);
}

// ---- Crash sweep ----------------------------------------------------------------

enum class Moment {
    Frames, // the parent kills after a drawn frame report, the child up to 8 calls ahead
    Writes, // the child dies inside a drawn write of its callbacks, half of them in placements
    Close,  // the child dies in its close: in a drawn write (callbacks) or a drawn time into it
};

struct SweepCase {
    CrashCase rec;
    Moment moment;
    bool callbacks; // output through the caller's callbacks
    int kills;
    int fromPercent = 0; // Frames: reports drawn from this share of the recording on
};

std::ostream& operator<<(std::ostream& os, const SweepCase& c)
{
    return os << c.rec.name;
}

// What a clean recording of the case looks like: its reports, its writes
// (through callbacks) and how long its close took.
struct CleanRun {
    std::vector<Report> reports;
    std::vector<WriteRecord> writes;
    long closeUs = 0;
};

CleanRun RecordCleanly(const SweepCase& s, const References& refs)
{
    CleanRun clean;
    TempFile out(s.rec.extension);
    std::chrono::steady_clock::time_point closeStart;
    RecordHooks hooks;
    hooks.afterCall = [&](const Report& r) {
        clean.reports.push_back(r);
        return true;
    };
    hooks.beforeClose = [&] { closeStart = std::chrono::steady_clock::now(); };
    g_writes = 0;
    g_callsDone = 0;
    g_writeLog = s.callbacks ? &clean.writes : nullptr;
    const int rc = Record(s.rec, out.path, hooks, s.callbacks ? &kFdCallbacks : nullptr);
    g_writeLog = nullptr;
    clean.closeUs = long(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - closeStart).count());
    EXPECT_EQ(rc, MP4_SUCCESS);
    const Placement all{clean.reports.size() - 1, clean.reports.back().video, clean.reports.back().audio};
    const Verdict v = JudgeFile(out.path, IsQuickTime(s.rec), refs, all, true);
    EXPECT_TRUE(v.Playable()) << "clean recording: " << v.problems;
    return clean;
}

// Draws the moment of one kill, and describes it.
ChildPlan DrawKill(const SweepCase& s, const CleanRun& clean, Draw& draw, std::string* where)
{
    ChildPlan plan;
    const size_t calls = clean.reports.size();
    std::ostringstream w;
    switch (s.moment) {
    case Moment::Frames: {
        // The child never gets to its close before the kill.
        plan.window = draw.Below(9);
        const size_t from = calls * size_t(s.fromPercent) / 100;
        plan.killAfterReport = from + draw.Below(calls - plan.window - 1 - from);
        w << "killed after frame report " << plan.killAfterReport << " of " << calls << ", the child up to "
          << plan.window << " calls ahead";
        break;
    }
    case Moment::Writes:
    case Moment::Close: {
        // The candidate writes: those of the close, those that move the
        // movie box (the new box beyond the old end of the file and the
        // patch of the media data box's header), or those of any frame call.
        std::vector<size_t> candidates;
        std::vector<int64_t> placedFrom(calls + 1, -1); // the file's end before each placing call
        for (const Placement& p : Placements(clean.reports, s.rec.param.minStep))
            placedFrom[p.call] = p.call ? clean.reports[p.call - 1].fileSize : 0;
        const bool inPlacement = s.moment == Moment::Writes && draw.Below(2) == 0;
        for (size_t i = 0; i < clean.writes.size(); ++i) {
            const WriteRecord& wr = clean.writes[i];
            const bool moving = wr.call < calls && placedFrom[wr.call] >= 0 &&
                                (wr.offset >= placedFrom[wr.call] || wr.offset < 64);
            if (s.moment == Moment::Close ? wr.call == calls : inPlacement ? moving : wr.call < calls)
                candidates.push_back(i);
        }
        if (!s.callbacks) {
            plan.killInCloseUs = long(draw.Below(uint64_t(clean.closeUs) + 1));
            w << "killed " << plan.killInCloseUs << " us into a close of about " << clean.closeUs << " us";
            break;
        }
        if (candidates.empty()) {
            ADD_FAILURE() << "no writes to kill in";
            break;
        }
        const size_t pick = candidates[draw.Below(candidates.size())];
        plan.killAtWrite = pick;
        // A kill can cut a large write short; a small one is done or not.
        const uint32_t count = clean.writes[pick].count;
        plan.killAfterBytes = count >= 64 ? uint32_t(draw.Below(uint64_t(count) + 1)) : draw.Below(2) ? count : 0;
        w << "killed in write " << pick << " (" << clean.writes[pick].count << " bytes at "
          << clean.writes[pick].offset << ", " << (s.moment == Moment::Close ? "in the close" : "in frame call ")
          << (s.moment == Moment::Close ? std::string() : std::to_string(clean.writes[pick].call))
          << (inPlacement ? ", a placement" : "") << ") after " << plan.killAfterBytes << " of its bytes";
        break;
    }
    }
    *where = w.str();
    return plan;
}

class CrashSweep : public ::testing::TestWithParam<SweepCase> {};

TEST_P(CrashSweep, EveryKilledRecordingPlaysItsSafeFrames)
{
    KVMP4_REQUIRE_TOOLS();
    const SweepCase& s = GetParam();
    const References refs = ReferencesOf(s.rec);
    const CleanRun clean = RecordCleanly(s, refs);
    ASSERT_FALSE(HasFailure());
    Draw draw(SweepSeed(), s.rec.name);
    Tally tally;
    for (int i = 0; i < s.kills; ++i) {
        std::string where;
        const ChildPlan plan = DrawKill(s, clean, draw, &where);
        TempFile out(s.rec.extension);
        const ChildRun run = RunChild(s.rec, out.path, plan, s.callbacks ? &kFdCallbacks : nullptr);
        const bool mayFinish = plan.killInCloseUs >= 0;
        EXPECT_TRUE(run.Killed() || (mayFinish && run.finished))
            << "kill " << i << " (" << where << "): the recorder ended with status " << run.waitStatus;
        const bool exact = Safe(s.rec) && !Journalled(s.rec) && s.moment == Moment::Frames && plan.window == 0;
        RepairAndJudge(s.rec, refs, out.path, run, LeastRecovered(s.rec, run.reports), exact,
                       "kill " + std::to_string(i) + ", " + where, &tally);
    }
    PrintTally(s.rec.name, tally, "runs");
    if (s.moment == Moment::Close)
        std::printf("[sweep] %s: a clean close of %zu frames took %ld us\n", s.rec.name, clean.reports.size(),
                    clean.closeUs);
}

// Steps for many placements in a short recording, and for a long one.
constexpr SAFE_PARAM kFixed8k{0, 8192, 8192, 0};
constexpr SAFE_PARAM kFixed16k{0, 16384, 16384, 0};
constexpr SAFE_PARAM kRamp{1, 16384, 262144, 4 << 20};
constexpr SAFE_PARAM kDefaultSteps{1, 0xA00000, 0x6400000, 0x40000000};
constexpr uint8_t kJournal = MP4_FLAG_INFO_FILE;
constexpr uint8_t kSafe = MP4_FLAG_SAFE_MODE;

const SweepCase kSweepCases[] = {
    // Journal only.
    {{"journal_flush10", false, kJournal, kDefaultSteps, 4, ".mp4", 10}, Moment::Frames, false, 20},
    {{"journal_flush10_hevc_large_mov", true, kJournal | MP4_FLAG_LARGE_FILE, kDefaultSteps, 4, ".mov", 10},
     Moment::Frames, false, 16},
    {{"journal_default_flush", false, kJournal, kDefaultSteps, 20, ".mp4"}, Moment::Frames, false, 12, 80},
    // Safe mode only.
    {{"safe_ramp", false, kSafe, {1, 4096, 65536, 262144}, 4, ".mp4"}, Moment::Frames, false, 20},
    {{"safe_writes_fixed8k", false, kSafe, kFixed8k, 4, ".mp4"}, Moment::Writes, true, 32},
    {{"safe_writes_hevc_large", true, kSafe | MP4_FLAG_LARGE_FILE, {2, 4096, 32768, 1 << 20}, 4, ".mp4"},
     Moment::Writes, true, 16},
    // Safe mode and journal.
    {{"safe_journal_flush10", false, kSafe | kJournal, kFixed16k, 4, ".mp4", 10}, Moment::Frames, false, 20},
    {{"safe_journal_default_flush", false, kSafe | kJournal, kRamp, 20, ".mp4"}, Moment::Frames, false, 12},
    {{"safe_journal_writes_flush10", false, kSafe | kJournal, kFixed8k, 4, ".mp4", 10}, Moment::Writes, true, 20},
    {{"safe_journal_writes_default_mov", false, kSafe | kJournal, kFixed16k, 4, ".mov"}, Moment::Writes, true, 16},
    // Kills in the close of a long recording.
    {{"close_safe_writes", false, kSafe, kRamp, 16, ".mp4"}, Moment::Close, true, 12},
    {{"close_safe_timed", false, kSafe, kRamp, 16, ".mp4"}, Moment::Close, false, 12},
    {{"close_safe_journal_writes", false, kSafe | kJournal, kRamp, 16, ".mp4", 10}, Moment::Close, true, 12},
    {{"close_safe_journal_timed", false, kSafe | kJournal, kRamp, 16, ".mp4"}, Moment::Close, false, 12},
    {{"close_journal_timed", false, kJournal, kDefaultSteps, 16, ".mp4", 10}, Moment::Close, false, 12},
    {{"close_journal_writes", false, kJournal, kDefaultSteps, 16, ".mp4"}, Moment::Close, true, 12},
};

INSTANTIATE_TEST_SUITE_P(Cases, CrashSweep, ::testing::ValuesIn(kSweepCases),
                         [](const ::testing::TestParamInfo<SweepCase>& info) { return std::string(info.param.rec.name); });

// ---- Kills of recordings paced in real time ----------------------------------------

// A form of recording killed a few times at drawn moments.
struct PacedCase {
    PacedRecording rec;
    int kills;
};

std::ostream& operator<<(std::ostream& os, const PacedCase& c)
{
    return os << c.rec.rec.name;
}

constexpr int64_t kMs = 1000000;
constexpr int64_t kKillFromNs = 1000 * kMs; // kills from 1 s after the start ...
constexpr int64_t kKillSpanNs = 4000 * kMs; // ... to 5 s, within the recording
constexpr int64_t kLossBoundNs = 500 * kMs; // frames acknowledged earlier than this before the kill come back

class PacedCrashSweep : public ::testing::TestWithParam<PacedCase> {};

// A recorder paced in real time is killed with SIGKILL; the repaired file
// must play, decode to exactly the first frames of the source, and hold every
// frame acknowledged more than half a second before the kill.
TEST_P(PacedCrashSweep, EveryFrameAcknowledgedHalfASecondBeforeTheKillComesBack)
{
    KVMP4_REQUIRE_TOOLS();
    const PacedCase& s = GetParam();
    const CrashCase& c = s.rec.rec;
    const References refs = ReferencesOf(c);
    ASSERT_GT(DueNs(PacedFrames(s.rec).back()), kKillFromNs + kKillSpanNs);
    Draw draw(SweepSeed(), c.name);
    uint64_t back = 0, acknowledged = 0;
    int64_t largestLoss = 0;
    for (int i = 0; i < s.kills; ++i) {
        PacedPlan plan;
        plan.killAfterNs = kKillFromNs + int64_t(draw.Below(uint64_t(kKillSpanNs)));
        TempFile out(c.extension);
        const PacedRun run = RunPacedChild(s.rec, out.path, plan);
        const std::string where = "kill " + std::to_string(i) + " " + std::to_string(plan.killAfterNs / kMs) +
                                  " ms after the start";
        EXPECT_TRUE(run.Killed()) << where << ": the recorder ended with status " << run.waitStatus;
        const Placement acked = AcknowledgedBy(run.reports, run.killNs);
        const Placement least = AcknowledgedBy(run.reports, run.killNs - kLossBoundNs);
        std::ostringstream fault;
        for (const Report& r : run.reports)
            if (r.status != MP4_SUCCESS) {
                fault << "a frame call failed in the recorder (status " << r.status << "); ";
                break;
            }
        Verdict v;
        const int repair = mp4_repair_file_ex(out.path.c_str(), true);
        if (repair != MP4_SUCCESS) {
            fault << "the repair returned " << repair << "; ";
        } else {
            v = JudgeFile(out.path, IsQuickTime(c), refs, least, false);
            fault << v.problems;
        }
        const int64_t loss = LossNs(run.reports, run.killNs, v.video, v.audio);
        largestLoss = std::max(largestLoss, loss);
        back += std::min(v.video, acked.video) + std::min(v.audio, acked.audio);
        acknowledged += acked.video + acked.audio;
        if (!fault.str().empty())
            ADD_FAILURE() << "FAULT in " << c.name << " (seed " << SweepSeed() << ") " << where
                          << ": acknowledged " << acked.video << " video / " << acked.audio << " audio, "
                          << least.video << " / " << least.audio << " of them more than "
                          << kLossBoundNs / kMs << " ms before the kill; the file holds " << v.video << " / "
                          << v.audio << ", " << loss / kMs << " ms lost: " << fault.str();
    }
    std::printf("[sweep] %s, seed %" PRIu64 " (KVMP4_SWEEP_SEED replays): %d kills, frames back / acknowledged: "
                "%" PRIu64 " / %" PRIu64 ", largest loss %" PRId64 " ms\n",
                c.name, SweepSeed(), s.kills, back, acknowledged, largestLoss / kMs);
    std::fflush(stdout);
}

const PacedCase kPacedCases[] = {
    {{{"paced_journal", false, kJournal, kDefaultSteps, 4, ".mp4"}}, 4},
    {{{"paced_safe_journal", false, kSafe | kJournal, kRamp, 4, ".mp4"}}, 4},
    {{{"paced_external_journal", false, kJournal, kDefaultSteps, 4, ".mp4"}, true, true}, 4},
    {{{"paced_journal_large", false, kJournal | MP4_FLAG_LARGE_FILE, kDefaultSteps, 4, ".mp4"}}, 4},
    {{{"paced_journal_quicktime", false, kJournal, kDefaultSteps, 4, ".mov"}}, 4},
    {{{"paced_journal_hevc", true, kJournal, kDefaultSteps, 4, ".mp4"}}, 4},
    {{{"paced_journal_audio_only", false, kJournal, kDefaultSteps, 4, ".mp4"}, false}, 4},
};

INSTANTIATE_TEST_SUITE_P(Cases, PacedCrashSweep, ::testing::ValuesIn(kPacedCases),
                         [](const ::testing::TestParamInfo<PacedCase>& info) {
                             return std::string(info.param.rec.rec.name);
                         });

// ---- Disk-full sweep -------------------------------------------------------------

struct DiskFullCase {
    CrashCase rec;
    int sizes;
};

std::ostream& operator<<(std::ostream& os, const DiskFullCase& c)
{
    return os << c.rec.name;
}

class DiskFullSweep : public ::testing::TestWithParam<DiskFullCase> {};

// The disk fills at a drawn size: a third anywhere in the recording, a third
// just below where a placement of the movie box ends, a third later in the
// recording and below the file's size then. The recorder goes
// on handing over every frame after the first failure, then closes, which
// fails; the repaired file must decode exactly, its last frame included.
TEST_P(DiskFullSweep, EveryRepairedRecordingDecodesExactly)
{
    KVMP4_REQUIRE_TOOLS();
    const DiskFullCase& d = GetParam();
    const CrashCase& c = d.rec;
    const References refs = ReferencesOf(c);
    std::vector<Report> clean;
    int64_t fullSize = 0;
    {
        TempFile out(c.extension);
        RecordHooks hooks;
        hooks.afterCall = [&](const Report& r) {
            clean.push_back(r);
            return true;
        };
        ASSERT_EQ(Record(c, out.path, hooks), MP4_SUCCESS);
        fullSize = FileSize(out.path);
    }
    const std::vector<Placement> placements = Placements(clean, c.param.minStep);
    ASSERT_GE(placements.size(), 3u);

    Draw draw(SweepSeed(), c.name);
    Tally tally;
    for (int i = 0; i < d.sizes; ++i) {
        ChildPlan plan;
        if (i % 3 == 0) {
            plan.fileSizeLimit = 1024 + draw.Below(uint64_t(fullSize) - 1024);
        } else if (i % 3 == 1) {
            const Placement& p = placements[draw.Below(placements.size())];
            const int64_t end = clean[p.call].fileSize, before = p.call ? clean[p.call - 1].fileSize : 0;
            plan.fileSizeLimit = uint64_t(end) - draw.Below(uint64_t(std::min<int64_t>(end - before, 16384)) + 1);
        } else {
            // Late, below the file's size: the media data then fails as it
            // grows towards the movie box placed ahead.
            plan.limitAfterReport = placements[0].call + 1 + draw.Below(clean.size() - placements[0].call - 1);
            const int64_t size = clean[plan.limitAfterReport - 1].fileSize;
            plan.fileSizeLimit = uint64_t(size) - draw.Below(std::min<uint64_t>(uint64_t(size) - 1024, c.param.maxStep + 16384));
        }
        TempFile out(c.extension);
        const ChildRun run = RunChild(c, out.path, plan);
        const std::string where = "file size limit " + std::to_string(plan.fileSizeLimit) + " of " +
                                  std::to_string(fullSize) +
                                  (plan.limitAfterReport ? " from frame call " + std::to_string(plan.limitAfterReport)
                                                         : std::string());
        ASSERT_TRUE(run.finished) << where << ": the recorder ended with status " << run.waitStatus;
        if (run.reports.empty() && FileExists(out.path + ".info"))
            ADD_FAILURE() << "FAULT in " << c.name << " (seed " << SweepSeed() << ") " << where
                          << ": the failed creation left its journal";
        // The recording fails for good at its first failing call: every later
        // frame call fails too, and only the calls before it count.
        ChildRun succeeded = run;
        succeeded.reports.clear();
        for (const Report& r : run.reports) {
            if (r.status != MP4_SUCCESS)
                break;
            succeeded.reports.push_back(r);
        }
        for (size_t k = succeeded.reports.size(); k < run.reports.size(); ++k)
            if (run.reports[k].status == MP4_SUCCESS) {
                ADD_FAILURE() << "FAULT in " << c.name << " (seed " << SweepSeed() << ") " << where
                              << ": frame call " << k << " succeeded after call " << succeeded.reports.size()
                              << " had failed";
                break;
            }
        Placement least{0, 0, 0};
        const std::vector<Placement> placed = Placements(succeeded.reports, c.param.minStep);
        if (!placed.empty())
            least = placed.back();
        RepairAndJudge(c, refs, out.path, succeeded, least, false, where, &tally);
    }
    PrintTally(c.name, tally, "sizes");
}

const DiskFullCase kDiskFullCases[] = {
    {{"diskfull_flush10", false, kSafe | kJournal, kFixed16k, 4, ".mp4", 10}, 24},
    {{"diskfull_default_flush", false, kSafe | kJournal, {1, 8192, 65536, 1 << 20}, 4, ".mp4"}, 24},
    {{"diskfull_flush10_hevc_large_mov", true, kSafe | kJournal | MP4_FLAG_LARGE_FILE, kFixed8k, 4, ".mov", 10},
     12},
};

INSTANTIATE_TEST_SUITE_P(Cases, DiskFullSweep, ::testing::ValuesIn(kDiskFullCases),
                         [](const ::testing::TestParamInfo<DiskFullCase>& info) { return std::string(info.param.rec.name); });

}  // namespace
