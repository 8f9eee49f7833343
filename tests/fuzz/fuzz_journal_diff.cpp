// A journalled recording of the fuzzed frame road, copied at a fuzzed moment
// before close: the repaired copy must be consistent and its sample tables
// must start like the closed file's, track by track.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "FrameRoad.h"
#include "FuzzSupport.h"
#include "Mp4Check.h"
#include "Recordings.h"

namespace {

std::string g_recording;
std::string g_copy;
fuzz::Snapshot g_snapshot;
bool g_taken = false;

void TakeCopy(void*)
{
    if (g_taken)
        return;
    g_snapshot = fuzz::TakeSnapshot(g_recording);
    g_taken = true;
}

// A track set up more than once is described in the closed file by its last
// record, in the copy by the last one the journal held: the descriptions
// are compared only when every track was set up once.
void Compare(const fuzz::Mp4Layout& repaired, const fuzz::Mp4Layout& closed, bool sameRecords)
{
    for (const fuzz::TrackTables& track : repaired.tracks) {
        const fuzz::TrackTables* same = nullptr;
        for (const fuzz::TrackTables& other : closed.tracks) {
            if (other.handler == track.handler)
                same = &other;
        }
        if (!same) {
            if (!track.samples.empty())
                fuzz::CheckFailed("the repaired file has samples of a track the closed file lacks", 0);
            continue;
        }
        if (track.samples.empty())
            continue;
        if (sameRecords && track.stsd != same->stsd)
            fuzz::CheckFailed("sample descriptions differ", 0);
        if (track.samples.size() > same->samples.size())
            fuzz::CheckFailed("the repaired file has more samples than the closed one", 0);
        for (size_t i = 0; i < track.samples.size(); ++i) {
            if (!(track.samples[i] == same->samples[i]))
                fuzz::CheckFailed("a repaired sample differs from the closed file's", track.samples[i].offset);
        }
    }
}

void RemoveFiles()
{
    for (const std::string* path : {&g_recording, &g_copy}) {
        remove(path->c_str());
        remove((*path + ".info").c_str());
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::QuietLibrary();
    fuzz::GetFixtures();
    g_recording = fuzz::ScratchDir() + "/recording.mp4";
    g_copy = fuzz::ScratchDir() + "/copy.mp4";
    return 0;
}

// Input: a flags byte (bit 0: 64-bit times, bit 1: large file, bit 2: safe
// mode with 4 KiB steps), then the road; its first mark (else the end of
// the road) is the moment of the copy.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in(data, size);
    const uint8_t choice = in.U8();
    const uint8_t flags = MP4_FLAG_INFO_FILE | (choice & 1 ? MP4_FLAG_VERSION1 : 0) |
                          (choice & 2 ? MP4_FLAG_LARGE_FILE : 0) | (choice & 4 ? MP4_FLAG_SAFE_MODE : 0);
    void* handle = nullptr;
    if (mp4_create_file_ex(g_recording.c_str(), flags, &handle) != MP4_SUCCESS)
        fuzz::CheckFailed("creation failed", 0);
    mp4_repair_set_flush_interval(handle, 10);
    if (flags & MP4_FLAG_SAFE_MODE) {
        const SAFE_PARAM steps = {0, 4096, 4096, 0};
        mp4_set_safe_param(handle, &steps);
    }
    g_taken = false;
    const fuzz::RoadSummary road = fuzz::PlayRoad(handle, in, TakeCopy);
    TakeCopy(nullptr);
    const bool closed = mp4_close_file(handle) == MP4_SUCCESS;

    if (closed) {
        const fuzz::Bytes closedFile = fuzz::ReadFileBytes(g_recording);
        const fuzz::Mp4Layout closedLayout = fuzz::CheckMp4(closedFile.data(), closedFile.size());
        if (!fuzz::WriteFileBytes(g_copy, g_snapshot.media.data(), g_snapshot.media.size()) ||
            !fuzz::WriteFileBytes(g_copy + ".info", g_snapshot.journal.data(), g_snapshot.journal.size()))
            fuzz::CheckFailed("the copy cannot be written", 0);
        if (mp4_repair_file_ex(g_copy.c_str(), false) == MP4_SUCCESS) {
            const fuzz::Bytes repairedFile = fuzz::ReadFileBytes(g_copy);
            Compare(fuzz::CheckMp4(repairedFile.data(), repairedFile.size()), closedLayout, !road.repeatedSetUp);
        }
    }
    RemoveFiles();
    return 0;
}
