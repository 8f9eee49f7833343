// The one-time logging set-up: the banner on spdlog's initial console logger
// at the first mp4_create_file, then every line on "msvc_logger" on standard
// error; which create exports run it; and the process locale. The tests load
// the shared library in a child process, where the set-up is still ahead,
// and look at where each line lands.

#include <gtest/gtest.h>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "kvmp4.h"
#include "mp4/Logging.h"
#include "platform/Platform.h"

namespace {

// Runs library calls in a forked child whose two output streams go to files, then counts
// substrings in those files to see which logger took each line. A test body reports the first step
// that went wrong through its exit code, and the parent requires code 0 before it judges the text.
// Paths and the expected locale are worked out in the parent before the fork, and the child sees
// them as copies. The last test differs: it calls SetupLogging in the test process itself and
// inspects the spdlog default logger directly.
const char* const kBanner = "korvanta mp4 library 1.0.1.15320";

std::wstring Wide(const std::string& utf8)
{
    std::wstring out;
    EXPECT_TRUE(platform::Utf8ToWide(utf8.c_str(), out));
    return out;
}

// The locale name the set-up leaves: "en_US.utf8", or its stand-in.
std::string ExpectedLocale()
{
    // A null argument only queries. The result is copied into a string at once because a later
    // setlocale call may overwrite the buffer it points to.
    const std::string saved = std::setlocale(LC_ALL, nullptr);
    platform::SetUtf8Locale();
    const std::string name = std::setlocale(LC_ALL, nullptr);
    // Puts the parent's locale back, so that asking for the name leaves no trace in the test
    // process.
    std::setlocale(LC_ALL, saved.c_str());
    return name;
}

std::string ReadAll(const std::string& path)
{
    // A file that can't be opened reads as an empty string, not as an error.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

size_t Occurrences(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

struct ChildOutput
{
    // Stays -1 when fork fails, and is also -1 when a signal ended the child, so a check against 0
    // catches both.
    int status = -1;
    std::string out;
    std::string err;
};

using CreateFn = int (*)(const wchar_t*, uint8_t, void**);
using CreateExFn = int (*)(const char*, uint8_t, void**);
using CreateAdvFn = int (*)(const wchar_t*, uint8_t, uint32_t, uint32_t, int, const EXTERNAL_IO_FUNC*,
                            void**);
using CreateAdvExFn = int (*)(const char*, uint8_t, uint32_t, uint32_t, int, const EXTERNAL_IO_FUNC*, void**);
using KvOpenFn = void* (*)(const char*);
using KvOpenExFn = void* (*)(const wchar_t*);
using CloseFn = int (*)(void*);

template <typename Fn>
Fn Symbol(void* lib, const char* name)
{
    // The cast checks nothing: Fn has to match the export's real signature. A missing symbol gives
    // null, which callers test before they call.
    return reinterpret_cast<Fn>(dlsym(lib, name));
}

class LoggingChild : public testing::Test
{
protected:
    void SetUp() override
    {
        std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
        // Names of parameterised tests contain a slash, which would otherwise split the directory
        // name into two levels. Together with the process id, the name keeps tests that run side
        // by side apart.
        std::replace(name.begin(), name.end(), '/', '_');
        m_dir = std::filesystem::temp_directory_path() /
                ("kvmp4_logging_" + std::to_string(::getpid()) + "_" + name);
        std::filesystem::create_directories(m_dir);
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }
    std::string Path(const std::string& name) const { return (m_dir / name).string(); }

    // Loads libkvmp4.so in a forked child with standard output and error
    // sent to files and the "C" locale, runs body there and returns what the
    // two streams received.
    ChildOutput RunWithLibrary(const std::function<int(void* lib)>& body) const
    {
        const std::string outPath = Path("child.out");
        const std::string errPath = Path("child.err");
        // Text still buffered at the fork would be copied into the child and flushed into
        // child.out there, which would upset the counts.
        std::fflush(stdout);
        std::fflush(stderr);
        const pid_t pid = fork();
        if (pid == 0) {
            const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            // Replacing descriptors 1 and 2 catches whatever is written to them, by stdio or
            // directly. Codes 90 and 91 belong to this helper; the test bodies start at 92.
            if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
                _exit(90);
            // With a known start, a different locale name found after a creation must come from
            // the library call.
            std::setlocale(LC_ALL, "C");
            // RTLD_NOW makes an unresolved symbol fail here with code 91 instead of in the middle
            // of a test body.
            void* lib = dlopen(KVMP4_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
            if (!lib)
                _exit(91);
            const int code = body(lib);
            // _exit doesn't flush stdio, so buffered lines would be lost without these two calls.
            // It also skips the exit handlers and static destructors inherited from the test
            // program.
            std::fflush(stdout);
            std::fflush(stderr);
            _exit(code);
        }
        ChildOutput r;
        if (pid < 0)
            return r;
        int status = 0;
        waitpid(pid, &status, 0);
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = ReadAll(outPath);
        r.err = ReadAll(errPath);
        return r;
    }

    std::filesystem::path m_dir;
};

TEST_F(LoggingChild, FirstCreateLogsTheBannerOnceThenEveryLineGoesToMsvcLogger)
{
    const std::wstring first = Wide(Path("a.mp4"));
    const std::wstring second = Wide(Path("b.mp4"));
    const std::string locale = ExpectedLocale();
    // The body runs in the child's copy of memory, so changes to captured variables never reach
    // the parent. Results travel only through the exit code and the two files.
    const ChildOutput r = RunWithLibrary([&](void* lib) {
        auto create = Symbol<CreateFn>(lib, "mp4_create_file");
        auto close = Symbol<CloseFn>(lib, "mp4_close_file");
        if (!create || !close)
            return 92;
        // Closing null logs one line and needs no open file, which makes it a probe for the logger
        // in force at that moment.
        if (close(nullptr) != MP4_INVALID_HANDLE)  // before the set-up
            return 93;
        void* handle = nullptr;
        if (create(first.c_str(), 0, &handle) != MP4_SUCCESS)
            return 94;
        if (std::setlocale(LC_ALL, nullptr) != locale)
            return 95;
        if (close(nullptr) != MP4_INVALID_HANDLE)  // after it
            return 96;
        if (close(handle) != MP4_SUCCESS || create(second.c_str(), 0, &handle) != MP4_SUCCESS)
            return 97;
        return close(handle) == MP4_SUCCESS ? 0 : 98;
    });
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(Occurrences(r.out, kBanner), 1u) << r.out;
    EXPECT_EQ(Occurrences(r.out, "null handle"), 1u) << r.out;
    // Two lines in all: the banner and the first "null handle". The flag line of the first
    // creation must therefore already go to standard error.
    EXPECT_EQ(Occurrences(r.out, "\n"), 2u) << r.out;
    EXPECT_EQ(Occurrences(r.err, kBanner), 0u) << r.err;
    EXPECT_EQ(Occurrences(r.err, "null handle"), 1u) << r.err;
    EXPECT_EQ(Occurrences(r.err, "mp4 flag is 0"), 2u) << r.err;
    // One logger name per newline means that no line on standard error came from another logger.
    EXPECT_EQ(Occurrences(r.err, "[msvc_logger]"), Occurrences(r.err, "\n")) << r.err;
}

TEST_F(LoggingChild, SetUpRunsOnTheFirstCallWhateverTheCreationGives)
{
    // 1023 characters and the terminating null make 1024, the size named in the expected message.
    const std::wstring tooLong(1023, L'x');
    const std::wstring unopenable = Wide(Path("no/such/dir/a.mp4"));
    const ChildOutput r = RunWithLibrary([&](void* lib) {
        auto create = Symbol<CreateFn>(lib, "mp4_create_file");
        auto close = Symbol<CloseFn>(lib, "mp4_close_file");
        if (!create || !close)
            return 92;
        void* handle = nullptr;
        // Refused before the creation starts: no set-up.
        if (create(tooLong.c_str(), 0, &handle) != MP4_FAILED)
            return 93;
        // A creation that fails: the set-up has run.
        if (create(unopenable.c_str(), 0, &handle) != MP4_INVALID_HANDLE || handle)
            return 94;
        return close(nullptr) == MP4_INVALID_HANDLE ? 0 : 95;
    });
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The refusal itself is logged on standard output, since the initial logger is still in place.
    // The failed creation after it brings the banner and moves later lines to standard error.
    EXPECT_EQ(Occurrences(r.out, "file path reach the max path size 1024"), 1u) << r.out;
    EXPECT_EQ(Occurrences(r.out, kBanner), 1u) << r.out;
    EXPECT_EQ(Occurrences(r.out, "null handle"), 0u) << r.out;
    EXPECT_EQ(Occurrences(r.err, "null handle"), 1u) << r.err;
    EXPECT_EQ(Occurrences(r.err, "mp4 flag is 0"), 1u) << r.err;
}

struct EntryCase
{
    const char* name;
    bool runsSetup;
    // Hides the differing signatures of the exports, so one test body can drive them all.
    std::function<void*(void* lib, const std::string& path)> open;  // the handle or null
};

class LoggingEntry : public LoggingChild, public testing::WithParamInterface<EntryCase>
{
};

TEST_P(LoggingEntry, OnlyThePlainCreatePathsRunTheSetUp)
{
    const EntryCase& c = GetParam();
    const std::string path = Path("entry.mp4");
    const std::string locale = ExpectedLocale();
    const ChildOutput r = RunWithLibrary([&](void* lib) {
        auto close = Symbol<CloseFn>(lib, "mp4_close_file");
        // A missing close export also ends up as null here, so code 92 covers both failures.
        void* handle = close ? c.open(lib, path) : nullptr;
        if (!handle)
            return 92;
        // Every create path leaves the UTF-8 locale.
        if (std::setlocale(LC_ALL, nullptr) != locale)
            return 93;
        if (close(nullptr) != MP4_INVALID_HANDLE)
            return 94;
        return close(handle) == MP4_SUCCESS ? 0 : 95;
    });
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(Occurrences(r.out, kBanner), c.runsSetup ? 1u : 0u) << r.out;
    // The stream that must hold every line logged after the open: standard error once the set-up
    // has run, otherwise still standard output.
    const std::string& after = c.runsSetup ? r.err : r.out;
    EXPECT_EQ(Occurrences(after, "null handle"), 1u) << r.out << r.err;
    EXPECT_EQ(Occurrences(after, "mp4 flag is"), 1u) << r.out << r.err;
    if (!c.runsSetup)
        EXPECT_EQ(r.err, "");
}

// The last argument names each case after its export. GoogleTest accepts only letters, digits and
// underscores there, and each name must be unique.
INSTANTIATE_TEST_SUITE_P(
    CreatePaths, LoggingEntry,
    testing::Values(
        EntryCase{"mp4_create_file", true,
                  [](void* lib, const std::string& p) {
                      void* h = nullptr;
                      auto create = Symbol<CreateFn>(lib, "mp4_create_file");
                      // The conditional operator binds loosest, so the whole && expression is its
                      // condition and h is read only after the call has filled it. The temporary
                      // from Wide lives until the end of the statement, which keeps the pointer
                      // valid during the call.
                      return create && create(Wide(p).c_str(), 0, &h) == MP4_SUCCESS ? h : nullptr;
                  }},
        EntryCase{"mp4_create_file_ex", true,
                  [](void* lib, const std::string& p) {
                      void* h = nullptr;
                      auto create = Symbol<CreateExFn>(lib, "mp4_create_file_ex");
                      return create && create(p.c_str(), 0, &h) == MP4_SUCCESS ? h : nullptr;
                  }},
        EntryCase{"mp4_create_file_adv", false,
                  [](void* lib, const std::string& p) {
                      void* h = nullptr;
                      auto create = Symbol<CreateAdvFn>(lib, "mp4_create_file_adv");
                      return create && create(Wide(p).c_str(), 0, 4096, 32, MP4_IO_FILE, nullptr, &h) == MP4_SUCCESS
                                 ? h
                                 : nullptr;
                  }},
        EntryCase{"mp4_create_file_adv_ex", false,
                  [](void* lib, const std::string& p) {
                      void* h = nullptr;
                      auto create = Symbol<CreateAdvExFn>(lib, "mp4_create_file_adv_ex");
                      return create && create(p.c_str(), 0, 4096, 32, MP4_IO_FILE, nullptr, &h) == MP4_SUCCESS
                                 ? h
                                 : nullptr;
                  }},
        EntryCase{"kv_mp4_open", true,
                  [](void* lib, const std::string& p) {
                      auto open = Symbol<KvOpenFn>(lib, "kv_mp4_open");
                      // This export returns the handle itself, so its null passes straight through
                      // as the failure value.
                      return open ? open(p.c_str()) : nullptr;
                  }},
        EntryCase{"kv_mp4_open_ex", true,
                  [](void* lib, const std::string& p) {
                      auto open = Symbol<KvOpenExFn>(lib, "kv_mp4_open_ex");
                      return open ? open(Wide(p).c_str()) : nullptr;
                  }}),
    [](const testing::TestParamInfo<EntryCase>& info) { return std::string(info.param.name); });

// In this process: the library's default logger is "msvc_logger", with one
// standard-error sink and spdlog's default level, and is registered.
TEST(Logging, DefaultLoggerIsMsvcLoggerOnStandardError)
{
    // Replaces the default logger of the test process, and it stays replaced for tests that run
    // later in it.
    SetupLogging();
    auto logger = spdlog::default_logger();
    EXPECT_EQ(logger->name(), "msvc_logger");
    // Has to stop the test on failure, because the next line indexes the first sink.
    ASSERT_EQ(logger->sinks().size(), 1u);
    EXPECT_NE(std::dynamic_pointer_cast<spdlog::sinks::stderr_sink_mt>(logger->sinks()[0]), nullptr);
    EXPECT_EQ(logger->level(), spdlog::level::info);
    // Compares the pointers: the registry must hold this very logger, not another one of the same
    // name.
    EXPECT_EQ(spdlog::get("msvc_logger"), logger);
}

}  // namespace
