// The first mp4_create_file of a process switches the library's default
// logger while other threads log through it: null handles, a refused path,
// recordings made through mp4_create_file_adv, repairs of missing files.
// This executable holds only this test, so the switch is still ahead of it.
// No line is lost, the banner is logged once, and lines logged after the
// switch reach the standard-error logger "msvc_logger".

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "DiscardOutput.h"
#include "kvmp4.h"

namespace {

size_t Occurrences(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Standard output and error go to files while it lives.
class Capture
{
public:
    explicit Capture(const std::filesystem::path& dir)
        : m_out((dir / "out").string()), m_err((dir / "err").string())
    {
        std::fflush(stdout);
        std::fflush(stderr);
        m_savedOut = dup(1);
        m_savedErr = dup(2);
        const int out = open(m_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(m_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, 1);
        dup2(err, 2);
        close(out);
        close(err);
    }
    void Stop()
    {
        std::fflush(stdout);
        std::fflush(stderr);
        dup2(m_savedOut, 1);
        dup2(m_savedErr, 2);
        close(m_savedOut);
        close(m_savedErr);
    }
    std::string Out() const { return ReadAll(m_out); }
    std::string Err() const { return ReadAll(m_err); }

private:
    std::string m_out;
    std::string m_err;
    int m_savedOut = -1;
    int m_savedErr = -1;
};

TEST(FirstCreate, RacesWithThreadsThatLog)
{
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("kvmp4_first_create_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::wstring path = (dir / "first.mp4").wstring();
    const std::wstring missing = (dir / "missing.mp4").wstring();
    const std::wstring tooLong(1023, L'x');

    constexpr int kThreads = 8;
    std::atomic<int> started{0};
    std::atomic<bool> created{false};
    std::vector<int> nullCalls(kThreads, 0);
    std::vector<int> failures(kThreads, 0);

    Capture capture(dir);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            started.fetch_add(1);
            int round = 0;
            // Until the creation is done, and a few rounds after it.
            for (int after = 0; after < 20; ++round) {
                after += created ? 1 : 0;
                failures[size_t(t)] += mp4_close_file(nullptr) != MP4_INVALID_HANDLE;
                ++nullCalls[size_t(t)];
                void* h = nullptr;
                failures[size_t(t)] +=
                    mp4_create_file_adv(tooLong.c_str(), 0, 0, 0, MP4_IO_FILE, nullptr, &h) != MP4_FAILED;
                if (round % 4 == t % 4) {
                    void* live = stress::OpenDiscarding();
                    failures[size_t(t)] += live == nullptr;
                    failures[size_t(t)] += mp4_close_file(live) != MP4_SUCCESS;
                    failures[size_t(t)] += mp4_repair_file(missing.c_str(), false) != MP4_FAILED;
                }
            }
        });
    }
    while (started < kThreads) {
    }
    void* handle = nullptr;
    const int result = mp4_create_file(path.c_str(), 0, &handle);
    created = true;
    const int closeResult = mp4_close_file(handle);
    for (std::thread& t : threads)
        t.join();
    capture.Stop();

    const std::string out = capture.Out();
    const std::string err = capture.Err();
    ASSERT_EQ(result, MP4_SUCCESS);
    EXPECT_EQ(closeResult, MP4_SUCCESS);
    for (int f : failures)
        EXPECT_EQ(f, 0);
    int nulls = 0;
    for (int n : nullCalls)
        nulls += n;
    EXPECT_EQ(Occurrences(out, "korvanta mp4 library 1.0.1.15320"), 1u) << out;
    EXPECT_EQ(Occurrences(err, "korvanta mp4 library"), 0u);
    // Every line reached one logger or the other; those after the switch,
    // and only those, on standard error.
    EXPECT_EQ(Occurrences(out, "null handle") + Occurrences(err, "null handle"), size_t(nulls));
    EXPECT_GE(Occurrences(err, "null handle"), size_t(kThreads) * 19);
    EXPECT_EQ(Occurrences(err, "[msvc_logger]"), Occurrences(err, "\n")) << err.substr(0, 4000);
    std::filesystem::remove_all(dir);
}

}  // namespace
