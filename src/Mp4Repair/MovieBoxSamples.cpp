#include "Mp4Repair/MovieBoxSamples.h"

#include <cstdio>
#include <cstring>

#include "io/IBaseIO.h"

namespace {

struct BoxHeader {
    uint64_t pos = 0;
    uint64_t size = 0;
    uint64_t header = 0;
    char type[4] = {};

    uint64_t Body() const { return pos + header; }
    uint64_t End() const { return pos + size; }
    bool Is(const char* name) const { return memcmp(type, name, 4) == 0; }
};

// The box header at pos, with the whole box inside [pos, end). A size of 0
// (up to the end of the file) is never written inside a movie box.
bool ReadBox(IBaseIO& file, uint64_t pos, uint64_t end, BoxHeader& box)
{
    if (pos > end || end - pos < 8)
        return false;
    file.Seek(int64_t(pos), SEEK_SET);
    box.pos = pos;
    box.size = file.ReadUInt32();
    box.header = 8;
    if (!file.ReadBytes(box.type, 4))
        return false;
    if (box.size == 1) {
        if (end - pos < 16)
            return false;
        box.size = file.ReadUInt64();
        box.header = 16;
    }
    return box.size >= box.header && box.size <= end - pos;
}

// The first child of the given type inside the parent's body.
bool FindChild(IBaseIO& file, const BoxHeader& parent, const char* type, BoxHeader& child)
{
    for (uint64_t pos = parent.Body(); pos < parent.End(); pos = child.End()) {
        if (!ReadBox(file, pos, parent.End(), child))
            return false;
        if (child.Is(type))
            return true;
    }
    return false;
}

// The sample count of one track's size table.
bool CountTrackSamples(IBaseIO& file, const BoxHeader& trak, uint64_t& count)
{
    BoxHeader mdia, minf, stbl, stsz;
    if (!FindChild(file, trak, "mdia", mdia) || !FindChild(file, mdia, "minf", minf) ||
        !FindChild(file, minf, "stbl", stbl) || !FindChild(file, stbl, "stsz", stsz))
        return false;
    const uint64_t body = stsz.size - stsz.header;
    if (body < 12)
        return false;
    file.Seek(int64_t(stsz.Body()), SEEK_SET);
    file.ReadUInt32();   // version and flags
    const uint32_t fixedSize = file.ReadUInt32();
    count = file.ReadUInt32();
    // Without a common size, every sample has its entry.
    return fixedSize != 0 || count <= (body - 12) / 4;
}

}  // namespace

bool CountMovieBoxSamples(IBaseIO& file, uint64_t pos, uint64_t fileSize, uint64_t& count)
{
    try {
        BoxHeader moov;
        if (!ReadBox(file, pos, fileSize, moov) || !moov.Is("moov"))
            return false;
        uint64_t total = 0;
        BoxHeader child;
        for (uint64_t at = moov.Body(); at < moov.End(); at = child.End()) {
            if (!ReadBox(file, at, moov.End(), child))
                return false;
            if (!child.Is("trak"))
                continue;
            uint64_t samples = 0;
            if (!CountTrackSamples(file, child, samples))
                return false;
            total += samples;
        }
        count = total;
        return true;
    } catch (...) {
        return false;
    }
}
