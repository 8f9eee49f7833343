// Movie and track header boxes and the matrix writer, byte for byte.
#include <gtest/gtest.h>

#include "box_bytes.h"
#include "moov/CMp4MvhdAtom.h"
#include "trak/CMp4EdtsAtom.h"
#include "trak/CMp4MdhdAtom.h"
#include "trak/CMp4TkhdAtom.h"

using namespace boxtest;

namespace {

// Its low 32 bits are 5, so a duration cut to 32 bits would show up as 5.
constexpr uint64_t kBig = 0x1'0000'0005ull;  // needs 64 bits

// Builds the expected movie header. Version 1 widens creation time, modification time and duration
// from 4 to 8 bytes, which is the 12 bytes between 108 and 120.
std::vector<uint8_t> Mvhd(bool v1, uint64_t duration, uint32_t nextTrackId)
{
    Be b;
    b.U32(v1 ? 120 : 108).Type("mvhd").U8(v1).U24(0);
    if (v1)
        b.U64(0).U64(0).U32(1000).U64(duration);
    else
        b.U32(0).U32(0).U32(1000).U32(uint32_t(duration));
    // Rate 1.0 as 16.16 and volume 1.0 as 8.8 fixed point, then reserved bytes, the unity matrix,
    // 24 zero bytes and the next track ID: 80 bytes in either version.
    b.U32(0x10000).U16(0x100).U16(0).Zeros(8).Unity().Zeros(24).U32(nextTrackId);
    return b;
}

// Builds the expected track header. Flag bit 0 means enabled and bit 1 in the movie, so 3 is a
// normal track and 2 a disabled one.
std::vector<uint8_t> Tkhd(bool v1, uint32_t flags, uint32_t id, uint64_t duration, uint16_t group,
                          uint16_t volume, uint32_t width, uint32_t height)
{
    Be b;
    b.U32(v1 ? 104 : 92).Type("tkhd").U8(v1).U24(flags);
    if (v1)
        b.U64(0).U64(0).U32(id).U32(0).U64(duration);
    else
        b.U32(0).U32(0).U32(id).U32(0).U32(uint32_t(duration));
    // Width and height are 16.16 fixed point, so 65535 is the largest whole value the shift can
    // hold in 32 bits.
    b.Zeros(8).U16(0).U16(group).U16(volume).U16(0).Unity().U32(width << 16).U32(height << 16);
    return b;
}

// One edit that plays the whole duration from media time 0 at rate 1.0 (0x10000). Only duration
// and media time widen in version 1, hence 28 and 36 bytes.
std::vector<uint8_t> Elst(bool v1, uint64_t duration)
{
    Be b;
    b.U32(v1 ? 36 : 28).Type("elst").U8(v1).U24(0).U32(1);
    if (v1)
        b.U64(duration).U64(0);
    else
        b.U32(uint32_t(duration)).U32(0);
    return b.U32(0x10000);
}

std::vector<uint8_t> Mdhd(bool v1, uint32_t timeScale, uint64_t duration)
{
    Be b;
    b.U32(v1 ? 44 : 32).Type("mdhd").U8(v1).U24(0);
    if (v1)
        b.U64(0).U64(0).U32(timeScale).U64(duration);
    else
        b.U32(0).U32(0).U32(timeScale).U32(uint32_t(duration));
    // 0x55C4 is the language code "und", packed as three 5-bit letters counted from 0x60: 21, 14
    // and 4.
    return b.U16(0x55C4).U16(0);
}

// Writes a matrix with arbitrary entries through the base's writer.
class MatrixBox : public CMp4Atom
{
public:
    using CMp4Atom::CMp4Atom;
    void Write() override
    {
        // The six arguments fill the first two columns row by row; the writer supplies the third
        // column as 0, 0 and 1.0.
        WriteMatrix(-1, 2, 0, 1, -3, 0x7FFF);
        m_buffer.Flush();
    }
    // Nine entries of four bytes; this box writes no header of its own.
    uint32_t GetSize() override { return 36; }
};

}  // namespace

TEST(MatrixWriter, SixteenDotSixteenEntriesSignExtended)
{
    Out out;
    MatrixBox box(&out.io);
    // -1 becomes 0xFFFF0000 and -3 becomes 0xFFFD0000. The last entry is 2.30 fixed point, so its
    // 1.0 is 0x40000000 and not 0x10000.
    EXPECT_EQ(Written(box, out.io),
              std::vector<uint8_t>(Be().U32(0xFFFF0000).U32(0x20000).U32(0)
                                       .U32(0).U32(0x10000).U32(0)
                                       .U32(0xFFFD0000).U32(0x7FFF0000).U32(0x40000000)));
}

TEST(HeaderBoxes, MovieHeader)
{
    Out out;
    CMp4MvhdAtom mvhd(&out.io);
    EXPECT_EQ(mvhd.GetTimeScale(), 1000u);
    // Fresh: next_track_ID 2, duration 0, timescale 1000.
    EXPECT_EQ(mvhd.GetSize(), 108u);
    EXPECT_EQ(Written(mvhd, out.io), Mvhd(false, 0, 2));

    // The header stores the next free ID, so a highest track ID of 3 is written as 4.
    mvhd.SetMaxTrackId(3);
    mvhd.SetDuration(5000);
    EXPECT_EQ(Written(mvhd, out.io), Mvhd(false, 5000, 4));
    mvhd.SetVersion1();
    EXPECT_EQ(mvhd.GetSize(), 120u);
    EXPECT_EQ(Written(mvhd, out.io), Mvhd(true, 5000, 4));
    // A second write has to give the same bytes, so writing must not change the box.
    EXPECT_EQ(Written(mvhd, out.io), Mvhd(true, 5000, 4));
    // The output keeps growing over the four writes, while the comparisons above each see the
    // bytes of a single box.
    EXPECT_EQ(out.io.GetLength(), 108u * 2 + 120 * 2);
}

TEST(HeaderBoxes, TrackHeaderByTrackKind)
{
    // The expected headers differ by kind: video has volume 0 and a size, audio has alternate
    // group 1, and timecode has flags 2 instead of 3.
    struct Case {
        const char* name;
        bool video, audio, timecode, v1;
        std::vector<uint8_t> expected;
    } cases[] = {
        {"video", true, false, false, false, Tkhd(false, 3, 1, 5000, 0, 0, 320, 240)},
        {"video v1", true, false, false, true, Tkhd(true, 3, 1, 5000, 0, 0, 320, 240)},
        {"audio", false, true, false, false, Tkhd(false, 3, 1, 5000, 1, 0x100, 0, 0)},
        {"timecode", false, false, true, false, Tkhd(false, 2, 1, 5000, 0, 0x100, 0, 0)},
        {"timecode v1", false, false, true, true, Tkhd(true, 2, 1, 5000, 0, 0x100, 0, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Out out;
        CMp4TkhdAtom tkhd(&out.io);
        if (c.audio)
            tkhd.SetAlternateGroup(1);
        if (c.timecode)
            tkhd.SetDisabled();
        if (c.v1)
            tkhd.SetVersion1();
        tkhd.SetTrackId(1);
        tkhd.SetDuration(5000);
        if (c.video)
            tkhd.SetSize(320, 240);
        // The size is asked for before the first write, so it has to be right without one.
        EXPECT_EQ(tkhd.GetSize(), c.expected.size());
        EXPECT_EQ(Written(tkhd, out.io), c.expected);
        EXPECT_EQ(Written(tkhd, out.io), c.expected);
    }
}

TEST(HeaderBoxes, VideoTrackHeaderWithoutWidthHasFullVolume)
{
    Out out;
    CMp4TkhdAtom tkhd(&out.io);
    tkhd.SetTrackId(2);
    // The volume depends on the width alone: a height of 1080 with width 0 still gives full
    // volume, 0x100.
    tkhd.SetSize(0, 1080);
    EXPECT_EQ(Written(tkhd, out.io), Tkhd(false, 3, 2, 0, 0, 0x100, 0, 1080));
    tkhd.SetSize(65535, 65535);  // the largest record values still fit
    EXPECT_EQ(Written(tkhd, out.io), Tkhd(false, 3, 2, 0, 0, 0, 65535, 65535));
}

TEST(HeaderBoxes, EditListAndEditBox)
{
    for (bool v1 : {false, true}) {
        SCOPED_TRACE(v1 ? "version 1" : "version 0");
        Out out;
        CMp4EdtsAtom edts(&out.io);
        if (v1)
            edts.SetVersion1();
        edts.SetDuration(2000);
        const auto elst = Elst(v1, 2000);
        // The edit box adds only its 8-byte header to the list: 8 + 28 = 36, or 8 + 36 = 44.
        // Setting version and duration on it has to reach the list inside.
        const std::vector<uint8_t> expected = Be().U32(uint32_t(8 + elst.size())).Type("edts").Raw(elst);
        EXPECT_EQ(edts.GetSize(), v1 ? 44u : 36u);
        EXPECT_EQ(Written(edts, out.io), expected);
        EXPECT_EQ(Written(edts, out.io), expected);

        CMp4ElstAtom alone(&out.io);
        if (v1)
            alone.SetVersion1();
        alone.SetDuration(77);
        EXPECT_EQ(alone.GetSize(), v1 ? 36u : 28u);
        EXPECT_EQ(Written(alone, out.io), Elst(v1, 77));
    }
}

TEST(HeaderBoxes, MediaHeader)
{
    Out out;
    CMp4MdhdAtom mdhd(&out.io);
    // A fresh media header has timescale 1000 and duration 0.
    EXPECT_EQ(Written(mdhd, out.io), Mdhd(false, 1000, 0));
    mdhd.SetTimeScale(48000);
    mdhd.SetDuration(96000);
    EXPECT_EQ(mdhd.GetSize(), 32u);
    EXPECT_EQ(Written(mdhd, out.io), Mdhd(false, 48000, 96000));
    mdhd.SetVersion1();
    EXPECT_EQ(mdhd.GetSize(), 44u);
    EXPECT_EQ(Written(mdhd, out.io), Mdhd(true, 48000, 96000));
}

// A duration that needs 64 bits is written whole in version 1, never cut to
// its low 32 bits; the size follows. 0xFFFFFFFF still fits version 0.
TEST(HeaderBoxes, DurationsPastThirtyTwoBitsSwitchToVersion1)
{
    for (uint64_t duration : {uint64_t(0xFFFFFFFFull), kBig}) {
        SCOPED_TRACE(duration);
        // The boundary is exact: 0xFFFFFFFF stays in version 0 and the next larger value would
        // not.
        const bool v1 = duration > 0xFFFFFFFFull;
        Out out;
        CMp4MvhdAtom mvhd(&out.io);
        mvhd.SetDuration(duration);
        EXPECT_EQ(mvhd.GetSize(), v1 ? 120u : 108u);
        EXPECT_EQ(Written(mvhd, out.io), Mvhd(v1, duration, 2));

        CMp4TkhdAtom tkhd(&out.io);
        tkhd.SetTrackId(1);
        tkhd.SetDuration(duration);
        EXPECT_EQ(tkhd.GetSize(), v1 ? 104u : 92u);
        EXPECT_EQ(Written(tkhd, out.io), Tkhd(v1, 3, 1, duration, 0, 0x100, 0, 0));

        CMp4EdtsAtom edts(&out.io);
        edts.SetDuration(duration);
        EXPECT_EQ(edts.GetSize(), v1 ? 44u : 36u);
        const auto bytes = Written(edts, out.io);
        // Skips the 8-byte header of the edit box to compare only the list inside.
        EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 8, bytes.end()), Elst(v1, duration));

        CMp4MdhdAtom mdhd(&out.io);
        mdhd.SetDuration(duration);
        EXPECT_EQ(mdhd.GetSize(), v1 ? 44u : 32u);
        EXPECT_EQ(Written(mdhd, out.io), Mdhd(v1, 1000, duration));
    }
}

// The version-1 offsets of the layouts, read straight from the bytes.
TEST(HeaderBoxes, VersionOneFieldOffsets)
{
    // Reading at fixed offsets does not go through the builders above, so an error shared by
    // builder and box would show here. In the movie header the timescale follows 12 bytes of
    // header and two 8-byte times, at 28.
    Out out;
    CMp4MvhdAtom mvhd(&out.io);
    mvhd.SetVersion1();
    mvhd.SetDuration(kBig);
    auto b = Written(mvhd, out.io);
    EXPECT_EQ(ReadU32(b, 28), 1000u);
    EXPECT_EQ(ReadU64(b, 32), kBig);
    EXPECT_EQ(ReadU32(b, 40), 0x10000u);
    EXPECT_EQ(ReadU32(b, 56), 0x10000u);
    EXPECT_EQ(ReadU32(b, 88), 0x40000000u);
    EXPECT_EQ(ReadU32(b, 116), 2u);

    CMp4TkhdAtom tkhd(&out.io);
    tkhd.SetVersion1();
    tkhd.SetTrackId(7);
    tkhd.SetDuration(kBig);
    tkhd.SetAlternateGroup(-2);
    tkhd.SetSize(1920, 1080);
    b = Written(tkhd, out.io);
    EXPECT_EQ(ReadU32(b, 28), 7u);
    EXPECT_EQ(ReadU64(b, 36), kBig);
    // Layer and alternate group share this word, 16 bits each; -2 is 0xFFFE in the low half and
    // must not spill into the layer.
    EXPECT_EQ(ReadU32(b, 52), 0x0000FFFEu);  // layer 0, alternate group -2
    EXPECT_EQ(ReadU32(b, 60), 0x10000u);
    EXPECT_EQ(ReadU32(b, 96), 1920u << 16);
    EXPECT_EQ(ReadU32(b, 100), 1080u << 16);

    CMp4MdhdAtom mdhd(&out.io);
    mdhd.SetVersion1();
    mdhd.SetTimeScale(90000);
    mdhd.SetDuration(kBig);
    b = Written(mdhd, out.io);
    EXPECT_EQ(ReadU32(b, 28), 90000u);
    EXPECT_EQ(ReadU64(b, 32), kBig);
    EXPECT_EQ(ReadU32(b, 40), 0x55C40000u);
}
