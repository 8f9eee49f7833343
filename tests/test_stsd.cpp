// Sample descriptions and codec configuration boxes, byte for byte.
#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "stsd/AacAudioConfig.h"
#include "stsd/CMp4AudioStsdAtom.h"
#include "stsd/CMp4SubtitleStsdAtom.h"
#include "stsd/CMp4TMCDStsdAutom.h"
#include "stsd/CMp4VideoStsdAtom.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Independent readings of the fixtures: `ffprobe -show_streams` reports
// h264.264 as profile=High level=13 and hevc.265 as profile=Main level=60
// pix_fmt=yuv420p (4:2:0, 8 bits).
constexpr uint8_t kH264ProfileHigh = 100;
constexpr uint8_t kH264Level13 = 13;
constexpr uint8_t kHevcProfileMain = 1;
constexpr uint8_t kHevcLevel60 = 60;
constexpr uint8_t kHevcChroma420 = 1;

// strlen leaves out the terminating zero, so a four-letter name gives exactly the four type bytes.
// A type of zeros can't be spelled this way and comes from Zeros(4) instead.
Bytes Ascii(const char* s)
{
    return Bytes(s, s + strlen(s));
}

// Braced parts such as {1} or {0} pick vector's initializer-list constructor, so they mean one
// byte of that value, not a vector of that length.
Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Big-endian, as box fields are stored: U32(119) gives 00 00 00 77. The casts to uint8_t drop the
// higher bits.
Bytes U32(uint32_t v)
{
    return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

// Takes 32 bits so that sizes pass without a cast, but writes the low 16 alone: 0x12345 would come
// out as 23 45.
Bytes U16(uint32_t v)
{
    return {uint8_t(v >> 8), uint8_t(v)};
}

Bytes Zeros(size_t n)
{
    // The parentheses matter: Bytes{n, 0} would build a list of two bytes instead of n zeros.
    return Bytes(n, 0);
}

// A box: size, type, payload.
Bytes Box(const Bytes& type, const Bytes& payload)
{
    // The size field counts its own 8-byte header, so a box with an empty payload has size 8.
    // Nested boxes are built from the inside out, and each outer size follows from the finished
    // payload.
    return Cat({U32(uint32_t(8 + payload.size())), type, payload});
}

Bytes Box(const char* type, const Bytes& payload)
{
    return Box(Ascii(type), payload);
}

// Copies the whole stream from its start. After two writes it therefore holds both results back to
// back, which the repeat checks compare with Cat({expected, expected}).
Bytes Written(const CBufferIO& io)
{
    return Bytes(io.GetData(), io.GetData() + io.GetLength());
}

// The first NAL unit of each wanted type in an Annex B stream, without start
// codes and without the zero bytes that precede the next start code.
struct NalUnits
{
    std::vector<Bytes> units;
    Bytes Find(int type, bool hevc) const
    {
        for (const Bytes& u : units) {
            // H.264 keeps the type in the low five bits of the first byte (0x67 & 0x1F = 7, an
            // SPS). HEVC keeps it in the six bits above the lowest one (0x40 >> 1 = 32, a VPS).
            if (!u.empty() && (hevc ? (u[0] >> 1) & 0x3F : u[0] & 0x1F) == type)
                return u;
        }
        // A missing type gives an empty vector rather than an error, so callers must check the
        // size before they index into the unit.
        return {};
    }
};

NalUnits ReadAnnexB(const char* name)
{
    // A file that can't be opened reads as no data and yields no units. The caller's size
    // assertions then stop the test.
    std::ifstream in(std::string(KVMP4_TEST_DATA) + "/" + name, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    NalUnits out;
    // npos means that no start code has been met yet. Bytes before the first one belong to no unit
    // and are skipped.
    size_t begin = std::string::npos;
    size_t i = 0;
    // Trimming loses no payload, since a NAL unit never ends in a zero byte. It also handles
    // four-byte start codes: in 00 00 00 01 the match begins at the second zero, and the first is
    // trimmed here.
    auto close = [&](size_t end) {
        while (end > begin && data[end - 1] == 0)
            --end;
        out.units.emplace_back(data.begin() + long(begin), data.begin() + long(end));
    };
    // Written as a sum because data.size() - 3 would wrap around for a file shorter than three
    // bytes.
    while (i + 3 <= data.size()) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            if (begin != std::string::npos)
                close(i);
            i += 3;
            begin = i;
        } else {
            ++i;
        }
    }
    // The last unit has no start code after it to end it, so it is closed at the end of the data.
    if (begin != std::string::npos)
        close(data.size());
    return out;
}

// Captures the default logger's lines while alive.
class LogCapture
{
public:
    // The sink writes into m_stream by reference, so the capture logger must be out of use before
    // that member dies. The destructor body ensures this by restoring the previous logger before
    // the members are destroyed.
    LogCapture() : m_previous(spdlog::default_logger())
    {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(m_stream);
        // Level name and message without a timestamp, so tests can compare whole lines such as
        // "error unknown subtitle codec 3".
        sink->set_pattern("%l %v");
        spdlog::set_default_logger(std::make_shared<spdlog::logger>("stsd_capture", sink));
    }
    ~LogCapture() { spdlog::set_default_logger(m_previous); }
    std::string Text() const { return m_stream.str(); }

private:
    std::shared_ptr<spdlog::logger> m_previous;
    std::ostringstream m_stream;
};

// Runs a write that must throw code; returns what it printed.
template <typename F>
std::string ExpectThrow(int code, F&& write)
{
    testing::internal::CaptureStdout();
    // 0 stands for "nothing was thrown", so a write that returns normally fails the comparison
    // with 49 or 71. Just int exceptions are caught here.
    int thrown = 0;
    try {
        write();
    } catch (int c) {
        thrown = c;
    }
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and doesn't
    // compile in a function that returns a string.
    EXPECT_EQ(thrown, code);
    return testing::internal::GetCapturedStdout();
}

// The fixed fields of a visual sample entry after its size and type.
Bytes VisualEntryFields(uint16_t width, uint16_t height)
{
    // These fields add up to 78 bytes. With the 8-byte box header the entry takes 86, the figure
    // used in the size checks below.
    return Cat({Zeros(6), U16(1), Zeros(16), U16(width), U16(height),
                U32(0x00480000), U32(0x00480000), U32(0), U16(1), Zeros(32), U16(0x18),
                U16(0xFFFF)});
}

Bytes StsdHeaderPayload()
{
    // Version and flags, then an entry count of 1. With the stsd header this makes 16 bytes, so
    // the sample entry starts at offset 16 of the written stream.
    return Cat({U32(0), U32(1)});
}

class Stsd : public testing::Test
{
protected:
    // Opened before each test body, because the boxes under test are constructed with this
    // stream's address and write into it. Tests that need a second, empty stream open a local one
    // the same way.
    void SetUp() override { out.Open(nullptr); }
    CBufferIO out;
};

}  // namespace

TEST_F(Stsd, AvcFromRealStream)
{
    const NalUnits nals = ReadAnnexB("h264.264");
    const Bytes sps = nals.Find(7, false);
    const Bytes pps = nals.Find(8, false);
    // The fixed sizes guard the fixture: the expected box below has 23 and 6 written into its
    // length fields.
    ASSERT_EQ(sps.size(), 23u);
    ASSERT_EQ(pps.size(), 6u);
    // Byte 0 of the set is the NAL header, so the profile is at 1, the compatibility flags at 2
    // and the level at 3. The avcC record repeats these three bytes.
    ASSERT_EQ(sps[1], kH264ProfileHigh);
    ASSERT_EQ(sps[3], kH264Level13);

    _VIDEO_CODEC_DATA data{};
    // The record holds bare pointers into the vectors, which have to stay alive and unchanged
    // while it is in use. The vps fields stay null from the {} above.
    data.sps = sps.data();
    data.spsLength = int16_t(sps.size());
    data.pps = pps.data();
    data.ppsLength = int16_t(pps.size());

    CMp4VideoStsdAtom stsd(&out);
    stsd.SetSize(320, 240);
    stsd.SetAvcConfig(&data);
    // 16 for the stsd header and count, 86 for the entry and 19 for avcC without its sets: 8 of
    // header, 6 fixed bytes, two 2-byte lengths and the PPS count. The total is 150.
    EXPECT_EQ(stsd.GetSize(), 16u + 86 + 19 + 23 + 6);

    // 0xFF is six reserved one bits and 3, for NAL lengths of four bytes. 0xE1 is three reserved
    // one bits and an SPS count of 1, while the PPS count is a plain 1.
    const Bytes avcC =
        Box("avcC", Cat({{1, kH264ProfileHigh, sps[2], kH264Level13, 0xFF, 0xE1}, U16(23), sps,
                         {1}, U16(6), pps}));
    const Bytes expected =
        Box("stsd", Cat({StsdHeaderPayload(),
                         Box("avc1", Cat({VisualEntryFields(320, 240), avcC}))}));
    stsd.Write();
    EXPECT_EQ(Written(out), expected);
    EXPECT_EQ(out.GetLength(), stsd.GetSize());

    // Writing changes nothing: a second write gives the same bytes.
    stsd.Write();
    EXPECT_EQ(Written(out), Cat({expected, expected}));
}

TEST_F(Stsd, AvcUnusableSetsThrow49)
{
    // The sets need a plausible header and no more: in the valid case at the end these bytes are
    // accepted as they stand.
    static const uint8_t kSps[10] = {0x67, 0x64, 0x00, 0x0D, 1, 2, 3, 4, 5, 6};
    static const uint8_t kPps[4] = {0x68, 0xEB, 0xC1, 0x12};
    struct Case
    {
        const uint8_t* sps;
        int16_t spsLength;
        const uint8_t* pps;
        int16_t ppsLength;
        const char* line;
    };
    // The printed sizes are those held by the box, not those passed in: a null pointer or a
    // negative length counts as 0. A length of 3 is reported as given but still refused, since
    // such a set has no level byte at index 3.
    const Case cases[] = {
        {kSps, 3, kPps, 4, "Invalid sps(3) or pps(4) size !"},
        {kSps, 10, nullptr, 4, "Invalid sps(10) or pps(0) size !"},
        {kSps, 10, kPps, 0, "Invalid sps(10) or pps(0) size !"},
        {kSps, -5, kPps, 4, "Invalid sps(0) or pps(4) size !"},
        {kSps, 10, kPps, -1, "Invalid sps(10) or pps(0) size !"},
        {nullptr, 10, kPps, 4, "Invalid sps(0) or pps(4) size !"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        CBufferIO io;
        io.Open(nullptr);
        CMp4AvccAtom avcc(&io);
        // Positional initialisation: the order is sps, pps, vps, each with its length, although
        // HEVC streams send the VPS first.
        const _VIDEO_CODEC_DATA data{c.sps, c.spsLength, c.pps, c.ppsLength, nullptr, 0};
        avcc.SetParameterSets(&data);
        // Storing bad sets passes without an exception, and the failure comes when the box is
        // written.
        const std::string printed = ExpectThrow(49, [&] { avcc.Write(); });
        EXPECT_EQ(printed, std::string("ZodIv4 : Error - ") + c.line + "\n");
        EXPECT_EQ(io.GetLength(), 0u);  // nothing of the box reached the stream
    }

    // Valid sets stored later replace the bad ones: 19 + 10 + 4 bytes.
    CMp4VideoStsdAtom stsd(&out);
    // A separate entry box given usable sets through SetAvcConfig. Its size is 16 + 86 + 33 = 135.
    const _VIDEO_CODEC_DATA good{kSps, 10, kPps, 4, nullptr, 0};
    stsd.SetAvcConfig(&good);
    stsd.Write();
    EXPECT_EQ(stsd.GetSize(), 135u);
    EXPECT_EQ(out.GetLength(), 135u);
    // The entry starts at 16 and spans 86 + 33 = 119 bytes. Its avcC child starts at 16 + 86 = 102
    // with size 33.
    EXPECT_EQ(Bytes(out.GetData() + 16, out.GetData() + 20), U32(119));
    EXPECT_EQ(Bytes(out.GetData() + 102, out.GetData() + 106), U32(33));
}

TEST_F(Stsd, HevcFromRealStream)
{
    const NalUnits nals = ReadAnnexB("hevc.265");
    // 32, 33 and 34 are the HEVC types for VPS, SPS and PPS.
    const Bytes vps = nals.Find(32, true);
    const Bytes sps = nals.Find(33, true);
    const Bytes pps = nals.Find(34, true);
    ASSERT_FALSE(vps.empty());
    ASSERT_FALSE(sps.empty());
    ASSERT_FALSE(pps.empty());

    _VIDEO_CODEC_DATA data{};
    data.vps = vps.data();
    data.vpsLength = int16_t(vps.size());
    data.sps = sps.data();
    data.spsLength = int16_t(sps.size());
    data.pps = pps.data();
    data.ppsLength = int16_t(pps.size());

    CMp4VideoStsdAtom stsd(&out);
    stsd.SetSize(320, 240);
    // The sets are parsed while they are stored, and parse errors go to stdout. Silence here shows
    // that all three were accepted.
    testing::internal::CaptureStdout();
    stsd.SetHevcConfig(&data);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    // Record fields: Main profile, main tier, level 60, 4:2:0 8-bit; the
    // compatibility (Main and Main 10) and constraint flags (progressive,
    // frame-only) are those of the stream's profile_tier_level. One temporal
    // layer, temporal ids nested, 4-byte lengths; no bitstream restriction,
    // so min_spatial_segmentation_idc and parallelismType are 0. The whole box
    // equals the hvcC that ffmpeg's mp4 muxer writes for this stream.
    const Bytes fields = Cat({{1, uint8_t((0 << 6) | (0 << 5) | kHevcProfileMain)}, U32(0x60000000),
                              U32(0x90000000), U16(0), {kHevcLevel60}, U16(0xF000), {0xFC},
                              {uint8_t(0xFC | kHevcChroma420), 0xF8, 0xF8}, U16(0),
                              {uint8_t((1 << 3) | (1 << 2) | 3)}, {3}});
    // One array per set type: the type with its top completeness bit clear, a count of one unit,
    // then the unit with a 16-bit length. That is 5 bytes on top of the unit itself.
    auto array = [](uint8_t type, const Bytes& unit) {
        return Cat({{type}, U16(1), U16(uint32_t(unit.size())), unit});
    };
    const Bytes hvcC = Box("hvcC", Cat({fields, array(32, vps), array(33, sps), array(34, pps)}));
    // 31 is the box header plus 23 bytes of fixed fields. Each array adds 3 bytes of type and
    // count, and the final 6 are the three 2-byte lengths.
    ASSERT_EQ(hvcC.size(), 31 + 3 * 3 + vps.size() + sps.size() + pps.size() + 6);

    const Bytes expected = Box(
        "stsd", Cat({StsdHeaderPayload(), Box("hev1", Cat({VisualEntryFields(320, 240), hvcC}))}));
    EXPECT_EQ(stsd.GetSize(), expected.size());
    stsd.Write();
    stsd.Write();  // finalising the record again changes nothing
    EXPECT_EQ(Written(out), Cat({expected, expected}));
}

TEST_F(Stsd, HevcMissingOrBrokenSetsThrow71)
{
    const NalUnits nals = ReadAnnexB("hevc.265");
    const Bytes vps = nals.Find(32, true);
    const Bytes sps = nals.Find(33, true);
    const Bytes pps = nals.Find(34, true);
    // One case cuts the SPS to 8 bytes, which is a truncation only if the real set is longer.
    ASSERT_GT(sps.size(), 8u);
    const auto len = [](const Bytes& b) { return int16_t(b.size()); };

    struct Case
    {
        const char* name;
        // Points into the three vectors above, so they must outlive the table.
        _VIDEO_CODEC_DATA data;
        const char* setupLine;  // printed while the sets are stored
    };
    // One bad set is enough to refuse the record, even with the other two intact. Absent sets pass
    // silently at storing, while sets that fail to parse print a line there. The write reports all
    // of them in the same way.
    const Case cases[] = {
        {"no vps", {sps.data(), len(sps), pps.data(), len(pps), nullptr, 0}, ""},
        {"vps length 0", {sps.data(), len(sps), pps.data(), len(pps), vps.data(), 0}, ""},
        {"negative pps length", {sps.data(), len(sps), pps.data(), -3, vps.data(), len(vps)}, ""},
        // Cut inside profile_tier_level: the parse fails and the set is dropped.
        {"truncated sps", {sps.data(), 8, pps.data(), len(pps), vps.data(), len(vps)},
         "ZodIv4 : Error - Parse hevc sps fail !\n"},
        // A VPS header with nothing after it.
        {"truncated vps", {sps.data(), len(sps), pps.data(), len(pps), vps.data(), 3},
         "ZodIv4 : Error - Parse hevc vps fail !\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CBufferIO io;
        io.Open(nullptr);
        CMp4HvccAtom hvcc(&io);
        // This capture has to end before ExpectThrow starts its own, since googletest allows one
        // stdout capture at a time.
        testing::internal::CaptureStdout();
        hvcc.SetParameterSets(&c.data);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.setupLine);
        for (int i = 0; i < 2; ++i)  // every write fails the same way
            EXPECT_EQ(ExpectThrow(71, [&] { hvcc.Write(); }), "ZodIv4 : Error - NULL hevc head !\n");
        EXPECT_EQ(io.GetLength(), 0u);
    }

    // Never given any sets at all.
    CMp4HvccAtom fresh(&out);
    EXPECT_EQ(ExpectThrow(71, [&] { fresh.Write(); }), "ZodIv4 : Error - NULL hevc head !\n");
}

TEST_F(Stsd, VideoWithoutCodecHasZeroTypeAndNoBox)
{
    CMp4VideoStsdAtom stsd(&out);
    stsd.SetSize(640, 480);
    // 16 + 86: without a codec the entry is complete but has no configuration box behind its fixed
    // fields.
    EXPECT_EQ(stsd.GetSize(), 102u);
    stsd.Write();
    EXPECT_EQ(Written(out),
              Box("stsd", Cat({StsdHeaderPayload(), Box(Zeros(4), VisualEntryFields(640, 480))})));
}

TEST(StsdAac, MakeAudioSpecificConfig)
{
    struct Case
    {
        uint32_t objectType, rate, channels;
        uint8_t b0, b1;
    };
    // The 16 bits are object type (5), rate index (4), channels (4) and three zeros. For 2, 48000,
    // 2 that is 00010 0011 0010 000, or 0x11 0x90, so the index straddles the two bytes.
    const Case cases[] = {
        {2, 48000, 2, 0x11, 0x90},  // LC, index 3, stereo
        {2, 44100, 1, 0x12, 0x08},  // LC, index 4, mono
        {2, 44100, 2, 0x12, 0x10},
        {2, 7350, 2, 0x16, 0x10},   // 7350 Hz has index 12 of its own
        {2, 44000, 2, 0x12, 0x10},  // a rate outside the table takes index 4
        {2, 0, 2, 0x12, 0x10},
        {5, 96000, 6, 0x28, 0x30},  // SBR, index 0, 5.1
        {31, 8000, 15, 0xFD, 0xF8},  // largest object type and channel count, index 11
        {1, 22050, 0, 0x0B, 0x80},   // index 7: its low bit lands in byte 1
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.objectType << " " << c.rate << " " << c.channels);
        uint8_t config[2] = {0, 0};
        ASSERT_TRUE(AacMakeAudioSpecificConfig(c.objectType, c.rate, c.channels, config));
        EXPECT_EQ(config[0], c.b0);
        EXPECT_EQ(config[1], c.b1);

        uint32_t objectType = 0, rate = 0, channels = 0;
        AacParseAudioSpecificConfig(config, objectType, rate, channels);
        EXPECT_EQ(objectType, c.objectType);
        // Compared through the table, not with c.rate: inputs such as 44000 or 0 are stored as
        // index 4 and come back as 44100.
        EXPECT_EQ(rate, AacGetSampleRate(AacGetSampleRateIndex(c.rate)));
        EXPECT_EQ(channels, c.channels);
    }
    EXPECT_EQ(AacGetSampleRate(12), 7350u);
    EXPECT_EQ(AacGetSampleRateIndex(7350), 12u);
}

TEST(StsdAac, RefusesFieldsThatDoNotFit)
{
    struct Case
    {
        uint32_t objectType, channels;
    };
    // Object types run from 1 to 31 and channels up to 15. 255 and 0xFFFF would turn into the
    // valid values 31 and 15 if the code masked them to the field width, so they show that such
    // values are refused.
    const Case cases[] = {{0, 2}, {32, 2}, {255, 2}, {2, 16}, {2, 0xFFFF}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.objectType << " " << c.channels);
        LogCapture log;
        uint8_t config[2] = {0xAA, 0xBB};
        EXPECT_FALSE(AacMakeAudioSpecificConfig(c.objectType, 48000, c.channels, config));
        EXPECT_EQ(config[0], 0xAA);  // output untouched
        EXPECT_EQ(config[1], 0xBB);
        // rfind with position 0 can match at the start only, so this tests for a prefix: the first
        // logged line has level error.
        EXPECT_EQ(log.Text().rfind("error ", 0), 0u) << log.Text();
    }
}

TEST(StsdAac, ParseRatesByIndex)
{
    uint32_t objectType = 0, rate = 0, channels = 0;
    const uint8_t lc48kStereo[2] = {0x11, 0x90};
    AacParseAudioSpecificConfig(lc48kStereo, objectType, rate, channels);
    EXPECT_EQ(objectType, 2u);
    EXPECT_EQ(rate, 48000u);
    EXPECT_EQ(channels, 2u);
    // These indexes name no table rate. Index 13 becomes 0x16 0x90: its upper three bits end byte
    // 0 and its low bit leads byte 1. Since rate still holds 48000 from the parse above, the 0
    // must really be written.
    for (uint8_t index = 13; index <= 15; ++index) {
        const uint8_t config[2] = {uint8_t(0x10 | (index >> 1)), uint8_t((index & 1) << 7 | 0x10)};
        AacParseAudioSpecificConfig(config, objectType, rate, channels);
        EXPECT_EQ(rate, 0u) << int(index);
        EXPECT_EQ(objectType, 2u);
        EXPECT_EQ(channels, 2u);
    }
}

namespace {
// esds payload for ES_ID id with the given decoder-specific information.
Bytes Esds(uint16_t id, const Bytes& dsi)
{
    // An absent configuration leaves out the whole descriptor, its 5-byte head included. The two
    // enclosing lengths shrink by the same amount.
    const uint32_t extra = dsi.empty() ? 0 : uint32_t(5 + dsi.size());
    // A tag and a length spread over four bytes of seven bits, where the first three carry the
    // continuation bit 0x80 even if their value is zero.
    auto head = [](uint8_t tag, uint32_t len) {
        return Bytes{tag, uint8_t(0x80 | (len >> 21)), uint8_t(0x80 | ((len >> 14) & 0x7F)),
                     uint8_t(0x80 | ((len >> 7) & 0x7F)), uint8_t(len & 0x7F)};
    };
    // 13 is the fixed part of the decoder descriptor. 27 covers ES_ID and flags (3), that
    // descriptor with its head (18) and the closing descriptor (6). The box is then 8 + 4 + 5 + 27
    // = 44 bytes, plus extra.
    return Box("esds", Cat({U32(0), head(3, 27 + extra), U16(id), {0}, head(4, 13 + extra),
                            {0x40, 0x15, 0, 0, 221}, U32(0), U32(0),
                            dsi.empty() ? Bytes{} : Cat({head(5, uint32_t(dsi.size())), dsi}),
                            head(6, 1), {2}}));
}

Bytes AudioEntry(const Bytes& type, uint16_t rate, const Bytes& esds)
{
    // 28 bytes of fields, so 36 with the header and before esds. The channel field is 2 for the
    // mono case too; the real count is in the AudioSpecificConfig. The rate is the upper half of a
    // 16.16 number.
    return Box(type, Cat({Zeros(6), U16(1), Zeros(8), U16(2), U16(16), U16(0), U16(0), U16(rate),
                          U16(0), esds}));
}
}  // namespace

TEST_F(Stsd, AudioEntryWithAudioSpecificConfig)
{
    struct Case
    {
        uint32_t rate, channels;
        uint8_t b0, b1;
    };
    const Case cases[] = {{48000, 2, 0x11, 0x90}, {44100, 1, 0x12, 0x08}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        CBufferIO io;
        io.Open(nullptr);
        CMp4AudioStsdAtom stsd(&io);
        uint8_t config[2];
        ASSERT_TRUE(AacMakeAudioSpecificConfig(2, c.rate, c.channels, config));
        stsd.SetSampleRate(int32_t(c.rate));
        stsd.SetTrackId(2);
        stsd.SetDecoderConfig(config, 2);
        const Bytes esds = Esds(2, {c.b0, c.b1});
        // 44 plus a 5-byte head and the 2 configuration bytes.
        ASSERT_EQ(esds.size(), 51u);
        // Descriptor lengths 34 (ES), 20 (DecoderConfig), DecoderSpecificInfo 5 + 2.
        EXPECT_EQ(esds[16], 34);
        // The ES descriptor starts at 12, after box header and version. The decoder descriptor
        // starts at 20, so 24 is the last byte of its length.
        EXPECT_EQ(esds[24], 20);
        const Bytes expected =
            Box("stsd", Cat({StsdHeaderPayload(), AudioEntry(Ascii("mp4a"), uint16_t(c.rate), esds)}));
        EXPECT_EQ(stsd.GetSize(), expected.size());
        stsd.Write();
        EXPECT_EQ(Written(io), expected);
    }
}

TEST_F(Stsd, AudioEntryEdgeForms)
{
    // No decoder config set: zero type, 44-byte esds; a rate above 16 bits is written as 0.
    CMp4AudioStsdAtom bare(&out);
    // 70000 doesn't wrap to 4464: the expected entry has 0 in the rate field.
    bare.SetSampleRate(70000);
    bare.SetTrackId(0x10003);  // ES_ID keeps the low 16 bits
    const Bytes esds = Esds(3, {});
    ASSERT_EQ(esds.size(), 44u);
    EXPECT_EQ(bare.GetSize(), 16u + 36 + 44);
    bare.Write();
    EXPECT_EQ(Written(out), Box("stsd", Cat({StsdHeaderPayload(), AudioEntry(Zeros(4), 0, esds)})));

    // 200 bytes of decoder-specific information: the four-byte length form
    // carries 200 as 80 80 81 48 and the ES length 232 as 80 80 81 68.
    CBufferIO io;
    io.Open(nullptr);
    CMp4AudioStsdAtom big(&io);
    const Bytes dsi(200, 0x5A);
    big.SetSampleRate(48000);
    big.SetDecoderConfig(dsi.data(), 200);
    // The ES_ID is 0 because this box never gets a track id.
    const Bytes bigEsds = Esds(0, dsi);
    // These two checks test the helper's own length coding against hand-computed bytes, so the
    // comparison with the written box below doesn't rest on the helper alone. 200 is 1 * 128 + 72,
    // hence 81 48.
    EXPECT_EQ(Bytes(bigEsds.begin() + 38, bigEsds.begin() + 43), (Bytes{5, 0x80, 0x80, 0x81, 0x48}));
    EXPECT_EQ(Bytes(bigEsds.begin() + 12, bigEsds.begin() + 17), (Bytes{3, 0x80, 0x80, 0x81, 0x68}));
    big.Write();
    EXPECT_EQ(Written(io), Box("stsd", Cat({StsdHeaderPayload(), AudioEntry(Ascii("mp4a"), 48000, bigEsds)})));
    EXPECT_EQ(big.GetSize(), io.GetLength());

    // Replacing the config with none goes back to the 44-byte esds.
    big.SetDecoderConfig(nullptr, 2);
    // A null pointer means no configuration, even though the length passed with it is 2.
    EXPECT_EQ(big.GetSize(), 16u + 36 + 44);
}

TEST_F(Stsd, CaptionEntries)
{
    CMp4SubtitleStsdAtom stsd(&out);
    // A caption entry is the bare 16-byte sample entry: size, type, six reserved bytes and the
    // data reference index.
    auto entry = [](const Bytes& type) {
        return Box("stsd", Cat({StsdHeaderPayload(), U32(16), type, Zeros(6), U16(1)}));
    };
    {
        LogCapture log;
        stsd.SetCodec(3);  // unknown before any codec: the type stays zero
        EXPECT_EQ(log.Text(), "error unknown subtitle codec 3\n");
    }
    stsd.Write();
    EXPECT_EQ(Written(out), entry(Zeros(4)));

    const struct
    {
        int codec;
        const char* type;
    } cases[] = {{1, "c608"}, {2, "c708"}};
    for (const auto& c : cases) {
        CBufferIO io;
        io.Open(nullptr);
        CMp4SubtitleStsdAtom s(&io);
        s.SetCodec(c.codec);
        {
            // The capture is limited to the refused call, so the log must hold that one line and
            // nothing from the valid SetCodec before it.
            LogCapture log;
            s.SetCodec(0);  // refused: the previous type stays
            EXPECT_EQ(log.Text(), "error unknown subtitle codec 0\n");
        }
        EXPECT_EQ(s.GetSize(), 32u);
        s.Write();
        EXPECT_EQ(Written(io), entry(Ascii(c.type)));
    }
}

TEST_F(Stsd, TimecodeEntry)
{
    CMp4TMCDStsdAutom stsd(&out);
    stsd.SetNumberOfFrames(30);
    // 16 + 36. Without a timescale or frame duration set, the entry is expected to hold 30000 and
    // 1001.
    EXPECT_EQ(stsd.GetSize(), 52u);
    stsd.Write();
    EXPECT_EQ(Written(out), Box("stsd", Cat({StsdHeaderPayload(),
                                             Box("tmcd", Cat({Zeros(6), U16(1), U32(0), U32(0),
                                                              U32(30000), U32(1001), {30, 0},
                                                              U16(0)}))})));

    CBufferIO io;
    io.Open(nullptr);
    CMp4TMCDStsdAutom set(&io);
    set.SetTimeScale(25);
    set.SetFrameDuration(1);
    set.SetFlags(0x0000000B);
    set.SetNumberOfFrames(25);
    set.Write();
    // Offset 36 skips the stsd part (16), the entry header (8), the reserved bytes with the index
    // (8) and a zero word (4). What remains are the 16 bytes that the setters control.
    EXPECT_EQ(Bytes(io.GetData() + 36, io.GetData() + 52),
              Cat({U32(0x0B), U32(25), U32(1), {25, 0}, U16(0)}));
}
