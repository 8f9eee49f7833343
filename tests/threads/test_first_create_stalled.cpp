// The first mp4_create_file of a process (the logger switch) beside a
// recording whose output is blocked inside its write callback, on a
// condition the test controls: the callback waits until that first creation
// has returned. The creation must not wait for the blocked call, so the
// callback sees it done and no one waits for the other. Alone in its
// executable, so that the switch is still ahead; the noise threads of the
// logging test run beside it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DiscardOutput.h"
#include "kvmp4.h"

namespace {

// The state the blocked callback and the test share.
struct Gate
{
    std::mutex mutex;
    std::condition_variable changed;
    bool armed = false;
    bool blocked = false;      // the callback is waiting
    bool created = false;      // the first creation has returned
    bool sawCreated = false;   // the callback left because of it
};

Gate g_gate;

int BlockingWrite(void* handle, const void* src, uint32_t count)
{
    std::unique_lock<std::mutex> hold(g_gate.mutex);
    if (g_gate.armed) {
        g_gate.armed = false;
        g_gate.blocked = true;
        g_gate.changed.notify_all();
        // Bounded only so that a creation that waits fails the test instead
        // of hanging it.
        g_gate.sawCreated =
            g_gate.changed.wait_for(hold, std::chrono::seconds(30), [] { return g_gate.created; });
        g_gate.blocked = false;
    }
    hold.unlock();
    return stress::DiscardWrite(handle, src, count);
}

const EXTERNAL_IO_FUNC kBlocking = {stress::DiscardOpen,  stress::DiscardClose, stress::DiscardTell,
                                    stress::DiscardSeek,  stress::DiscardFlush, stress::DiscardRead,
                                    BlockingWrite};

TEST(FirstCreate, DoesNotWaitForACallBlockedInItsOutput)
{
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("kvmp4_first_stalled_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::wstring path = (dir / "first.mp4").wstring();
    const std::wstring tooLong(1023, L'x');

    void* blocked = nullptr;
    ASSERT_EQ(mp4_create_file_adv(L"blocked.mp4", 0, 4096, 32, MP4_IO_EXTERNAL, &kBlocking, &blocked),
              MP4_SUCCESS);
    ASSERT_EQ(mp4_set_audio_track(blocked, &stress::kAacTrack), MP4_SUCCESS);

    // Threads that log and record on their own handles meanwhile.
    constexpr int kNoise = 4;
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> noise;
    for (int t = 0; t < kNoise; ++t) {
        noise.emplace_back([&] {
            while (!stop) {
                failures += mp4_close_file(nullptr) != MP4_INVALID_HANDLE;
                void* h = nullptr;
                failures += mp4_create_file_adv(tooLong.c_str(), 0, 0, 0, MP4_IO_FILE, nullptr, &h) != MP4_FAILED;
                void* live = stress::OpenDiscarding();
                failures += live == nullptr;
                failures += mp4_write_audio_frame(live, stress::kAacFrame, sizeof stress::kAacFrame, 0) !=
                            MP4_SUCCESS;
                failures += mp4_close_file(live) != MP4_SUCCESS;
            }
        });
    }

    {
        std::lock_guard<std::mutex> hold(g_gate.mutex);
        g_gate.armed = true;
    }
    std::thread writer([&] {
        EXPECT_EQ(mp4_write_audio_frame(blocked, stress::kAacFrame, sizeof stress::kAacFrame, 0), MP4_SUCCESS);
    });
    {
        std::unique_lock<std::mutex> hold(g_gate.mutex);
        g_gate.changed.wait(hold, [] { return g_gate.blocked; });
    }

    // The write is now inside its callback, holding its recording, until
    // this creation has returned.
    void* handle = nullptr;
    const int result = mp4_create_file(path.c_str(), 0, &handle);
    {
        std::lock_guard<std::mutex> hold(g_gate.mutex);
        EXPECT_TRUE(g_gate.blocked) << "the blocked call gave up waiting before the creation returned";
        g_gate.created = true;
        g_gate.changed.notify_all();
    }
    writer.join();
    stop = true;
    for (std::thread& t : noise)
        t.join();

    EXPECT_EQ(result, MP4_SUCCESS);
    EXPECT_TRUE(g_gate.sawCreated);
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(mp4_close_file(handle), MP4_SUCCESS);
    EXPECT_EQ(mp4_close_file(blocked), MP4_SUCCESS);
    std::filesystem::remove_all(dir);
}

}  // namespace
