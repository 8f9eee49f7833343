// Repair of a fuzzed journal against an unfinished recording made from the
// fixtures, optionally cut: every success must leave a consistent file, and
// a failure must keep the journal for another try.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "FuzzSupport.h"
#include "Mp4Check.h"
#include "Recordings.h"

namespace {

std::string g_media;
std::string g_journal;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::QuietLibrary();
    fuzz::RepairImages();
    g_media = fuzz::ScratchDir() + "/repair.mp4";
    g_journal = g_media + ".info";
    return 0;
}

// Input: a choice byte (low bits: the recording, bit 7: remove the journal
// after a success), the bytes to cut off the media file's end (u16), then
// the journal.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in(data, size);
    const uint8_t choice = in.U8();
    const std::vector<fuzz::Snapshot>& images = fuzz::RepairImages();
    const fuzz::Bytes& media = images[(choice & 0x7F) % images.size()].media;
    const size_t cut = in.U16();
    const size_t keep = media.size() - (cut < media.size() ? cut : media.size());
    size_t journalSize = 0;
    const uint8_t* journal = in.Rest(&journalSize);
    if (!fuzz::WriteFileBytes(g_media, media.data(), keep) ||
        !fuzz::WriteFileBytes(g_journal, journal, journalSize))
        fuzz::CheckFailed("the scratch files cannot be written", 0);

    const bool removeInfo = choice & 0x80;
    if (mp4_repair_file_ex(g_media.c_str(), removeInfo) == MP4_SUCCESS) {
        const fuzz::Bytes repaired = fuzz::ReadFileBytes(g_media);
        fuzz::CheckMp4(repaired.data(), repaired.size());
        if (removeInfo == fuzz::FileExists(g_journal))
            fuzz::CheckFailed("the journal was not removed as asked", 0);
    } else if (!fuzz::FileExists(g_journal)) {
        fuzz::CheckFailed("a failed repair removed the journal", 0);
    }
    remove(g_media.c_str());
    remove(g_journal.c_str());
    return 0;
}
