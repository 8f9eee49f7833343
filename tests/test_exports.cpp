// The exported C functions: the handle frame (null and unregistered handles,
// second and racing closes, messages with the export's name, handles never
// reused at a recycled address, a stalled output beside another recording,
// a close waiting for the call running on its recording), argument
// checks, the create exports' path rules, empty recordings through the file
// and the callback output, the export list of the shared library, and the
// kv_mp4_ family with a short recording read back by ffprobe.

#include <gtest/gtest.h>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Mp4Muxer/CMp4Muxer.h"
#include "interop/InteropUtil.h"
#include "kvmp4.h"
#include "mp4/HandleRegistry.h"
#include "mp4/Logging.h"
#include "platform/Platform.h"

namespace {

using interop::Bytes;

// ---- Log capture ---------------------------------------------------------

struct LogLine
{
    spdlog::level::level_enum level;
    std::string text;
    // Taken from the source location of the log call and left empty when the call carried none, so
    // a comparison with an export's name then fails instead of reading a null pointer.
    std::string function;
};

// Keeps each log line in memory as a copy. The spdlog base class takes mutex_ before it calls
// sink_it_, so sink_it_ must not lock again, while Lines and Clear are called from the test's side
// and have to take the lock themselves.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex>
{
public:
    std::vector<LogLine> Lines()
    {
        // The copy is returned under the lock that guards logging, so a test can walk the result
        // while other threads go on logging.
        std::lock_guard<std::mutex> hold(mutex_);
        return m_lines;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        m_lines.clear();
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override
    {
        // The payload is a view into the logger's buffer, valid only during this call and not
        // null-terminated, hence the copy by pointer and size. A log call without a source
        // location has a null funcname, from which a std::string must not be built.
        m_lines.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size()),
                           msg.source.funcname ? msg.source.funcname : ""});
    }
    void flush_() override {}

private:
    std::vector<LogLine> m_lines;
};

// Makes a logger of the test's own the default for its lifetime. The
// library's one-time logging set-up is run first, so that no create call
// replaces the capture halfway.
class ExportsLog
{
public:
    ExportsLog()
    {
        SetupLogging();
        // Read after SetupLogging, so what the destructor puts back is the logger the library
        // itself installed and not the one from before it.
        m_previous = spdlog::default_logger();
        m_sink = std::make_shared<CaptureSink>();
        auto logger = std::make_shared<spdlog::logger>("exports_capture", m_sink);
        // A new spdlog logger starts at info level. Without this line, debug and trace output
        // would be dropped before the sink, and the tests that expect exactly one line, or none,
        // would not notice it.
        logger->set_level(spdlog::level::trace);
        spdlog::set_default_logger(logger);
    }
    // Runs on each way out of the test, including the early return of a failed ASSERT, so a
    // capture never remains the default logger for the next test.
    ~ExportsLog() { spdlog::set_default_logger(m_previous); }

    std::vector<LogLine> Lines() { return m_sink->Lines(); }
    void Clear() { m_sink->Clear(); }
    // Counts lines whose level and whole text both match; a line that merely contains the text
    // does not count. The comparison gives a bool, which adds 0 or 1. Counts add up since the last
    // Clear, so a second identical error is expected as 2.
    size_t Count(spdlog::level::level_enum level, const std::string& text)
    {
        size_t n = 0;
        for (const LogLine& line : Lines())
            n += line.level == level && line.text == text;
        return n;
    }

private:
    std::shared_ptr<spdlog::logger> m_previous;
    std::shared_ptr<CaptureSink> m_sink;
};

// Builds the expected message with the same formatting library as the logger. The parameter is a
// void pointer because fmt prints only void pointers as addresses, in the form 0x followed by hex
// digits.
std::string HandleText(const void* handle)
{
    return fmt::format("invalid handle {}", handle);
}

// ---- Files ---------------------------------------------------------------

std::wstring Wide(const std::string& utf8)
{
    std::wstring out;
    // A non-fatal check, since the fatal ASSERT macros cannot be used in a function that returns a
    // value. The input must be valid UTF-8; tests of malformed paths therefore pass their bytes to
    // the exports directly.
    EXPECT_TRUE(platform::Utf8ToWide(utf8.c_str(), out));
    return out;
}

// Gives each test a directory of its own, made before the body and removed with all its contents
// afterwards, also when the body stopped at a failed ASSERT. Tests need not delete the recordings
// they make.
class ExportsTest : public testing::Test
{
protected:
    void SetUp() override
    {
        const auto* info = testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "_" + info->name();
        // Parameterised tests have slashes in both names, for example
        // AllHandleExports/ExportsHandle. Left in place they would nest directories, and TearDown
        // would remove only the innermost one.
        std::replace(name.begin(), name.end(), '/', '_');
        // The process id keeps apart several test processes that run the same test at the same
        // time on one machine.
        m_dir = std::filesystem::temp_directory_path() /
                ("kvmp4_exports_" + std::to_string(::getpid()) + "_" + name);
        std::filesystem::create_directories(m_dir);
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    std::string Path(const std::string& name) const { return (m_dir / name).string(); }
    std::wstring WPath(const std::string& name) const { return Wide(Path(name)); }

    // A live recording on a file, closed by the fixture's caller.
    void* Open(const std::string& name, uint8_t flags = 0)
    {
        void* handle = nullptr;
        // Non-fatal for the same reason as in Wide. If creation fails the handle stays null, which
        // is why callers follow up with ASSERT_NE against nullptr before they use it.
        EXPECT_EQ(mp4_create_file(WPath(name).c_str(), flags, &handle), MP4_SUCCESS);
        return handle;
    }

    std::filesystem::path m_dir;
};

bool Exists(const std::string& path)
{
    return std::filesystem::exists(path);
}

// ---- Output through the caller's callbacks -------------------------------

// The target of the callback table: a real file opened on the path that the
// library hands to open. Writes can be made to fail.
struct CallbackTarget
{
    // Null until TargetOpen succeeds and again after TargetClose, so a repeated close does not
    // call fclose twice on one stream.
    FILE* file = nullptr;
    uint32_t param1 = 0;
    uint32_t param2 = 0;
    // Read at each write, so a test can let a recording start normally and make its output fail
    // from a chosen moment on.
    bool failWrites = false;
    // Counts calls of the close callback, including one that finds no open file, which lets tests
    // demand exactly one.
    int closes = 0;
};

// The open callback receives no context pointer, so the target has to reach it through a global
// that is set before the create call. From then on the target travels as the output handle: it
// must outlive the recording, but the global itself is no longer consulted.
CallbackTarget* g_target = nullptr;
struct StallingTarget;
StallingTarget* g_stalling = nullptr;

bool TargetOpen(void** handle, const wchar_t* path, uint32_t param1, uint32_t param2)
{
    std::string narrow;
    if (!g_target || !platform::WideToUtf8(path, narrow))
        return false;
    // The mode wb+ empties an existing file and allows reading as well as writing, which the read
    // callback needs on the same stream.
    g_target->file = std::fopen(narrow.c_str(), "wb+");
    g_target->param1 = param1;
    g_target->param2 = param2;
    *handle = g_target;
    return g_target->file != nullptr;
}

// The callbacks follow two conventions: close, seek and flush return 0 for success, while open,
// read and write return a nonzero value for success.
int TargetClose(void* handle)
{
    auto* t = static_cast<CallbackTarget*>(handle);
    ++t->closes;
    if (t->file)
        std::fclose(t->file);
    t->file = nullptr;
    return 0;
}

int64_t TargetTell(void* handle)
{
    // ftello and the fseeko below work with off_t instead of long, to match the 64-bit offsets of
    // the callback table.
    return ftello(static_cast<CallbackTarget*>(handle)->file);
}

int TargetSeek(void* handle, int64_t offset, int origin)
{
    // The origin is translated by value: 0 is the start, 1 the current position, and whatever else
    // is given counts from the end.
    return fseeko(static_cast<CallbackTarget*>(handle)->file, offset,
                  origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : SEEK_END);
}

int TargetFlush(void* handle)
{
    return std::fflush(static_cast<CallbackTarget*>(handle)->file);
}

int TargetRead(void* handle, void* dst, uint32_t count)
{
    // With an element size of 1, fread returns the number of bytes. The comparison turns a full
    // read into 1 and a short one, such as at the end of the file, into 0, which means failure.
    return std::fread(dst, 1, count, static_cast<CallbackTarget*>(handle)->file) == count;
}

int TargetWrite(void* handle, const void* src, uint32_t count)
{
    auto* t = static_cast<CallbackTarget*>(handle);
    // Fails before the file is touched, so the file keeps exactly what the last successful write
    // left in it.
    if (t->failWrites)
        return 0;
    return std::fwrite(src, 1, count, t->file) == count;
}

// The table is filled by position, so the order here must follow the members of EXTERNAL_IO_FUNC.
// TargetClose and TargetFlush have the same signature, so the compiler would accept them swapped.
const EXTERNAL_IO_FUNC kCallbacks = {TargetOpen,  TargetClose, TargetTell, TargetSeek,
                                     TargetFlush, TargetRead,  TargetWrite};

// ---- Handle rules --------------------------------------------------------

struct HandleCase
{
    const char* name;    // the export
    // Differs from the name for the kv_ functions: they pass the handle on, and the mp4_ function
    // they call is the one that looks it up and logs the refusal.
    const char* logged;  // the function named in its message
    // Returns int64_t because the exports return different integer types; each result is widened
    // before it is compared with MP4_INVALID_HANDLE.
    std::function<int64_t(void*)> call;
};

const uint8_t kByte = 0;
// All fields zero. This is not only a filler for refused calls: mp4_set_video_track accepts it on
// a live recording, and frames written at 0, 40 and 80 then count as milliseconds.
const VIDEO_TRACK_INFO kVideo = {};
const AUDIO_TRACK_INFO kAudio = {1000, 0, MP4_AUDIO_AAC, 48000, 2, 2};
const TIMECODE_TRACK_INFO kTimecode = {25, 1, 25, 0};
const SUBTITLE_TRACK_INFO kSubtitle = {MP4_SUBTITLE_CEA608, 1000};
// Codec 1 is H.264 in this family's numbering, with a timescale of 1000 and an empty codecData, so
// the parameter sets have to come from the stream.
const KV_VIDEO_INFO kKvVideo = {1, 1000, 320, 240, {}};
// Codec 2 is ADTS. The zero fields do no harm, since for this codec the parameters are read from
// the stream.
const KV_AUDIO_INFO kKvAudio = {2, 48000, 0, 0, 0};
const KV_SUBTITLE_INFO kKvSubtitle = {1, 1000};

// One row for each export that takes a handle. A new export of that kind needs a row here to be
// tested with null, unregistered and closed handles; the instantiation below builds its tests from
// this list.
std::vector<HandleCase> HandleCases()
{
    // Static because the lambda that uses it outlives this function, and because a lambda can name
    // a static local without capturing it.
    static const SAFE_PARAM safe = {1, 0xA00000, 0x6400000, 0x40000000};
    return {
        {"mp4_close_file", "mp4_close_file", [](void* h) { return mp4_close_file(h); }},
        {"mp4_set_metadata", "mp4_set_metadata",
         [](void* h) { return mp4_set_metadata(h, "title", "x"); }},
        {"mp4_set_metadata_ex", "mp4_set_metadata_ex",
         [](void* h) { return mp4_set_metadata_ex(h, "com.a", "x", 1, 0, nullptr); }},
        {"mp4_set_video_track", "mp4_set_video_track",
         [](void* h) { return mp4_set_video_track(h, &kVideo); }},
        {"mp4_set_audio_track", "mp4_set_audio_track",
         [](void* h) { return mp4_set_audio_track(h, &kAudio); }},
        {"mp4_set_time_code_track", "mp4_set_time_code_track",
         [](void* h) { return mp4_set_time_code_track(h, &kTimecode); }},
        {"mp4_set_subtitle_track", "mp4_set_subtitle_track",
         [](void* h) { return mp4_set_subtitle_track(h, &kSubtitle); }},
        {"mp4_write_video_frame", "mp4_write_video_frame",
         [](void* h) { return mp4_write_video_frame(h, &kByte, 1, 0); }},
        {"mp4_write_audio_frame", "mp4_write_audio_frame",
         [](void* h) { return mp4_write_audio_frame(h, &kByte, 1, 0); }},
        {"mp4_write_subtitle_frame", "mp4_write_subtitle_frame",
         [](void* h) { return mp4_write_subtitle_frame(h, &kByte, 1, 0); }},
        {"mp4_write_time_code", "mp4_write_time_code", [](void* h) { return mp4_write_time_code(h, 1); }},
        {"mp4_get_video_bitrate", "mp4_get_video_bitrate",
         [](void* h) {
             // The output variable starts at a value the export would not produce by chance, so a
             // write to it before the handle check would show.
             double v = 7.5;
             const int r = mp4_get_video_bitrate(h, &v);
             EXPECT_EQ(v, 7.5);  // untouched on a handle error
             return r;
         }},
        {"mp4_get_audio_bitrate", "mp4_get_audio_bitrate",
         [](void* h) {
             double v = 7.5;
             const int r = mp4_get_audio_bitrate(h, &v);
             EXPECT_EQ(v, 7.5);
             return r;
         }},
        {"mp4_get_moov_size", "mp4_get_moov_size",
         [](void* h) {
             // The export returns an unsigned 32-bit value, which widens without sign extension.
             // The comparison with MP4_INVALID_HANDLE therefore holds only as long as that code is
             // not negative.
             const uint32_t r = mp4_get_moov_size(h);
             return int64_t(r);
         }},
        {"mp4_get_duration_ms", "mp4_get_duration_ms", [](void* h) { return mp4_get_duration_ms(h); }},
        {"mp4_get_safe_param", "mp4_get_safe_param",
         [](void* h) {
             // Four fields of 9 add up to 36, so one sum shows whether a single field was changed
             // by the refused call.
             SAFE_PARAM p = {9, 9, 9, 9};
             const int r = mp4_get_safe_param(h, &p);
             EXPECT_EQ(p.strategy + p.minStep + p.maxStep + p.rampLength, 36u);
             return r;
         }},
        {"mp4_set_safe_param", "mp4_set_safe_param", [](void* h) { return mp4_set_safe_param(h, &safe); }},
        {"mp4_repair_set_flush_interval", "mp4_repair_set_flush_interval",
         [](void* h) { return mp4_repair_set_flush_interval(h, 10); }},
        {"kv_mp4_close", "mp4_close_file", [](void* h) { return kv_mp4_close(h); }},
        {"kv_mp4_set_video", "mp4_set_video_track", [](void* h) { return kv_mp4_set_video(h, &kKvVideo); }},
        {"kv_mp4_set_audio", "mp4_set_audio_track", [](void* h) { return kv_mp4_set_audio(h, &kKvAudio); }},
        {"kv_mp4_set_subtitle", "mp4_set_subtitle_track",
         [](void* h) { return kv_mp4_set_subtitle(h, &kKvSubtitle); }},
        {"kv_mp4_write_video", "mp4_write_video_frame",
         [](void* h) { return kv_mp4_write_video(h, &kByte, 1, 0); }},
        {"kv_mp4_write_audio", "mp4_write_audio_frame",
         [](void* h) { return kv_mp4_write_audio(h, &kByte, 1, 0); }},
        {"kv_mp4_write_subtitle", "mp4_write_subtitle_frame",
         [](void* h) { return kv_mp4_write_subtitle(h, &kByte, 1, 0); }},
    };
}

class ExportsHandle : public ExportsTest, public testing::WithParamInterface<HandleCase>
{
};

// One error line with the text and the export's own name as the function.
void ExpectOnlyLine(ExportsLog& log, const std::string& text, const std::string& function)
{
    // The lines are fetched once so that all checks see the same snapshot. The ASSERT guards the
    // access to lines[0]; it leaves only this helper, and the calling test carries on.
    const std::vector<LogLine> lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u) << text;
    EXPECT_EQ(lines[0].level, spdlog::level::err);
    EXPECT_EQ(lines[0].text, text);
    EXPECT_EQ(lines[0].function, function);
}

// Takes one export through three handles: null, which has a text of its own, an address that was
// never registered, and a handle that was valid until its close. The log is cleared before the
// second and third steps, because ExpectOnlyLine counts lines of all levels and creating or
// closing a recording may log as well.
TEST_P(ExportsHandle, NullUnregisteredAndClosedHandlesGiveInvalidHandle)
{
    const HandleCase& c = GetParam();
    ExportsLog log;

    EXPECT_EQ(c.call(nullptr), MP4_INVALID_HANDLE);
    ExpectOnlyLine(log, "null handle", c.logged);

    // Never returned by a create export: compared, never dereferenced.
    log.Clear();
    int notAMuxer = 0;
    EXPECT_EQ(c.call(&notAMuxer), MP4_INVALID_HANDLE);
    ExpectOnlyLine(log, HandleText(&notAMuxer), c.logged);
    // HandleText builds the expected text, so its own form is checked once here. rfind with
    // position 0 can match only at the start, which makes it a prefix test.
    EXPECT_EQ(HandleText(&notAMuxer).rfind("invalid handle 0x", 0), 0u);

    // A handle after its successful close.
    void* handle = Open("closed.mp4");
    ASSERT_NE(handle, nullptr);
    // In the row of mp4_close_file, and in that of kv_mp4_close, the call that follows is the
    // second close of one handle.
    ASSERT_EQ(mp4_close_file(handle), MP4_SUCCESS);
    log.Clear();
    EXPECT_EQ(c.call(handle), MP4_INVALID_HANDLE);
    ExpectOnlyLine(log, HandleText(handle), c.logged);
}

INSTANTIATE_TEST_SUITE_P(AllHandleExports, ExportsHandle, testing::ValuesIn(HandleCases()),
                         [](const testing::TestParamInfo<HandleCase>& info) {
                             // Google Test accepts only letters, digits and underscores in these
                             // names and requires them to be unique, so two rows must not share a
                             // name.
                             return std::string(info.param.name);
                         });

TEST_F(ExportsTest, ClosesRacingFromTwoThreadsCloseOnce)
{
    ExportsLog log;
    // A race shows up only in some interleavings, so it is repeated, each round with a fresh
    // recording on its own file.
    for (int round = 0; round < 20; ++round) {
        void* handle = Open("race" + std::to_string(round) + ".mp4");
        ASSERT_NE(handle, nullptr);
        std::atomic<int> ready{0};
        int results[2] = {-1, -1};
        auto closer = [&](int i) {
            ready.fetch_add(1);
            // Both threads spin until the other has arrived, so the two closes start together and
            // not one after the other as the threads are launched.
            while (ready.load() < 2) {
            }
            // Each thread writes only its own element, and the test reads them after both joins,
            // so the array needs no lock.
            results[i] = mp4_close_file(handle);
        };
        std::thread a(closer, 0);
        std::thread b(closer, 1);
        a.join();
        b.join();
        // Either thread may win. Sorting puts MP4_SUCCESS first, whichever slot it was in, so one
        // pair of checks covers both outcomes.
        std::sort(results, results + 2);
        EXPECT_EQ(results[0], MP4_SUCCESS);
        EXPECT_EQ(results[1], MP4_INVALID_HANDLE);
    }
    // This is what the muxer logs when it is called without an open file. None of these lines
    // means that the loser was turned away at the handle lookup and did not reach a muxer that was
    // already closed.
    EXPECT_EQ(log.Count(spdlog::level::err, "file not open!"), 0u);
}

// Covers the close that fails: the output is closed and the journal remains, but the handle stays
// valid. Later calls give the muxer's own answers, MP4_FAILED or neutral values, and not
// MP4_INVALID_HANDLE.
TEST_F(ExportsTest, FailedCloseKeepsTheHandleRegistered)
{
    CallbackTarget target;
    g_target = &target;
    void* handle = nullptr;
    ASSERT_EQ(mp4_create_file_adv(WPath("fail.mp4").c_str(), MP4_FLAG_INFO_FILE, 4096, 32,
                                  MP4_IO_EXTERNAL, &kCallbacks, &handle),
              MP4_SUCCESS);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(mp4_set_audio_track(handle, &kAudio), MP4_SUCCESS);
    const uint8_t frame[8] = {0x21, 0x10, 0x05, 0x00, 0xA0, 0x19, 0x33, 0x87};
    // The frame is accepted while writes still work; the failure is switched on afterwards, so it
    // falls into the close.
    ASSERT_EQ(mp4_write_audio_frame(handle, frame, sizeof frame, 0), MP4_SUCCESS);

    ExportsLog log;
    target.failWrites = true;
    EXPECT_EQ(mp4_close_file(handle), MP4_FAILED);
    // The output is closed exactly once although the close as a whole reports a failure.
    EXPECT_EQ(target.closes, 1);
    EXPECT_TRUE(Exists(Path("fail.mp4.info"))) << "the journal stays for repair";

    // Still registered: every export reaches the muxer, which has no open file.
    log.Clear();
    EXPECT_EQ(mp4_close_file(handle), MP4_FAILED);
    EXPECT_EQ(log.Count(spdlog::level::err, "file not open!"), 1u);
    EXPECT_EQ(mp4_write_audio_frame(handle, frame, sizeof frame, 1024), MP4_FAILED);
    // Counted since the Clear above: the second close logged the first of these lines and this
    // write the second.
    EXPECT_EQ(log.Count(spdlog::level::err, "file not open!"), 2u);
    double bitrate = 0;
    EXPECT_EQ(mp4_get_audio_bitrate(handle, &bitrate), MP4_SUCCESS);
    // With no open file the bitrate query still succeeds and reports -1, whereas a live recording
    // without frames reports 0.
    EXPECT_EQ(bitrate, -1.0);
    EXPECT_EQ(mp4_get_moov_size(handle), 0u);
    EXPECT_EQ(mp4_get_duration_ms(handle), 0);
    EXPECT_EQ(log.Count(spdlog::level::err, "no open file, can't get duration"), 1u);
    SAFE_PARAM param = {};
    EXPECT_EQ(mp4_get_safe_param(handle, &param), MP4_SUCCESS);
    EXPECT_EQ(param.strategy, 1u);
    EXPECT_EQ(mp4_repair_set_flush_interval(handle, 10), MP4_SUCCESS);

    // The export layer never frees a muxer whose close failed; the test does.
    EXPECT_NE(UnregisterHandle(g_handleSet, handle), nullptr);
    // The target is a local of this test, so the global must not go on pointing at it. By now the
    // muxer is gone too, and no callback can use the target any more.
    g_target = nullptr;
}

// ---- Arguments -------------------------------------------------------------

struct NullCase
{
    // Also the function expected in the log line. Unlike in HandleCase, the kv_ functions appear
    // here under their own names, since they check their record themselves before calling further.
    const char* name;
    std::function<int(void*)> call;  // gets a live handle
};

// Each call gets a live handle, so the null argument is the only reason left to refuse it. The
// recording is closed successfully afterwards, which shows that none of the refusals harmed it.
TEST_F(ExportsTest, NullArgumentsAreRefusedWithAnErrorLine)
{
    const std::vector<NullCase> cases = {
        {"mp4_set_video_track", [](void* h) { return mp4_set_video_track(h, nullptr); }},
        {"mp4_set_audio_track", [](void* h) { return mp4_set_audio_track(h, nullptr); }},
        {"mp4_set_time_code_track", [](void* h) { return mp4_set_time_code_track(h, nullptr); }},
        {"mp4_set_subtitle_track", [](void* h) { return mp4_set_subtitle_track(h, nullptr); }},
        {"mp4_set_metadata", [](void* h) { return mp4_set_metadata(h, nullptr, "x"); }},
        {"mp4_set_metadata_ex", [](void* h) { return mp4_set_metadata_ex(h, nullptr, "x", 1, 1, nullptr); }},
        {"mp4_get_video_bitrate", [](void* h) { return mp4_get_video_bitrate(h, nullptr); }},
        {"mp4_get_audio_bitrate", [](void* h) { return mp4_get_audio_bitrate(h, nullptr); }},
        {"mp4_get_safe_param", [](void* h) { return mp4_get_safe_param(h, nullptr); }},
        {"kv_mp4_set_video", [](void* h) { return kv_mp4_set_video(h, nullptr); }},
        {"kv_mp4_set_audio", [](void* h) { return kv_mp4_set_audio(h, nullptr); }},
        {"kv_mp4_set_subtitle", [](void* h) { return kv_mp4_set_subtitle(h, nullptr); }},
    };
    void* handle = Open("null.mp4");
    ASSERT_NE(handle, nullptr);
    ExportsLog log;
    for (const NullCase& c : cases) {
        // Each case is to leave exactly one line, so those of the case before it have to go first.
        log.Clear();
        EXPECT_EQ(c.call(handle), MP4_FAILED) << c.name;
        const std::vector<LogLine> lines = log.Lines();
        ASSERT_EQ(lines.size(), 1u) << c.name;
        EXPECT_EQ(lines[0].level, spdlog::level::err) << c.name;
        EXPECT_EQ(lines[0].function, c.name);
    }
    // The record of the kv_ functions is checked before the handle.
    log.Clear();
    // Both arguments are null. The result MP4_FAILED, without the line about the handle, tells
    // which of the two checks comes first.
    EXPECT_EQ(kv_mp4_set_video(nullptr, nullptr), MP4_FAILED);
    EXPECT_EQ(log.Count(spdlog::level::err, "null handle"), 0u);

    // A null safe-parameter record is the muxer's to refuse; values stay.
    log.Clear();
    EXPECT_EQ(mp4_set_safe_param(handle, nullptr), MP4_FAILED);
    EXPECT_EQ(log.Count(spdlog::level::err, "params is NULL when set safe param"), 1u);
    SAFE_PARAM param = {};
    EXPECT_EQ(mp4_get_safe_param(handle, &param), MP4_SUCCESS);
    // The default value is still in place, so the refused call changed nothing.
    EXPECT_EQ(param.minStep, 0xA00000u);

    // A null text value clears a named entry; it is never read.
    EXPECT_EQ(mp4_set_metadata(handle, "title", "first"), MP4_SUCCESS);
    EXPECT_EQ(mp4_set_metadata(handle, "title", nullptr), MP4_SUCCESS);
    EXPECT_EQ(mp4_close_file(handle), MP4_SUCCESS);

    // Create exports: a null path or handle variable.
    void* out = nullptr;
    EXPECT_EQ(mp4_create_file(nullptr, 0, &out), MP4_FAILED);
    EXPECT_EQ(mp4_create_file(WPath("a.mp4").c_str(), 0, nullptr), MP4_FAILED);
    EXPECT_EQ(mp4_create_file_ex(nullptr, 0, &out), MP4_FAILED);
    EXPECT_EQ(mp4_create_file_ex(Path("a.mp4").c_str(), 0, nullptr), MP4_FAILED);
    EXPECT_EQ(mp4_create_file_adv(nullptr, 0, 0, 0, MP4_IO_FILE, nullptr, &out), MP4_FAILED);
    EXPECT_EQ(mp4_create_file_adv(WPath("a.mp4").c_str(), 0, 0, 0, MP4_IO_FILE, nullptr, nullptr),
              MP4_FAILED);
    EXPECT_EQ(mp4_create_file_adv_ex(nullptr, 0, 0, 0, MP4_IO_FILE, nullptr, &out), MP4_FAILED);
    EXPECT_EQ(mp4_create_file_adv_ex(Path("a.mp4").c_str(), 0, 0, 0, MP4_IO_FILE, nullptr, nullptr),
              MP4_FAILED);
    EXPECT_EQ(out, nullptr);
    // The calls with a valid path but no handle variable must fail before they create a file,
    // otherwise an empty one would be left here.
    EXPECT_FALSE(Exists(Path("a.mp4")));
    // These two return the handle itself and have no error code, so a null result is their only
    // sign of failure.
    EXPECT_EQ(kv_mp4_open(nullptr), nullptr);
    EXPECT_EQ(kv_mp4_open_ex(nullptr), nullptr);
}

// Walks one recording through its states: default settings, changed settings, no video track, a
// track without frames, and a track with three frames, checking what the queries return along the
// way.
TEST_F(ExportsTest, QueriesAndSettingsOfALiveRecording)
{
    void* handle = Open("live.mp4");
    ASSERT_NE(handle, nullptr);
    ExportsLog log;

    SAFE_PARAM param = {};
    EXPECT_EQ(mp4_get_safe_param(handle, &param), MP4_SUCCESS);
    EXPECT_EQ(param.strategy, 1u);
    EXPECT_EQ(param.minStep, 0xA00000u);
    EXPECT_EQ(param.maxStep, 0x6400000u);
    EXPECT_EQ(param.rampLength, 0x40000000u);
    // Four different numbers, so two fields swapped on the way in or out would show. They are
    // stored as given, even though they are far smaller than the defaults.
    const SAFE_PARAM changed = {2, 3, 4, 5};
    EXPECT_EQ(mp4_set_safe_param(handle, &changed), MP4_SUCCESS);
    EXPECT_EQ(mp4_get_safe_param(handle, &param), MP4_SUCCESS);
    EXPECT_EQ(param.strategy, 2u);
    EXPECT_EQ(param.minStep, 3u);
    EXPECT_EQ(param.maxStep, 4u);
    EXPECT_EQ(param.rampLength, 5u);

    // Without a journal the interval is still checked and stored.
    EXPECT_EQ(mp4_repair_set_flush_interval(handle, 9), MP4_FAILED);
    // With 9 refused above and 10 accepted here, the lower bound is 10. The -1 that follows turns
    // into a very large unsigned number and passes the same comparison.
    EXPECT_EQ(mp4_repair_set_flush_interval(handle, 10), MP4_SUCCESS);
    EXPECT_EQ(mp4_repair_set_flush_interval(handle, -1), MP4_SUCCESS);  // compared as unsigned

    // Video before the track is described fails; empty frames succeed.
    const Bytes stream = interop::ReadFile(interop::DataPath("h264.264"));
    // The flag selects the stream type: false splits H.264, true splits HEVC.
    const std::vector<Bytes> units = interop::AccessUnits(stream, false);
    ASSERT_FALSE(units.empty());
    EXPECT_EQ(mp4_write_video_frame(handle, units[0].data(), uint32_t(units[0].size()), 0), MP4_FAILED);
    EXPECT_EQ(mp4_set_video_track(handle, &kVideo), MP4_SUCCESS);
    // Three forms of an empty frame: no pointer and no size, a pointer with size 0, and a null
    // pointer with a size of 5. All are accepted and add nothing, as the bitrate of 0 afterwards
    // confirms.
    EXPECT_EQ(mp4_write_video_frame(handle, nullptr, 0, 0), MP4_SUCCESS);
    EXPECT_EQ(mp4_write_video_frame(handle, units[0].data(), 0, 0), MP4_SUCCESS);
    EXPECT_EQ(mp4_write_video_frame(handle, nullptr, 5, 0), MP4_SUCCESS);
    double bitrate = 5;
    EXPECT_EQ(mp4_get_video_bitrate(handle, &bitrate), MP4_SUCCESS);
    EXPECT_EQ(bitrate, 0.0);
    // A box header takes 8 bytes, 4 for the size and 4 for the type, so a larger result means that
    // the box has content before the first frame is stored.
    EXPECT_GT(mp4_get_moov_size(handle), 8u);

    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(mp4_write_video_frame(handle, units[i].data(), uint32_t(units[i].size()), i * 40),
                  MP4_SUCCESS);
    // The frames start at 0, 40 and 80. The result 120 shows that the last frame counts with a
    // length as well, here 40 like the step before it.
    EXPECT_EQ(mp4_get_duration_ms(handle), 120);
    EXPECT_EQ(mp4_get_video_bitrate(handle, &bitrate), MP4_SUCCESS);
    EXPECT_GT(bitrate, 0.0);
    EXPECT_EQ(mp4_close_file(handle), MP4_SUCCESS);
}

// ---- Create exports ------------------------------------------------------

enum class Create { File, FileEx, Adv, AdvEx };

// Serves both as the function name expected in log lines and as the suffix of the test names.
const char* CreateName(Create c)
{
    switch (c) {
    case Create::File: return "mp4_create_file";
    case Create::FileEx: return "mp4_create_file_ex";
    case Create::Adv: return "mp4_create_file_adv";
    case Create::AdvEx: return "mp4_create_file_adv_ex";
    }
    return "";
}

// Lets one test body drive all four create exports. The path is given in UTF-8 and converted for
// the two that take wide characters. The File and FileEx forms have no I/O mode, so ioMode and
// pFunc are dropped for them without notice.
int CreateWith(Create c, const std::string& utf8Path, uint8_t flags, void** handle, int ioMode = MP4_IO_FILE,
               const EXTERNAL_IO_FUNC* pFunc = nullptr)
{
    const std::wstring wide = Wide(utf8Path);
    switch (c) {
    case Create::File: return mp4_create_file(wide.c_str(), flags, handle);
    case Create::FileEx: return mp4_create_file_ex(utf8Path.c_str(), flags, handle);
    case Create::Adv: return mp4_create_file_adv(wide.c_str(), flags, 4096, 32, ioMode, pFunc, handle);
    case Create::AdvEx:
        return mp4_create_file_adv_ex(utf8Path.c_str(), flags, 4096, 32, ioMode, pFunc, handle);
    }
    return -1;
}

class ExportsCreate : public ExportsTest, public testing::WithParamInterface<Create>
{
protected:
    // A path of exactly `length` wide characters under the test directory,
    // its directories created; the file name ends with `tail`.
    std::string PathOfLength(size_t length, const std::string& tail)
    {
        // The test directory must leave room for the separator and the tail within the requested
        // length. The subtractions below are unsigned and would wrap around for a directory that
        // is too long.
        std::string path = m_dir.string();
        // Measured in wide characters, like the limit under test: three two-byte letters followed
        // by .mp4 are 10 bytes but 7 characters.
        const size_t tailLength = Wide(tail).size();
        // Adds directories until only the file name is left. For a 50-character directory, length
        // 1022 and a 7-character tail, the room is 964, so four components of 200 bring the path
        // to 854; the room is then 160, a component of 159 makes it 1014, and separator plus tail
        // end at 1022.
        while (Wide(path).size() + 1 + tailLength < length) {
            const size_t room = length - Wide(path).size() - 1 - tailLength;
            // With one character left, the next component would have an empty name. The loop stops
            // instead, and the file name takes up that character as a single f.
            if (room <= 1)
                break;
            // A component is held to 200 characters because common file systems limit one name to
            // 255 bytes. The 1 subtracted from the room pays for the separator.
            const size_t component = std::min<size_t>(200, room - 1);
            path += "/" + std::string(component, 'd');
            std::filesystem::create_directories(path);
        }
        std::string file = std::string(length - Wide(path).size() - 1 - tailLength, 'f') + tail;
        path += "/" + file;
        EXPECT_EQ(Wide(path).size(), length);
        return path;
    }
};

// The two lengths lie directly on either side of the limit. The longest accepted path has 1022
// wide characters; with 1023, the terminator included, it reaches the 1024 that the message names.
TEST_P(ExportsCreate, PathOf1022CharactersIsTakenAnd1023Refused)
{
    const Create c = GetParam();
    ExportsLog log;
    // Two-byte characters in the name: the limit counts wide characters.
    const std::string accepted = PathOfLength(1022, "\xC3\xA9\xC3\xA9\xC3\xA9.mp4");
    // Makes sure the accepted path is longer in bytes than in characters. An export that applied
    // the limit to the UTF-8 bytes would refuse it, and the next check would fail.
    ASSERT_GT(accepted.size(), 1023u);
    void* handle = nullptr;
    ASSERT_EQ(CreateWith(c, accepted, 0, &handle), MP4_SUCCESS);
    EXPECT_TRUE(Exists(accepted));
    EXPECT_EQ(mp4_close_file(handle), MP4_SUCCESS);

    const std::string refused = PathOfLength(1023, ".mp4");
    log.Clear();
    // A non-null value that cannot be a recording handle, so the test can tell an untouched
    // variable from one that was reset to null.
    handle = &log;
    EXPECT_EQ(CreateWith(c, refused, 0, &handle), MP4_FAILED);
    EXPECT_EQ(handle, static_cast<void*>(&log));
    EXPECT_FALSE(Exists(refused));
    const std::vector<LogLine> lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, spdlog::level::err);
    EXPECT_EQ(lines[0].text, "file path reach the max path size 1024");
    EXPECT_EQ(lines[0].function, CreateName(c));
}

// Each failure must leave the caller's variable alone, so it starts at the address of a local and
// is compared after the attempts. Failures past the path check return MP4_INVALID_HANDLE, while
// refused arguments return MP4_FAILED.
TEST_P(ExportsCreate, FailedCreationLeavesTheHandleVariable)
{
    const Create c = GetParam();
    ExportsLog log;
    int sentinel = 0;
    void* handle = &sentinel;
    EXPECT_EQ(CreateWith(c, Path("no/such/dir/x.mp4"), 0, &handle), MP4_INVALID_HANDLE);
    EXPECT_EQ(handle, static_cast<void*>(&sentinel));
    EXPECT_EQ(CreateWith(c, Path("no/such/dir/x.mp4"), MP4_FLAG_INFO_FILE, &handle), MP4_INVALID_HANDLE);
    EXPECT_EQ(handle, static_cast<void*>(&sentinel));
    // Only these two exports take an I/O mode. For the others CreateWith would ignore it and
    // create an ordinary recording, so the expected failures would not occur.
    if (c == Create::Adv || c == Create::AdvEx) {
        EXPECT_EQ(CreateWith(c, Path("direct.mp4"), 0, &handle, MP4_IO_DIRECT), MP4_INVALID_HANDLE);
        EXPECT_EQ(log.Count(spdlog::level::err, "windows platform do not support direct io"), 1u);
        EXPECT_EQ(CreateWith(c, Path("ext.mp4"), 0, &handle, MP4_IO_EXTERNAL, nullptr), MP4_INVALID_HANDLE);
        EXPECT_EQ(CreateWith(c, Path("other.mp4"), 0, &handle, 7), MP4_INVALID_HANDLE);
        EXPECT_EQ(handle, static_cast<void*>(&sentinel));
    }
    // The sentinel's address must not have found its way into the registry through one of the
    // failed attempts.
    EXPECT_EQ(ValidateHandle(g_handleSet, &sentinel).Get(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(AllCreateExports, ExportsCreate,
                         testing::Values(Create::File, Create::FileEx, Create::Adv, Create::AdvEx),
                         [](const testing::TestParamInfo<Create>& info) {
                             return std::string(CreateName(info.param));
                         });

TEST_F(ExportsTest, MultibytePathsAreUtf8)
{
    ExportsLog log;
    // Whatever the locale is beforehand, the path is read as UTF-8.
    std::setlocale(LC_ALL, "C");
    // The name contains characters of two, three and four bytes, which covers each length of a
    // multi-byte UTF-8 sequence.
    const std::string name = Path("\xC3\xBC\xE6\x97\xA5-\xF0\x9F\x8E\xA5.mp4");
    void* handle = nullptr;
    ASSERT_EQ(mp4_create_file_ex(name.c_str(), 0, &handle), MP4_SUCCESS);
    EXPECT_TRUE(Exists(name));
    EXPECT_EQ(mp4_close_file(handle), MP4_SUCCESS);
    // Set again so that the second export starts from the same locale, whatever the first one left
    // behind.
    std::setlocale(LC_ALL, "C");
    ASSERT_EQ(mp4_create_file_adv_ex(name.c_str(), 0, 0, 0, MP4_IO_FILE, nullptr, &handle), MP4_SUCCESS);
    EXPECT_EQ(mp4_close_file(handle), MP4_SUCCESS);

    // Invalid sequences: a stray byte, a truncated sequence, a surrogate,
    // an overlong form.
    for (const char* bad : {"\xFF", "\xC3", "\xED\xA0\x80", "\xC0\xAF"}) {
        // The bad bytes stand directly before the dot. The lone C3 announces a second byte, and
        // the dot is not a continuation byte, so the sequence counts as cut short.
        const std::string path = Path(std::string("bad") + bad + ".mp4");
        for (bool adv : {false, true}) {
            log.Clear();
            void* out = nullptr;
            const int r = adv ? mp4_create_file_adv_ex(path.c_str(), 0, 0, 0, MP4_IO_FILE, nullptr, &out)
                              : mp4_create_file_ex(path.c_str(), 0, &out);
            EXPECT_EQ(r, MP4_FAILED);
            EXPECT_EQ(out, nullptr);
            const std::vector<LogLine> lines = log.Lines();
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].level, spdlog::level::err);
            EXPECT_EQ(lines[0].text, "wcstombs failed");
            EXPECT_EQ(lines[0].function, adv ? "mp4_create_file_adv_ex" : "mp4_create_file_ex");
        }
    }
}

// ---- Empty recordings through the file and the callbacks -----------------

struct EmptyCase
{
    uint8_t flags;
    const char* extension;
};

class ExportsEmpty : public ExportsTest, public testing::WithParamInterface<EmptyCase>
{
};

// Makes the same recording, one with no tracks at all, through the library's own file output and
// through the callbacks, and expects identical bytes. It then has ffprobe read both, so two
// equally damaged files would not pass.
TEST_P(ExportsEmpty, FileAndCallbackOutputsAreIdenticalAndParse)
{
    KVMP4_REQUIRE_TOOLS();
    const EmptyCase c = GetParam();
    const std::string viaFile = Path(std::string("file.") + c.extension);
    const std::string viaCallbacks = Path(std::string("callbacks.") + c.extension);

    void* handle = nullptr;
    ASSERT_EQ(mp4_create_file(Wide(viaFile).c_str(), c.flags, &handle), MP4_SUCCESS);
    ASSERT_EQ(mp4_close_file(handle), MP4_SUCCESS);

    CallbackTarget target;
    // Must come before the create call, which already runs the open callback; param1 and param2
    // are checked right after it returns.
    g_target = &target;
    handle = nullptr;
    ASSERT_EQ(mp4_create_file_adv(Wide(viaCallbacks).c_str(), c.flags, 7, 9, MP4_IO_EXTERNAL, &kCallbacks,
                                  &handle),
              MP4_SUCCESS);
    // Arbitrary but different numbers, so they show that the open callback gets both parameters
    // unchanged and in the right order.
    EXPECT_EQ(target.param1, 7u);
    EXPECT_EQ(target.param2, 9u);
    ASSERT_EQ(mp4_close_file(handle), MP4_SUCCESS);
    EXPECT_EQ(target.closes, 1);
    g_target = nullptr;

    const Bytes a = interop::ReadFile(viaFile);
    const Bytes b = interop::ReadFile(viaCallbacks);
    // Two box headers alone take 16 bytes, so a larger file holds more than bare headers.
    ASSERT_GT(a.size(), 16u);
    // Compared inside EXPECT_TRUE so that a failure prints the two sizes and not the full contents
    // of both files.
    EXPECT_TRUE(a == b) << "sizes " << a.size() << " and " << b.size();
    EXPECT_FALSE(Exists(viaFile + ".info"));
    EXPECT_FALSE(Exists(viaCallbacks + ".info"));

    for (const std::string& file : {viaFile, viaCallbacks}) {
        const interop::CommandResult probe =
            interop::Run("ffprobe -v error -show_format -show_streams " + interop::Quote(file));
        EXPECT_EQ(probe.status, 0) << probe.err;
        // At this verbosity ffprobe prints only errors, so an empty error output means that it had
        // no complaint.
        EXPECT_EQ(probe.err, "") << file;
        EXPECT_NE(probe.out.find("nb_streams=0"), std::string::npos) << probe.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Flags, ExportsEmpty,
                         testing::Values(EmptyCase{0, "mp4"}, EmptyCase{0, "mov"}, EmptyCase{0x01, "mp4"},
                                         EmptyCase{0x02, "mp4"}, EmptyCase{0x03, "mov"},
                                         EmptyCase{0x08, "mp4"}, EmptyCase{0x10, "mp4"}),
                         [](const testing::TestParamInfo<EmptyCase>& info) {
                             // The flags are printed as a decimal number: extension mp4 with flags
                             // 0x10 gives the name mp4_16.
                             return std::string(info.param.extension) + "_" + std::to_string(info.param.flags);
                         });

// ---- The shared library's exports -----------------------------------------

std::set<std::string> DeclaredExports()
{
    // Collects the names from the public header line by line. Only lines that begin with KVMP4_API
    // count, and the first word followed by a parenthesis is taken, so a line such as KVMP4_API
    // int mp4_close_file(void* handle); yields mp4_close_file. The macro, return type and name of
    // a declaration must therefore stay on one line.
    const Bytes header = interop::ReadFile(KVMP4_PUBLIC_HEADER);
    std::istringstream lines(std::string(header.begin(), header.end()));
    const std::regex name(R"((\w+)\s*\()");
    std::set<std::string> names;
    std::string line;
    while (std::getline(lines, line)) {
        std::smatch m;
        if (line.rfind("KVMP4_API ", 0) == 0 && std::regex_search(line, m, name))
            names.insert(m[1]);
    }
    return names;
}

// Every declared function is exported in the version node, and the node
// itself is the only other defined symbol.
TEST(ExportsLibrary, ExactlyTheDeclaredFunctionsAreExportedInTheVersionNode)
{
    const std::string node = "KVMP4_" + std::to_string(KVMP4_VERSION_MAJOR);
    const std::set<std::string> declared = DeclaredExports();
    // A fixed number, so adding or removing an export has to be confirmed here. It also catches a
    // header scan that found too little, which a comparison of the two sets alone would not
    // explain.
    EXPECT_EQ(declared.size(), 35u);
    // Lists the dynamic symbols that the library defines itself, one to a line, with the name as
    // the last field.
    const interop::CommandResult nm =
        interop::Run(std::string("nm -D --defined-only ") + interop::Quote(KVMP4_LIBRARY_PATH));
    ASSERT_EQ(nm.status, 0) << nm.err;
    std::set<std::string> exported;
    std::vector<std::string> others;
    std::istringstream lines(nm.out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::vector<std::string> parts;
        std::string part;
        while (fields >> part)
            parts.push_back(part);
        if (parts.empty())
            continue;
        const std::string& symbol = parts.back();
        // A double at sign separates a symbol from its default version node, as in
        // mp4_close_file@@KVMP4_1, which is entered as mp4_close_file. Symbols without a node, or
        // in another one, end up among the others; only the node's own entry, an absolute symbol
        // of type A, is let through.
        const size_t at = symbol.find("@@");
        if (at != std::string::npos && symbol.substr(at + 2) == node)
            exported.insert(symbol.substr(0, at));
        else if (!(symbol == node && parts.size() == 3 && parts[1] == "A"))
            others.push_back(line);
    }
    EXPECT_EQ(exported, declared);
    EXPECT_TRUE(others.empty()) << testing::PrintToString(others);
}

// ---- kv_mp4_ family --------------------------------------------------------

struct KvCodecCase
{
    char kind;  // 'v', 'a', 's'
    int32_t codec;
};

class ExportsKvCodec : public ExportsTest, public testing::WithParamInterface<KvCodecCase>
{
};

// Works on copies of the shared records, so only the codec is changed. All three get the number,
// but only the one chosen by kind is used.
int KvSet(char kind, void* handle, int32_t codec)
{
    KV_VIDEO_INFO video = kKvVideo;
    KV_AUDIO_INFO audio = kKvAudio;
    KV_SUBTITLE_INFO subtitle = kKvSubtitle;
    video.codec = audio.codec = subtitle.codec = codec;
    switch (kind) {
    case 'v': return kv_mp4_set_video(handle, &video);
    case 'a': return kv_mp4_set_audio(handle, &audio);
    default: return kv_mp4_set_subtitle(handle, &subtitle);
    }
}

TEST_P(ExportsKvCodec, UnknownCodecGivesTwoWithoutLookingAtTheHandle)
{
    const KvCodecCase c = GetParam();
    void* handle = Open("codec.mp4");
    ASSERT_NE(handle, nullptr);
    ExportsLog log;
    EXPECT_EQ(KvSet(c.kind, handle, c.codec), 2);
    // The same answer for a live, a null and an unregistered handle, with no log line at all,
    // means that the codec is checked before the handle is looked up.
    EXPECT_EQ(KvSet(c.kind, nullptr, c.codec), 2);
    int notAMuxer = 0;
    EXPECT_EQ(KvSet(c.kind, &notAMuxer, c.codec), 2);
    EXPECT_TRUE(log.Lines().empty());
    // The recording is unchanged: the same kind can still be described.
    EXPECT_EQ(KvSet(c.kind, handle, c.kind == 'a' ? 2 : 1), MP4_SUCCESS);
    EXPECT_EQ(mp4_close_file(handle), MP4_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Codecs, ExportsKvCodec,
                         testing::Values(KvCodecCase{'v', 0}, KvCodecCase{'v', 3}, KvCodecCase{'v', -1},
                                         KvCodecCase{'a', 0}, KvCodecCase{'a', 3}, KvCodecCase{'s', 0},
                                         KvCodecCase{'s', 3}),
                         [](const testing::TestParamInfo<KvCodecCase>& info) {
                             // A minus sign is not allowed in a test name, so codec -1 of kind v
                             // becomes v_minus1.
                             return std::string(1, info.param.kind) + "_" +
                                    (info.param.codec < 0 ? "minus" + std::to_string(-info.param.codec)
                                                          : std::to_string(info.param.codec));
                         });

TEST_F(ExportsTest, KvH264RecordIsReadOnlyInItsH264Form)
{
    void* handle = kv_mp4_open(Path("form.mp4").c_str());
    ASSERT_NE(handle, nullptr);
    // A record that ends after the H.264 references: reading the vps
    // reference would run past the allocation.
    const size_t h264Form = offsetof(KV_VIDEO_INFO, codecData) + offsetof(VIDEO_CODEC_DATA, vps);
    KV_VIDEO_INFO full = kKvVideo;
    // The heap block is exactly as long as the H.264 part, so a memory checker reports a read of a
    // later member. A full-sized local variable would hide it.
    void* block = std::malloc(h264Form);
    ASSERT_NE(block, nullptr);
    std::memcpy(block, &full, h264Form);
    EXPECT_EQ(kv_mp4_set_video(handle, static_cast<const KV_VIDEO_INFO*>(block)), MP4_SUCCESS);
    // Freed before the recording is closed, so the test also covers a muxer that held on to the
    // caller's record and read it later.
    std::free(block);
    EXPECT_EQ(kv_mp4_close(handle), MP4_SUCCESS);
}

struct KvRecordingCase
{
    const char* name;
    int32_t codec;  // of this family: 1 H.264, 2 HEVC
    const char* stream;
    const char* reference;
    const char* codecName;
};

class ExportsKvRecording : public ExportsTest, public testing::WithParamInterface<KvRecordingCase>
{
};

// Writes video, captions and audio through the kv_ functions as a caller would, then checks the
// result from outside: the streams found, the decoded pictures and the form of the chunk offset
// table.
TEST_P(ExportsKvRecording, ShortRecordingReadsBackCleanly)
{
    KVMP4_REQUIRE_TOOLS();
    const KvRecordingCase c = GetParam();
    const std::vector<Bytes> video =
        interop::AccessUnits(interop::ReadFile(interop::DataPath(c.stream)), c.codec == 2);
    const std::vector<Bytes> audio = interop::AdtsFrames(interop::ReadFile(interop::DataPath("aac.adts")));
    ASSERT_EQ(video.size(), 50u);
    ASSERT_FALSE(audio.empty());

    const std::string path = Path("kv.mp4");
    void* handle = kv_mp4_open(path.c_str());
    ASSERT_NE(handle, nullptr);
    EXPECT_TRUE(Exists(path + ".info")) << "recordings of this family are journalled";

    KV_VIDEO_INFO v = kKvVideo;  // parameter sets from the stream
    v.codec = c.codec;
    // With a timescale of 1000 the video times are milliseconds, 40 for each frame.
    v.timescale = 1000;
    EXPECT_EQ(kv_mp4_set_video(handle, &v), MP4_SUCCESS);
    // ADTS: whatever the record says, the parameters come from the stream.
    const KV_AUDIO_INFO a = {2, 48000, 8000, 7, 5};
    EXPECT_EQ(kv_mp4_set_audio(handle, &a), MP4_SUCCESS);
    const KV_SUBTITLE_INFO s = {1, 1000};
    EXPECT_EQ(kv_mp4_set_subtitle(handle, &s), MP4_SUCCESS);

    // One CEA-608 field-1 byte pair with every frame.
    const uint8_t caption[] = {0x61, 0x02, 0x00, 0xFC, 0x94, 0x2C};
    // Index of the next audio frame. It lives outside the loop because each video frame continues
    // where the previous one stopped.
    size_t next = 0;
    for (size_t i = 0; i < video.size(); ++i) {
        const uint64_t ms = i * 40;
        EXPECT_EQ(kv_mp4_write_video(handle, video[i].data(), uint32_t(video[i].size()), ms), MP4_SUCCESS);
        EXPECT_EQ(kv_mp4_write_subtitle(handle, caption, sizeof caption, ms), MP4_SUCCESS);
        // Audio frame n starts at n * 1024 / 48000 seconds, compared in whole milliseconds. At 0
        // ms only frame 0 is due, as frame 1 starts at 21; at 40 ms frame 1 is written, but not
        // frame 2, which starts at 42. The timestamp passed to the call counts samples, not
        // milliseconds.
        for (; next < audio.size() && next * 1024 * 1000 / 48000 <= ms; ++next)
            EXPECT_EQ(kv_mp4_write_audio(handle, audio[next].data(), uint32_t(audio[next].size()), next * 1024),
                      MP4_SUCCESS);
    }
    EXPECT_EQ(kv_mp4_close(handle), MP4_SUCCESS);
    EXPECT_FALSE(Exists(path + ".info"));

    const interop::CommandResult probe = interop::Run("ffprobe -v error " + interop::Quote(path));
    EXPECT_EQ(probe.status, 0);
    EXPECT_EQ(probe.err, "");
    EXPECT_EQ(interop::Probe(path, "-select_streams v:0", "stream=codec_name"), c.codecName);
    // The record claimed 8000 and 7; reading back 48000 and 2 channels proves that the stream's
    // own values were used.
    EXPECT_EQ(interop::Probe(path, "-select_streams a:0", "stream=codec_name,sample_rate,channels"),
              "aac\n48000\n2");
    EXPECT_EQ(interop::Probe(path, "-select_streams s:0", "stream=codec_name"), "eia_608");
    // Compares each decoded picture with the reference, which catches lost, reordered or damaged
    // frames that a clean probe would let pass.
    EXPECT_EQ(interop::DecodedVideoHashes(path), interop::ReferenceHashes(c.reference));
    // The large-file form: 64-bit chunk offsets.
    const Bytes bytes = interop::ReadFile(path);
    // The whole file is searched as text for the box names, so no box parser is needed. One of the
    // two names must occur and the other must not.
    const std::string text(bytes.begin(), bytes.end());
    EXPECT_NE(text.find("co64"), std::string::npos);
    EXPECT_EQ(text.find("stco"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Codecs, ExportsKvRecording,
                         testing::Values(KvRecordingCase{"h264", 1, "h264.264", "h264.framemd5", "h264"},
                                         KvRecordingCase{"hevc", 2, "hevc.265", "hevc.framemd5", "hevc"}),
                         [](const testing::TestParamInfo<KvRecordingCase>& info) {
                             return std::string(info.param.name);
                         });

// The two records differ only in the channel count, 0 against 2, so that alone decides the
// refusal. The second call works on the same recording, which shows that the refused one left no
// half-described track.
TEST_F(ExportsTest, KvAudioWithParametersNeedsChannels)
{
    void* handle = kv_mp4_open(Path("aac.mp4").c_str());
    ASSERT_NE(handle, nullptr);
    const KV_AUDIO_INFO none = {1, 48000, 48000, 0, 2};
    EXPECT_EQ(kv_mp4_set_audio(handle, &none), MP4_FAILED);
    const KV_AUDIO_INFO stereo = {1, 48000, 48000, 2, 2};
    EXPECT_EQ(kv_mp4_set_audio(handle, &stereo), MP4_SUCCESS);
    EXPECT_EQ(kv_mp4_close(handle), MP4_SUCCESS);
}

// A thread that closes while another keeps calling: every call either runs
// on the live muxer or finds the handle gone; none reaches a freed muxer.
TEST_F(ExportsTest, CallsRacingACloseNeverReachAFreedMuxer)
{
    for (int round = 0; round < 10; ++round) {
        void* handle = Open("busy" + std::to_string(round) + ".mp4");
        ASSERT_NE(handle, nullptr);
        ASSERT_EQ(mp4_set_audio_track(handle, &kAudio), MP4_SUCCESS);
        std::atomic<bool> started{false};
        // Not atomic: only the writer touches it until the join, after which the test thread reads
        // it.
        std::vector<int> results;
        std::thread writer([&] {
            const uint8_t frame[8] = {0x21, 0x10, 0x05, 0x00, 0xA0, 0x19, 0x33, 0x87};
            // The loop has no end of its own; it stops when the close takes the handle away, which
            // either the write or the following query notices.
            for (uint64_t t = 0;; t += 1024) {
                const int r = mp4_write_audio_frame(handle, frame, sizeof frame, t);
                started = true;
                results.push_back(r);
                if (r != MP4_SUCCESS || mp4_get_duration_ms(handle) == MP4_INVALID_HANDLE)
                    break;
            }
        });
        // Waits for the first write to return, so the close meets a recording that is already in
        // use.
        while (!started) {
        }
        EXPECT_EQ(mp4_close_file(handle), MP4_SUCCESS);
        writer.join();
        ASSERT_FALSE(results.empty());
        // Only the last result may be a refusal. It may also be a success, when the close came
        // between that write and the duration query after it. The check for an empty vector just
        // above makes end() - 1 valid.
        EXPECT_TRUE(std::all_of(results.begin(), results.end() - 1, [](int r) { return r == MP4_SUCCESS; }));
        EXPECT_TRUE(results.back() == MP4_SUCCESS || results.back() == MP4_INVALID_HANDLE);
    }
}

// ---- Handles and locks of many recordings ----------------------------------

const CMp4Muxer* MuxerOf(void* handle)
{
    // The handle must be registered, because Get returns null otherwise. The address may outlive
    // the muxer, so callers only compare it and never read through it.
    return &ValidateHandle(g_handleSet, handle).Get()->Muxer();
}

// The allocator hands a closed recording's memory to the next one at once;
// the stale handle must still name nothing. The sanitizer's allocator holds
// freed memory back, so the address never repeats there.
TEST_F(ExportsTest, StaleHandleNeverReachesARecordingAtTheSameAddress)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer does not reuse freed memory soon";
#endif
    KVMP4_REQUIRE_TOOLS();
    ExportsLog log;
    void* stale = Open("a.mp4");
    ASSERT_NE(stale, nullptr);
    const CMp4Muxer* address = MuxerOf(stale);
    ASSERT_EQ(mp4_close_file(stale), MP4_SUCCESS);

    void* handle = nullptr;
    std::string name;
    // Each recording that does not land on the old address is closed, which returns its memory
    // before the next try. The limit of 100 ends the search with a failure instead of an endless
    // loop.
    for (int attempt = 0; attempt < 100 && !handle; ++attempt) {
        name = "b" + std::to_string(attempt) + ".mp4";
        void* h = Open(name);
        ASSERT_NE(h, nullptr);
        if (MuxerOf(h) == address)
            handle = h;
        else
            ASSERT_EQ(mp4_close_file(h), MP4_SUCCESS);
    }
    ASSERT_NE(handle, nullptr) << "no recording got the closed one's address";
    // Same muxer address, different handle: this is what lets the registry tell the closed
    // recording from its successor.
    EXPECT_NE(handle, stale);

    log.Clear();
    EXPECT_EQ(mp4_close_file(stale), MP4_INVALID_HANDLE);
    EXPECT_EQ(mp4_get_duration_ms(stale), MP4_INVALID_HANDLE);
    // One line from the close and one from the duration query, both naming the stale handle.
    EXPECT_EQ(log.Count(spdlog::level::err, HandleText(stale)), 2u);

    // The recording at that address goes on untouched.
    VIDEO_TRACK_INFO video = {};
    video.timescale = 1000;
    ASSERT_EQ(mp4_set_video_track(handle, &video), MP4_SUCCESS);
    const std::vector<Bytes>& units = interop::Fixtures().h264;
    // The whole stream is written and compared picture by picture, so a stale call that had closed
    // or changed this recording would show in the file.
    for (size_t i = 0; i < units.size(); ++i)
        ASSERT_EQ(mp4_write_video_frame(handle, units[i].data(), uint32_t(units[i].size()), i * 40), MP4_SUCCESS);
    ASSERT_EQ(mp4_close_file(handle), MP4_SUCCESS);
    EXPECT_EQ(interop::DecodedVideoHashes(Path(name)), interop::ReferenceHashes("h264.framemd5"));
}

// Output whose write blocks once for 300 ms when armed, while the recording's
// lock is held. Bytes are discarded; the position is counted.
struct StallingTarget
{
    // Set by the test and cleared by the write that stalls, so one arming gives one stall.
    std::atomic<bool> armed{false};
    // True only while the write sleeps. The tests use it to learn that a call is inside its output
    // and, later, that it still is.
    std::atomic<bool> stalling{false};
    int64_t position = 0;
};

// Takes the target from the global, as TargetOpen does, but ignores the path, so no file appears
// on disk.
bool StallOpen(void** handle, const wchar_t*, uint32_t, uint32_t)
{
    *handle = g_stalling;
    return true;
}

int StallClose(void*)
{
    return 0;
}

int64_t StallTell(void* handle)
{
    return static_cast<StallingTarget*>(handle)->position;
}

int StallSeek(void* handle, int64_t offset, int)
{
    // The offset is taken as the new position whatever the origin is.
    static_cast<StallingTarget*>(handle)->position = offset;
    return 0;
}

int StallFlush(void*)
{
    return 0;
}

int StallRead(void*, void*, uint32_t)
{
    return 0;
}

int StallWrite(void* handle, const void*, uint32_t count)
{
    auto* t = static_cast<StallingTarget*>(handle);
    // The exchange reads and clears the flag in one step, so a single write sees it set. The sleep
    // lies between the two changes of stalling, which gives the tests a window of about 300 ms.
    if (t->armed.exchange(false)) {
        t->stalling = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        t->stalling = false;
    }
    t->position += count;
    return 1;
}

const EXTERNAL_IO_FUNC kStallCallbacks = {StallOpen, StallClose, StallTell, StallSeek,
                                          StallFlush, StallRead, StallWrite};

// A recording on the stalling target with an AAC track.
void* OpenStalling(StallingTarget* target)
{
    // Needed only during the create call, which runs StallOpen; afterwards the callbacks receive
    // the target as their handle. The global can be cleared at once, but the target has to live
    // until the recording is closed.
    g_stalling = target;
    void* handle = nullptr;
    EXPECT_EQ(mp4_create_file_adv(L"stall.mp4", 0, 4096, 32, MP4_IO_EXTERNAL, &kStallCallbacks, &handle),
              MP4_SUCCESS);
    g_stalling = nullptr;
    EXPECT_EQ(mp4_set_audio_track(handle, &kAudio), MP4_SUCCESS);
    return handle;
}

const uint8_t kAacFrame[8] = {0x21, 0x10, 0x05, 0x00, 0xA0, 0x19, 0x33, 0x87};

TEST_F(ExportsTest, StalledOutputHoldsUpNoOtherRecording)
{
    StallingTarget slow;
    void* a = OpenStalling(&slow);
    void* b = Open("b.mp4");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(mp4_set_audio_track(b, &kAudio), MP4_SUCCESS);

    // Armed only after both recordings are set up, so the stall falls into the frame write on the
    // other thread and not into creating or describing a track.
    slow.armed = true;
    std::thread stalled([&] { EXPECT_EQ(mp4_write_audio_frame(a, kAacFrame, sizeof kAacFrame, 0), MP4_SUCCESS); });
    while (!slow.stalling) {
    }
    // B writes frames and queries its own recording while A's call holds
    // A's lock inside its output.
    using Clock = std::chrono::steady_clock;
    Clock::duration worst{};
    int calls = 0;
    // Runs for as long as the other recording stalls. Each round times one write and one query
    // together, and the slowest round is kept.
    for (uint64_t t = 0; slow.stalling; t += 1024, ++calls) {
        const Clock::time_point start = Clock::now();
        ASSERT_EQ(mp4_write_audio_frame(b, kAacFrame, sizeof kAacFrame, t), MP4_SUCCESS);
        ASSERT_GE(mp4_get_moov_size(b), 8u);
        worst = std::max(worst, Clock::now() - start);
    }
    stalled.join();
    // If the stall had ended before the loop began, the longest time would still be zero and the
    // limit below would be met without any proof.
    EXPECT_GT(calls, 0);
    // Half of the stall. A call that had to wait for the other recording's lock would be held up
    // for most of the 300 ms, while the margin tolerates a slow machine.
    EXPECT_LT(worst, std::chrono::milliseconds(150));
    EXPECT_EQ(mp4_close_file(a), MP4_SUCCESS);
    EXPECT_EQ(mp4_close_file(b), MP4_SUCCESS);
}

// Three calls overlap: a write that stalls inside its output, a close that must wait for it, and a
// query made after the close has taken the handle out. The close may return only after the write,
// the query at once.
TEST_F(ExportsTest, CloseWaitsForTheCallRunningOnItAndTurnsNewOnesAway)
{
    StallingTarget slow;
    void* a = OpenStalling(&slow);
    ASSERT_NE(a, nullptr);
    ExportsLog log;
    slow.armed = true;
    std::thread stalled([&] { EXPECT_EQ(mp4_write_audio_frame(a, kAacFrame, sizeof kAacFrame, 0), MP4_SUCCESS); });
    while (!slow.stalling) {
    }
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        EXPECT_EQ(mp4_close_file(a), MP4_SUCCESS);
        // Checked directly after the close returns, on the same thread: the write must have left
        // its output by then.
        EXPECT_FALSE(slow.stalling) << "closed while the running call was still in its output";
        closed = true;
    });
    // Once the close has taken the handle out (seen without waiting on the
    // recording), a new call finds it gone at once.
    while (ValidateHandle(g_handleSet, a).Get()) {
    }
    EXPECT_EQ(mp4_get_duration_ms(a), MP4_INVALID_HANDLE);
    EXPECT_EQ(log.Count(spdlog::level::err, HandleText(a)), 1u);
    // Still stalling after the query has returned, so the query was refused without waiting for
    // the running call.
    EXPECT_TRUE(slow.stalling);
    EXPECT_FALSE(closed);
    stalled.join();
    closer.join();
    // The write that was running finished on an open file, and the query did not reach the muxer,
    // so the muxer had nothing to complain about.
    EXPECT_EQ(log.Count(spdlog::level::err, "file not open!"), 0u);
}

TEST_F(ExportsTest, KvOpenPathsAndRepair)
{
    KVMP4_REQUIRE_TOOLS();
    EXPECT_EQ(kv_mp4_open(Path("no/such/dir/x.mp4").c_str()), nullptr);
    EXPECT_EQ(kv_mp4_open_ex(WPath("no/such/dir/x.mp4").c_str()), nullptr);

    // A path containing "mov" gives the QuickTime form, journalled.
    const std::string mov = Path("clip.mov");
    void* handle = kv_mp4_open_ex(Wide(mov).c_str());
    ASSERT_NE(handle, nullptr);
    EXPECT_TRUE(Exists(mov + ".info"));
    EXPECT_EQ(kv_mp4_close(handle), MP4_SUCCESS);
    EXPECT_FALSE(Exists(mov + ".info"));
    // The file starts with the file type box: 4 bytes of size, 4 of type, then the 4-byte major
    // brand. Bytes 8 to 11 are therefore the brand, which for QuickTime is qt padded with two
    // spaces.
    const Bytes head = interop::ReadFile(mov);
    ASSERT_GT(head.size(), 12u);
    EXPECT_EQ(std::string(head.begin() + 8, head.begin() + 12), "qt  ");

    // A recording that never closes is rebuilt from its journal.
    const std::vector<Bytes> video =
        interop::AccessUnits(interop::ReadFile(interop::DataPath("h264.264")), false);
    // One round for the narrow and one for the wide repair function, each on a file of its own.
    for (bool wide : {false, true}) {
        const std::string path = Path(wide ? "crash_w.mp4" : "crash.mp4");
        handle = kv_mp4_open(path.c_str());
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(kv_mp4_set_video(handle, &kKvVideo), MP4_SUCCESS);
        for (size_t i = 0; i < video.size(); ++i)
            EXPECT_EQ(kv_mp4_write_video(handle, video[i].data(), uint32_t(video[i].size()), i * 40),
                      MP4_SUCCESS);
        // The process "dies": the muxer goes without a close.
        EXPECT_NE(UnregisterHandle(g_handleSet, handle), nullptr);
        ASSERT_TRUE(Exists(path + ".info"));

        EXPECT_EQ(wide ? kv_mp4_repair_ex(Wide(path).c_str(), true) : kv_mp4_repair(path.c_str(), true),
                  MP4_SUCCESS);
        // A successful repair removes the journal, as a successful close does.
        EXPECT_FALSE(Exists(path + ".info"));
        const interop::CommandResult probe = interop::Run("ffprobe -v error " + interop::Quote(path));
        EXPECT_EQ(probe.err, "");
        // Each frame written before the break must be decodable; the number of pictures is
        // compared here, not their contents.
        EXPECT_EQ(interop::DecodedVideoHashes(path).size(), video.size());
    }
    EXPECT_EQ(kv_mp4_repair(Path("missing.mp4").c_str(), false), MP4_FAILED);
    EXPECT_EQ(kv_mp4_repair_ex(WPath("missing.mp4").c_str(), false), MP4_FAILED);
}

// ---- One recording per file ------------------------------------------------

// Writes the fixture's H.264 and ADTS streams, interleaved, from frame
// `from` up to `to` of the list.
void WriteFixtureFrames(void* handle, const std::vector<interop::Frame>& frames, size_t from, size_t to)
{
    // The range includes from and excludes to, so a test can write up to a point, do something
    // else and continue with the same index. A failed ASSERT leaves only this helper, not the test
    // that called it.
    for (size_t i = from; i < to; ++i)
        ASSERT_EQ(interop::WriteFrame(handle, frames[i]), MP4_SUCCESS) << "frame " << i;
}

std::vector<interop::Frame> FixtureFrames()
{
    return interop::Interleave(&interop::Fixtures().h264, 1000, 40, &interop::Fixtures().adts48, 48000);
}

// The file plays the fixture's video frame for frame, with no complaint.
void ExpectFixtureFile(const std::string& path)
{
    EXPECT_EQ(interop::ProbeErrors(path), "") << path;
    EXPECT_EQ(interop::DecodeErrors(path), "") << path;
    EXPECT_EQ(interop::DecodedVideoHashes(path), interop::ReferenceHashes("h264.framemd5")) << path;
}

struct SamePathCase
{
    const char* name;
    // Creation flags of the recording that holds the file, followed by those of the one that is
    // tried on top of it.
    uint8_t first;
    uint8_t second;
    const char* refusal;  // the second creation's error line
};

class ExportsSamePath : public ExportsTest, public testing::WithParamInterface<SamePathCase>
{
};

// The second creation comes when the first recording is half written. If it emptied or replaced
// the file before noticing the lock, the first half would be lost and the final comparison would
// fail.
TEST_P(ExportsSamePath, SecondRecordingOnAFileIsRefusedAndTheFirstStaysWhole)
{
    KVMP4_REQUIRE_TOOLS();
    const SamePathCase& c = GetParam();
    const std::string path = Path("shared.mp4");
    const std::vector<interop::Frame> frames = FixtureFrames();

    void* first = nullptr;
    ASSERT_EQ(mp4_create_file_ex(path.c_str(), c.first, &first), MP4_SUCCESS);
    interop::SetH264Track(first, true);
    interop::SetAdtsTrack(first);
    WriteFixtureFrames(first, frames, 0, frames.size() / 2);
    {
        // The capture covers only the refused creation, and the earlier logger is back before the
        // first recording goes on.
        ExportsLog log;
        void* second = nullptr;
        EXPECT_EQ(mp4_create_file_ex(path.c_str(), c.second, &second), MP4_INVALID_HANDLE);
        EXPECT_EQ(second, nullptr);
        EXPECT_EQ(log.Count(spdlog::level::err, c.refusal), 1u);
    }
    // The refused creation left the first recording's journal as it was,
    // and none of its own.
    EXPECT_EQ(Exists(path + ".info"), (c.first & MP4_FLAG_INFO_FILE) != 0);
    WriteFixtureFrames(first, frames, frames.size() / 2, frames.size());
    ASSERT_EQ(mp4_close_file(first), MP4_SUCCESS);
    EXPECT_FALSE(Exists(path + ".info"));
    ExpectFixtureFile(path);

    // The close released the file: a new recording may take it.
    void* next = nullptr;
    ASSERT_EQ(mp4_create_file_ex(path.c_str(), c.second, &next), MP4_SUCCESS);
    EXPECT_EQ(mp4_close_file(next), MP4_SUCCESS);
}

// The message tells which lock stopped the second creation. With a journal on both sides it is
// already the info file; in the other pairs the second one gets as far as the media file. When
// only the second asks for a journal, the test also expects that journal to be gone after the
// refusal.
INSTANTIATE_TEST_SUITE_P(
    Flags, ExportsSamePath,
    testing::Values(
        SamePathCase{"plain_over_plain", 0, 0, "media file is locked by another recording or a repair"},
        SamePathCase{"plain_over_journalled", MP4_FLAG_INFO_FILE, 0,
                     "media file is locked by another recording or a repair"},
        SamePathCase{"journalled_over_plain", 0, MP4_FLAG_INFO_FILE,
                     "media file is locked by another recording or a repair"},
        SamePathCase{"journalled_over_journalled", MP4_FLAG_INFO_FILE, MP4_FLAG_INFO_FILE,
                     "info file is locked by another recording or a repair"},
        SamePathCase{"safe_over_safe", MP4_FLAG_SAFE_MODE, MP4_FLAG_SAFE_MODE,
                     "media file is locked by another recording or a repair"}),
    [](const testing::TestParamInfo<SamePathCase>& info) { return std::string(info.param.name); });

TEST_F(ExportsTest, FileOfARecordingThatWasNeverClosedIsFreedWithItsMuxer)
{
    const std::string path = Path("dropped.mp4");
    void* first = nullptr;
    ASSERT_EQ(mp4_create_file_ex(path.c_str(), 0, &first), MP4_SUCCESS);
    void* second = nullptr;
    // Refused while the first muxer exists, which makes sure that the success below comes from its
    // removal.
    EXPECT_EQ(mp4_create_file_ex(path.c_str(), 0, &second), MP4_INVALID_HANDLE);
    // The muxer goes without a close: its file is free again.
    EXPECT_NE(UnregisterHandle(g_handleSet, first), nullptr);
    ASSERT_EQ(mp4_create_file_ex(path.c_str(), 0, &second), MP4_SUCCESS);
    EXPECT_EQ(mp4_close_file(second), MP4_SUCCESS);
}

// ---- Calls from inside a callback of the same handle ----------------------

// A callback output on a real file whose write, once armed, makes one call
// on the recording's own handle from inside the callback.
struct InsideCall
{
    // The create call writes the handle straight into this field, so the callback can use it
    // without further steps.
    void* handle = nullptr;
    std::function<int64_t(void*)> call;
    bool armed = false;
    // Tells a call that was made from one that never took place, since result alone could not show
    // the difference.
    bool ran = false;
    int64_t result = -1;
};

InsideCall* g_inside = nullptr;

int InsideWrite(void* handle, const void* src, uint32_t count)
{
    // The bytes are written first and their result is returned at the end, so the nested call does
    // not influence what the library learns about its own write.
    const int written = TargetWrite(handle, src, count);
    if (g_inside && g_inside->armed) {
        // Cleared before the nested call, so that a write caused by that call does not start
        // another one in turn.
        g_inside->armed = false;
        g_inside->result = g_inside->call(g_inside->handle);
        g_inside->ran = true;
    }
    return written;
}

const EXTERNAL_IO_FUNC kInsideCallbacks = {TargetOpen,  TargetClose, TargetTell,  TargetSeek,
                                           TargetFlush, TargetRead,  InsideWrite};

struct InsideCase
{
    const char* name;
    const char* refusedAs;  // the function named in the refusal, null for a call that runs
    bool duringClose;       // armed for the close rather than a frame
    std::function<int64_t(void*)> call;
    // Null in the rows that expect a refusal; the test calls it only when refusedAs is null.
    std::function<bool(int64_t)> expected;  // for a call that runs: its result is right
};

const Bytes& SpareAccessUnit()
{
    // A real frame of the fixture, so a refusal cannot be blamed on the data.
    return interop::Fixtures().h264[1];
}

// Two groups of rows: calls that change the recording, which must be refused by name, and queries
// and settings, which must run. The kv_ rows expect the name of the mp4_ function behind them.
// Three rows are told apart by the moment or form only: two of them run during the close and have
// that in their names.
std::vector<InsideCase> InsideCases()
{
    // Static, like the record below it, because the lambdas use both after this function has
    // returned.
    static const SAFE_PARAM safe = {1, 0xA00000, 0x6400000, 0x40000000};
    static const VIDEO_TRACK_INFO video = {1000, 0, MP4_VIDEO_H264, 320, 240, {}};
    const auto isZero = [](int64_t r) { return r == 0; };
    return {
        {"write_video_frame", "mp4_write_video_frame", false,
         [](void* h) {
             return mp4_write_video_frame(h, SpareAccessUnit().data(), uint32_t(SpareAccessUnit().size()), 20);
         },
         nullptr},
        {"kv_write_video", "mp4_write_video_frame", false,
         [](void* h) { return kv_mp4_write_video(h, SpareAccessUnit().data(), uint32_t(SpareAccessUnit().size()), 20); },
         nullptr},
        {"write_audio_frame", "mp4_write_audio_frame", false,
         [](void* h) {
             const Bytes& f = interop::Fixtures().adts48[0];
             return mp4_write_audio_frame(h, f.data(), uint32_t(f.size()), 512);
         },
         nullptr},
        {"write_subtitle_frame", "mp4_write_subtitle_frame", false,
         [](void* h) { return mp4_write_subtitle_frame(h, &kByte, 1, 0); }, nullptr},
        {"write_time_code", "mp4_write_time_code", false, [](void* h) { return mp4_write_time_code(h, 1); },
         nullptr},
        {"set_video_track", "mp4_set_video_track", false, [](void* h) { return mp4_set_video_track(h, &video); },
         nullptr},
        {"set_audio_track", "mp4_set_audio_track", false, [](void* h) { return mp4_set_audio_track(h, &kAudio); },
         nullptr},
        {"set_subtitle_track", "mp4_set_subtitle_track", false,
         [](void* h) { return mp4_set_subtitle_track(h, &kSubtitle); }, nullptr},
        {"set_time_code_track", "mp4_set_time_code_track", false,
         [](void* h) { return mp4_set_time_code_track(h, &kTimecode); }, nullptr},
        {"set_metadata", "mp4_set_metadata", false, [](void* h) { return mp4_set_metadata(h, "title", "x"); },
         nullptr},
        {"set_metadata_ex", "mp4_set_metadata_ex", false,
         [](void* h) { return mp4_set_metadata_ex(h, "com.a", "x", 1, 1, nullptr); }, nullptr},
        {"close_file", "mp4_close_file", false, [](void* h) { return mp4_close_file(h); }, nullptr},
        {"kv_close", "mp4_close_file", false, [](void* h) { return kv_mp4_close(h); }, nullptr},
        {"write_audio_frame_during_close", "mp4_write_audio_frame", true,
         [](void* h) {
             const Bytes& f = interop::Fixtures().adts48[0];
             return mp4_write_audio_frame(h, f.data(), uint32_t(f.size()), 1u << 30);
         },
         nullptr},
        {"video_bitrate", nullptr, false,
         [](void* h) {
             double v = -7.5;
             // Folds status and value into one number, 0 for good. The variable starts negative,
             // so a positive value proves that the export wrote to it.
             return mp4_get_video_bitrate(h, &v) == MP4_SUCCESS && v > 0 ? 0 : 1;
         },
         isZero},
        {"audio_bitrate", nullptr, false,
         [](void* h) {
             double v = -7.5;
             return mp4_get_audio_bitrate(h, &v) == MP4_SUCCESS && v > 0 ? 0 : 1;
         },
         isZero},
        {"moov_size", nullptr, false, [](void* h) { return int64_t(mp4_get_moov_size(h)); },
         [](int64_t r) { return r > 8; }},
        {"moov_size_during_close", nullptr, true, [](void* h) { return int64_t(mp4_get_moov_size(h)); },
         [](int64_t r) { return r > 8; }},
        {"duration_ms", nullptr, false, [](void* h) { return mp4_get_duration_ms(h); },
         [](int64_t r) { return r > 0 && r < 100000; }},
        {"get_safe_param", nullptr, false,
         [](void* h) {
             SAFE_PARAM p = {};
             return mp4_get_safe_param(h, &p) == MP4_SUCCESS && p.minStep == 0xA00000 ? 0 : 1;
         },
         isZero},
        {"set_safe_param", nullptr, false, [](void* h) { return mp4_set_safe_param(h, &safe); }, isZero},
        {"flush_interval", nullptr, false, [](void* h) { return mp4_repair_set_flush_interval(h, 10); },
         isZero},
    };
}

class ExportsInside : public ExportsTest, public testing::WithParamInterface<InsideCase>
{
};

// The nested call runs while an outer export is still at work on the same handle. Whatever its
// answer, the outer call must succeed and the finished file must equal the fixture, with no frame
// or track added by a call that was refused.
TEST_P(ExportsInside, ChangesAreRefusedQueriesRunAndTheRecordingGoesOn)
{
    KVMP4_REQUIRE_TOOLS();
    const InsideCase& c = GetParam();
    const std::string path = Path("inside.mp4");
    const std::vector<interop::Frame> frames = FixtureFrames();

    CallbackTarget target;
    g_target = &target;
    InsideCall inside;
    inside.call = c.call;
    g_inside = &inside;
    ASSERT_EQ(mp4_create_file_adv(Wide(path).c_str(), 0, 4096, 32, MP4_IO_EXTERNAL, &kInsideCallbacks,
                                  &inside.handle),
              MP4_SUCCESS);
    interop::SetH264Track(inside.handle, true);
    interop::SetAdtsTrack(inside.handle);
    // The call is made inside the write of a video frame halfway through.
    size_t split = frames.size() / 2;
    // Moves on to the next video frame if the middle of the list is an audio frame, so the armed
    // write belongs to a video frame. The list must have one in its second half.
    while (!frames[split].video)
        ++split;
    WriteFixtureFrames(inside.handle, frames, 0, split);

    // In these rows all frames are written before the callback is armed, which leaves the writes
    // of the close as the only ones that can trigger it.
    if (c.duringClose)
        WriteFixtureFrames(inside.handle, frames, split, frames.size());
    ExportsLog log;
    inside.armed = true;
    if (c.duringClose)
        ASSERT_EQ(mp4_close_file(inside.handle), MP4_SUCCESS);
    else
        WriteFixtureFrames(inside.handle, frames, split, split + 1);
    // Without this check, a step that wrote nothing would leave result at -1 and the failure would
    // look like a wrong answer from the export.
    ASSERT_TRUE(inside.ran);
    std::vector<LogLine> errors;
    // Lines below error level are allowed here; only errors are collected.
    for (const LogLine& line : log.Lines())
        if (line.level >= spdlog::level::err)
            errors.push_back(line);
    if (c.refusedAs) {
        EXPECT_EQ(inside.result, MP4_FAILED);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].text, std::string(c.refusedAs) + " refused: called from a callback of the same handle");
        EXPECT_EQ(errors[0].function, c.refusedAs);
    } else {
        EXPECT_TRUE(c.expected(inside.result)) << inside.result;
        // The text after the check is evaluated only when the check fails, and the list then has
        // at least one element, so errors[0] is valid.
        EXPECT_TRUE(errors.empty()) << errors[0].text;
    }
    if (!c.duringClose) {
        WriteFixtureFrames(inside.handle, frames, split + 1, frames.size());
        ASSERT_EQ(mp4_close_file(inside.handle), MP4_SUCCESS);
    }
    // Both globals point at locals of this test and are cleared before those go out of scope.
    g_inside = nullptr;
    g_target = nullptr;
    EXPECT_EQ(target.closes, 1);
    ExpectFixtureFile(path);
    // Exactly these two streams: the refused subtitle and time code calls must not have left a
    // track behind.
    EXPECT_EQ(interop::StreamKinds(path), (std::vector<std::string>{"video:h264", "audio:aac"}));
}

INSTANTIATE_TEST_SUITE_P(Calls, ExportsInside, testing::ValuesIn(InsideCases()),
                         [](const testing::TestParamInfo<InsideCase>& info) { return std::string(info.param.name); });

}  // namespace
