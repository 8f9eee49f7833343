// Many recordings in one process, through the public interface on discarding
// output callbacks.
//
// 1. Throughput: N recordings in N threads, each writing H.264 frames as fast
//    as it can; total frames per second for 1, 4, 16 and 32 threads.
// 2. Latency: 32 recordings, each first filled to an hour of 30 fps video,
//    then written at 30 fps by its own thread while one more thread hammers
//    queries (moov size, duration, bitrate) on the live handles and on
//    handles that were never issued; the worst and the 99.9th percentile
//    frame call.
//
// A plain program: it measures and prints, it asserts nothing. Log lines
// (one per query on an invalid handle) go to a null sink.

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "../tests/threads/DiscardOutput.h"
#include "kvmp4.h"

#ifndef KVMP4_TEST_DATA
#define KVMP4_TEST_DATA "tests/data"
#endif

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

// Access units of the H.264 fixture, split at its access-unit delimiters.
std::vector<Bytes> LoadFrames()
{
    FILE* f = std::fopen(KVMP4_TEST_DATA "/h264.264", "rb");
    if (!f) {
        std::fprintf(stderr, "cannot read %s/h264.264\n", KVMP4_TEST_DATA);
        std::exit(1);
    }
    Bytes s;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        s.insert(s.end(), buf, buf + n);
    std::fclose(f);
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 < s.size(); ++i)
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1 && (s[i + 3] & 0x1F) == 9)
            starts.push_back(i > 0 && s[i - 1] == 0 ? i - 1 : i);
    std::vector<Bytes> frames;
    for (size_t k = 0; k < starts.size(); ++k)
        frames.emplace_back(s.begin() + long(starts[k]),
                            s.begin() + long(k + 1 < starts.size() ? starts[k + 1] : s.size()));
    return frames;
}

// A recording on discarding callbacks with an H.264 track at 90 kHz.
void* OpenVideo()
{
    void* h = nullptr;
    if (mp4_create_file_adv(L"bench.mp4", 0, 4096, 32, MP4_IO_EXTERNAL, &stress::kDiscard, &h) != MP4_SUCCESS)
        return nullptr;
    VIDEO_TRACK_INFO vi{};
    vi.timescale = 90000;
    vi.codec = MP4_VIDEO_H264;
    mp4_set_video_track(h, &vi);
    return h;
}

// Writes frame `index` of the looped fixture at 30 fps.
int WriteFrame(void* h, const std::vector<Bytes>& frames, uint64_t index)
{
    const Bytes& f = frames[index % frames.size()];
    return mp4_write_video_frame(h, f.data(), uint32_t(f.size()), index * 3000);
}

// Total frames per second of `threads` recordings written flat out.
double Throughput(const std::vector<Bytes>& frames, int threads, double seconds)
{
    std::atomic<int> ready{0};
    std::atomic<bool> stop{false};
    std::vector<uint64_t> written(size_t(threads), 0);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            void* h = OpenVideo();
            ready.fetch_add(1);
            uint64_t n = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                // A new recording every hour of video keeps the tables at a
                // realistic size.
                if (n > 0 && n % 108000 == 0) {
                    mp4_close_file(h);
                    h = OpenVideo();
                }
                WriteFrame(h, frames, n % 108000);
                ++n;
            }
            written[size_t(t)] = n;
            mp4_close_file(h);
        });
    }
    while (ready.load() < threads)
        std::this_thread::yield();
    const Clock::time_point start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    for (std::thread& w : workers)
        w.join();
    uint64_t total = 0;
    for (uint64_t n : written)
        total += n;
    return double(total) / elapsed;
}

struct Latency
{
    double worstMs = 0;
    double p999Ms = 0;
    uint64_t frames = 0;
    uint64_t queries = 0;
};

Latency PacedWithQueries(const std::vector<Bytes>& frames, int recordings, double seconds)
{
    // An hour of video in every recording first.
    std::vector<void*> handles(size_t(recordings), nullptr);
    {
        std::vector<std::thread> fill;
        for (int r = 0; r < recordings; ++r)
            fill.emplace_back([&, r] {
                handles[size_t(r)] = OpenVideo();
                for (uint64_t i = 0; i < 108000; ++i)
                    WriteFrame(handles[size_t(r)], frames, i);
            });
        for (std::thread& t : fill)
            t.join();
    }

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> queries{0};
    std::thread hammer([&] {
        int never[8];
        uint64_t n = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            for (void* h : handles) {
                double bitrate;
                mp4_get_moov_size(h);
                mp4_get_duration_ms(h);
                mp4_get_video_bitrate(h, &bitrate);
                mp4_get_moov_size(&never[n % 8]);
                n += 4;
            }
        }
        queries = n;
    });

    std::vector<std::vector<double>> times{size_t(recordings)};
    std::vector<std::thread> writers;
    const Clock::time_point start = Clock::now();
    for (int r = 0; r < recordings; ++r) {
        writers.emplace_back([&, r] {
            const auto frameTime = std::chrono::microseconds(33333);
            for (uint64_t i = 0; Clock::now() - start < std::chrono::duration<double>(seconds); ++i) {
                std::this_thread::sleep_until(start + frameTime * i + std::chrono::microseconds(997 * r));
                const Clock::time_point before = Clock::now();
                WriteFrame(handles[size_t(r)], frames, 108000 + i);
                times[size_t(r)].push_back(std::chrono::duration<double, std::milli>(Clock::now() - before).count());
            }
        });
    }
    for (std::thread& w : writers)
        w.join();
    stop = true;
    hammer.join();
    for (void* h : handles)
        mp4_close_file(h);

    std::vector<double> all;
    for (const auto& t : times)
        all.insert(all.end(), t.begin(), t.end());
    std::sort(all.begin(), all.end());
    Latency l;
    l.frames = all.size();
    l.queries = queries;
    if (!all.empty()) {
        l.worstMs = all.back();
        l.p999Ms = all[std::min(all.size() - 1, size_t(double(all.size()) * 0.999))];
    }
    return l;
}

}  // namespace

int main(int argc, char** argv)
{
    double seconds = 2;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
        } else {
            std::printf("usage: %s [--seconds S]  (each measurement runs S seconds, default 2)\n", argv[0]);
            return argv[i][1] == 'h' ? 0 : 1;
        }
    }
    spdlog::set_default_logger(
        std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>()));
    const std::vector<Bytes> frames = LoadFrames();
    std::printf("cores: %u\n\n", std::thread::hardware_concurrency());

    std::printf("| threads | frames/s (total) | vs 1 thread |\n|---|---|---|\n");
    double one = 0;
    for (int threads : {1, 4, 16, 32}) {
        const double rate = Throughput(frames, threads, seconds);
        if (threads == 1)
            one = rate;
        std::printf("| %d | %.0f | %.1fx |\n", threads, rate, rate / one);
        std::fflush(stdout);
    }

    const Latency l = PacedWithQueries(frames, 32, seconds * 2);
    std::printf("\n32 recordings at 30 fps, an hour in, plus a query thread (%.0f queries/s, a quarter on "
                "never issued handles):\n",
                double(l.queries) / (seconds * 2));
    std::printf("| frame calls | worst | 99.9th percentile |\n|---|---|---|\n");
    std::printf("| %llu | %.2f ms | %.3f ms |\n", static_cast<unsigned long long>(l.frames), l.worstMs, l.p999Ms);
    return 0;
}
