/*
 * Splits byte buffers at 00 00 01 start codes with the frame parser, and reads type, sample and
 * key-frame status from the units with the H.264 and HEVC classifiers. Hand-made buffers cover the
 * boundaries and failing input; then two fixture streams are cut into access units at their
 * delimiters and run through parser and classifier together. The slices point into the parsed
 * buffer, so Parsed holds buffer and parser side by side and results are compared as offsets into
 * that buffer.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "Mp4Muxer/CVideoFrameParser.h"
#include "Mp4Muxer/VideoNalParser.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A file that cannot be opened gives an empty vector and no error, so the caller has to check for
// that.
Bytes ReadFixture(const char* name)
{
    std::ifstream in(std::string(KVMP4_TEST_DATA) + "/" + name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Parses the bytes from a heap copy of exactly their size, so that the
// address sanitizer catches any read past the end.
struct Parsed
{
    std::unique_ptr<uint8_t[]> buffer;
    CVideoFrameParser parser;
    bool result = false;

    explicit Parsed(const Bytes& bytes) : buffer(new uint8_t[bytes.size()])
    {
        std::copy(bytes.begin(), bytes.end(), buffer.get());
        // For empty input the array has no elements but its pointer is not null, so the parser is
        // given a real pointer with size 0.
        result = parser.Parse(buffer.get(), static_cast<int32_t>(bytes.size()));
    }
    // (offset of data, size) of every slice.
    std::vector<std::pair<long, int32_t>> Layout() const
    {
        // Offsets do not depend on the heap address: 00 00 01 65 gives (3, 1).
        std::vector<std::pair<long, int32_t>> out;
        for (const _VIDEO_SLICE& s : parser)
            out.emplace_back(static_cast<long>(s.data - buffer.get()), s.size);
        return out;
    }
};

} // namespace

TEST(FrameParser, SplitsAtStartCodes)
{
    struct Case
    {
        const char* name;
        Bytes bytes;
        bool result;
        std::vector<std::pair<long, int32_t>> slices;
    };
    // In the first case the unit at 4 has size 3 and ends at 7, where the next four-byte start
    // code begins, so the second unit starts at 11. In the case with four zeros the start code
    // takes bytes 6 to 9, so the unit at 3 keeps the zero at 5.
    const std::vector<Case> cases = {
        {"four, four and three byte start codes",
         {0, 0, 0, 1, 0x67, 0xA1, 0xA2, 0, 0, 0, 1, 0x68, 0xB1, 0, 0, 1, 0x65, 0xC1, 0xC2, 0xC3},
         true, {{4, 3}, {11, 2}, {16, 4}}},
        {"smallest unit", {0, 0, 1, 0x65}, true, {{3, 1}}},
        {"bytes before the first start code are dropped", {0xAA, 0xBB, 0, 0, 1, 0x41, 0x9A}, true, {{5, 2}}},
        {"only one zero joins the start code", {0, 0, 1, 0x41, 0xAA, 0, 0, 0, 0, 1, 0xBB}, true,
         {{3, 3}, {10, 1}}},
        {"trailing zero bytes stay in the last unit", {0, 0, 1, 0x41, 0xBB, 0, 0}, true, {{3, 4}}},
        {"two start codes in a row give no empty unit", {0, 0, 1, 0, 0, 1, 0x41, 0xBB}, true, {{6, 2}}},
        {"four-byte start codes in a row", {0, 0, 0, 1, 0, 0, 0, 1, 0x41}, true, {{8, 1}}},
        {"start code in the last three bytes stays in the unit", {0, 0, 1, 0x41, 0xAA, 0, 0, 1}, true,
         {{3, 5}}},
        {"lone four-byte start code", {0, 0, 0, 1}, false, {}},
        {"no start code", {0xAA, 0, 0, 2, 0, 0, 0, 0xBB}, false, {}},
        {"three bytes", {0, 0, 1}, false, {}},
        {"two bytes", {0, 0}, false, {}},
        {"one byte", {0}, false, {}},
        {"empty", {}, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Parsed p(c.bytes);
        EXPECT_EQ(p.result, c.result);
        EXPECT_EQ(p.Layout(), c.slices);
    }
}

TEST(FrameParser, EmptiesTheListOfThePreviousFrame)
{
    const uint8_t frame[] = {0, 0, 1, 0x65, 0x88};
    const uint8_t none[] = {0x11, 0x22, 0x33, 0x44, 0x55};
    CVideoFrameParser parser;
    ASSERT_TRUE(parser.Parse(frame, sizeof(frame)));
    ASSERT_EQ(parser.size(), 1u);
    EXPECT_FALSE(parser.Parse(none, sizeof(none)));
    EXPECT_TRUE(parser.empty());
    // Fills the list again, so that its emptiness after the negative size is the work of the
    // failing call.
    ASSERT_TRUE(parser.Parse(frame, sizeof(frame)));
    EXPECT_FALSE(parser.Parse(frame, -1));
    EXPECT_TRUE(parser.empty());
    EXPECT_FALSE(parser.Parse(nullptr, 16));
    EXPECT_TRUE(parser.empty());
}

TEST(FrameParserNal, ClassifiesByCodec)
{
    struct Case
    {
        uint8_t header;
        uint8_t type;
        bool sample;
        bool key;
    };
    // H.264 keeps the type in the low five bits (0x65 gives 5), HEVC in the six bits above the
    // lowest one (0x26 gives 19).
    const CH264Nal h264;
    const CHevcNal hevc;
    const std::vector<Case> h264Cases = {
        {0x65, 5, true, true},   {0x25, 5, true, true},   {0x41, 1, true, false}, {0x01, 1, true, false},
        {0x06, 6, false, false}, {0x67, 7, false, false}, {0x68, 8, false, false}, {0x09, 9, false, false},
        {0x0C, 12, true, false},
    };
    // Types 16, 18 and 21 are samples but not key frames; only 19 and 20 are both. 0x81 has the
    // top bit set, which must be masked off to give type 0.
    const std::vector<Case> hevcCases = {
        {0x26, 19, true, true},  {0x28, 20, true, true},  {0x02, 1, true, false},  {0x20, 16, true, false},
        {0x24, 18, true, false}, {0x2A, 21, true, false}, {0x2C, 22, false, false}, {0x40, 32, false, false},
        {0x42, 33, false, false}, {0x44, 34, false, false}, {0x46, 35, false, false}, {0x4E, 39, true, false},
        {0x50, 40, false, false}, {0x81, 0, true, false},
    };
    // The casts give both pairs the same type, which the braced list needs for one loop over two
    // classes.
    for (const auto& [nalParser, cases] :
         {std::make_pair(static_cast<const IVideoNalParser*>(&h264), &h264Cases),
          std::make_pair(static_cast<const IVideoNalParser*>(&hevc), &hevcCases)}) {
        for (const Case& c : *cases) {
            SCOPED_TRACE(testing::Message() << "header 0x" << std::hex << int(c.header));
            const uint8_t nal[] = {c.header, 0x01};
            EXPECT_EQ(nalParser->GetNalType(nal, sizeof(nal)), c.type);
            EXPECT_EQ(nalParser->IsSampleNal(nal, sizeof(nal)), c.sample);
            EXPECT_EQ(nalParser->IsKeyFrameNal(nal, sizeof(nal)), c.key);
        }
        // A unit without a header byte is never read.
        const uint8_t idr[] = {0x65, 0x26};
        // Read as a header, 0x65 would give type 5 in H.264 and 50 in HEVC, so a result of 0 shows
        // that the size was checked first.
        EXPECT_EQ(nalParser->GetNalType(idr, 0), 0);
        EXPECT_FALSE(nalParser->IsSampleNal(idr, 0));
        EXPECT_FALSE(nalParser->IsKeyFrameNal(idr, 0));
        EXPECT_FALSE(nalParser->IsKeyFrameNal(nullptr, 4));
    }
}

namespace {

// Splits a fixture stream into access units at its delimiters and checks each
// one through the parser and the classifier.
void CheckFixture(const char* name, const IVideoNalParser& nalParser, uint8_t delimiterHeader,
                  const std::vector<std::vector<uint8_t>>& keyFrameTypes)
{
    const Bytes stream = ReadFixture(name);
    ASSERT_FALSE(stream.empty()) << name;

    const uint8_t delimiter[] = {0, 0, 1, delimiterHeader};
    std::vector<size_t> starts;
    for (auto it = stream.begin();
         (it = std::search(it, stream.end(), std::begin(delimiter), std::end(delimiter))) != stream.end(); ++it) {
        const size_t pos = static_cast<size_t>(it - stream.begin());
        // A zero in front of the match belongs to a four-byte start code: in 00 00 00 01 09 the
        // match is at 1 and the frame starts at 0.
        starts.push_back(pos > 0 && stream[pos - 1] == 0 ? pos - 1 : pos);
    }
    ASSERT_EQ(starts.size(), 50u);
    ASSERT_EQ(starts.front(), 0u);
    // The stream's end closes the last frame, so frame f is the range from starts[f] to starts[f +
    // 1] for all 50.
    starts.push_back(stream.size());

    const uint8_t delimiterType = nalParser.GetNalType(&delimiterHeader, 1);
    int threeByte = 0, fourByte = 0;
    std::vector<size_t> keyFrames;
    for (size_t f = 0; f + 1 < starts.size(); ++f) {
        SCOPED_TRACE(testing::Message() << name << " frame " << f);
        Parsed p(Bytes(stream.begin() + starts[f], stream.begin() + starts[f + 1]));
        ASSERT_TRUE(p.result);
        const uint8_t* begin = p.buffer.get();
        const uint8_t* end = begin + (starts[f + 1] - starts[f]);

        // Every unit sits right behind its start code, inside the frame; the
        // last one runs to the end of the frame.
        const uint8_t* expected = begin;
        bool key = false;
        std::vector<uint8_t> types;
        for (const _VIDEO_SLICE& s : p.parser) {
            ASSERT_GT(s.size, 0);
            ASSERT_LE(s.data + s.size, end);
            // Measured from the end of the previous unit, so any gap other than a start code would
            // mean bytes lost or given out twice.
            const long gap = s.data - expected;
            ASSERT_TRUE(gap == 3 || gap == 4) << gap;
            ASSERT_TRUE(std::equal(s.data - 3, s.data, delimiter));
            (gap == 4 ? fourByte : threeByte)++;
            if (gap == 4)
                ASSERT_EQ(s.data[-4], 0);
            expected = s.data + s.size;
            types.push_back(nalParser.GetNalType(s.data, s.size));
            key |= nalParser.IsKeyFrameNal(s.data, s.size);
        }
        EXPECT_EQ(expected, end);
        EXPECT_EQ(types.front(), delimiterType);
        if (key) {
            // The bound keeps surplus key frames from indexing past the expected lists; the
            // comparison of frame numbers after the loop reports them.
            if (keyFrames.size() < keyFrameTypes.size())
                EXPECT_EQ(types, keyFrameTypes[keyFrames.size()]);
            keyFrames.push_back(f);
        } else {
            // Frames without a key unit hold just the delimiter and one slice of type 1, a non-IDR
            // slice in both codecs.
            EXPECT_EQ(types, (std::vector<uint8_t>{delimiterType, 1}));
        }
    }
    EXPECT_EQ(keyFrames, (std::vector<size_t>{0, 25}));
    // The streams use both start code forms.
    EXPECT_GT(threeByte, 0);
    EXPECT_GT(fourByte, 0);
}

} // namespace

TEST(FrameParser, SplitsH264AccessUnits)
{
    // Delimiter, SPS, PPS, (SEI,) IDR slice.
    CheckFixture("h264.264", CH264Nal(), 0x09, {{9, 7, 8, 6, 5}, {9, 7, 8, 5}});
}

TEST(FrameParser, SplitsHevcAccessUnits)
{
    // Delimiter, VPS, SPS, PPS, prefix SEI, IDR_N_LP slice.
    CheckFixture("hevc.265", CHevcNal(), 0x46, {{35, 32, 33, 34, 39, 20}, {35, 32, 33, 34, 39, 20}});
}
