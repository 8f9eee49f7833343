// Handler, media information and media boxes, byte for byte, and the size of
// every box of the media tree against the bytes it writes.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "box_bytes.h"
#include "trak/CMp4MdiaAtom.h"

using namespace boxtest;

namespace {

// Compares the bytes and sizes the box classes produce with expected values put together by hand.
// The constants nest as the boxes do, so a parent's expected bytes are built from those of its
// children. For whole media boxes, Make turns a kind number into a filled box plus callbacks that
// hide which sample table is behind it, and one loop then drives all kinds through the same steps.
// The remaining tests pin down single layouts by adding up the sizes of the boxes that come first.
std::vector<uint8_t> Hdlr(const char* type, const char* subtype, const char* name)
{
    // 33 is the fixed part: 8 header, 4 version and flags, 4 type, 4 subtype, 12 zeros and 1 count
    // byte for the name. "VideoHandler" adds 12 and gives 45.
    return Be().U32(uint32_t(33 + strlen(name))).Type("hdlr").U32(0).Type(type).Type(subtype)
        .Zeros(12).Counted(name);
}

// These constants are initialised from top to bottom, so each one has to stay below those it uses.
// The size 28 is 8 header, 4 version and flags, 4 entry count and the 12-byte "url " entry. Flag 1
// in that entry says the media data is in the same file, so no location follows.
const std::vector<uint8_t> kDref = Be().U32(28).Type("dref").U32(0).U32(1).U32(12).Type("url ").U32(1);
const std::vector<uint8_t> kDinf = Be().U32(36).Type("dinf").Raw(kDref);
const std::vector<uint8_t> kVmhd = Be().U32(20).Type("vmhd").U32(1).Zeros(8);
const std::vector<uint8_t> kSmhd = Be().U32(16).Type("smhd").U32(0).U32(0);
const std::vector<uint8_t> kGmin =
    Be().U32(24).Type("gmin").U32(0).U16(0x40).U16(0x8000).U16(0x8000).U16(0x8000).U32(0);
// 8 header bytes and a matrix of nine 32-bit values: 8 + 36 = 44.
const std::vector<uint8_t> kText = Be().U32(44).Type("text").Unity();
// Two boxes, the outer "tmcd" around "tcmi". The inner size is 8 + 4 + 8 + 6 + 6 + 14 = 46, where
// 14 is the count byte and the 13 letters of the font name; the outer header makes it 54.
const std::vector<uint8_t> kTcmi = Be().U32(54).Type("tmcd").U32(46).Type("tcmi").U32(0)
                                       .U16(0).U16(1).U16(12).U16(0)
                                       .U16(0xFFFF).U16(0xFFFF).U16(0xFFFF).Zeros(6)
                                       .Counted("Lucida Grande");
// 8 + 24 + 44 + 54 = 130.
const std::vector<uint8_t> kGmhd = Be().U32(130).Type("gmhd").Raw(kGmin).Raw(kText).Raw(kTcmi);
// 8 + 4 + 24 + 44 = 80: the extra 4 are version and flags, and there is no timecode box inside.
const std::vector<uint8_t> kNmhd = Be().U32(80).Type("nmhd").U32(0).Raw(kGmin).Raw(kText);
const std::vector<uint8_t> kDataHdlr = Hdlr("dhlr", "url ", "DataHandler");

std::vector<uint8_t> Slice(const std::vector<uint8_t>& b, size_t at)
{
    // Cuts out one box by its own size field. The position must be the start of a box that lies
    // wholly inside the buffer.
    return std::vector<uint8_t>(b.begin() + at, b.begin() + at + ReadU32(b, at));
}

const uint8_t kSps[10] = {0x67, 0x42, 0xC0, 0x1E, 1, 2, 3, 4, 5, 6};
const uint8_t kPps[4] = {0x68, 0xCE, 0x3C, 0x80};

}  // namespace

TEST(HandlerBoxes, FiveKindsWithCountedNames)
{
    Out out;
    CMp4VideoHdlrAtom video(&out.io);
    CMp4AudioHdlrAtom audio(&out.io);
    CMp4SubtHdlrAtom timecode(&out.io);
    CMp4SubtitleHdlrAtom caption(&out.io);
    CMp4UrlHdlrAtom data(&out.io);
    struct Case {
        CMp4HdlrAtom* box;
        std::vector<uint8_t> expected;
        // Written out separately from the formula in Hdlr, so the two check each other: both
        // 15-letter names give 33 + 15 = 48.
        uint32_t size;
    } cases[] = {
        {&video, Hdlr("mhlr", "vide", "VideoHandler"), 45},
        {&audio, Hdlr("mhlr", "soun", "SoundHandler"), 45},
        {&timecode, Hdlr("mhlr", "tmcd", "TimeCodeHandler"), 48},
        // Readers find caption tracks by "clcp" in the handler-type position.
        {&caption, Hdlr("mhlr", "clcp", "korvanta stream"), 48},
        {&data, kDataHdlr, 44},
    };
    for (auto& c : cases) {
        // Offset 16 is the subtype, behind 8 header bytes, 4 of version and flags and the 4-byte
        // type.
        SCOPED_TRACE(ReadType(c.expected, 16));
        EXPECT_EQ(c.box->GetSize(), c.size);
        EXPECT_EQ(Written(*c.box, out.io), c.expected);
        // A repeated write must give the same bytes, so writing may not leave anything behind in
        // the box that changes the next result.
        EXPECT_EQ(Written(*c.box, out.io), c.expected);
    }
}

TEST(MediaInfoLeaves, FixedBoxes)
{
    Out out;
    CMp4DrefAtom dref(&out.io);
    CMp4DinfAtom dinf(&out.io);
    CMp4VmhdAtom vmhd(&out.io);
    CMp4SmhdAtom smhd(&out.io);
    CMp4GminAtom gmin(&out.io);
    CMp4TextAtom text(&out.io);
    CMp4TcmiAtom tcmi(&out.io);
    CMp4GmhdAtom gmhd(&out.io);
    CMp4NmhdAtom nmhd(&out.io);
    struct Case {
        const char* name;
        CMp4Atom* box;
        const std::vector<uint8_t>& expected;
    } cases[] = {
        {"dref", &dref, kDref}, {"dinf", &dinf, kDinf}, {"vmhd", &vmhd, kVmhd},
        {"smhd", &smhd, kSmhd}, {"gmin", &gmin, kGmin}, {"text", &text, kText},
        {"tcmi", &tcmi, kTcmi}, {"gmhd", &gmhd, kGmhd},
        // A full box: version and flags before the children.
        {"nmhd", &nmhd, kNmhd},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The size is asked before the first write here, so a box has to know it without having
        // been written.
        EXPECT_EQ(c.box->GetSize(), c.expected.size());
        EXPECT_EQ(Written(*c.box, out.io), c.expected);
        EXPECT_EQ(Written(*c.box, out.io), c.expected);
    }
}

namespace {

// One media box of each kind, filled as a track set-up would fill it.
struct Media {
    const char* name;
    // Owns the box that the callbacks below point into. Moving a Media moves only the pointer, so
    // they stay valid, but none may be called once the box is gone.
    std::unique_ptr<CMp4MdiaAtom> mdia;
    std::function<void(uint64_t offset, uint32_t size, uint64_t time, bool chunk)> add;
    std::function<void()> useCo64;
    std::vector<std::string> minfChildren;
    // 8 for the minf header plus the media header, 44 for the data handler and 36 for dinf. Video:
    // 8 + 20 + 44 + 36 = 108; audio, with a 16-byte header: 104; gmhd: 218; nmhd: 168.
    uint32_t minfFixed;  // minf size without the sample table
};

// Kinds: 0 video, 1 audio, 2 captions, 3 timecode with gmhd, 4 timecode with nmhd. The box is
// owned by the result from its first assignment on; the raw pointer only serves the rest of the
// set-up and the callbacks.
Media Make(int kind, IBaseIO* io)
{
    Media m;
    switch (kind) {
    case 0: {
        auto* mdia = new CMp4VideoMdiaAtom(io);
        m = {"video", std::unique_ptr<CMp4MdiaAtom>(mdia), nullptr, nullptr,
             {"vmhd", "hdlr", "dinf", "stbl"}, 108};
        auto& stbl = mdia->GetMinf().GetStbl();
        _VIDEO_CODEC_DATA codec{};
        // The codec data holds pointers to these arrays, which have static lifetime.
        codec.sps = kSps;
        codec.spsLength = sizeof kSps;
        codec.pps = kPps;
        codec.ppsLength = sizeof kPps;
        stbl.SetSize(320, 240);
        stbl.SetAvcConfig(&codec);
        stbl.SetFrameDuration(40);
        m.add = [&stbl](uint64_t o, uint32_t s, uint64_t t, bool c) {
            stbl.AddSample(o, s, t, t, c);
            stbl.AddSyncSample(1);
        };
        m.useCo64 = [mdia] { mdia->GetMinf().SetUseCo64(); };
        break;
    }
    case 1: {
        auto* mdia = new CMp4AudioMdiaAtom(io);
        m = {"audio", std::unique_ptr<CMp4MdiaAtom>(mdia), nullptr, nullptr,
             {"smhd", "hdlr", "dinf", "stbl"}, 104};
        auto& stbl = mdia->GetMinf().GetStbl();
        const uint8_t asc[2] = {0x11, 0x90};
        stbl.SetSampleRate(48000);
        stbl.SetTrackId(2);
        stbl.SetDecoderConfig(asc, 2);
        m.add = [&stbl](uint64_t o, uint32_t s, uint64_t t, bool c) { stbl.AddSample(o, s, t, t, c); };
        m.useCo64 = [mdia] { mdia->GetMinf().SetUseCo64(); };
        break;
    }
    case 2: {
        auto* mdia = new CMp4SubtitleMdiaAtom(io);
        m = {"captions", std::unique_ptr<CMp4MdiaAtom>(mdia), nullptr, nullptr,
             {"gmhd", "hdlr", "dinf", "stbl"}, 218};
        auto& stbl = mdia->GetMinf().GetStbl();
        stbl.SetCodec(1);
        stbl.SetFrameDuration(0);
        m.add = [&stbl](uint64_t o, uint32_t s, uint64_t t, bool c) { stbl.AddSample(o, s, t, t, c); };
        m.useCo64 = [mdia] { mdia->GetMinf().SetUseCo64(); };
        break;
    }
    default: {
        const bool nmhd = kind == 4;
        auto* mdia = new CMp4TCMdiaAtom(io);
        m = {nmhd ? "timecode nmhd" : "timecode gmhd", std::unique_ptr<CMp4MdiaAtom>(mdia), nullptr,
             nullptr, {nmhd ? "nmhd" : "gmhd", "hdlr", "dinf", "stbl"}, nmhd ? 168u : 218u};
        mdia->GetMinf().SetUseNmhd(nmhd);
        mdia->SetEntryTimeScale(25);
        mdia->SetFrameDuration(1);
        auto& stbl = mdia->GetMinf().GetStbl();
        stbl.SetNumberOfFrames(25);
        stbl.SetDuration(125);
        // Size and time are dropped, as this table takes only an offset and the chunk flag. The
        // uniform and listed runs therefore feed it the same samples.
        m.add = [&stbl](uint64_t o, uint32_t, uint64_t, bool c) { stbl.AddSample(o, c); };
        m.useCo64 = [mdia] { mdia->GetMinf().SetUseCo64(); };
        break;
    }
    }
    return m;
}

}  // namespace

// Every kind in both versions, with 32- and 64-bit offsets and uniform and
// listed sample sizes: each size asked right after a write equals the bytes
// written, every size field agrees with its children, and a second write
// without a sample between gives the same bytes.
TEST(MediaBoxes, SizesEqualBytesOverEveryCombination)
{
    // 5 kinds times 2 versions, 2 offset widths and 2 size patterns make 40 boxes, each built
    // afresh; the trace names the combination that failed.
    for (int kind = 0; kind < 5; ++kind) {
        for (int v1 = 0; v1 < 2; ++v1) {
            for (int co64 = 0; co64 < 2; ++co64) {
                for (int uniform = 0; uniform < 2; ++uniform) {
                    Out out;
                    Media m = Make(kind, &out.io);
                    SCOPED_TRACE(std::string(m.name) + (v1 ? " v1" : " v0") +
                                 (co64 ? " co64" : " stco") + (uniform ? " uniform" : " listed"));
                    if (v1)
                        m.mdia->SetVersion1();
                    if (co64)
                        m.useCo64();
                    m.mdia->SetTimeScale(1000);
                    // Nine samples with the chunk flag on 0, 4 and 8 give runs of 4, 4 and 1, so
                    // the last run is shorter than the others. Listed sizes go from 100 to 108,
                    // and 9 steps of 40 make the duration of 360 set below.
                    for (uint32_t i = 0; i < 9; ++i)
                        m.add(4096 + 1000 * i, uniform ? 100 : 100 + i, 40 * i, i % 4 == 0);
                    m.mdia->SetDuration(360);

                    const auto bytes = Written(*m.mdia, out.io);
                    ASSERT_EQ(m.mdia->GetSize(), bytes.size());
                    ASSERT_EQ(ReadU32(bytes, 0), bytes.size());
                    EXPECT_EQ(ReadType(bytes, 4), "mdia");
                    EXPECT_EQ(Written(*m.mdia, out.io), bytes);

                    // Stops the test on a mismatch, because the lines below use the position of
                    // "minf" without checking that it was found. Children start at 8, behind the
                    // mdia header.
                    ASSERT_EQ(Children(bytes, 8, bytes.size()),
                              (std::vector<std::string>{"mdhd", "hdlr", "minf"}));
                    // Version 1 widens the creation time, modification time and duration from 4 to
                    // 8 bytes each: 32 + 12 = 44.
                    EXPECT_EQ(ReadU32(bytes, 8), v1 ? 44u : 32u);
                    const size_t minf = Find(bytes, 8, bytes.size(), "minf");
                    const size_t minfEnd = minf + ReadU32(bytes, minf);
                    ASSERT_EQ(Children(bytes, minf + 8, minfEnd), m.minfChildren);
                    const size_t stbl = Find(bytes, minf + 8, minfEnd, "stbl");
                    // Holds because the sample table is the last child, so its distance from the
                    // start of minf is the size of all that precedes it.
                    EXPECT_EQ(stbl - minf, m.minfFixed);
                    const size_t stblEnd = stbl + ReadU32(bytes, stbl);
                    const auto tables = Children(bytes, stbl + 8, stblEnd);
                    ASSERT_FALSE(tables.empty());
                    EXPECT_NE(tables.back(), "!");
                    const char* offsets = co64 ? "co64" : "stco";
                    EXPECT_NE(Find(bytes, stbl + 8, stblEnd, offsets), std::string::npos);
                    const size_t stsz = Find(bytes, stbl + 8, stblEnd, "stsz");
                    // The timecode track's samples are always 4 bytes.
                    const bool isUniform = uniform || kind >= 3;
                    // 20 bytes are the header, version and flags, the common size and the count.
                    // Sizes that differ add a list of 4 bytes per sample: 20 + 36 = 56 for nine.
                    EXPECT_EQ(ReadU32(bytes, stsz), isUniform ? 20u : 20u + 4 * 9);
                }
            }
        }
    }
}

TEST(MediaBoxes, VideoMediaBoxLayout)
{
    Out out;
    Media m = Make(0, &out.io);
    m.add(48, 1000, 0, true);
    m.mdia->SetTimeScale(25);
    m.mdia->SetDuration(1);
    const auto bytes = Written(*m.mdia, out.io);
    // mdia header 8, mdhd 32 and the video handler 45 put minf at 85.
    const size_t minf = 8 + 32 + 45;
    // The sample table's size is taken from the output, since its contents aren't under test here;
    // everything around it is checked exactly.
    const uint32_t stblSize = ReadU32(bytes, minf + 108);
    EXPECT_EQ(bytes.size(), 8u + 32 + 45 + 108 + stblSize);
    EXPECT_EQ(Slice(bytes, 8), std::vector<uint8_t>(Be().U32(32).Type("mdhd").U32(0).U32(0).U32(0)
                                                        .U32(25).U32(1).U16(0x55C4).U16(0)));
    EXPECT_EQ(Slice(bytes, 40), Hdlr("mhlr", "vide", "VideoHandler"));
    // The minf size field has to include the table as well, while only the 108 bytes in front of
    // the table are compared.
    const std::vector<uint8_t> minfHead = Be().U32(108 + stblSize).Type("minf")
                                              .Raw(kVmhd).Raw(kDataHdlr).Raw(kDinf);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + minf, bytes.begin() + minf + 108), minfHead);
    EXPECT_EQ(ReadType(bytes, minf + 108 + 4), "stbl");
}

TEST(MediaBoxes, TimecodeMediaHeaderChoice)
{
    Out out;
    CMp4TCMdiaAtom mdia(&out.io);
    auto& minf = mdia.GetMinf();
    minf.GetStbl().AddSample(100, true);
    minf.GetStbl().SetDuration(50);
    // No choice has been made yet, so this also fixes gmhd as the default. The same object is then
    // switched and written again, which shows that the header can still change after a write.
    auto gmhd = Written(minf, out.io);
    EXPECT_EQ(minf.GetSize(), gmhd.size());
    EXPECT_EQ(Slice(gmhd, 8), kGmhd);
    minf.SetUseNmhd(true);
    auto nmhd = Written(minf, out.io);
    EXPECT_EQ(minf.GetSize(), nmhd.size());
    EXPECT_EQ(Slice(nmhd, 8), kNmhd);
    // The headers differ by 130 - 80 = 50, and nothing else in minf may change in size.
    EXPECT_EQ(gmhd.size() - nmhd.size(), 50u);
    // Behind the header: data handler, dinf, the timecode table.
    EXPECT_EQ(Children(nmhd, 8, nmhd.size()),
              (std::vector<std::string>{"nmhd", "hdlr", "dinf", "stbl"}));
    EXPECT_EQ(Slice(nmhd, 8 + 80), kDataHdlr);
    EXPECT_EQ(Slice(nmhd, 8 + 80 + 44), kDinf);
}

TEST(MediaBoxes, CaptionMediaInformationCarriesTheTimecodePair)
{
    Out out;
    CMp4SubtitleMdiaAtom mdia(&out.io);
    mdia.GetMinf().GetStbl().AddSample(0, 2, 0, 0, true);
    const auto bytes = Written(mdia, out.io);
    EXPECT_EQ(Slice(bytes, 40), Hdlr("mhlr", "clcp", "korvanta stream"));
    // mdia header and mdhd take 40, the caption handler 48 and the minf header 8, so the media
    // header starts at 96.
    EXPECT_EQ(Slice(bytes, 40 + 48 + 8), kGmhd);
}

TEST(MediaBoxes, TotalSampleSizeOnlyForVideoAndAudio)
{
    for (int kind = 0; kind < 5; ++kind) {
        Out out;
        Media m = Make(kind, &out.io);
        SCOPED_TRACE(m.name);
        m.add(0, 700, 0, true);
        m.add(700, 300, 40, false);
        // 700 + 300 = 1000 for kinds 0 and 1. The other kinds get the same two calls but must
        // report 0.
        EXPECT_EQ(m.mdia->GetTotalSampleSize(), kind < 2 ? 1000u : 0u);
    }
}

TEST(MediaBoxes, TimecodeEntryTakesTheForwardedValues)
{
    Out out;
    CMp4TCMdiaAtom mdia(&out.io);
    // Time scale and frame duration go in through the media box, which has to pass them on to the
    // sample entry; flags and the frame count are set on the table directly.
    mdia.SetEntryTimeScale(30000);
    mdia.SetFrameDuration(1001);
    mdia.SetTimeScale(30000);
    mdia.GetMinf().GetStbl().SetFlags(1);
    mdia.GetMinf().GetStbl().SetNumberOfFrames(30);
    mdia.GetMinf().GetStbl().AddSample(0, true);
    const auto bytes = Written(mdia, out.io);
    EXPECT_EQ(ReadU32(bytes, 8 + 20), 30000u);  // mdhd timescale
    // The timecode handler is 48 bytes, so minf starts at 88, and with the default gmhd the table
    // follows 218 bytes later.
    const size_t minf = 8 + 32 + 48;
    const size_t stbl = minf + 218;
    ASSERT_EQ(ReadType(bytes, stbl + 4), "stbl");
    // Skips the stbl header of 8 and the 16 bytes before the first entry of the sample
    // description: header, version and flags, and entry count. This relies on that box being the
    // first child of stbl.
    const size_t entry = stbl + 8 + 16;
    EXPECT_EQ(ReadType(bytes, entry + 4), "tmcd");
    // In the entry, 8 header bytes, 8 common sample entry bytes and 4 reserved ones come first, so
    // flags are at 20, time scale at 24, frame duration at 28 and the one-byte frame count at 32.
    // 30000 / 1001 is about 29.97 frames a second, counted as 30.
    EXPECT_EQ(ReadU32(bytes, entry + 20), 1u);
    EXPECT_EQ(ReadU32(bytes, entry + 24), 30000u);
    EXPECT_EQ(ReadU32(bytes, entry + 28), 1001u);
    EXPECT_EQ(bytes[entry + 32], 30);
}
