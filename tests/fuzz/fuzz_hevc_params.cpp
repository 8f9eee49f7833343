// HEVC parameter sets from the input, given in the track record or found in
// the first frame, followed by fixture frames: a recording that closes with
// success must be consistent.

#include <cstddef>
#include <cstdint>

#include "FuzzSupport.h"
#include "Mp4Check.h"

namespace {

fuzz::MemoryFile g_file;
fuzz::Bytes g_frame;

void AppendNal(const uint8_t* nal, size_t size)
{
    static const uint8_t kStartCode[4] = {0, 0, 0, 1};
    g_frame.insert(g_frame.end(), kStartCode, kStartCode + 4);
    g_frame.insert(g_frame.end(), nal, nal + size);
}

// The fixture unit's NAL units other than parameter sets.
void AppendPictureNals(const fuzz::Bytes& unit)
{
    for (const fuzz::Bytes& nal : fuzz::SplitNalUnits(unit.data(), unit.size())) {
        const int type = nal.empty() ? -1 : (nal[0] >> 1) & 0x3F;
        if (type < 32 || type > 34)
            AppendNal(nal.data(), nal.size());
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::QuietLibrary();
    fuzz::GetFixtures();
    return 0;
}

// Input: a mode byte (bit 0: the sets go in the first frame instead of the
// record; bits 1-5: fixture frames to write after the first, plus one), then
// the VPS, SPS and PPS, each a u16 length and its bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in(data, size);
    const uint8_t mode = in.U8();
    const uint8_t* sets[3];
    size_t lengths[3];
    for (int i = 0; i < 3; ++i)
        sets[i] = in.Take(in.U16(), &lengths[i]);

    void* handle = nullptr;
    if (fuzz::CreateInMemory(g_file, "hevc.mp4", 0, &handle) != MP4_SUCCESS)
        fuzz::CheckFailed("creation in memory failed", 0);
    VIDEO_TRACK_INFO info{};
    info.codec = MP4_VIDEO_HEVC;
    info.timescale = 90000;
    info.width = 320;
    info.height = 240;
    const bool inStream = mode & 1;
    if (!inStream) {
        VIDEO_CODEC_DATA& cd = info.codecData;
        cd.vps = sets[0];
        cd.vpsLength = int16_t(lengths[0]);
        cd.sps = sets[1];
        cd.spsLength = int16_t(lengths[1]);
        cd.pps = sets[2];
        cd.ppsLength = int16_t(lengths[2]);
    }
    mp4_set_video_track(handle, &info);

    const fuzz::Fixtures& fx = fuzz::GetFixtures();
    const unsigned frames = 1 + ((mode >> 1) & 31);
    for (unsigned i = 0; i < frames; ++i) {
        g_frame.clear();
        static const uint8_t kDelimiter[3] = {0x46, 0x01, 0x10};
        AppendNal(kDelimiter, sizeof kDelimiter);
        if (i == 0 && inStream) {
            for (int k = 0; k < 3; ++k)
                AppendNal(sets[k], lengths[k]);
        }
        AppendPictureNals(fx.hevc[i % fx.hevc.size()]);
        mp4_write_video_frame(handle, g_frame.data(), uint32_t(g_frame.size()), uint64_t(i) * 3600);
    }
    if (mp4_close_file(handle) == MP4_SUCCESS)
        fuzz::CheckMp4(g_file.bytes.data(), g_file.bytes.size());
    return 0;
}
