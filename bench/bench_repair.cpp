// Repair of a long recording left without its movie box.
//
// Builds the journal of hours of 30 fps video (16000-byte samples, two NAL
// units each) and 48 kHz AAC (341-byte samples), about 4 Mbit/s, and its
// media file as a sparse file of the full size in which only the video
// samples that the repair checks hold their NAL units. Repairs it twice:
// once whole, once with the last minute of media data lost (zeros), which
// the repair finds between two of its sparse checks. Prints per row the
// repair's time, its read calls and bytes (/proc/self/io, the journal's
// included), the video samples kept and the peak resident memory. MB are
// 10^6 bytes.
//
// Usage: bench_repair [hours, default 24] [directory, default /tmp]
// A plain program: it measures and prints, it asserts nothing.

#include <fcntl.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "BenchCommon.h"
#include "Mp4Muxer/InfoFileFormat.h"
#include "Mp4Repair/CMp4Repair.h"
#include "kvmp4.h"

namespace {

constexpr uint32_t kVideoSize = 16000;
constexpr uint32_t kAudioSize = 341;
constexpr uint32_t kLead = 32;   // a free box before the media data box
const uint8_t kSps[] = {0x67, 0x42, 0xC0, 0x1E, 0x95, 0xA0};
const uint8_t kPps[] = {0x68, 0xCE, 0x38, 0x80};

void Put(std::vector<uint8_t>& b, uint64_t v, int bytes)
{
    for (int s = 8 * (bytes - 1); s >= 0; s -= 8)
        b.push_back(uint8_t(v >> s));
}

// read calls and bytes of this process so far.
void ReadCounts(uint64_t& calls, uint64_t& bytes)
{
    calls = bytes = 0;
    FILE* f = fopen("/proc/self/io", "r");
    if (!f)
        return;
    char line[128];
    while (fgets(line, sizeof line, f)) {
        unsigned long long v = 0;
        if (sscanf(line, "syscr: %llu", &v) == 1)
            calls = v;
        else if (sscanf(line, "rchar: %llu", &v) == 1)
            bytes = v;
    }
    fclose(f);
}

// A video sample's two NAL units: a 20-byte SEI and the slice.
void WriteVideoSample(int fd, uint64_t offset, bool key)
{
    std::vector<uint8_t> b;
    Put(b, 20, 4);
    b.push_back(0x06);
    b.resize(b.size() + 19, 0x05);
    Put(b, kVideoSize - 28, 4);
    b.push_back(key ? 0x65 : 0x41);
    if (pwrite(fd, b.data(), b.size(), off_t(offset)) != ssize_t(b.size()))
        exit(1);
}

// The recording of videos video samples; the media data holds the samples
// the repair checks, and all from the stride check before `lost` up to it;
// none from `lost` on.
void MakeRecording(const std::string& path, uint64_t videos, uint64_t lost)
{
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    FILE* journal = fopen((path + ".info").c_str(), "wb");
    if (fd < 0 || !journal)
        exit(1);
    std::vector<uint8_t> b;
    Put(b, kLead, 4);
    b.insert(b.end(), {'f', 'r', 'e', 'e'});
    b.resize(kLead, 0);
    Put(b, 1, 4);
    b.insert(b.end(), {'m', 'd', 'a', 't'});
    Put(b, 1, 8);
    if (pwrite(fd, b.data(), b.size(), 0) != ssize_t(b.size()))
        exit(1);

    b.clear();
    b.push_back(MP4_FLAG_INFO_FILE | MP4_FLAG_LARGE_FILE);
    Put(b, kLead, 4);
    b.push_back(INFO_PACKET_VIDEO_INFO);
    Put(b, kVideoTimescale, 4);
    Put(b, kVideoTicks, 8);
    b.push_back(MP4_VIDEO_H264);
    Put(b, 1920, 2);
    Put(b, 1080, 2);
    Put(b, sizeof kSps, 4);
    b.insert(b.end(), kSps, kSps + sizeof kSps);
    Put(b, sizeof kPps, 4);
    b.insert(b.end(), kPps, kPps + sizeof kPps);
    b.push_back(INFO_PACKET_AUDIO_INFO);
    Put(b, kAudioTimescale, 4);
    Put(b, kAudioTicks, 8);
    b.push_back(MP4_AUDIO_AAC);
    Put(b, 48000, 2);
    Put(b, 2, 2);
    b.push_back(2);

    const uint64_t stride = CMp4Repair::kCheckStride;
    const uint64_t denseFrom = lost < videos ? lost - lost % stride : videos;
    uint64_t offset = kLead + 16, audio = 0;
    for (uint64_t v = 0; v < videos; ++v) {
        const bool checked = v < CMp4Repair::kCheckedFirst || v % stride == 0 ||
                             v + CMp4Repair::kCheckedLast >= videos || v >= denseFrom;
        if (checked && v < lost)
            WriteVideoSample(fd, offset, v % 30 == 0);
        b.push_back(INFO_PACKET_VIDEO_SAMPLE);
        Put(b, v * kVideoTicks, 8);
        Put(b, v * kVideoTicks, 8);
        b.push_back(v % 30 == 0);
        Put(b, kVideoSize, 4);
        offset += kVideoSize;
        // The audio frames that start before the next video frame.
        while (audio * kAudioTicks * kVideoTimescale < (v + 1) * kVideoTicks * kAudioTimescale) {
            b.push_back(INFO_PACKET_AUDIO_SAMPLE);
            Put(b, audio * kAudioTicks, 8);
            Put(b, kAudioSize, 4);
            offset += kAudioSize;
            ++audio;
        }
        if (b.size() > (1u << 22)) {
            fwrite(b.data(), 1, b.size(), journal);
            b.clear();
        }
    }
    fwrite(b.data(), 1, b.size(), journal);
    fclose(journal);
    if (ftruncate(fd, off_t(offset)) != 0)
        exit(1);
    close(fd);
}

void Row(const char* name, const std::string& path, uint64_t videos, uint64_t lost)
{
    MakeRecording(path, videos, lost);
    const std::wstring wide(path.begin(), path.end());
    uint64_t calls0, bytes0, calls1, bytes1;
    ReadCounts(calls0, bytes0);
    const auto start = Clock::now();
    const bool ok = CMp4Repair().Repair(wide.c_str(), true);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ReadCounts(calls1, bytes1);
    printf("%-28s %6s %8.2f s %9" PRIu64 " reads %9.1f MB read %10" PRIu64 " video kept  peak %ld MB\n", name,
           ok ? "ok" : "FAILED", seconds, calls1 - calls0, double(bytes1 - bytes0) / 1e6,
           lost < videos ? lost : videos, ProcStatusKb("VmHWM") / 1000);
    remove(path.c_str());
    remove((path + ".info").c_str());
}

}  // namespace

int main(int argc, char** argv)
{
    const double hours = argc > 1 ? atof(argv[1]) : 24;
    const std::string path = std::string(argc > 2 ? argv[2] : "/tmp") + "/bench_repair.mp4";
    spdlog::set_level(spdlog::level::off);
    const uint64_t videos = uint64_t(hours * 3600 * 30);
    printf("%.1f h: %" PRIu64 " video samples, %.1f GB of media data\n", hours, videos,
           double(videos) * (kVideoSize + kAudioSize * 1.5625) / 1e9);
    Row("whole journal matches", path, videos, videos);
    Row("last minute of media lost", path, videos, videos - 30 * 60);
    return 0;
}
