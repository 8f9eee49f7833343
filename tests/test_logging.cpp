// The one-time logging set-up: the banner through the logger that is the
// default at the first mp4_create_file, then "msvc_logger" on the standard
// error sink; which create exports run it; and the process locale. The last
// tests load the shared library in a child process, where spdlog's initial
// console logger is still the default, and look at where each line lands.

#include <gtest/gtest.h>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "kvmp4.h"
#include "mp4/Logging.h"
#include "platform/Platform.h"

namespace {

const char* const kBanner = "korvanta mp4 library 1.0.1.15320";

class LinesSink : public spdlog::sinks::base_sink<std::mutex>
{
public:
    std::vector<std::pair<spdlog::level::level_enum, std::string>> Lines()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return m_lines;
    }
    size_t Count(const std::string& text)
    {
        size_t n = 0;
        for (const auto& line : Lines())
            n += line.second == text;
        return n;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override
    {
        m_lines.emplace_back(msg.level, std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}

private:
    std::vector<std::pair<spdlog::level::level_enum, std::string>> m_lines;
};

std::wstring Wide(const std::string& utf8)
{
    std::wstring out;
    EXPECT_TRUE(platform::Utf8ToWide(utf8.c_str(), out));
    return out;
}

// The locale name the set-up leaves: "en_US.utf8", or its stand-in.
std::string ExpectedLocale()
{
    const std::string saved = std::setlocale(LC_ALL, nullptr);
    platform::SetUtf8Locale();
    const std::string name = std::setlocale(LC_ALL, nullptr);
    std::setlocale(LC_ALL, saved.c_str());
    return name;
}

// Runs each test as if the library had just been loaded: the set-up not yet
// done, and a logger of the test's own standing in for spdlog's initial
// console logger. Everything is put back afterwards.
class LoggingSetup : public testing::Test
{
protected:
    void SetUp() override
    {
        m_dir = std::filesystem::temp_directory_path() /
                ("kvmp4_logging_" + std::to_string(::getpid()) + "_" +
                 testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(m_dir);
        m_previous = spdlog::default_logger();
        m_initial = std::make_shared<LinesSink>();
        spdlog::set_default_logger(std::make_shared<spdlog::logger>("logging_initial", m_initial));
        m_wasReady = g_loggerReady;
        g_loggerReady = false;
        std::setlocale(LC_ALL, "C");
    }
    void TearDown() override
    {
        spdlog::set_default_logger(m_previous);
        g_loggerReady = g_loggerReady || m_wasReady;
        std::filesystem::remove_all(m_dir);
    }
    std::string Path(const std::string& name) const { return (m_dir / name).string(); }

    std::filesystem::path m_dir;
    std::shared_ptr<spdlog::logger> m_previous;
    std::shared_ptr<LinesSink> m_initial;
    bool m_wasReady = false;
};

TEST_F(LoggingSetup, FirstCreateLogsTheBannerOnceThenUsesMsvcLogger)
{
    void* handle = nullptr;
    ASSERT_EQ(mp4_create_file(Wide(Path("a.mp4")).c_str(), 0, &handle), MP4_SUCCESS);

    // The banner alone reached the logger that was the default.
    const auto lines = m_initial->Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, spdlog::level::info);
    EXPECT_EQ(lines[0].second, kBanner);

    // The new default: "msvc_logger" with one standard-error sink and
    // spdlog's default level.
    auto logger = spdlog::default_logger();
    EXPECT_EQ(logger->name(), "msvc_logger");
    ASSERT_EQ(logger->sinks().size(), 1u);
    EXPECT_NE(std::dynamic_pointer_cast<spdlog::sinks::stderr_sink_mt>(logger->sinks()[0]), nullptr);
    EXPECT_EQ(logger->level(), spdlog::level::info);
    EXPECT_EQ(spdlog::get("msvc_logger"), logger);
    EXPECT_TRUE(g_loggerReady);
    EXPECT_EQ(std::setlocale(LC_ALL, nullptr), ExpectedLocale());

    // Later calls: no banner, and their lines go to the new logger.
    auto later = std::make_shared<LinesSink>();
    logger->sinks().push_back(later);
    EXPECT_EQ(mp4_close_file(handle), MP4_SUCCESS);
    ASSERT_EQ(mp4_create_file(Wide(Path("b.mp4")).c_str(), 0, &handle), MP4_SUCCESS);
    EXPECT_EQ(mp4_close_file(handle), MP4_SUCCESS);
    EXPECT_EQ(mp4_close_file(nullptr), MP4_INVALID_HANDLE);
    EXPECT_EQ(later->Count(kBanner), 0u);
    EXPECT_EQ(later->Count("mp4 flag is 0"), 1u);
    EXPECT_EQ(later->Count("null handle"), 1u);
    EXPECT_EQ(m_initial->Lines().size(), 1u);
    logger->sinks().pop_back();
}

TEST_F(LoggingSetup, SetUpRunsOnTheFirstCallWhateverTheCreationGives)
{
    void* handle = nullptr;
    EXPECT_EQ(mp4_create_file(Wide(Path("no/such/dir/a.mp4")).c_str(), 0, &handle), MP4_INVALID_HANDLE);
    EXPECT_EQ(m_initial->Count(kBanner), 1u);
    EXPECT_TRUE(g_loggerReady);
    EXPECT_EQ(spdlog::default_logger()->name(), "msvc_logger");

    // A path refused before the creation starts runs no set-up.
    g_loggerReady = false;
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("logging_initial", m_initial));
    const std::wstring tooLong(1023, L'x');
    EXPECT_EQ(mp4_create_file(tooLong.c_str(), 0, &handle), MP4_FAILED);
    EXPECT_FALSE(g_loggerReady);
    EXPECT_EQ(m_initial->Count(kBanner), 1u);
    EXPECT_EQ(m_initial->Count("file path reach the max path size 1024"), 1u);
}

struct EntryCase
{
    const char* name;
    bool runsSetup;
    std::function<void*(const std::string& path)> open;  // the handle or null
};

class LoggingEntry : public LoggingSetup, public testing::WithParamInterface<EntryCase>
{
};

TEST_P(LoggingEntry, OnlyThePlainCreatePathsRunTheSetUp)
{
    const EntryCase& c = GetParam();
    void* handle = c.open(Path("entry.mp4"));
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(g_loggerReady, c.runsSetup);
    EXPECT_EQ(m_initial->Count(kBanner), c.runsSetup ? 1u : 0u);
    EXPECT_EQ(spdlog::default_logger()->name(), c.runsSetup ? "msvc_logger" : "logging_initial");
    // Every create path leaves the UTF-8 locale.
    EXPECT_EQ(std::setlocale(LC_ALL, nullptr), ExpectedLocale());
    EXPECT_EQ(mp4_close_file(handle), MP4_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(
    CreatePaths, LoggingEntry,
    testing::Values(
        EntryCase{"mp4_create_file", true,
                  [](const std::string& p) {
                      void* h = nullptr;
                      mp4_create_file(Wide(p).c_str(), 0, &h);
                      return h;
                  }},
        EntryCase{"mp4_create_file_ex", true,
                  [](const std::string& p) {
                      void* h = nullptr;
                      mp4_create_file_ex(p.c_str(), 0, &h);
                      return h;
                  }},
        EntryCase{"mp4_create_file_adv", false,
                  [](const std::string& p) {
                      void* h = nullptr;
                      mp4_create_file_adv(Wide(p).c_str(), 0, 4096, 32, MP4_IO_FILE, nullptr, &h);
                      return h;
                  }},
        EntryCase{"mp4_create_file_adv_ex", false,
                  [](const std::string& p) {
                      void* h = nullptr;
                      mp4_create_file_adv_ex(p.c_str(), 0, 4096, 32, MP4_IO_FILE, nullptr, &h);
                      return h;
                  }},
        EntryCase{"kv_mp4_open", true, [](const std::string& p) { return kv_mp4_open(p.c_str()); }},
        EntryCase{"kv_mp4_open_ex", true,
                  [](const std::string& p) { return kv_mp4_open_ex(Wide(p).c_str()); }}),
    [](const testing::TestParamInfo<EntryCase>& info) { return std::string(info.param.name); });

// ---- The shared library in a fresh process ---------------------------------

struct ChildOutput
{
    int status = -1;
    std::string out;
    std::string err;
};

std::string ReadAll(const std::string& path)
{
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

using CreateFn = int (*)(const wchar_t*, uint8_t, void**);
using CreateAdvFn = int (*)(const wchar_t*, uint8_t, uint32_t, uint32_t, int, const EXTERNAL_IO_FUNC*,
                            void**);
using CloseFn = int (*)(void*);

// Loads libkvmp4.so in a forked child with standard output and error sent
// to files, runs body there and returns what the two streams received.
ChildOutput RunWithLibrary(const std::filesystem::path& dir, const std::function<int(void* lib)>& body)
{
    const std::string outPath = (dir / "child.out").string();
    const std::string errPath = (dir / "child.err").string();
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
            _exit(90);
        void* lib = dlopen(KVMP4_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        if (!lib)
            _exit(91);
        const int code = body(lib);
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

TEST_F(LoggingSetup, LibraryLogsToStandardOutputUntilTheFirstCreate)
{
    const std::wstring path = Wide(Path("child.mp4"));
    const ChildOutput r = RunWithLibrary(m_dir, [&](void* lib) {
        auto create = reinterpret_cast<CreateFn>(dlsym(lib, "mp4_create_file"));
        auto close = reinterpret_cast<CloseFn>(dlsym(lib, "mp4_close_file"));
        if (!create || !close)
            return 92;
        if (close(nullptr) != MP4_INVALID_HANDLE)  // before the set-up
            return 93;
        void* handle = nullptr;
        if (create(path.c_str(), 0, &handle) != MP4_SUCCESS)
            return 94;
        if (close(nullptr) != MP4_INVALID_HANDLE)  // after it
            return 95;
        return close(handle) == MP4_SUCCESS ? 0 : 96;
    });
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(Occurrences(r.out, "null handle"), 1u) << r.out;
    EXPECT_EQ(Occurrences(r.out, kBanner), 1u) << r.out;
    EXPECT_EQ(Occurrences(r.out, "mp4 flag is"), 0u) << r.out;
    EXPECT_EQ(Occurrences(r.err, "null handle"), 1u) << r.err;
    EXPECT_EQ(Occurrences(r.err, "[msvc_logger]"), Occurrences(r.err, "\n")) << r.err;
    EXPECT_EQ(Occurrences(r.err, "mp4 flag is 0"), 1u) << r.err;
    EXPECT_EQ(Occurrences(r.err, kBanner), 0u) << r.err;
}

TEST_F(LoggingSetup, LibraryUsedOnlyThroughAdvKeepsStandardOutput)
{
    const std::wstring path = Wide(Path("child.mp4"));
    const ChildOutput r = RunWithLibrary(m_dir, [&](void* lib) {
        auto create = reinterpret_cast<CreateAdvFn>(dlsym(lib, "mp4_create_file_adv"));
        auto close = reinterpret_cast<CloseFn>(dlsym(lib, "mp4_close_file"));
        if (!create || !close)
            return 92;
        void* handle = nullptr;
        if (create(path.c_str(), 0, 4096, 32, MP4_IO_FILE, nullptr, &handle) != MP4_SUCCESS)
            return 94;
        if (close(nullptr) != MP4_INVALID_HANDLE)
            return 95;
        return close(handle) == MP4_SUCCESS ? 0 : 96;
    });
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(Occurrences(r.out, "mp4 flag is 0"), 1u) << r.out;
    EXPECT_EQ(Occurrences(r.out, "null handle"), 1u) << r.out;
    EXPECT_EQ(Occurrences(r.out, kBanner), 0u) << r.out;
    EXPECT_EQ(r.err, "");
}

}  // namespace
