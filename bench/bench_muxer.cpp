// Muxer throughput and memory benchmark.
//
// Feeds video access units and AAC frames from memory through CMp4Muxer into
// a temporary file and prints, per workload and mode: MB/s and ns per sample,
// the write system calls, the same media bytes written by a plain fwrite loop
// (with the C runtime's own buffer, and with a 1 MiB buffer like the muxer's
// output stream), and the memory that the muxer's tables add per hour.
//
// A plain program: it measures and prints, it asserts nothing.

#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "BenchCommon.h"
#include "Mp4Muxer/CMp4Muxer.h"
#include "Mp4Muxer/CVideoFrameParser.h"

#ifndef KVMP4_TEST_DATA
#define KVMP4_TEST_DATA "tests/data"
#endif

namespace {


// ---- Logging: warnings go to stderr, safe-mode placements are counted ------

class CountingSink : public spdlog::sinks::base_sink<std::mutex>
{
public:
    size_t placements = 0;
    bool verbose = false;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override
    {
        const std::string_view text(msg.payload.data(), msg.payload.size());
        if (text.rfind("update moov header", 0) == 0)
            ++placements;
        if (verbose || msg.level >= spdlog::level::warn) {
            spdlog::memory_buf_t out;
            formatter_->format(msg, out);
            fwrite(out.data(), 1, out.size(), stderr);
        }
    }
    void flush_() override { fflush(stderr); }
};

std::shared_ptr<CountingSink> g_sink;

// ---- Memory ---------------------------------------------------------------

// Heap bytes in use (allocated blocks, including the unused capacity of the
// growing table buffers).
size_t HeapInUse()
{
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// Write system calls made by this process so far.
long WriteCalls()
{
    FILE* f = fopen("/proc/self/io", "r");
    if (!f)
        return -1;
    char line[128];
    long value = -1;
    while (fgets(line, sizeof line, f)) {
        if (strncmp(line, "syscw:", 6) == 0) {
            value = strtol(line + 6, nullptr, 10);
            break;
        }
    }
    fclose(f);
    return value;
}

// ---- Input ----------------------------------------------------------------

std::vector<uint8_t> ReadFile(const std::string& path)
{
    std::vector<uint8_t> data;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) {
        fprintf(stderr, "cannot open %s\n", path.c_str());
        exit(1);
    }
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        data.insert(data.end(), buf, buf + n);
    fclose(f);
    return data;
}

struct Frame
{
    std::vector<uint8_t> bytes;   // as fed to the muxer (Annex B / ADTS)
    std::vector<uint8_t> stored;  // as it lands in the media data
    bool key = false;
};

// What the muxer stores for an access unit: each NAL unit behind a 4-byte
// big-endian length instead of its start code.
std::vector<uint8_t> StoredVideo(const std::vector<uint8_t>& au)
{
    CVideoFrameParser parser;
    std::vector<uint8_t> out;
    if (!parser.Parse(au.data(), int32_t(au.size())))
        return out;
    for (const _VIDEO_SLICE& s : parser) {
        const uint32_t n = uint32_t(s.size);
        const uint8_t len[4] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
        out.insert(out.end(), len, len + 4);
        out.insert(out.end(), s.data, s.data + n);
    }
    return out;
}

// What the muxer stores for an ADTS frame: the payload after the header.
std::vector<uint8_t> StoredAudio(const std::vector<uint8_t>& adts)
{
    const size_t header = (adts[1] & 1) ? 7 : 9;
    return std::vector<uint8_t>(adts.begin() + long(header), adts.end());
}

// Access units of an H.264 Annex B stream, split at access-unit delimiters.
std::vector<Frame> SplitH264(const std::vector<uint8_t>& stream, std::vector<uint8_t>* sps,
                             std::vector<uint8_t>* pps)
{
    CVideoFrameParser parser;
    parser.Parse(stream.data(), int32_t(stream.size()));
    std::vector<Frame> frames;
    const uint8_t startCode[4] = {0, 0, 0, 1};
    for (const _VIDEO_SLICE& s : parser) {
        const int type = s.data[0] & 0x1F;
        if (type == 9 || frames.empty())
            frames.emplace_back();
        Frame& f = frames.back();
        f.bytes.insert(f.bytes.end(), startCode, startCode + 4);
        f.bytes.insert(f.bytes.end(), s.data, s.data + s.size);
        if (type == 5)
            f.key = true;
        if (type == 7 && sps->empty())
            sps->assign(s.data, s.data + s.size);
        if (type == 8 && pps->empty())
            pps->assign(s.data, s.data + s.size);
    }
    for (Frame& f : frames)
        f.stored = StoredVideo(f.bytes);
    return frames;
}

std::vector<Frame> SplitAdts(const std::vector<uint8_t>& stream)
{
    std::vector<Frame> frames;
    size_t pos = 0;
    while (pos + 7 <= stream.size()) {
        const uint8_t* h = stream.data() + pos;
        if (h[0] != 0xFF || (h[1] & 0xF0) != 0xF0)
            break;
        const size_t length = (size_t(h[3] & 3) << 11) | (size_t(h[4]) << 3) | (h[5] >> 5);
        if (length < 7 || pos + length > stream.size())
            break;
        Frame f;
        f.bytes.assign(h, h + length);
        f.stored = StoredAudio(f.bytes);
        frames.push_back(std::move(f));
        pos += length;
    }
    return frames;
}

// One GOP (1 s at 30 fps) of synthetic access units for a given bit rate: an
// IDR picture with SPS and PPS, then P pictures a fifth of its size. Slice
// bytes are never zero, so no start code appears inside them.
std::vector<Frame> SyntheticGop(uint32_t kbps, const std::vector<uint8_t>& sps,
                                const std::vector<uint8_t>& pps)
{
    const uint32_t gop = 30;
    const double perGop = kbps * 1000.0 / 8.0;  // bytes per second
    const uint32_t pSize = uint32_t(perGop / (gop - 1 + 5));
    const uint32_t iSize = 5 * pSize;
    uint32_t seed = 12345;
    auto put = [](std::vector<uint8_t>& v, const uint8_t* p, size_t n) { v.insert(v.end(), p, p + n); };
    const uint8_t sc[4] = {0, 0, 0, 1};
    const uint8_t aud[2] = {0x09, 0xF0};
    std::vector<Frame> frames(gop);
    for (uint32_t i = 0; i < gop; ++i) {
        Frame& f = frames[i];
        f.key = i == 0;
        put(f.bytes, sc, 4);
        put(f.bytes, aud, 2);
        if (f.key) {
            put(f.bytes, sc, 4);
            put(f.bytes, sps.data(), sps.size());
            put(f.bytes, sc, 4);
            put(f.bytes, pps.data(), pps.size());
        }
        put(f.bytes, sc, 4);
        f.bytes.push_back(f.key ? 0x65 : 0x41);
        const uint32_t n = f.key ? iSize : pSize;
        for (uint32_t k = 0; k < n; ++k) {
            seed = seed * 1664525u + 1013904223u;
            f.bytes.push_back(uint8_t(1 + (seed >> 24) % 255));
        }
        f.stored = StoredVideo(f.bytes);
    }
    return frames;
}

// ---- Schedule -------------------------------------------------------------

struct Sample
{
    const Frame* frame;
    uint64_t ts;
    bool video;
};

struct Workload
{
    std::string name;
    std::vector<Frame> video;
    std::vector<Frame> audio;
    std::vector<Sample> samples;  // in decoding-time order, both tracks
    uint64_t videoCount = 0;
    uint64_t audioCount = 0;
    uint64_t mediaBytes = 0;      // bytes the muxer puts into the media data
    double seconds = 0;           // recorded time
    uint16_t width = 0;
    uint16_t height = 0;
};

// Video at 30 fps and audio at 48 kHz, interleaved by time, the source frames
// repeated with increasing timestamps.
void Schedule(Workload& w, double seconds)
{
    w.seconds = seconds;
    w.videoCount = uint64_t(seconds * 30.0);
    w.audioCount = uint64_t(seconds * kAudioTimescale / kAudioTicks);
    w.samples.clear();
    w.samples.reserve(w.videoCount + w.audioCount);
    w.mediaBytes = 0;
    uint64_t v = 0, a = 0;
    while (v < w.videoCount || a < w.audioCount) {
        // Video time v/30 s against audio time a*1024/48000 s.
        const bool takeVideo = a >= w.audioCount || (v < w.videoCount && v * 1600 <= a * 1024);
        if (takeVideo) {
            const Frame* f = &w.video[v % w.video.size()];
            w.samples.push_back({f, v * kVideoTicks, true});
            w.mediaBytes += f->stored.size();
            ++v;
        } else {
            const Frame* f = &w.audio[a % w.audio.size()];
            w.samples.push_back({f, a * kAudioTicks, false});
            w.mediaBytes += f->stored.size();
            ++a;
        }
    }
}

// ---- Runs -----------------------------------------------------------------

struct Mode
{
    const char* name;
    uint8_t flags;    // creation flags
    bool customSafe;  // safe parameters with 1 MiB steps
};

struct Result
{
    double seconds = 1e30;
    double closeMs = 0;
    long writes = 0;  // write system calls of the run
    uint32_t moovBytes = 0;
    size_t placements = 0;
    // Memory: resident set before the recording, after set-up and at the end
    // of the recorded stretch (before close), the movie box size after set-up,
    // at the middle and at the end, and the heap allocated before and at the
    // end.
    long rssBase = 0, rssSetup = 0, rssEnd = 0;  // kB
    // Resident kB against recorded seconds over the second half.
    std::vector<std::pair<double, double>> rssCurve;
    size_t heapBase = 0, heapEnd = 0;
    uint32_t moovSetup = 0, moovMid = 0, moovEnd = 0;
    bool ok = true;
};

std::string g_path;
std::string g_infoPath;
std::vector<uint8_t> g_sps, g_pps;

// An interrupted run leaves no temporary file behind.
void RemoveOutputAndExit(int sig)
{
    unlink(g_path.c_str());
    unlink(g_infoPath.c_str());
    signal(sig, SIG_DFL);
    raise(sig);
}

// bufferSize 0: the C runtime's own buffer; otherwise a block of that size.
Result RunFwrite(const Workload& w, size_t bufferSize)
{
    Result r;
    std::vector<char> buffer(bufferSize);
    const long writes = WriteCalls();
    const auto t0 = Clock::now();
    FILE* f = fopen(g_path.c_str(), "wb");
    if (!f) {
        r.ok = false;
        return r;
    }
    if (bufferSize)
        setvbuf(f, buffer.data(), _IOFBF, bufferSize);
    for (const Sample& s : w.samples) {
        if (fwrite(s.frame->stored.data(), s.frame->stored.size(), 1, f) != 1) {
            r.ok = false;
            break;
        }
    }
    if (fclose(f) != 0)
        r.ok = false;
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    r.writes = WriteCalls() - writes;
    unlink(g_path.c_str());
    return r;
}

// The muxer's frame splitter alone over the video samples: the share of the
// muxer's time spent finding start codes.
Result RunSplitter(const Workload& w)
{
    Result r;
    CVideoFrameParser parser;
    size_t units = 0;
    const auto t0 = Clock::now();
    for (const Sample& s : w.samples) {
        if (s.video && parser.Parse(s.frame->bytes.data(), int32_t(s.frame->bytes.size())))
            units += parser.size();
    }
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    r.ok = units > 0;
    return r;
}

Result RunMuxer(const Workload& w, const Mode& mode)
{
    Result r;
    const std::wstring wpath(g_path.begin(), g_path.end());
    g_sink->placements = 0;
    r.heapBase = HeapInUse();
    r.rssBase = ProcStatusKb("VmRSS");

    const long writes = WriteCalls();
    const auto t0 = Clock::now();
    auto* muxer = new CMp4Muxer();
    if (mode.customSafe) {
        _SAFE_PARAM p;
        p.strategy = 0;
        p.minStep = 1u << 20;
        p.maxStep = 1u << 20;
        p.rampLength = 0;
        muxer->SetSafeParam(&p);
    }
    bool ok = muxer->Create(wpath.c_str(), 0, 0, mode.flags, MP4_IO_FILE, nullptr);

    _VIDEO_TRACK_INFO vi;
    memset(&vi, 0, sizeof vi);
    vi.timescale = kVideoTimescale;
    vi.codec = MP4_VIDEO_H264;
    vi.width = w.width;
    vi.height = w.height;
    vi.codecData.sps = g_sps.data();
    vi.codecData.spsLength = int16_t(g_sps.size());
    vi.codecData.pps = g_pps.data();
    vi.codecData.ppsLength = int16_t(g_pps.size());
    ok = ok && muxer->SetVideoTrack(&vi);

    _AUDIO_TRACK_INFO ai;
    memset(&ai, 0, sizeof ai);
    ai.timescale = kAudioTimescale;
    ai.codec = MP4_AUDIO_ADTS;
    ok = ok && muxer->SetAudioTrack(&ai);

    r.rssSetup = ProcStatusKb("VmRSS");
    r.moovSetup = muxer->GetMoovSize();
    const size_t mid = w.samples.size() / 2;
    const size_t step = std::max<size_t>(1, w.samples.size() / 64);
    for (size_t i = 0; ok && i < w.samples.size(); ++i) {
        if (i == mid)
            r.moovMid = muxer->GetMoovSize();
        if (i >= mid && (i - mid) % step == 0)
            r.rssCurve.emplace_back(w.seconds * double(i) / double(w.samples.size()),
                                    double(ProcStatusKb("VmRSS")));
        const Sample& s = w.samples[i];
        if (s.video) {
            _VIDEO_FRAME vf;
            vf.size = s.frame->bytes.size();
            vf.data = s.frame->bytes.data();
            vf.pts = s.ts;
            vf.dts = s.ts;
            vf.keyFrame = s.frame->key ? 1 : 0;
            ok = muxer->WriteVideoFrame(&vf);
        } else {
            _MEDIA_FRAME af;
            af.size = s.frame->bytes.size();
            af.data = s.frame->bytes.data();
            af.timestamp = s.ts;
            ok = muxer->WriteAudioFrame(&af);
        }
    }
    r.heapEnd = HeapInUse();
    r.rssEnd = ProcStatusKb("VmRSS");
    r.rssCurve.emplace_back(w.seconds, double(r.rssEnd));
    r.moovEnd = muxer->GetMoovSize();

    const auto tc = Clock::now();
    if (!muxer->Close())
        ok = false;
    delete muxer;
    const auto t1 = Clock::now();

    r.seconds = std::chrono::duration<double>(t1 - t0).count();
    r.writes = WriteCalls() - writes;
    r.closeMs = std::chrono::duration<double, std::milli>(t1 - tc).count();
    r.placements = g_sink->placements;
    r.moovBytes = r.moovEnd;
    r.ok = ok;
    unlink(g_path.c_str());
    unlink(g_infoPath.c_str());
    return r;
}

// Resident memory against recorded time over the second half of the run
// (which leaves out the start-up): a least-squares line through 33 readings,
// so the page steps of single buffers average out. Resident pages count what
// the tables hold: the spare capacity of a doubling buffer is never touched
// (see main: large blocks are mapped, so a grown buffer is remapped, not
// copied).
struct RssLine
{
    double slope = 0;      // kB per recorded second
    double intercept = 0;  // kB at second 0
};

RssLine FitRss(const Result& r)
{
    const auto& c = r.rssCurve;
    double st = 0, sr = 0, stt = 0, str = 0;
    for (const auto& [t, rss] : c) {
        st += t;
        sr += rss;
        stt += t * t;
        str += t * rss;
    }
    const double n = double(c.size());
    const double denom = n * stt - st * st;
    RssLine line;
    line.slope = denom > 0 ? (n * str - st * sr) / denom : 0;
    line.intercept = n > 0 ? (sr - line.slope * st) / n : 0;
    return line;
}

// What one hour of recording adds to the resident memory: the growth rate
// times 3600 s.
double RssPerHourMB(const Result& r)
{
    return std::max(0.0, FitRss(r).slope) * 3600.0 * 1024.0 / 1e6;
}

// What the recording holds from its start whatever its length: the line at
// second 0 above the memory before creation (output buffer, boxes, tables'
// first blocks).
double RssFixedMB(const Result& r)
{
    return (FitRss(r).intercept - double(r.rssBase)) * 1024.0 / 1e6;
}

double MoovPerHourMB(const Result& r, const Workload& w)
{
    const double growth = double(r.moovEnd) - double(r.moovMid);
    return (double(r.moovSetup) + growth / (w.seconds / 2) * 3600.0) / 1e6;
}

void PrintHeader()
{
    printf("  %-38s %7s %9s %8s %7s %8s %8s %5s %8s %9s\n", "mode", "MB/s", "ns/sample", "x fwrite",
           "writes", "close ms", "moov KB", "moovs", "mem MB/h", "moov MB/h");
}

void PrintRow(const char* name, const Result& r, const Result& limit, const Workload& w, bool muxer)
{
    const double mb = double(w.mediaBytes) / 1e6;
    const double ns = r.seconds * 1e9 / double(w.samples.size());
    if (!muxer) {
        char writes[24] = "-";
        if (r.writes > 0)
            snprintf(writes, sizeof writes, "%ld", r.writes);
        printf("  %-38s %7.0f %9.0f %8.2f %7s %8s %8s %5s %8s %9s\n", name, mb / r.seconds, ns,
               r.seconds / limit.seconds, writes, "-", "-", "-", "-", "-");
        return;
    }
    printf("  %-38s %7.0f %9.0f %8.2f %7ld %8.1f %8.1f %5zu %8.2f %9.2f%s\n", name, mb / r.seconds, ns,
           r.seconds / limit.seconds, r.writes, r.closeMs, r.moovBytes / 1024.0, r.placements,
           RssPerHourMB(r), MoovPerHourMB(r, w), r.ok ? "" : "  FAILED");
}

void Usage(const char* argv0)
{
    printf("usage: %s [--minutes M] [--repeat R] [--kbps K] [--only fixture|synthetic] [--verbose]\n"
           "  --minutes M  recorded minutes per run (default 5; 60 measures a whole hour)\n"
           "  --repeat R   runs per mode, the fastest is shown (default 3)\n"
           "  --kbps K     video rate of the synthetic workload (default 4000)\n"
           "  --only W     run one workload\n"
           "  --verbose    show the muxer's info lines\n",
           argv0);
}

}  // namespace

int main(int argc, char** argv)
{
    double minutes = 5;
    int repeat = 3;
    uint32_t kbps = 4000;
    std::string only;
    bool verbose = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--minutes" && i + 1 < argc)
            minutes = atof(argv[++i]);
        else if (a == "--repeat" && i + 1 < argc)
            repeat = std::max(1, atoi(argv[++i]));
        else if (a == "--kbps" && i + 1 < argc)
            kbps = uint32_t(std::max(1, atoi(argv[++i])));
        else if (a == "--only" && i + 1 < argc)
            only = argv[++i];
        else if (a == "--verbose")
            verbose = true;
        else {
            Usage(argv[0]);
            return a == "--help" || a == "-h" ? 0 : 2;
        }
    }
    if (minutes <= 0) {
        Usage(argv[0]);
        return 2;
    }

    // A fixed threshold: table buffers above 4 KiB are mapped blocks, so a
    // grown buffer is remapped in place and a finished run gives its memory
    // back; resident-memory readings of one run are then not hidden by pages
    // that an earlier run left in the heap.
    mallopt(M_MMAP_THRESHOLD, 4096);

    g_sink = std::make_shared<CountingSink>();
    g_sink->verbose = verbose;
    auto logger = std::make_shared<spdlog::logger>("bench", g_sink);
    logger->set_level(spdlog::level::info);
    spdlog::set_default_logger(logger);

    g_path = "/tmp/kvmp4-bench-" + std::to_string(getpid()) + ".mp4";
    g_infoPath = g_path + ".info";
    signal(SIGINT, RemoveOutputAndExit);
    signal(SIGTERM, RemoveOutputAndExit);
    signal(SIGPIPE, RemoveOutputAndExit);

    const std::string dir = KVMP4_TEST_DATA;
    const std::vector<Frame> aac = SplitAdts(ReadFile(dir + "/aac.adts"));
    Workload fixture;
    fixture.name = "fixture frames (h264.264 320x240 access units, aac.adts 48 kHz stereo)";
    fixture.video = SplitH264(ReadFile(dir + "/h264.264"), &g_sps, &g_pps);
    fixture.audio = aac;
    fixture.width = 320;
    fixture.height = 240;
    if (fixture.video.empty() || aac.empty() || g_sps.empty() || g_pps.empty()) {
        fprintf(stderr, "fixture streams in %s could not be split\n", dir.c_str());
        return 1;
    }

    Workload synthetic;
    synthetic.name = "synthetic " + std::to_string(kbps) +
                     " kbit/s H.264 (GOP 30, IDR 5x P), aac.adts frames";
    synthetic.video = SyntheticGop(kbps, g_sps, g_pps);
    synthetic.audio = aac;
    synthetic.width = 1920;
    synthetic.height = 1080;

    const Mode modes[] = {
        {"muxer", 0, false},
        {"muxer + safe mode (default params)", MP4_FLAG_SAFE_MODE, false},
        {"muxer + safe mode (1 MiB steps)", MP4_FLAG_SAFE_MODE, true},
        {"muxer + journal (.info)", MP4_FLAG_INFO_FILE, false},
        {"muxer + safe mode + journal", MP4_FLAG_SAFE_MODE | MP4_FLAG_INFO_FILE, false},
    };

    printf("kvmp4 muxer benchmark: %.4g recorded minutes per run (30 fps video, 48 kHz AAC), "
           "fastest of %d, output %s (removed after each run; page cache, no fsync)\n",
           minutes, repeat, g_path.c_str());

    for (Workload* w : {&fixture, &synthetic}) {
        if (!only.empty() && w->name.rfind(only, 0) != 0)
            continue;
        Schedule(*w, minutes * 60.0);
        printf("\n%s\n  %llu video + %llu audio samples, %.1f MB of media data per run\n",
               w->name.c_str(), (unsigned long long)w->videoCount,
               (unsigned long long)w->audioCount, double(w->mediaBytes) / 1e6);
        PrintHeader();

        // Rounds over every mode, so that a slow spell of the machine does not
        // fall on one mode only; the fastest run of each mode is shown.
        const size_t modeCount = sizeof modes / sizeof modes[0];
        Result limit, buffered, split;
        std::vector<Result> best(modeCount);
        for (int k = 0; k < repeat; ++k) {
            Result r = RunFwrite(*w, 0);
            if (r.seconds < limit.seconds)
                limit = r;
            r = RunFwrite(*w, size_t(1) << 20);
            if (r.seconds < buffered.seconds)
                buffered = r;
            r = RunSplitter(*w);
            if (r.seconds < split.seconds)
                split = r;
            for (size_t m = 0; m < modeCount; ++m) {
                if (!best[m].ok)
                    continue;
                r = RunMuxer(*w, modes[m]);
                if (!r.ok || r.seconds < best[m].seconds)
                    best[m] = r;
            }
        }
        PrintRow("fwrite loop, 1 call/sample (reference)", limit, limit, *w, false);
        PrintRow("fwrite loop, 1 call/sample, 1 MiB buf", buffered, limit, *w, false);
        for (size_t m = 0; m < modeCount; ++m)
            PrintRow(modes[m].name, best[m], limit, *w, true);
        PrintRow("start-code scan alone (no output)", split, limit, *w, false);
        const Result& plain = best[0];
        printf("  plain muxer: %.2f MB resident from the start (output buffer, boxes); after the run\n"
               "  +%.2f MB resident, +%.2f MB allocated (the table buffers double when full; their\n"
               "  untouched spare capacity is not resident)\n",
               RssFixedMB(plain), double(plain.rssEnd - plain.rssBase) * 1024.0 / 1e6,
               (double(plain.heapEnd) - double(plain.heapBase)) / 1e6);
    }

    printf("\nMB/s: media bytes (the same bytes in every row) / wall time from creation to the end\n"
           "  of close. ns/sample: that time / (video + audio samples). x fwrite: time / the time\n"
           "  of the reference loop. writes: write system calls of the run (/proc/self/io).\n"
           "fwrite loop: the stored bytes of each sample (NAL units behind their lengths, ADTS\n"
           "  payloads) in one fwrite each, fopen to fclose; the reference with the C runtime's\n"
           "  own buffer, as a plain program writes, the next row with a 1 MiB block given by\n"
           "  setvbuf, the buffering of the muxer's output stream. The muxer does more on top:\n"
           "  start-code scan, two writes per NAL unit, tables, movie box. start-code scan:\n"
           "  CVideoFrameParser over the video samples.\n"
           "close ms: Close (movie box written). moov KB: movie box at close. moovs: safe-mode\n"
           "  movie-box placements during the run.\n"
           "mem MB/h: what an hour of recording adds to the resident memory (VmRSS): its growth\n"
           "  rate over the second half of the run (least-squares slope, MB per recorded second)\n"
           "  x 3600; the tables grow linearly, and --minutes 60 records the hour itself. The\n"
           "  memory held from the start is printed below each table.\n"
           "moov MB/h: the movie box (the tables as written) extrapolated the same way.\n"
           "  (safe-mode rows: a placement keeps buffers as large as the boxes it wrote; a short\n"
           "  run sees few placements and extrapolates that step coarsely)\n"
           "process peak RSS: %.1f MB\n",
           double(ProcStatusKb("VmHWM")) / 1024.0);
#if defined(__SANITIZE_ADDRESS__)
    printf("built with the address sanitizer: times and memory figures are not representative\n");
#endif
    return 0;
}
