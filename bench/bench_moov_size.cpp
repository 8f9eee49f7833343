// Movie box size query and close of a long recording.
//
// Simulates hours of 30 fps video and 48 kHz AAC audio (tiny frames) on an
// external output that discards every byte, and prints per simulated hour:
// resident memory, the movie box size and the time of one size query
// (median of many). At the end it prints the resident memory before close,
// the close time and the peak resident memory during close. MB are 10^6
// bytes.
//
// Usage: bench_moov_size [hours, default 24]
// A plain program: it measures and prints, it asserts nothing.

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "BenchCommon.h"
#include "Mp4Muxer/CMp4Muxer.h"

namespace {

constexpr uint64_t kVideoPerHour = 30 * 3600;

const uint8_t kSps[] = {0x67, 0x42, 0xC0, 0x1E, 0x95, 0xA0};
const uint8_t kPps[] = {0x68, 0xCE, 0x38, 0x80};
const uint8_t kKeyFrame[] = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21};
const uint8_t kFrame[] = {0, 0, 0, 1, 0x41, 0x9A, 0x02, 0x11};
const uint8_t kAudio[] = {0x21, 0x10, 0x05, 0x00};

// ---- A discarding external output that keeps only the position ------------

int64_t g_pos = 0;
int64_t g_end = 0;

bool Open(void** handle, const wchar_t*, uint32_t, uint32_t)
{
    *handle = &g_pos;
    g_pos = g_end = 0;
    return true;
}
int Close(void*) { return 0; }
int64_t Tell(void*) { return g_pos; }
int Seek(void*, int64_t offset, int origin)
{
    g_pos = origin == 0 ? offset : origin == 1 ? g_pos + offset : g_end + offset;
    return 0;
}
int Flush(void*) { return 0; }
int Read(void*, void*, uint32_t) { return 0; }
int Write(void*, const void*, uint32_t count)
{
    g_pos += count;
    g_end = std::max(g_end, g_pos);
    return 1;
}

const _EXTERNAL_IO_FUNC kDiscard = {Open, Close, Tell, Seek, Flush, Read, Write};

// Resets the peak resident size (VmHWM) to the current one.
void ResetPeak()
{
    if (FILE* f = fopen("/proc/self/clear_refs", "w")) {
        fputs("5", f);
        fclose(f);
    }
}

// kB of /proc/self/status in MB (10^6 bytes).
double Mb(long kb)
{
    return double(kb) * 1024.0 / 1e6;
}

double MedianQueryUs(CMp4Muxer& muxer)
{
    std::vector<double> us;
    volatile uint32_t sink = 0;
    for (int i = 0; i < 201; ++i) {
        const auto t0 = Clock::now();
        sink = muxer.GetMoovSize();
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    (void)sink;
    std::nth_element(us.begin(), us.begin() + 100, us.end());
    return us[100];
}

}  // namespace

int main(int argc, char** argv)
{
    const int hours = argc > 1 ? atoi(argv[1]) : 24;
    spdlog::set_level(spdlog::level::warn);

    CMp4Muxer muxer;
    if (!muxer.Create(L"/discard.mp4", 4096, 32, 0, MP4_IO_EXTERNAL, &kDiscard)) {
        fprintf(stderr, "create failed\n");
        return 1;
    }
    _VIDEO_TRACK_INFO vi{};
    vi.timescale = kVideoTimescale;
    vi.codec = MP4_VIDEO_H264;
    vi.width = 320;
    vi.height = 240;
    vi.codecData.sps = kSps;
    vi.codecData.spsLength = sizeof kSps;
    vi.codecData.pps = kPps;
    vi.codecData.ppsLength = sizeof kPps;
    _AUDIO_TRACK_INFO ai{};
    ai.timescale = kAudioTimescale;
    ai.codec = MP4_AUDIO_AAC;
    ai.sampleRate = 48000;
    ai.channels = 2;
    ai.objectType = 2;
    if (!muxer.SetVideoTrack(&vi) || !muxer.SetAudioTrack(&ai)) {
        fprintf(stderr, "track set-up failed\n");
        return 1;
    }

    printf("%-5s %12s %14s %12s\n", "hour", "RSS MB", "moov MB", "query us");
    const long rssStart = ProcStatusKb("VmRSS");
    uint64_t video = 0, audio = 0;
    const auto started = Clock::now();
    for (int hour = 1; hour <= hours; ++hour) {
        for (; video < kVideoPerHour * uint64_t(hour); ++video) {
            const uint64_t vt = video * kVideoTicks;
            // Audio frames due before this video frame (in seconds).
            while (audio * kAudioTicks * uint64_t(kVideoTimescale) <= vt * kAudioTimescale) {
                _MEDIA_FRAME a{sizeof kAudio, kAudio, audio * kAudioTicks};
                if (!muxer.WriteAudioFrame(&a))
                    return fprintf(stderr, "audio frame failed\n"), 1;
                ++audio;
            }
            const bool key = video % 30 == 0;
            _VIDEO_FRAME v{sizeof kFrame, key ? kKeyFrame : kFrame, vt, vt, 0};
            if (!muxer.WriteVideoFrame(&v))
                return fprintf(stderr, "video frame failed\n"), 1;
        }
        printf("%-5d %12.1f %14.1f %12.2f\n", hour, Mb(ProcStatusKb("VmRSS")),
               muxer.GetMoovSize() / 1e6, MedianQueryUs(muxer));
        fflush(stdout);
    }
    const double feedS = std::chrono::duration<double>(Clock::now() - started).count();
    const long rssBefore = ProcStatusKb("VmRSS");
    printf("samples: %llu video, %llu audio in %.1f s; growth %.2f MB per hour\n",
           (unsigned long long)video, (unsigned long long)audio, feedS,
           Mb(rssBefore - rssStart) / std::max(hours, 1));

    ResetPeak();
    const auto t0 = Clock::now();
    const bool closed = muxer.Close();
    const double closeMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    const long peak = ProcStatusKb("VmHWM");
    printf("close %s: %.1f ms; RSS before close %.1f MB, peak during close %.1f MB (%.3fx)\n",
           closed ? "ok" : "FAILED", closeMs, Mb(rssBefore), Mb(peak),
           double(peak) / double(rssBefore));
    return closed ? 0 : 1;
}
