// Many threads on shared handles: recordings created, written, queried and
// closed from several threads at once, beside calls on closed and never
// issued handles. Built with ThreadSanitizer in CI. The moments come from a
// seed that the test prints (KVMP4_SEED replays one).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "DiscardOutput.h"
#include "kvmp4.h"

namespace {

constexpr int kThreads = 12;
constexpr int kActions = 8000;
constexpr size_t kSlots = 24;

uint32_t Seed()
{
    const char* given = std::getenv("KVMP4_SEED");
    return given ? uint32_t(std::strtoul(given, nullptr, 10)) : std::random_device()();
}

// What one worker saw; checked on the main thread.
struct Tally
{
    std::vector<void*> created;   // handles this worker received
    std::vector<void*> closed;    // handles this worker closed successfully
    int unexpected = 0;           // results outside what the call may give
};

bool Either(int64_t r, int64_t a, int64_t b)
{
    return r == a || r == b;
}

TEST(Stress, RecordingsQueriesAndClosesFromManyThreads)
{
    const uint32_t seed = Seed();
    std::cout << "seed " << seed << std::endl;

    std::vector<std::atomic<void*>> slots(kSlots);
    for (auto& slot : slots)
        slot = nullptr;
    std::vector<Tally> tallies(kThreads);
    std::atomic<int> ready{0};

    auto worker = [&](int index) {
        std::mt19937 rng(seed + uint32_t(index));
        Tally& tally = tallies[size_t(index)];
        std::vector<void*> stale;  // handles closed by anyone, as this thread saw them
        uint64_t timestamp = 0;
        int local = 0;
        ready.fetch_add(1);
        while (ready.load() < kThreads) {
        }
        for (int action = 0; action < kActions; ++action) {
            std::atomic<void*>& slot = slots[rng() % kSlots];
            void* h = slot.load();
            switch (rng() % 8) {
            case 0: {  // create into an empty slot
                if (h)
                    break;
                void* created = stress::OpenDiscarding(rng() % 4 == 0 ? MP4_FLAG_SAFE_MODE : 0);
                if (!created) {
                    ++tally.unexpected;
                    break;
                }
                tally.created.push_back(created);
                void* expected = nullptr;
                if (!slot.compare_exchange_strong(expected, created)) {
                    tally.unexpected += mp4_close_file(created) != MP4_SUCCESS;
                    tally.closed.push_back(created);
                }
                break;
            }
            case 1: {  // close: only the thread that takes the handle out closes it
                void* taken = slot.exchange(nullptr);
                if (!taken)
                    break;
                tally.unexpected += mp4_close_file(taken) != MP4_SUCCESS;
                tally.closed.push_back(taken);
                stale.push_back(taken);
                break;
            }
            case 2:
            case 3:  // frames on whatever the slot holds: live, or closed meanwhile
                for (int i = 0; i < 8 && h; ++i, timestamp += 1024) {
                    const int r = mp4_write_audio_frame(h, stress::kAacFrame, sizeof stress::kAacFrame, timestamp);
                    tally.unexpected += !Either(r, MP4_SUCCESS, MP4_INVALID_HANDLE);
                }
                break;
            case 4:
                if (h) {  // queries; a closed handle gives 2 for each
                    double bitrate = 0;
                    SAFE_PARAM param = {};
                    tally.unexpected += !Either(mp4_get_audio_bitrate(h, &bitrate), MP4_SUCCESS, MP4_INVALID_HANDLE);
                    tally.unexpected += !Either(mp4_get_safe_param(h, &param), MP4_SUCCESS, MP4_INVALID_HANDLE);
                    tally.unexpected += mp4_get_moov_size(h) == 0;
                    tally.unexpected += mp4_get_duration_ms(h) < 0;
                }
                break;
            case 5:
                if (h) {  // settings and metadata
                    const SAFE_PARAM param = {0, 1 << 20, 1 << 20, 0};
                    tally.unexpected += !Either(mp4_set_safe_param(h, &param), MP4_SUCCESS, MP4_INVALID_HANDLE);
                    tally.unexpected += !Either(mp4_set_metadata(h, "title", "stress"), MP4_SUCCESS, MP4_INVALID_HANDLE);
                    tally.unexpected +=
                        !Either(mp4_repair_set_flush_interval(h, 50), MP4_SUCCESS, MP4_INVALID_HANDLE);
                }
                break;
            case 6:  // a handle closed before: never valid again
                if (!stale.empty()) {
                    void* old = stale[rng() % stale.size()];
                    tally.unexpected += mp4_close_file(old) != MP4_INVALID_HANDLE;
                    tally.unexpected += mp4_write_audio_frame(old, stress::kAacFrame, 8, 0) != MP4_INVALID_HANDLE;
                }
                break;
            default:  // null and never issued handles
                tally.unexpected += mp4_close_file(nullptr) != MP4_INVALID_HANDLE;
                tally.unexpected += mp4_get_moov_size(&local) != MP4_INVALID_HANDLE;
                tally.unexpected += mp4_write_audio_frame(&local, stress::kAacFrame, 8, 0) != MP4_INVALID_HANDLE;
                break;
            }
        }
    };

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back(worker, t);
    for (std::thread& t : threads)
        t.join();

    std::vector<void*> created;
    std::vector<void*> closed;
    for (const Tally& t : tallies) {
        EXPECT_EQ(t.unexpected, 0);
        created.insert(created.end(), t.created.begin(), t.created.end());
        closed.insert(closed.end(), t.closed.begin(), t.closed.end());
    }
    for (auto& slot : slots) {
        if (void* h = slot.exchange(nullptr)) {
            EXPECT_EQ(mp4_close_file(h), MP4_SUCCESS);
            closed.push_back(h);
        }
    }
    // No handle value was handed out twice, and each was closed exactly once.
    EXPECT_EQ(std::set<void*>(created.begin(), created.end()).size(), created.size());
    std::sort(created.begin(), created.end());
    std::sort(closed.begin(), closed.end());
    EXPECT_EQ(created, closed);
    for (void* h : closed)
        EXPECT_EQ(mp4_close_file(h), MP4_INVALID_HANDLE);
}

}  // namespace
