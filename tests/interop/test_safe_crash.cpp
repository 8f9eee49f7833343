// Recordings survive a crash: a child process records the fixture streams in
// safe mode with small steps and is killed with SIGKILL at many points after
// the first placement of the movie box. Every file it leaves must be read by
// ffprobe without complaint and decode to exactly the first N frames of the
// source, N being at least the frames written before the last placement the
// child saw complete. A clean close in safe mode decodes whole. The same for
// a recording with the journal, repaired after the kill.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "InteropUtil.h"
#include "kvmp4.h"

using namespace interop;

namespace {

struct CrashCase {
    const char* name;
    bool hevc;
    uint8_t flags; // MP4_FLAG_SAFE_MODE plus others
    SAFE_PARAM param;
    int repeat;    // the fixture streams, this many times in a row
    const char* extension;
    uint32_t flushInterval = 0; // journal flush interval in video samples (0: the default)
};

std::ostream& operator<<(std::ostream& os, const CrashCase& c)
{
    return os << c.name;
}

// What the recorder reports after each frame call.
struct Report {
    int32_t status;    // the call's status
    uint32_t video;    // video frames handed over so far
    uint32_t audio;    // audio frames handed over so far
    int64_t fileSize;  // the file's size on disk after the call
};

int64_t FileSize(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? int64_t(st.st_size) : -1;
}

const std::vector<Bytes>& VideoOf(const CrashCase& c)
{
    return c.hevc ? Fixtures().hevc : Fixtures().h264;
}

// ---- Output through the caller's callbacks, unbuffered, with a kill switch ----

struct FdFile {
    int fd;
    int64_t pos;
};

struct WriteRecord {
    size_t call;     // frame call during which it happened (calls so far)
    int64_t offset;
    uint32_t count;
};

// Write calls so far; the one numbered g_killAtWrite kills the process, after
// writing g_killAfterBytes of its bytes.
size_t g_writes = 0;
size_t g_killAtWrite = SIZE_MAX;
uint32_t g_killAfterBytes = 0;
size_t g_callsDone = 0;
std::vector<WriteRecord>* g_writeLog = nullptr;

bool FdOpen(void** handle, const wchar_t* path, uint32_t, uint32_t)
{
    std::string narrow;
    for (const wchar_t* c = path; *c; ++c)
        narrow += char(*c);
    const int fd = open(narrow.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    *handle = new FdFile{fd, 0};
    return true;
}

int FdClose(void* handle)
{
    auto* f = static_cast<FdFile*>(handle);
    const int r = close(f->fd);
    delete f;
    return r == 0;
}

int64_t FdTell(void* handle)
{
    return static_cast<FdFile*>(handle)->pos;
}

int FdSeek(void* handle, int64_t offset, int origin)
{
    auto* f = static_cast<FdFile*>(handle);
    if (origin == 0)
        f->pos = offset;
    else if (origin == 1)
        f->pos += offset;
    else
        f->pos = lseek(f->fd, 0, SEEK_END) + offset;
    return 1;
}

int FdFlush(void*)
{
    return 1;
}

int FdRead(void*, void*, uint32_t)
{
    return 0;
}

bool WriteAll(int fd, const uint8_t* p, size_t n, int64_t at)
{
    while (n > 0) {
        const ssize_t w = pwrite(fd, p, n, at);
        if (w <= 0)
            return false;
        p += w;
        n -= size_t(w);
        at += w;
    }
    return true;
}

int FdWrite(void* handle, const void* src, uint32_t count)
{
    auto* f = static_cast<FdFile*>(handle);
    const auto* p = static_cast<const uint8_t*>(src);
    if (g_writeLog)
        g_writeLog->push_back({g_callsDone, f->pos, count});
    if (g_writes++ == g_killAtWrite) {
        WriteAll(f->fd, p, std::min(count, g_killAfterBytes), f->pos);
        kill(getpid(), SIGKILL);
    }
    if (!WriteAll(f->fd, p, count, f->pos))
        return 0;
    f->pos += count;
    return 1;
}

const EXTERNAL_IO_FUNC kFdCallbacks = {FdOpen, FdClose, FdTell, FdSeek, FdFlush, FdRead, FdWrite};

// Records the case through the public interface, into a file or, with io,
// through the caller's callbacks. After each frame call, afterCall(report)
// decides whether to go on. Returns the first failing status, or MP4_SUCCESS.
template <typename AfterCall>
int RecordSafe(const CrashCase& c, const std::string& path, bool close, AfterCall&& afterCall,
               const EXTERNAL_IO_FUNC* io = nullptr)
{
    void* h = nullptr;
    int rc = io ? mp4_create_file_adv_ex(path.c_str(), c.flags, 0, 0, MP4_IO_EXTERNAL, io, &h)
                : mp4_create_file_ex(path.c_str(), c.flags, &h);
    if (rc != MP4_SUCCESS)
        return rc;
    if ((rc = mp4_set_safe_param(h, &c.param)) != MP4_SUCCESS)
        return rc;
    if (c.flushInterval && (rc = mp4_repair_set_flush_interval(h, int32_t(c.flushInterval))) != MP4_SUCCESS)
        return rc;
    VIDEO_TRACK_INFO vi{};
    vi.timescale = 90000;
    vi.sampleDuration = 3600;
    vi.codec = c.hevc ? MP4_VIDEO_HEVC : MP4_VIDEO_H264;
    vi.width = 320;
    vi.height = 240;
    if ((rc = mp4_set_video_track(h, &vi)) != MP4_SUCCESS)
        return rc;
    AUDIO_TRACK_INFO ai{};
    ai.timescale = 48000;
    ai.sampleDuration = 1024;
    ai.codec = MP4_AUDIO_ADTS;
    if ((rc = mp4_set_audio_track(h, &ai)) != MP4_SUCCESS)
        return rc;

    Report r{};
    for (const Frame& f : Interleave(&VideoOf(c), 90000, 3600, &Fixtures().adts48, 48000, c.repeat)) {
        r.status = WriteFrame(h, f);
        (f.video ? r.video : r.audio)++;
        r.fileSize = FileSize(path);
        ++g_callsDone;
        if (!afterCall(r) || r.status != MP4_SUCCESS)
            return r.status;
    }
    return close ? mp4_close_file(h) : MP4_SUCCESS;
}

// The frame calls in whose course the movie box was placed, and how many
// frames of each kind the box written there describes. Before the first
// placement the file stays below minStep; after it the media data stays
// below the box, so the file changes size only when the box moves.
struct Placement {
    size_t call;    // index of the frame call
    uint32_t video; // video frames written before the call
    uint32_t audio;
};

std::vector<Placement> Placements(const std::vector<Report>& reports, uint32_t minStep)
{
    std::vector<Placement> placements;
    int64_t previousSize = -1;
    Report before{};
    for (size_t i = 0; i < reports.size(); ++i) {
        const Report& r = reports[i];
        if (r.fileSize > int64_t(minStep) && r.fileSize != previousSize)
            placements.push_back({i, before.video, before.audio});
        previousSize = r.fileSize;
        before = r;
    }
    return placements;
}

class SafeCrash : public ::testing::TestWithParam<CrashCase> {
protected:
    void SetUp() override
    {
        KVMP4_REQUIRE_TOOLS();
        const CrashCase& c = GetParam();
        const std::vector<std::string> once = ReferenceHashes(c.hevc ? "hevc.framemd5" : "h264.framemd5");
        for (int i = 0; i < c.repeat; ++i)
            m_videoReference.insert(m_videoReference.end(), once.begin(), once.end());
        // The audio reference is the decode of the ADTS source repeated the same
        // way (the decoder carries state across the joins).
        TempFile adts(".adts");
        const Bytes source = ReadFile(DataPath("aac.adts"));
        std::ofstream os(adts.path, std::ios::binary);
        for (int i = 0; i < c.repeat; ++i)
            os.write(reinterpret_cast<const char*>(source.data()), long(source.size()));
        os.close();
        m_audioReference = DecodedAudioHashes(adts.path);
        ASSERT_EQ(m_videoReference.size(), VideoOf(c).size() * size_t(c.repeat));
        ASSERT_EQ(m_audioReference.size(), Fixtures().adts48.size() * size_t(c.repeat));
    }

    // A file left by a killed recording: ffprobe reads it without complaint,
    // its movie box follows the media data box, and it decodes to exactly the
    // first frames of the source, as many as the box describes and at least
    // as many as were written before the last placement known to be done.
    void Judge(const std::string& path, const std::string& where, const Placement& last, bool exact)
    {
        SCOPED_TRACE(where);
        EXPECT_EQ(ProbeErrors(path), "");
        const Bytes f = ReadFile(path);
        const std::vector<Box> top = TopLevelBoxes(f);
        const bool quickTime = std::string(GetParam().extension) == ".mov";
        const size_t moovAt = quickTime ? 2 : 3;
        ASSERT_GT(top.size(), moovAt) << BoxTypes(top);
        EXPECT_EQ(BoxTypes(std::vector<Box>(top.begin(), top.begin() + long(moovAt) + 1)),
                  quickTime ? "ftyp mdat moov" : "ftyp free mdat moov");
        const Box& mdat = top[moovAt - 1];
        const Box& moov = top[moovAt];
        ASSERT_EQ(moov.type, "moov");
        EXPECT_EQ(mdat.End(), moov.offset);

        const std::vector<TrackSummary> tracks = Tracks(f, moov);
        const TrackSummary* v = FindTrack(tracks, "vide");
        const TrackSummary* a = FindTrack(tracks, "soun");
        const uint32_t videoSamples = v ? v->samples : 0, audioSamples = a ? a->samples : 0;
        // KVMP4_CRASH_TRACE=1 lists what each killed recording left.
        if (std::getenv("KVMP4_CRASH_TRACE"))
            std::fprintf(stderr, "TRACE %s: box %u/%u, last seen placement %u/%u\n", where.c_str(), videoSamples,
                         audioSamples, last.video, last.audio);
        if (exact) {
            EXPECT_EQ(videoSamples, last.video);
            EXPECT_EQ(audioSamples, last.audio);
        } else {
            EXPECT_GE(videoSamples, last.video);
            EXPECT_GE(audioSamples, last.audio);
        }
        ASSERT_LE(videoSamples, m_videoReference.size());
        ASSERT_LE(audioSamples, m_audioReference.size());
        if (videoSamples + audioSamples == 0)
            return; // a box placed before the first frame: nothing to decode yet

        EXPECT_EQ(DecodeErrors(path), "");
        EXPECT_EQ(DecodedVideoHashes(path),
                  std::vector<std::string>(m_videoReference.begin(), m_videoReference.begin() + videoSamples));
        if (audioSamples > 0)
            EXPECT_EQ(DecodedAudioHashes(path),
                      std::vector<std::string>(m_audioReference.begin(), m_audioReference.begin() + audioSamples));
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
        int reports[2], go[2];
        if (pipe(reports) != 0 || pipe(go) != 0) {
            ADD_FAILURE() << "pipe: " << errno;
            return {};
        }
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid < 0) {
            ADD_FAILURE() << "fork: " << errno;
            return {};
        }
        if (pid == 0) {
            close(reports[0]);
            close(go[1]);
            g_writes = 0;
            g_callsDone = 0;
            g_killAtWrite = killAtWrite;
            g_killAfterBytes = killAfterBytes;
            size_t calls = 0, acks = 0;
            const int rc = RecordSafe(GetParam(), path, true, [&](const Report& r) {
                if (write(reports[1], &r, sizeof r) != sizeof r)
                    return false;
                ++calls;
                char byte;
                while (acks + (lockstep ? 0 : kWindow) < calls) {
                    if (read(go[0], &byte, 1) != 1)
                        return false;
                    ++acks;
                }
                return true;
            }, io);
            _exit(rc == MP4_SUCCESS ? 0 : 3);
        }
        close(reports[1]);
        close(go[0]);
        // A child that killed itself closes the pipe that the acks go into.
        struct sigaction ignore = {}, previous = {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ignore, &previous);
        std::vector<Report> got;
        bool killed = false, acking = true;
        Report r;
        while (read(reports[0], &r, sizeof r) == sizeof r) {
            got.push_back(r);
            if (!killed && killAfter != SIZE_MAX && got.size() == killAfter + 1) {
                kill(pid, SIGKILL);
                killed = true;
            } else if (!killed && acking) {
                const char byte = 1;
                acking = write(go[1], &byte, 1) == 1;
            }
        }
        close(reports[0]);
        close(go[1]);
        sigaction(SIGPIPE, &previous, nullptr);
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(killed || killAfter == SIZE_MAX) << "the recording ended before call " << killAfter;
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "the recorder was not killed (status " << status << ")";
        for (const Report& x : got)
            EXPECT_EQ(x.status, MP4_SUCCESS) << "a frame call failed in the recorder";
        return got;
    }

    // A clean, closed recording of the case: every report it gave. Returns
    // the recording's status.
    int RecordClean(const std::string& path, std::vector<Report>* reports, const EXTERNAL_IO_FUNC* io = nullptr)
    {
        return RecordSafe(GetParam(), path, true,
                          [&](const Report& r) {
                              reports->push_back(r);
                              return true;
                          },
                          io);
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

    std::vector<std::string> m_videoReference, m_audioReference;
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
    const size_t total = (VideoOf(c).size() + Fixtures().adts48.size()) * size_t(c.repeat);
    for (size_t k : {size_t(3), total / 7, total / 3, total / 2, total - 10}) {
        TempFile out(c.extension);
        const std::vector<Report> got = RunAndKill(out.path, k, true);
        ASSERT_EQ(got.size(), k + 1);
        ASSERT_TRUE(FileExists(out.path + ".info"));

        // The journal's last flush: the last video call whose count is a
        // multiple of the interval.
        Placement flushed{0, 0, 0};
        for (size_t i = 0; i < got.size(); ++i) {
            const bool videoCall = i == 0 ? got[i].video == 1 : got[i].video != got[i - 1].video;
            if (videoCall && got[i].video % c.flushInterval == 0)
                flushed = {i, got[i].video, got[i].audio};
        }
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
