/*
 * Walks an MP4 image from the outside in and aborts at the first inconsistency. CheckMp4 splits
 * the top level into boxes, takes the media data range from mdat and hands each trak to
 * CheckTrack, which descends to the sample tables and expands them into an offset and a size per
 * sample. Two guards carry the walk: Children shows that boxes fill their parent, and Entries
 * shows that a table fits its box before its rows are read. CheckFailed never returns, so the code
 * after a check relies on what was tested.
 */
#include "Mp4Check.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fuzz {

// Writes to stderr because QuietLibrary sends stdout to /dev/null.
void CheckFailed(const char* what, uint64_t at)
{
    fprintf(stderr, "mp4 check failed: %s (at %llu)\n", what, static_cast<unsigned long long>(at));
    abort();
}

namespace {

// The range is half-open: end is the first byte after the box. The payload starts 8 bytes after
// begin, or 16 with a 64-bit size.
struct Box
{
    uint64_t begin;    // first byte of the header
    uint64_t payload;  // first byte after the header
    uint64_t end;
    char type[5];
};

class Reader
{
public:
    Reader(const uint8_t* data, uint64_t size) : m_data(data), m_size(size) {}

    uint32_t U32(uint64_t at) const
    {
        Need(at, 4);
        const uint8_t* p = m_data + at;
        return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    }
    uint64_t U64(uint64_t at) const { return uint64_t(U32(at)) << 32 | U32(at + 4); }
    void Need(uint64_t at, uint64_t count) const
    {
        // Compares by subtraction so that at + count cannot wrap. With 100 bytes, reading 4 at 98
        // fails because only 2 remain.
        if (at > m_size || count > m_size - at)
            CheckFailed("read past the end of the file", at);
    }
    // Does no bounds check; the caller must have shown that the range lies in the file.
    const uint8_t* At(uint64_t at) const { return m_data + at; }

    // The boxes that fill [begin, end) back to back. topLevel allows size 0.
    std::vector<Box> Children(uint64_t begin, uint64_t end, bool topLevel) const
    {
        std::vector<Box> boxes;
        uint64_t at = begin;
        while (at < end) {
            if (end - at < 8)
                CheckFailed("bytes left over that hold no box header", at);
            Box box;
            box.begin = at;
            uint64_t size = U32(at);
            memcpy(box.type, m_data + at + 4, 4);
            box.type[4] = 0;
            box.payload = at + 8;
            if (size == 1) {
                if (end - at < 16)
                    CheckFailed("64-bit box size cut off", at);
                size = U64(at + 8);
                box.payload = at + 16;
            } else if (size == 0) {
                if (!topLevel)
                    CheckFailed("box size 0 inside a parent", at);
                size = end - at;
            }
            // Besides catching a bad size, this guarantees that at moves on by at least 8 bytes,
            // so the loop ends.
            if (size < box.payload - at)
                CheckFailed("box smaller than its header", at);
            if (size > end - at)
                CheckFailed("box runs past its parent", at);
            box.end = at + size;
            boxes.push_back(box);
            at = box.end;
        }
        return boxes;
    }

private:
    const uint8_t* m_data;
    uint64_t m_size;
};

bool Is(const Box& box, const char* type)
{
    return memcmp(box.type, type, 4) == 0;
}

// The only child of that type; null when there is none.
const Box* Find(const std::vector<Box>& boxes, const char* type)
{
    const Box* found = nullptr;
    for (const Box& b : boxes) {
        if (!Is(b, type))
            continue;
        // The search goes on after a hit to catch a second box, which would leave open which of
        // the two counts. The pointer returned leads into boxes, so that vector must outlive it.
        if (found)
            CheckFailed("box type repeated", b.begin);
        found = &b;
    }
    return found;
}

const Box& Require(const std::vector<Box>& boxes, const char* type, uint64_t parent)
{
    const Box* box = Find(boxes, type);
    // A missing box is reported by its type, with the offset of the parent that lacks it.
    if (!box)
        CheckFailed(type, parent);
    return *box;
}

// A full box's entry count at payload + 4, with entries of entrySize bytes
// behind it (after skip more header bytes) that must fit in the box.
uint32_t Entries(const Reader& r, const Box& box, uint64_t skip, uint64_t entrySize)
{
    const uint64_t countAt = box.payload + 4 + skip;
    if (countAt + 4 > box.end)
        CheckFailed("table header cut off", box.begin);
    const uint32_t count = r.U32(countAt);
    // Multiplied in 64 bits: 0x40000000 entries of 4 bytes would wrap to 0 in 32 bits and pass.
    // The check above keeps the right side from going below zero.
    if (uint64_t(count) * entrySize > box.end - countAt - 4)
        CheckFailed("table entries run past the box", box.begin);
    return count;
}

TrackTables CheckTrack(const Reader& r, const Box& trak, uint64_t mdatBegin, uint64_t mdatEnd)
{
    TrackTables track;
    const std::vector<Box> trakChildren = r.Children(trak.payload, trak.end, false);
    const Box& mdia = Require(trakChildren, "mdia", trak.begin);
    const std::vector<Box> mdiaChildren = r.Children(mdia.payload, mdia.end, false);
    const Box& hdlr = Require(mdiaChildren, "hdlr", mdia.begin);
    r.Need(hdlr.payload, 12);
    if (hdlr.payload + 12 > hdlr.end)
        CheckFailed("handler box cut off", hdlr.begin);
    // The handler type follows 4 bytes of version and flags and 4 more bytes, hence payload + 8.
    track.handler.assign(reinterpret_cast<const char*>(r.At(hdlr.payload + 8)), 4);
    const Box& minf = Require(mdiaChildren, "minf", mdia.begin);
    const std::vector<Box> minfChildren = r.Children(minf.payload, minf.end, false);
    const Box& stbl = Require(minfChildren, "stbl", minf.begin);
    const std::vector<Box> tables = r.Children(stbl.payload, stbl.end, false);

    const Box& stsd = Require(tables, "stsd", stbl.begin);
    track.stsd.assign(r.At(stsd.begin), r.At(stsd.end));
    const Box& stsz = Require(tables, "stsz", stbl.begin);
    const Box& stsc = Require(tables, "stsc", stbl.begin);
    const Box& stts = Require(tables, "stts", stbl.begin);
    const Box* stco = Find(tables, "stco");
    const Box* co64 = Find(tables, "co64");
    // The negations are equal when both tables are present or both are absent; either case fails.
    if (!stco == !co64)
        CheckFailed("not exactly one chunk offset table", stbl.begin);

    r.Need(stsz.payload, 8);
    // A box too short for this field yields 0 here and is then rejected by Entries, whose count
    // lies even further in.
    const uint32_t fixedSize = stsz.payload + 8 <= stsz.end ? r.U32(stsz.payload + 4) : 0;
    // The fixed size stands before the count, hence the skip of 4. If it is not zero, no table of
    // sizes follows and an entry takes 0 bytes.
    const uint32_t sampleCount = Entries(r, stsz, 4, fixedSize ? 0 : 4);
    const uint64_t sizesAt = stsz.payload + 12;

    const bool wide = co64 != nullptr;
    const Box& chunkBox = wide ? *co64 : *stco;
    const uint32_t chunkCount = Entries(r, chunkBox, 0, wide ? 8 : 4);
    const uint64_t offsetsAt = chunkBox.payload + 8;

    const uint32_t runCount = Entries(r, stsc, 0, 12);
    const uint64_t runsAt = stsc.payload + 8;

    // Summed in 64 bits, so large 32-bit counts cannot wrap round to a matching total.
    uint64_t timed = 0;
    const uint32_t timeCount = Entries(r, stts, 0, 8);
    for (uint32_t i = 0; i < timeCount; ++i)
        timed += r.U32(stts.payload + 8 + uint64_t(i) * 8);
    if (timed != sampleCount)
        CheckFailed("stts counts another number of samples than stsz", stts.begin);

    if (runCount == 0 && chunkCount != 0)
        CheckFailed("chunks without a stsc run", stsc.begin);
    // A run holds for its first chunk up to the next run's first chunk. With 4 chunks, runs (1, 3)
    // and (3, 2) give chunks 1 and 2 three samples each and chunks 3 and 4 two each: 10 in all.
    uint64_t sample = 0;
    for (uint32_t run = 0; run < runCount; ++run) {
        const uint64_t at = runsAt + uint64_t(run) * 12;
        const uint32_t first = r.U32(at);
        const uint32_t perChunk = r.U32(at + 4);
        const uint32_t next = run + 1 < runCount ? r.U32(at + 12) : chunkCount + 1;
        if (first == 0 || (run == 0 && first != 1))
            CheckFailed("stsc does not start at chunk 1", stsc.begin);
        // Strictly rising starts put each chunk in exactly one run, and the upper bound keeps
        // chunk - 1 inside the offset table.
        if (next <= first || next > uint64_t(chunkCount) + 1)
            CheckFailed("stsc runs out of order or past the chunk table", at);
        for (uint32_t chunk = first; chunk < next; ++chunk) {
            uint64_t offset = wide ? r.U64(offsetsAt + uint64_t(chunk - 1) * 8)
                                   : r.U32(offsetsAt + uint64_t(chunk - 1) * 4);
            // Samples of a chunk lie back to back, so only the first offset comes from the table.
            for (uint32_t k = 0; k < perChunk; ++k, ++sample) {
                // Must come before the size is read, since sample indexes the stsz table.
                if (sample >= sampleCount)
                    CheckFailed("stsc runs over more samples than stsz holds", stsc.begin);
                const uint32_t size = fixedSize ? fixedSize : r.U32(sizesAt + sample * 4);
                // In media data from 100 to 200, a sample of 20 bytes at 190 fails because only 10
                // remain; an empty sample at 200 passes.
                if (offset < mdatBegin || offset > mdatEnd || size > mdatEnd - offset)
                    CheckFailed("sample outside the media data", offset);
                track.samples.push_back({offset, size});
                offset += size;
            }
        }
    }
    if (sample != sampleCount)
        CheckFailed("stsz holds samples that no chunk has", stsz.begin);
    return track;
}

}  // namespace

Mp4Layout CheckMp4(const uint8_t* data, size_t size)
{
    const Reader r(data, size);
    const std::vector<Box> top = r.Children(0, size, true);
    const Box* mdat = Find(top, "mdat");
    const Box* moov = Find(top, "moov");
    if (!mdat)
        CheckFailed("no media data box", 0);
    if (!moov)
        CheckFailed("no movie box", 0);

    Mp4Layout layout;
    layout.mdatBegin = mdat->payload;
    layout.mdatEnd = mdat->end;
    // Other children of moov are skipped, and tracks keep their order in the file.
    for (const Box& child : r.Children(moov->payload, moov->end, false)) {
        if (Is(child, "trak"))
            layout.tracks.push_back(CheckTrack(r, child, layout.mdatBegin, layout.mdatEnd));
    }
    return layout;
}

}  // namespace fuzz
