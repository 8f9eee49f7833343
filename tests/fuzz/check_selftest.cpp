// The file checker must refuse what it is there to find: a file recorded
// through the API passes, and each damaged copy of it (in a child process,
// since a failed check aborts) must abort. Run by scripts/fuzz.sh before the
// targets.

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>

#include "FuzzSupport.h"
#include "Mp4Check.h"

using fuzz::Bytes;

namespace {

uint32_t Get32(const Bytes& f, size_t at)
{
    return uint32_t(f[at]) << 24 | uint32_t(f[at + 1]) << 16 | uint32_t(f[at + 2]) << 8 | f[at + 3];
}

void Put32(Bytes& f, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        f[at + i] = uint8_t(v >> (24 - 8 * i));
}

// Position of the first box of that type (its size field).
size_t Box(const Bytes& f, const char* type)
{
    for (size_t i = 4; i + 4 <= f.size(); ++i) {
        if (memcmp(&f[i], type, 4) == 0)
            return i - 4;
    }
    fprintf(stderr, "no %s box in the recording\n", type);
    exit(1);
}

Bytes Record()
{
    const fuzz::Fixtures& fx = fuzz::GetFixtures();
    fuzz::MemoryFile file;
    void* h = nullptr;
    VIDEO_TRACK_INFO video{};
    video.codec = MP4_VIDEO_H264;
    const AUDIO_TRACK_INFO audio = {48000, 0, MP4_AUDIO_AAC, 48000, 2, 2};
    if (fuzz::CreateInMemory(file, "check.mp4", 0, &h) != MP4_SUCCESS || mp4_set_video_track(h, &video) != 0 ||
        mp4_set_audio_track(h, &audio) != 0)
        exit(1);
    for (unsigned i = 0; i < 10; ++i) {
        mp4_write_video_frame(h, fx.h264[i].data(), uint32_t(fx.h264[i].size()), i * 40);
        mp4_write_audio_frame(h, fx.raw[i].data(), uint32_t(fx.raw[i].size()), i * 40);
    }
    if (mp4_close_file(h) != MP4_SUCCESS)
        exit(1);
    return file.bytes;
}

struct Damage
{
    const char* name;
    void (*apply)(Bytes& f);
};

const Damage kDamages[] = {
    {"file cut by one byte", [](Bytes& f) { f.pop_back(); }},
    {"media data box one byte longer", [](Bytes& f) { Put32(f, Box(f, "mdat"), Get32(f, Box(f, "mdat")) + 1); }},
    {"stbl child larger than stbl", [](Bytes& f) { Put32(f, Box(f, "stsd"), Get32(f, Box(f, "stbl")) + 8); }},
    // The sample tables of the first track: one sample fewer in its last
    // chunk run, so stsz holds a sample that no chunk has.
    {"stsz sample without a chunk",
     [](Bytes& f) {
         const size_t stsc = Box(f, "stsc");
         const size_t last = stsc + 16 + 12 * (Get32(f, stsc + 12) - 1);
         Put32(f, last + 4, Get32(f, last + 4) - 1);
     }},
    {"chunk beyond the media data", [](Bytes& f) { Put32(f, Box(f, "stco") + 16, uint32_t(f.size())); }},
    {"stts counting one sample more", [](Bytes& f) { Put32(f, Box(f, "stts") + 16, Get32(f, Box(f, "stts") + 16) + 1); }},
};

// True when the check aborts on the bytes.
bool Refused(const Bytes& f)
{
    fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        fuzz::CheckMp4(f.data(), f.size());
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT;
}

}  // namespace

int main()
{
    fuzz::QuietLibrary();
    const Bytes good = Record();
    fuzz::CheckMp4(good.data(), good.size());
    int failed = 0;
    for (const Damage& d : kDamages) {
        Bytes bad = good;
        d.apply(bad);
        const bool refused = Refused(bad);
        fprintf(stderr, "check self-test: %s: %s\n", d.name, refused ? "refused" : "NOT REFUSED");
        failed += !refused;
    }
    return failed ? 1 : 0;
}
