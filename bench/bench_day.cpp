// A whole day of recording at 30 fps video and 48 kHz AAC, simulated: tiny
// frames go through CMp4Muxer into the caller's callbacks, which keep only the
// position and discard the bytes. Prints the memory that the recording holds
// before close, the time close takes, and the peak memory while it runs.
//
// A plain program: it measures and prints, it asserts nothing.

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Mp4Muxer/CMp4Muxer.h"

#ifndef KVMP4_TEST_DATA
// Used when the build defines no path; being relative, it resolves against the working directory.
#define KVMP4_TEST_DATA "tests/data"
#endif

namespace {

using Clock = std::chrono::steady_clock;

// A day is 86400 s x 90000 = 7,776,000,000 ticks, more than 32 bits hold, so timestamps are
// computed from 64-bit frame counters.
constexpr uint32_t kVideoTimescale = 90000;
constexpr uint32_t kVideoTicks = 3000;  // 30 fps
constexpr uint32_t kAudioTimescale = 48000;
constexpr uint32_t kAudioTicks = 1024;  // one AAC frame
constexpr uint32_t kGop = 30;

long ProcStatusKb(const char* field)
{
    // Each call reads the file afresh, since the kernel produces the figures at the time of
    // reading.
    FILE* f = fopen("/proc/self/status", "r");
    if (!f)
        return -1;
    char line[256];
    long value = -1;
    const size_t n = strlen(field);
    while (fgets(line, sizeof line, f)) {
        // The colon must follow directly, so a field whose name merely starts with the requested
        // one does not match.
        if (strncmp(line, field, n) == 0 && line[n] == ':') {
            value = strtol(line + n + 1, nullptr, 10);
            break;
        }
    }
    fclose(f);
    return value;
}

double Mb(long kb)
{
    return double(kb) * 1024.0 / 1e6;
}

// Sets the peak resident figure (VmHWM) back to the current resident size.
bool ResetPeakRss()
{
    FILE* f = fopen("/proc/self/clear_refs", "w");
    if (!f)
        return false;
    // fputs may only fill the stdio buffer; the kernel can refuse the write as late as fclose.
    // Both results therefore count, and fclose stands first so that the file is closed even after
    // a failed fputs.
    const bool ok = fputs("5", f) >= 0;
    return fclose(f) == 0 && ok;
}

// ---- Output: positions only ---------------------------------------------------

struct Sink
{
    int64_t pos = 0;
    int64_t end = 0;
    // Counts bytes passed to SinkWrite, including those that overwrite earlier positions, so it
    // can exceed end.
    uint64_t written = 0;
};

Sink g_sink;

bool SinkOpen(void** handle, const wchar_t*, uint32_t, uint32_t)
{
    // Opening clears the counters. All handles point to this one object, so only one output can be
    // in use at a time.
    g_sink = Sink();
    *handle = &g_sink;
    return true;
}
int SinkClose(void*) { return 0; }
int64_t SinkTell(void* h) { return static_cast<Sink*>(h)->pos; }
int SinkSeek(void* h, int64_t offset, int origin)
{
    Sink* s = static_cast<Sink*>(h);
    // Origins follow fseek: 0 from the start, 1 from the current position, otherwise from the end.
    // With end = 1000, offset -8 and origin 2 give 992. Seeking leaves end alone; only a write
    // extends it.
    s->pos = origin == 0 ? offset : origin == 1 ? s->pos + offset : s->end + offset;
    return 0;
}
int SinkFlush(void*) { return 0; }
int SinkRead(void*, void*, uint32_t) { return 0; }
int SinkWrite(void* h, const void*, uint32_t count)
{
    Sink* s = static_cast<Sink*>(h);
    s->pos += count;
    s->end = std::max(s->end, s->pos);
    s->written += count;
    return 1;
}

// Positional initialisation: the order must match the members of _EXTERNAL_IO_FUNC.
const _EXTERNAL_IO_FUNC kSink = {SinkOpen, SinkClose, SinkTell, SinkSeek, SinkFlush, SinkRead, SinkWrite};

// ---- Input ----------------------------------------------------------------------

// The first SPS and PPS of the H.264 fixture stream.
bool ParameterSets(std::vector<uint8_t>* sps, std::vector<uint8_t>* pps)
{
    const std::string path = std::string(KVMP4_TEST_DATA) + "/h264.264";
    FILE* f = fopen(path.c_str(), "rb");
    if (!f)
        return false;
    std::vector<uint8_t> s;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        s.insert(s.end(), buf, buf + n);
    fclose(f);
    for (size_t i = 0; i + 4 < s.size(); ++i) {
        // Looks for the three-byte start code 00 00 01; a four-byte code matches at its second
        // zero. The loop bound keeps the header byte at i + 3 inside the buffer.
        if (s[i] != 0 || s[i + 1] != 0 || s[i + 2] != 1)
            continue;
        size_t end = i + 3;
        // A unit ends before 00 00 01 or 00 00 00; the second form keeps the extra zero of a
        // four-byte start code out of the unit. H.264 escapes both patterns inside a unit.
        while (end + 2 < s.size() && !(s[end] == 0 && s[end + 1] == 0 && (s[end + 2] == 1 || s[end + 2] == 0)))
            ++end;
        // No further start code was found, so the last unit takes the remaining bytes.
        if (end + 2 >= s.size())
            end = s.size();
        // The low five bits are the NAL unit type: 0x67 gives 7 (SPS), 0x68 gives 8 (PPS).
        const int type = s[i + 3] & 0x1F;
        std::vector<uint8_t>* out = type == 7 ? sps : type == 8 ? pps : nullptr;
        if (out && out->empty())
            out->assign(s.begin() + long(i + 3), s.begin() + long(end));
        // The loop's ++i then lands on end, where the next start code is searched for.
        i = end - 1;
    }
    return !sps->empty() && !pps->empty();
}

void Usage(const char* argv0)
{
    printf("usage: %s [--hours H] [--large]\n"
           "  --hours H  recorded hours (default 24)\n"
           "  --large    create with the large-file flag (64-bit sizes and chunk offsets)\n",
           argv0);
}

}  // namespace

int main(int argc, char** argv)
{
    double hours = 24;
    uint8_t flags = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // A trailing --hours without a value falls through to the usage text. Text that atof
        // cannot parse becomes 0 and is rejected after the loop.
        if (a == "--hours" && i + 1 < argc)
            hours = atof(argv[++i]);
        else if (a == "--large")
            flags |= MP4_FLAG_LARGE_FILE;
        else {
            Usage(argv[0]);
            return a == "--help" || a == "-h" ? 0 : 2;
        }
    }
    if (hours <= 0) {
        Usage(argv[0]);
        return 2;
    }
    spdlog::set_level(spdlog::level::warn);

    std::vector<uint8_t> sps, pps;
    if (!ParameterSets(&sps, &pps)) {
        fprintf(stderr, "no SPS and PPS in %s/h264.264\n", KVMP4_TEST_DATA);
        return 1;
    }
    // Tiny samples: an access unit of one 8-byte slice, an 8-byte AAC frame.
    const uint8_t keyFrame[] = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21, 0x43, 0x55, 0x66, 0x77};
    // Must stay as long as keyFrame (12 bytes), because the loop passes sizeof keyFrame for both.
    const uint8_t frame[] = {0, 0, 0, 1, 0x41, 0x9A, 0x21, 0x43, 0x55, 0x66, 0x77, 0x88};
    const uint8_t aac[] = {0x21, 0x10, 0x05, 0x40, 0x80, 0x22, 0x33, 0x44};

    // Fractions are cut off. 24 hours give 2,592,000 video and 4,050,000 audio samples.
    const uint64_t videoCount = uint64_t(hours * 3600 * 30);
    const uint64_t audioCount = uint64_t(hours * 3600 * kAudioTimescale / kAudioTicks);
    const long rssStart = ProcStatusKb("VmRSS");

    auto* muxer = new CMp4Muxer();
    // After a failure, ok short-circuits the remaining set-up and the recording loop, but Close
    // and the report still run.
    bool ok = muxer->Create(L"day.mp4", 0, 0, flags, MP4_IO_EXTERNAL, &kSink);
    _VIDEO_TRACK_INFO vi;
    memset(&vi, 0, sizeof vi);
    vi.timescale = kVideoTimescale;
    vi.codec = MP4_VIDEO_H264;
    vi.width = 1920;
    vi.height = 1080;
    // Points into the local vectors, which outlive the muxer.
    vi.codecData.sps = sps.data();
    vi.codecData.spsLength = int16_t(sps.size());
    vi.codecData.pps = pps.data();
    vi.codecData.ppsLength = int16_t(pps.size());
    ok = ok && muxer->SetVideoTrack(&vi);
    _AUDIO_TRACK_INFO ai;
    memset(&ai, 0, sizeof ai);
    ai.timescale = kAudioTimescale;
    ai.codec = MP4_AUDIO_AAC;
    ai.sampleRate = 48000;
    ai.channels = 2;
    ai.objectType = 2;
    ok = ok && muxer->SetAudioTrack(&ai);

    // Video and audio interleaved by time, as a recorder hands them over.
    const auto t0 = Clock::now();
    uint64_t v = 0, a = 0;
    while (ok && (v < videoCount || a < audioCount)) {
        // Compares v/30 s with a*1024/48000 s in integers, both sides multiplied by 48000, so no
        // rounding drift builds up. Ties go to video: the order starts video 0, audio 0, audio 1,
        // then video 1, as 1600 <= 2048. Once one track is complete, the other drains.
        if (a >= audioCount || (v < videoCount && v * 1600 <= a * 1024)) {
            const bool key = v % kGop == 0;
            _VIDEO_FRAME f;
            f.data = key ? keyFrame : frame;
            f.size = sizeof keyFrame;
            f.pts = f.dts = v * kVideoTicks;
            f.keyFrame = key ? 1 : 0;
            ok = muxer->WriteVideoFrame(&f);
            ++v;
        } else {
            _MEDIA_FRAME f;
            f.data = aac;
            f.size = sizeof aac;
            f.timestamp = a * kAudioTicks;
            ok = muxer->WriteAudioFrame(&f);
            ++a;
        }
    }
    const double recordS = std::chrono::duration<double>(Clock::now() - t0).count();
    const uint32_t moovBytes = muxer->GetMoovSize();
    // Snapshot before Close, so the later difference gives the bytes that Close itself writes.
    const uint64_t mediaBytes = g_sink.written;

    const long rssBefore = ProcStatusKb("VmRSS");
    // The order matters: read the current size, reset the peak, then close. VmHWM afterwards
    // reflects the close and not an earlier peak of the recording.
    const bool reset = ResetPeakRss();
    const auto tc = Clock::now();
    // Close stands on the left of && so that it runs even when a call before it failed.
    ok = muxer->Close() && ok;
    const double closeMs = std::chrono::duration<double, std::milli>(Clock::now() - tc).count();
    const long peak = ProcStatusKb("VmHWM");
    delete muxer;

    printf("kvmp4 simulated recording: %.4g h at 30 fps video + 48 kHz AAC, %s, output discarded (MB = 10^6 bytes)\n"
           "  %llu video + %llu audio samples (%.1f MB of media data) written in %.2f s\n"
           "  movie box at close: %.1f MB (%u bytes written by close)\n",
           hours, (flags & MP4_FLAG_LARGE_FILE) ? "large-file flag" : "no flags",
           (unsigned long long)videoCount, (unsigned long long)audioCount, double(mediaBytes) / 1e6,
           recordS, double(moovBytes) / 1e6, unsigned(g_sink.written - mediaBytes));
    printf("  resident memory before close:   %8.1f MB (%.1f MB above the process at start, "
           "%.2f MB per recorded hour)\n",
           Mb(rssBefore), Mb(rssBefore - rssStart), Mb(rssBefore - rssStart) / hours);
    printf("  close time:                     %8.1f ms\n", closeMs);
    // Without the reset, VmHWM covers the whole life of the process, so no ratio to the size
    // before close is printed.
    if (reset)
        printf("  peak memory during close:       %8.1f MB (%.2f x the memory before close)\n",
               Mb(peak), double(peak) / double(rssBefore));
    else
        printf("  peak memory during close:       unknown (/proc/self/clear_refs not writable); "
               "process peak %.1f MB\n",
               Mb(peak));
    if (!ok)
        printf("  FAILED: the muxer refused a call\n");
#if defined(__SANITIZE_ADDRESS__)
    printf("built with the address sanitizer: times and memory figures are not representative\n");
#endif
    return ok ? 0 : 1;
}
