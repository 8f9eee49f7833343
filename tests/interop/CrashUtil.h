// Recording in a child process that can be killed at a chosen moment, and
// judging what such a recording left on disk against the fixture streams.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "InteropUtil.h"
#include "kvmp4.h"

namespace interop {

// A recording: the fixture video with the 48 kHz ADTS stream, interleaved.
struct CrashCase {
    const char* name;
    bool hevc;
    uint8_t flags;
    SAFE_PARAM param;
    int repeat;    // the fixture streams, this many times in a row
    const char* extension;
    uint32_t flushInterval = 0; // journal flush interval in video samples (0: the default)
};

inline std::ostream& operator<<(std::ostream& os, const CrashCase& c)
{
    return os << c.name;
}

inline bool IsQuickTime(const CrashCase& c)
{
    return std::string(c.extension) == ".mov";
}

// What the recorder reports after each frame call.
struct Report {
    int32_t status;    // the call's status
    uint32_t video;    // video frames handed over so far
    uint32_t audio;    // audio frames handed over so far
    int64_t fileSize;  // the file's size on disk after the call
    int64_t ackNs = 0; // steady clock when the call returned, in nanoseconds
};

inline int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

inline int64_t FileSize(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? int64_t(st.st_size) : -1;
}

inline const std::vector<Bytes>& VideoOf(const CrashCase& c)
{
    return c.hevc ? Fixtures().hevc : Fixtures().h264;
}

inline size_t FrameCalls(const CrashCase& c)
{
    return (VideoOf(c).size() + Fixtures().adts48.size()) * size_t(c.repeat);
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
inline size_t g_writes = 0;
inline size_t g_killAtWrite = SIZE_MAX;
inline uint32_t g_killAfterBytes = 0;
inline size_t g_callsDone = 0;
inline std::vector<WriteRecord>* g_writeLog = nullptr;

inline bool FdOpen(void** handle, const wchar_t* path, uint32_t, uint32_t)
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

inline int FdClose(void* handle)
{
    auto* f = static_cast<FdFile*>(handle);
    const int r = close(f->fd);
    delete f;
    return r == 0;
}

inline int64_t FdTell(void* handle)
{
    return static_cast<FdFile*>(handle)->pos;
}

inline int FdSeek(void* handle, int64_t offset, int origin)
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

inline int FdFlush(void*)
{
    return 1;
}

inline int FdRead(void*, void*, uint32_t)
{
    return 0;
}

inline bool WriteAll(int fd, const uint8_t* p, size_t n, int64_t at)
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

inline int FdWrite(void* handle, const void* src, uint32_t count)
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

inline const EXTERNAL_IO_FUNC kFdCallbacks = {FdOpen, FdClose, FdTell, FdSeek, FdFlush, FdRead, FdWrite};

// ---- Recording -----------------------------------------------------------------

struct RecordHooks {
    std::function<bool(const Report&)> afterCall; // after each frame call; false stops the recording
    std::function<void()> beforeClose;            // right before the close call
    bool goOnAfterFailure = false;                // failed frame calls stop neither the frames nor the close
};

// Creates the recording of the case, into a file or, with io, through the
// caller's callbacks, and describes its tracks: video of videoTicks per frame
// at 90 kHz (none when 0) and 48 kHz ADTS audio.
inline int OpenRecording(const CrashCase& c, const std::string& path, const EXTERNAL_IO_FUNC* io,
                         uint32_t videoTicks, void** h)
{
    int rc = io ? mp4_create_file_adv_ex(path.c_str(), c.flags, 0, 0, MP4_IO_EXTERNAL, io, h)
                : mp4_create_file_ex(path.c_str(), c.flags, h);
    if (rc != MP4_SUCCESS)
        return rc;
    if ((rc = mp4_set_safe_param(*h, &c.param)) != MP4_SUCCESS)
        return rc;
    if (c.flushInterval && (rc = mp4_repair_set_flush_interval(*h, int32_t(c.flushInterval))) != MP4_SUCCESS)
        return rc;
    if (videoTicks) {
        VIDEO_TRACK_INFO vi{};
        vi.timescale = 90000;
        vi.sampleDuration = videoTicks;
        vi.codec = c.hevc ? MP4_VIDEO_HEVC : MP4_VIDEO_H264;
        vi.width = 320;
        vi.height = 240;
        if ((rc = mp4_set_video_track(*h, &vi)) != MP4_SUCCESS)
            return rc;
    }
    AUDIO_TRACK_INFO ai{};
    ai.timescale = 48000;
    ai.sampleDuration = 1024;
    ai.codec = MP4_AUDIO_ADTS;
    return mp4_set_audio_track(*h, &ai);
}

// Records the case through the public interface, into a file or, with io,
// through the caller's callbacks. Returns the first failing status, else the
// close's status.
inline int Record(const CrashCase& c, const std::string& path, const RecordHooks& hooks,
                  const EXTERNAL_IO_FUNC* io = nullptr)
{
    void* h = nullptr;
    const int rc = OpenRecording(c, path, io, 3600, &h);
    if (rc != MP4_SUCCESS)
        return rc;
    Report r{};
    int first = MP4_SUCCESS;
    for (const Frame& f : Interleave(&VideoOf(c), 90000, 3600, &Fixtures().adts48, 48000, c.repeat)) {
        r.status = WriteFrame(h, f);
        (f.video ? r.video : r.audio)++;
        r.fileSize = FileSize(path);
        ++g_callsDone;
        if (first == MP4_SUCCESS)
            first = r.status;
        if (!hooks.afterCall(r) || (r.status != MP4_SUCCESS && !hooks.goOnAfterFailure))
            return r.status;
    }
    if (hooks.beforeClose)
        hooks.beforeClose();
    const int closed = mp4_close_file(h);
    return first != MP4_SUCCESS ? first : closed;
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

inline std::vector<Placement> Placements(const std::vector<Report>& reports, uint32_t minStep)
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

// The journal's last flush: the last video call whose count of video frames
// is a multiple of the flush interval ({0, 0, 0} when none).
inline Placement LastJournalFlush(const std::vector<Report>& reports, uint32_t interval)
{
    Placement flushed{0, 0, 0};
    for (size_t i = 0; i < reports.size(); ++i) {
        const bool videoCall = i == 0 ? reports[i].video == 1 : reports[i].video != reports[i - 1].video;
        if (videoCall && reports[i].video % interval == 0)
            flushed = {i, reports[i].video, reports[i].audio};
    }
    return flushed;
}

// Limits the size of every file the process writes, as a disk holding that
// much: writes beyond it fail (SIGXFSZ ignored). Only the soft limit moves,
// so the destructor can lift it again and restore the signal's action.
class FileSizeLimit {
public:
    explicit FileSizeLimit(uint64_t bytes)
    {
        m_previousAction = signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &m_previous);
        const rlimit limit{rlim_t(bytes), m_previous.rlim_max};
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &m_previous);
        signal(SIGXFSZ, m_previousAction);
    }

private:
    rlimit m_previous{};
    sighandler_t m_previousAction = SIG_DFL;
};

// ---- A recorder in a child process ------------------------------------------------

// When and how the child dies. Without any kill it runs to its end.
struct ChildPlan {
    size_t killAfterReport = SIZE_MAX; // the parent kills once this report (0-based) arrived
    size_t window = 0;                 // calls the child may run ahead of the parent's acks
    size_t killAtWrite = SIZE_MAX;     // the child kills itself in this write of the callbacks
    uint32_t killAfterBytes = 0;       // ... after this many of its bytes
    long killInCloseUs = -1;           // the parent kills this long after the close began
    uint64_t fileSizeLimit = 0;        // RLIMIT_FSIZE for the child, SIGXFSZ ignored (0: none)
    size_t limitAfterReport = 0;       // ... set after this many frame reports (0: from the start)
};

struct ChildRun {
    std::vector<Report> reports; // every frame report the child sent
    bool closing = false;        // the child began its close
    bool finished = false;       // the recording returned (closed, or stopped by a failure)
    int result = -1;             // ... with its first failing status, else the close's
    int waitStatus = 0;
    bool Killed() const { return WIFSIGNALED(waitStatus) && WTERMSIG(waitStatus) == SIGKILL; }
};

namespace detail {
struct Message {
    int32_t kind; // 0 a frame report, 1 close begins, 2 the recording returned, 3 the paced start
    Report report;
    int32_t closed = -1; // with 2 from a paced recorder: the close's status
};
}  // namespace detail

// Opens a pipe for the child's reports and forks, standard streams flushed
// first; -1, with a test failure, when either fails.
inline pid_t ForkWithPipe(int (&reports)[2])
{
    if (pipe(reports) != 0) {
        ADD_FAILURE() << "pipe: " << errno;
        return -1;
    }
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0)
        ADD_FAILURE() << "fork: " << errno;
    return pid;
}

// Forks a recorder of the case and collects its reports. The child waits for
// an ack after each report once it is `window` calls ahead of the parent, so
// a kill after report k lands within the `window` calls that follow (between
// two calls with a window of 0).
inline ChildRun RunChild(const CrashCase& c, const std::string& path, const ChildPlan& plan,
                         const EXTERNAL_IO_FUNC* io = nullptr)
{
    ChildRun run;
    int reports[2], go[2];
    if (pipe(go) != 0) {
        ADD_FAILURE() << "pipe: " << errno;
        return run;
    }
    const pid_t pid = ForkWithPipe(reports);
    if (pid < 0)
        return run;
    if (pid == 0) {
        close(reports[0]);
        close(go[1]);
        // A limit below the file's size fails every write beyond it, also
        // into the unwritten bytes ahead of the media data: a disk that fills.
        std::optional<FileSizeLimit> limit;
        const auto limitSize = [&] { limit.emplace(plan.fileSizeLimit); };
        if (plan.fileSizeLimit && plan.limitAfterReport == 0)
            limitSize();
        g_writes = 0;
        g_callsDone = 0;
        g_killAtWrite = plan.killAtWrite;
        g_killAfterBytes = plan.killAfterBytes;
        auto send = [&](int32_t kind, const Report& r) {
            const detail::Message m{kind, r};
            return write(reports[1], &m, sizeof m) == sizeof m;
        };
        size_t calls = 0, acks = 0;
        RecordHooks hooks;
        hooks.afterCall = [&](const Report& r) {
            if (!send(0, r))
                return false;
            if (++calls == plan.limitAfterReport && plan.fileSizeLimit)
                limitSize();
            char byte;
            while (acks + plan.window < calls) {
                if (read(go[0], &byte, 1) != 1)
                    return false;
                ++acks;
            }
            return true;
        };
        hooks.beforeClose = [&] { send(1, Report{}); };
        hooks.goOnAfterFailure = plan.fileSizeLimit != 0;
        const int rc = Record(c, path, hooks, io);
        send(2, Report{rc, 0, 0, 0});
        _exit(0);
    }
    close(reports[1]);
    close(go[0]);
    // A child that killed itself closes the pipe that the acks go into.
    struct sigaction ignore = {}, previous = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &previous);
    bool killed = false, acking = true;
    detail::Message m;
    while (read(reports[0], &m, sizeof m) == sizeof m) {
        if (m.kind == 1) {
            run.closing = true;
            if (!killed && plan.killInCloseUs >= 0) {
                // A close lasts well under a millisecond: wait by spinning,
                // a sleep would overshoot it.
                const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(plan.killInCloseUs);
                while (std::chrono::steady_clock::now() < until) {
                }
                kill(pid, SIGKILL);
                killed = true;
            }
            continue;
        }
        if (m.kind == 2) {
            run.finished = true;
            run.result = m.report.status;
            continue;
        }
        run.reports.push_back(m.report);
        if (!killed && run.reports.size() == plan.killAfterReport + 1) {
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
    waitpid(pid, &run.waitStatus, 0);
    return run;
}

// ---- A recording paced in real time ---------------------------------------------

// Video at 30 frames per second and 48 kHz audio of 1024 samples a frame,
// each frame handed over when the wall clock reaches its time, counted from
// just before the first frame call.
struct PacedRecording {
    CrashCase rec;          // codec, flags, steps and file kind; `repeat` sets the length
    bool video = true;      // false: audio only
    bool callbacks = false; // output through the caller's callbacks (kFdCallbacks)
};

constexpr uint32_t kPacedVideoTicks = 3000; // at 90 kHz

inline std::vector<Frame> PacedFrames(const PacedRecording& p)
{
    return Interleave(p.video ? &VideoOf(p.rec) : nullptr, 90000, kPacedVideoTicks, &Fixtures().adts48, 48000,
                      p.rec.repeat);
}

// When a frame is due, from the start of the recording.
inline int64_t DueNs(const Frame& f)
{
    return int64_t(f.timestamp) * 1000000000 / (f.video ? 90000 : 48000);
}

struct PacedHooks {
    std::function<void(int64_t startNs)> started; // right before the first frame call
    std::function<void(const Report&)> afterCall;
};

struct PacedResult {
    int first = MP4_SUCCESS;  // the first failing status of the creation or a frame call
    int closed = -1;          // the close's status (-1: not closed)
};

// Records in real time. A failing frame call ends the frames; the recording
// is closed then, as an application does when its recording fails.
inline PacedResult RecordPaced(const PacedRecording& p, const std::string& path, const PacedHooks& hooks)
{
    PacedResult result;
    void* h = nullptr;
    result.first = OpenRecording(p.rec, path, p.callbacks ? &kFdCallbacks : nullptr,
                                 p.video ? kPacedVideoTicks : 0, &h);
    if (result.first != MP4_SUCCESS)
        return result;
    const int64_t start = NowNs();
    if (hooks.started)
        hooks.started(start);
    Report r{};
    for (const Frame& f : PacedFrames(p)) {
        std::this_thread::sleep_for(std::chrono::nanoseconds(start + DueNs(f) - NowNs()));
        r.status = WriteFrame(h, f);
        r.ackNs = NowNs();
        (f.video ? r.video : r.audio)++;
        r.fileSize = FileSize(path);
        if (hooks.afterCall)
            hooks.afterCall(r);
        if (r.status != MP4_SUCCESS) {
            result.first = r.status;
            break;
        }
    }
    result.closed = mp4_close_file(h);
    return result;
}

struct PacedPlan {
    int64_t killAfterNs = -1;  // the parent kills this long after the start (-1: never)
    uint64_t fileSizeLimit = 0; // the child's files hold at most this (0: no limit)
};

struct PacedRun {
    std::vector<Report> reports; // every frame report, with its time
    int64_t startNs = 0;         // the recording's start
    int64_t killNs = 0;          // when the parent sent the kill (0: it did not)
    bool finished = false;       // the recording returned
    PacedResult result;
    int waitStatus = 0;
    bool Killed() const { return WIFSIGNALED(waitStatus) && WTERMSIG(waitStatus) == SIGKILL; }
};

// Forks a paced recorder and collects its reports; the parent kills it with
// SIGKILL at the planned moment.
inline PacedRun RunPacedChild(const PacedRecording& p, const std::string& path, const PacedPlan& plan)
{
    PacedRun run;
    int reports[2];
    const pid_t pid = ForkWithPipe(reports);
    if (pid < 0)
        return run;
    if (pid == 0) {
        close(reports[0]);
        std::optional<FileSizeLimit> limit;
        if (plan.fileSizeLimit)
            limit.emplace(plan.fileSizeLimit);
        auto send = [&](int32_t kind, const Report& r, int32_t closed = -1) {
            const detail::Message m{kind, r, closed};
            return write(reports[1], &m, sizeof m) == sizeof m;
        };
        PacedHooks hooks;
        hooks.started = [&](int64_t start) { send(3, Report{0, 0, 0, 0, start}); };
        hooks.afterCall = [&](const Report& r) { send(0, r); };
        const PacedResult result = RecordPaced(p, path, hooks);
        send(2, Report{result.first, 0, 0, 0}, result.closed);
        _exit(0);
    }
    close(reports[1]);
    pollfd in{reports[0], POLLIN, 0};
    for (;;) {
        int timeoutMs = -1;
        if (run.startNs && !run.killNs && plan.killAfterNs >= 0) {
            const int64_t left = run.startNs + plan.killAfterNs - NowNs();
            if (left <= 0) {
                run.killNs = NowNs();
                kill(pid, SIGKILL);
                continue;
            }
            timeoutMs = int(left / 1000000) + 1;
        }
        const int ready = poll(&in, 1, timeoutMs);
        if (ready == 0 || (ready < 0 && errno == EINTR))
            continue;
        detail::Message m;
        if (read(reports[0], &m, sizeof m) != sizeof m)
            break;
        if (m.kind == 3) {
            run.startNs = m.report.ackNs;
        } else if (m.kind == 2) {
            run.finished = true;
            run.result = {m.report.status, m.closed};
        } else {
            run.reports.push_back(m.report);
        }
    }
    close(reports[0]);
    waitpid(pid, &run.waitStatus, 0);
    return run;
}

// The frames of each kind acknowledged by the given time.
inline Placement AcknowledgedBy(const std::vector<Report>& reports, int64_t timeNs)
{
    Placement by{0, 0, 0};
    for (size_t i = 0; i < reports.size() && reports[i].ackNs <= timeNs; ++i)
        by = {i, reports[i].video, reports[i].audio};
    return by;
}

// How long before `timeNs` the earliest acknowledged frame that a file of
// `video` and `audio` frames lacks was acknowledged (0: it lacks none).
inline int64_t LossNs(const std::vector<Report>& reports, int64_t timeNs, uint32_t video, uint32_t audio)
{
    for (const Report& r : reports) {
        if (r.ackNs > timeNs)
            break;
        if (r.video > video || r.audio > audio)
            return timeNs - r.ackNs;
    }
    return 0;
}

// ---- Judging a file ---------------------------------------------------------------

// The decoded frames of a case's source, repeated as the recording repeats it.
struct References {
    std::vector<std::string> video, audio;
};

inline References ReferencesOf(const CrashCase& c)
{
    References refs;
    const std::vector<std::string> once = ReferenceHashes(c.hevc ? "hevc.framemd5" : "h264.framemd5");
    for (int i = 0; i < c.repeat; ++i)
        refs.video.insert(refs.video.end(), once.begin(), once.end());
    // The audio reference is the decode of the ADTS source repeated the same
    // way (the decoder carries state across the joins).
    TempFile adts(".adts");
    const Bytes source = ReadFile(DataPath("aac.adts"));
    std::ofstream os(adts.path, std::ios::binary);
    for (int i = 0; i < c.repeat; ++i)
        os.write(reinterpret_cast<const char*>(source.data()), long(source.size()));
    os.close();
    refs.audio = DecodedAudioHashes(adts.path);
    return refs;
}

// One decode of the first video and audio streams (either may be absent): the framemd5 of each
// and what the decoder complained about.
struct Decoded {
    std::vector<std::string> video, audio;
    std::string errors;
};

inline Decoded DecodeBoth(const std::string& file)
{
    const CommandResult r = Run("ffmpeg -hide_banner -nostdin -loglevel error -i " + Quote(file) +
                                " -map 0:v:0? -map 0:a:0? -fflags +bitexact -flags +bitexact -f framemd5 -");
    Decoded d;
    d.errors = r.err + (r.status != 0 ? "[ffmpeg exit status " + std::to_string(r.status) + "]" : "");
    std::istringstream in(r.out);
    std::string line, audioIndex = "1";
    while (std::getline(in, line)) {
        // "#media_type 0: audio" when there is no video stream.
        if (line.rfind("#media_type ", 0) == 0 && line.find(": audio") != std::string::npos)
            audioIndex = line.substr(12, line.find(':') - 12);
        if (line.empty() || line[0] == '#')
            continue;
        const std::vector<std::string> hash = Hashes(line);
        (line.substr(0, line.find(',')) == audioIndex ? d.audio : d.video).push_back(hash.empty() ? "" : hash[0]);
    }
    return d;
}

// What a file holds, and every way in which it is not a clean prefix of the
// source holding at least `least` frames.
struct Verdict {
    uint32_t video = 0, audio = 0; // samples its movie box describes
    std::string problems;          // empty: playable, exact and long enough
    bool Playable() const { return problems.empty(); }
};

// A file left by a recording: ffprobe reads it without complaint, its movie
// box follows the media data box, and it decodes to exactly the first frames
// of the source, as many as the box describes and at least `least` (exactly
// `least` with `exact`).
inline Verdict JudgeFile(const std::string& path, bool quickTime, const References& refs, const Placement& least,
                         bool exact)
{
    Verdict v;
    std::ostringstream problems;
    const std::string probe = ProbeErrors(path);
    if (!probe.empty())
        problems << "ffprobe: " << probe << "; ";
    const Bytes f = ReadFile(path);
    const std::vector<Box> top = TopLevelBoxes(f);
    const size_t moovAt = quickTime ? 2 : 3;
    const std::string layout = quickTime ? "ftyp mdat moov" : "ftyp free mdat moov";
    if (top.size() <= moovAt ||
        BoxTypes(std::vector<Box>(top.begin(), top.begin() + long(moovAt) + 1)) != layout) {
        problems << "boxes \"" << BoxTypes(top) << "\" (" << f.size() << " bytes), not " << layout;
        v.problems = problems.str();
        return v;
    }
    const Box& mdat = top[moovAt - 1];
    const Box& moov = top[moovAt];
    if (mdat.End() != moov.offset)
        problems << "mdat ends at " << mdat.End() << ", moov at " << moov.offset << "; ";
    const std::vector<TrackSummary> tracks = Tracks(f, moov);
    const TrackSummary* vt = FindTrack(tracks, "vide");
    const TrackSummary* at = FindTrack(tracks, "soun");
    v.video = vt ? vt->samples : 0;
    v.audio = at ? at->samples : 0;
    const bool countOk = exact ? v.video == least.video && v.audio == least.audio
                               : v.video >= least.video && v.audio >= least.audio;
    if (!countOk)
        problems << "frames " << (exact ? "expected " : "expected at least ") << least.video << " video / "
                 << least.audio << " audio, the movie box holds " << v.video << " / " << v.audio << "; ";
    if (v.video > refs.video.size() || v.audio > refs.audio.size()) {
        problems << "more samples than the source has: " << v.video << " / " << v.audio;
        v.problems = problems.str();
        return v;
    }
    if (v.video + v.audio > 0) {
        const Decoded d = DecodeBoth(path);
        if (!d.errors.empty())
            problems << "ffmpeg: " << d.errors << "; ";
        const std::vector<std::string> wantVideo(refs.video.begin(), refs.video.begin() + v.video);
        const std::vector<std::string> wantAudio(refs.audio.begin(), refs.audio.begin() + v.audio);
        for (const auto& [kind, got, want] : {std::tuple{"video", &d.video, &wantVideo},
                                              std::tuple{"audio", &d.audio, &wantAudio}}) {
            if (*got == *want)
                continue;
            size_t same = 0;
            while (same < got->size() && same < want->size() && (*got)[same] == (*want)[same])
                ++same;
            problems << kind << " decodes to " << got->size() << " frames, " << want->size()
                     << " expected, the first " << same << " equal to the source; ";
        }
    }
    v.problems = problems.str();
    return v;
}

}  // namespace interop
