/*
 * Builds an HEVC decoder configuration record from NAL units and checks its fields, along with the
 * bit reader that the parsing relies on. BitWriter and the Make functions turn small structs into
 * parameter sets bit by bit, and Feeder hands them to the record and keeps their memory alive,
 * because the record stores pointers to the units. The tests feed units in order, look at the
 * merged fields, and call Finalize where the closing adjustments matter. A real stream is compared
 * with values from another parser; synthetic sets cover optional syntax, range limits, truncation
 * and merging.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "hevc/CBitReader.h"
#include "hevc/CHvccConfig.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes ReadFixture(const char* name)
{
    // An unopened file gives no bytes, so the parameter sets taken from it come out empty, which
    // the tests assert against before using them.
    std::ifstream in(std::string(KVMP4_TEST_DATA) + "/" + name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Splits an Annex B stream at its start codes; trailing zero bytes of a unit
// belong to the next start code.
std::vector<Bytes> SplitAnnexB(const Bytes& s)
{
    std::vector<Bytes> units;
    // npos means that no start code has been seen yet; bytes in front of the first one are
    // dropped.
    size_t start = std::string::npos;
    // Written as i + 2 < size because size - 2 would wrap around for streams shorter than two
    // bytes.
    for (size_t i = 0; i + 2 < s.size(); ++i) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            if (start != std::string::npos) {
                size_t end = i;
                // In 41 00 00 00 01 the match is at index 2, and stepping back over the zero at
                // index 1 leaves the unit 41.
                while (end > start && s[end - 1] == 0)
                    --end;
                units.emplace_back(s.begin() + start, s.begin() + end);
            }
            start = i + 3;
            // Together with the loop's own increment this continues right behind the start code.
            i += 2;
        }
    }
    // The last unit runs to the end of the stream and, unlike the others, keeps its trailing
    // zeros.
    if (start != std::string::npos && start < s.size())
        units.emplace_back(s.begin() + start, s.end());
    return units;
}

// The type is the six bits after the top bit, so 0x40 gives 32. The first byte is read without a
// check, so the unit must not be empty.
uint32_t NalType(const Bytes& u) { return (u[0] >> 1) & 0x3F; }

// Keeps every unit handed to a record alive at a stable address, each in a
// heap block of exactly its size so that the address sanitizer catches any
// read past its end.
class Feeder
{
public:
    // A length below the unit's size feeds a truncated copy; it must not be larger than the unit,
    // since that many bytes are copied from it.
    bool Add(CHvccConfig& rec, const Bytes& unit, size_t length)
    {
        // Length 0 still allocates one byte, so that the record is given a pointer to real memory
        // together with the size 0.
        std::unique_ptr<uint8_t[]> copy(new uint8_t[length ? length : 1]);
        if (length)
            std::memcpy(copy.get(), unit.data(), length);
        // Stored before the call, because the record may keep the pointer; the feeder therefore
        // has to live as long as the stored units are read.
        m_units.push_back(std::move(copy));
        return rec.AddNalUnit(m_units.back().get(), static_cast<int32_t>(length));
    }
    bool Add(CHvccConfig& rec, const Bytes& unit) { return Add(rec, unit, unit.size()); }
    // Needs at least one earlier Add. The pointer stays good after further ones, as a growing
    // container moves the owners and not the blocks.
    const uint8_t* Last() const { return m_units.back().get(); }

private:
    std::deque<std::unique_ptr<uint8_t[]>> m_units;
};

// Writes H.265 syntax elements most significant bit first.
class BitWriter
{
public:
    // Writes the low bits of the value, highest first. Zero bits write nothing, which UE relies on
    // for the value 0.
    void U(uint64_t value, int bits)
    {
        for (int i = bits - 1; i >= 0; --i)
            Bit((value >> i) & 1);
    }
    void Bit(uint64_t b)
    {
        // A new zero byte starts at every eighth bit, so only 1 bits have to be set afterwards.
        if (m_bits % 8 == 0)
            m_bytes.push_back(0);
        if (b)
            m_bytes.back() |= static_cast<uint8_t>(0x80 >> (m_bits % 8));
        ++m_bits;
    }
    void UE(uint64_t v)
    {
        // Exp-Golomb code: v + 1 in binary behind as many zeros as it has bits after its first.
        // For 13 that is 14 = 1110, giving 000 1110. The largest 64-bit value would wrap to 0 here
        // and must not be passed.
        const uint64_t x = v + 1;
        int len = 0;
        for (uint64_t t = x; t > 1; t >>= 1)
            ++len;
        U(0, len);
        U(x, len + 1);
    }
    // Positive values take the odd codes and the rest the even ones: 2 becomes 3, -2 becomes 4,
    // and 0 stays 0.
    void SE(int64_t v) { UE(v > 0 ? uint64_t(2 * v - 1) : uint64_t(-2 * v)); }
    // rbsp_trailing_bits
    Bytes Finish()
    {
        // The 1 bit is written even when the data ends on a byte boundary, where it starts a byte
        // of its own, 0x80. It closes the unit, so nothing should be written after it.
        Bit(1);
        while (m_bits % 8)
            Bit(0);
        return m_bytes;
    }

private:
    Bytes m_bytes;
    uint64_t m_bits = 0;
};

// A NAL unit of the type around the RBSP, with emulation-prevention bytes inserted.
Bytes MakeNal(uint32_t type, const Bytes& rbsp)
{
    // Two header bytes: the type shifted past the lowest bit with layer 0, then temporal ID plus
    // one. Type 33 gives 42 01.
    Bytes out{static_cast<uint8_t>(type << 1), 0x01};
    int zeros = 0;
    for (uint8_t b : rbsp) {
        // After two zeros a byte of 3 or less would look like a start code or an escape, so 00 00
        // 01 goes out as 00 00 03 01. The count starts again behind the inserted byte.
        if (zeros >= 2 && b <= 3) {
            out.push_back(0x03);
            zeros = 0;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

// The profile, tier and level values shared by VPS and SPS. The defaults describe a plain stream
// that parses, so a test sets only what it is about.
struct Ptl
{
    uint32_t space = 0;
    uint32_t tier = 0;
    uint32_t profileIdc = 1;
    // Flag 0 is the top bit, so this sets the compatibility flags of profiles 1 and 2.
    uint32_t compat = 0x60000000;
    uint64_t constraints = 0x900000000000;
    uint32_t level = 93;
    bool subLayerProfile = false; // present for every sub-layer
    bool subLayerLevel = false;
};

void WritePtl(BitWriter& w, const Ptl& p, uint32_t maxSubLayersMinus1)
{
    // The general part is 88 bits of profile data and 8 bits of level, 12 bytes in all, and is
    // written whatever the number of sub-layers.
    w.U(p.space, 2);
    w.U(p.tier, 1);
    w.U(p.profileIdc, 5);
    w.U(p.compat, 32);
    w.U(p.constraints, 48);
    w.U(p.level, 8);
    for (uint32_t i = 0; i < maxSubLayersMinus1; ++i) {
        w.Bit(p.subLayerProfile);
        w.Bit(p.subLayerLevel);
    }
    // With any sub-layer the pairs of presence flags are padded to eight, so three sub-layers need
    // five more pairs and the block takes 16 bits. Without sub-layers there is no padding.
    if (maxSubLayersMinus1 > 0)
        for (uint32_t i = maxSubLayersMinus1; i < 8; ++i)
            w.U(0, 2);
    for (uint32_t i = 0; i < maxSubLayersMinus1; ++i) {
        if (p.subLayerProfile) {
            // A sub-layer profile is 88 bits, written in two halves of 44. The pattern differs
            // from the general values, so a reader that is out of step would pick up wrong
            // numbers.
            w.U(0x0A5A5A5A5A5Aull, 44);
            w.U(0xA5A5A5A5A5Aull, 44);
        }
        if (p.subLayerLevel)
            w.U(0x5A, 8);
    }
}

Bytes MakeVps(uint32_t maxSubLayersMinus1, const Ptl& ptl = Ptl())
{
    BitWriter w;
    // The fields up to the profile data add up to 32 bits, so that data starts on a byte boundary,
    // at byte 6 of the unit.
    w.U(0, 4);    // vps_video_parameter_set_id
    w.U(3, 2);    // base layer flags
    w.U(0, 6);    // vps_max_layers_minus1
    w.U(maxSubLayersMinus1, 3);
    w.U(1, 1);    // vps_temporal_id_nesting_flag
    w.U(0xFFFF, 16);
    WritePtl(w, ptl, maxSubLayersMinus1);
    w.U(0, 1); // vps_sub_layer_ordering_info_present_flag and beyond: not read
    return MakeNal(32, w.Finish());
}

// Describes the SPS that MakeSps writes. Switches add optional parts and counts set their length;
// nothing is checked against the limits of H.265, so a test can also ask for forbidden values.
struct Sps
{
    uint32_t maxSubLayersMinus1 = 0;
    uint32_t temporalIdNesting = 1;
    Ptl ptl;
    uint64_t chromaFormatIdc = 1;
    bool conformanceWindow = true;
    uint64_t bitDepthLumaMinus8 = 0;
    uint64_t bitDepthChromaMinus8 = 0;
    // The picture order count then has 4 + 4 = 8 low bits, which is also the width of the
    // long-term entries.
    uint64_t log2MaxPocLsbMinus4 = 4;
    bool subLayerOrderingInfo = true;
    bool scalingList = false;
    bool pcm = false;
    uint64_t numShortTermSets = 1;   // set 0 explicit, later sets predicted
    uint64_t numNegativePics = 2;    // of set 0
    bool writeRpsPics = true;        // false: the counts claim pictures that are not there
    bool longTerm = false;
    uint64_t numLongTerm = 0;
    bool vui = false;                // every optional VUI part present
    bool hrd = false;
    bool hrdSubPic = false;
    bool fixedPicRateGeneral = true;
    uint64_t cpbCntMinus1 = 0;
    bool restriction = true;
    uint64_t minSpatialSegmentation = 0;
};

void WriteHrd(BitWriter& w, const Sps& s)
{
    w.Bit(1); // nal_hrd_parameters_present_flag
    w.Bit(1); // vcl_hrd_parameters_present_flag
    w.Bit(s.hrdSubPic);
    // The sub-picture parameters are one block of 19 bits here; a further 4-bit scale follows the
    // two common ones under the same condition.
    if (s.hrdSubPic)
        w.U(0x5A5A5, 19);
    w.U(0xA5, 8);
    if (s.hrdSubPic)
        w.U(0x5, 4);
    w.U(0x5A5A, 15);
    for (uint32_t i = 0; i <= s.maxSubLayersMinus1; ++i) {
        // When this flag is set, the flag for a fixed rate within the sequence is implied as 1 and
        // is not written.
        w.Bit(s.fixedPicRateGeneral);
        bool withinCvs = true;
        if (!s.fixedPicRateGeneral) {
            withinCvs = i % 2 == 0; // alternate between the two branches
            w.Bit(withinCvs);
        }
        bool lowDelay = false;
        if (withinCvs) {
            w.UE(7); // elemental_duration_in_tc_minus1
        } else {
            // Reached for odd i only: sub-layers 1 and 5 get low delay and 3 does not, so both
            // ways through this branch occur when there are six sub-layers.
            lowDelay = i % 4 == 1;
            w.Bit(lowDelay);
        }
        // With low delay the count is left out of the stream and taken as 0, which still means one
        // entry per kind below.
        uint64_t cpbCntMinus1 = 0;
        if (!lowDelay) {
            cpbCntMinus1 = s.cpbCntMinus1;
            w.UE(cpbCntMinus1);
        }
        // One pass for NAL and one for VCL parameters, since both presence flags were written as
        // 1.
        for (int kind = 0; kind < 2; ++kind) {
            // The count is stored minus one, so the loop includes its end: 31 gives 32 entries.
            for (uint64_t k = 0; k <= cpbCntMinus1; ++k) {
                w.UE(1000 + k);
                w.UE(2000 + k);
                if (s.hrdSubPic) {
                    w.UE(30 + k);
                    w.UE(40 + k);
                }
                w.Bit(k & 1);
            }
        }
    }
}

Bytes MakeSps(const Sps& s)
{
    BitWriter w;
    w.U(0, 4); // sps_video_parameter_set_id
    w.U(s.maxSubLayersMinus1, 3);
    w.U(s.temporalIdNesting, 1);
    // Follows 8 bits of ID, sub-layer count and nesting flag, so the general profile data starts
    // on a byte boundary here too.
    WritePtl(w, s.ptl, s.maxSubLayersMinus1);
    w.UE(0); // sps_seq_parameter_set_id
    w.UE(s.chromaFormatIdc);
    // The separate plane flag exists only for format 3 (4:4:4); writing it for another format
    // would shift all that follows by a bit.
    if (s.chromaFormatIdc == 3)
        w.Bit(0); // separate_colour_plane_flag
    w.UE(320);
    w.UE(240);
    w.Bit(s.conformanceWindow);
    if (s.conformanceWindow)
        for (int i = 0; i < 4; ++i)
            w.UE(i);
    w.UE(s.bitDepthLumaMinus8);
    w.UE(s.bitDepthChromaMinus8);
    w.UE(s.log2MaxPocLsbMinus4);
    w.Bit(s.subLayerOrderingInfo);
    // Without the flag the loop starts at the last sub-layer, so there is just one triple, which
    // stands for all of them.
    for (uint32_t i = s.subLayerOrderingInfo ? 0 : s.maxSubLayersMinus1; i <= s.maxSubLayersMinus1; ++i) {
        w.UE(4);
        w.UE(2);
        w.UE(0);
    }
    w.UE(0); // log2_min_luma_coding_block_size_minus3
    w.UE(3);
    w.UE(0);
    w.UE(3);
    w.UE(1);
    w.UE(1); // max_transform_hierarchy_depth_intra
    w.Bit(s.scalingList);
    if (s.scalingList) {
        w.Bit(1); // sps_scaling_list_data_present_flag
        for (int sizeId = 0; sizeId < 4; ++sizeId) {
            // Each of the first three sizes has six matrices and the largest has two. Odd matrices
            // are predicted from another one and so carry a delta in place of coefficients.
            for (int matrixId = 0; matrixId < (sizeId == 3 ? 2 : 6); ++matrixId) {
                const bool explicitList = matrixId % 2 == 0;
                w.Bit(explicitList);
                if (!explicitList) {
                    w.UE(1); // scaling_list_pred_matrix_id_delta
                    continue;
                }
                // The two larger sizes send a separate DC coefficient before the list.
                if (sizeId > 1)
                    w.SE(-3);
                // Gives 16 coefficients for the smallest size and 64 for the others: sizeId 2
                // would be 256 but is capped.
                const int coefNum = std::min(64, 1 << (4 + (sizeId << 1)));
                for (int i = 0; i < coefNum; ++i)
                    w.SE(i % 5 - 2);
            }
        }
    }
    w.Bit(1); // amp_enabled_flag
    w.Bit(1); // sample_adaptive_offset_enabled_flag
    w.Bit(s.pcm);
    if (s.pcm) {
        w.U(7, 4);
        w.U(7, 4);
        w.UE(0);
        w.UE(1);
        w.Bit(1);
    }
    // Written as asked, even past the limit of 64, so that the range check of the parser can be
    // tested.
    w.UE(s.numShortTermSets);
    // Carries the picture count of the previous set, because a predicted set has one entry more
    // than that and its length is not written anywhere.
    uint64_t prevDeltaPocs = 0;
    for (uint64_t idx = 0; idx < s.numShortTermSets; ++idx) {
        if (idx > 0) {
            w.Bit(1); // inter_ref_pic_set_prediction_flag
            w.Bit(0); // delta_rps_sign
            w.UE(0);  // abs_delta_rps_minus1
            // Entries cycle: used; unused and not kept; unused but kept.
            uint64_t kept = 0;
            // With the three pictures of the default set 0, j runs from 0 to 3. Entries 0, 2 and 3
            // are kept, so this set has three pictures again and the following ones stay at three.
            for (uint64_t j = 0; j <= prevDeltaPocs; ++j) {
                switch (j % 3) {
                case 0: w.Bit(1); ++kept; break;
                // An unused entry needs a second bit to say whether it is kept; a used one has
                // only the first.
                case 1: w.Bit(0); w.Bit(0); break;
                default: w.Bit(0); w.Bit(1); ++kept; break;
                }
            }
            prevDeltaPocs = kept;
            continue;
        }
        w.UE(s.numNegativePics);
        w.UE(1); // num_positive_pics
        // One delta and one flag per picture, the extra one for the single positive picture. With
        // writeRpsPics off the loop is skipped, so that huge counts can be claimed without writing
        // their entries.
        for (uint64_t i = 0; s.writeRpsPics && i < s.numNegativePics + 1; ++i) {
            w.UE(i);
            w.Bit(1);
        }
        prevDeltaPocs = s.numNegativePics + 1;
    }
    w.Bit(s.longTerm);
    if (s.longTerm) {
        w.UE(s.numLongTerm);
        // The entries are as wide as the order count's low bits: 8 by default, 16 when the field
        // is 12. The cap keeps larger settings at 16.
        const int bits = static_cast<int>(std::min<uint64_t>(s.log2MaxPocLsbMinus4 + 4, 16));
        for (uint64_t i = 0; i < s.numLongTerm; ++i) {
            w.U(i, bits);
            w.Bit(i & 1);
        }
    }
    w.Bit(1); // sps_temporal_mvp_enabled_flag
    w.Bit(1); // strong_intra_smoothing_enabled_flag
    w.Bit(s.vui);
    // All optional parts are switched on, so the parser has to step over each of them to reach the
    // segmentation value near the end.
    if (s.vui) {
        w.Bit(1);
        // This aspect ratio code is followed by explicit width and height of 16 bits each, here
        // 1:1.
        w.U(255, 8); // Extended_SAR
        w.U(0x00010001, 32);
        w.Bit(1);
        w.Bit(0);
        w.Bit(1);
        w.U(5, 3);
        w.Bit(0);
        w.Bit(1);
        w.U(0x010101, 24);
        w.Bit(1);
        w.UE(1);
        w.UE(1);
        w.U(0, 3);
        w.Bit(1);
        for (int i = 0; i < 4; ++i)
            w.UE(i + 1);
        w.Bit(1); // vui_timing_info_present_flag
        w.U(1, 32);
        w.U(25, 32);
        w.Bit(1);
        w.UE(0);
        w.Bit(s.hrd);
        if (s.hrd)
            WriteHrd(w, s);
        w.Bit(s.restriction);
        if (s.restriction) {
            w.U(0, 3);
            // The value the syntax tests read back; what stands before it has to be consumed to
            // the bit.
            w.UE(s.minSpatialSegmentation);
            w.UE(2);
            w.UE(1);
            w.UE(15);
            w.UE(15);
        }
    }
    w.Bit(0); // sps_extension_present_flag
    return MakeNal(33, w.Finish());
}

Bytes MakePps(bool tiles, bool entropySync)
{
    BitWriter w;
    w.UE(0);
    w.UE(0);
    // Seven bits of flags and a small count that lie between the reference counts and the IDs;
    // their values do not matter here.
    w.U(0x15, 7);
    w.UE(0);
    w.UE(0);
    w.SE(-4); // init_qp_minus26
    w.U(0, 2);
    w.Bit(1); // cu_qp_delta_enabled_flag
    // The depth is present only because the flag before it is 1.
    w.UE(1);
    w.SE(2);
    w.SE(-2);
    w.U(0, 4);
    // These two flags decide the parallelism type, and a parser gets to them only by consuming the
    // signed and unsigned codes above correctly.
    w.Bit(tiles);
    w.Bit(entropySync);
    // Tile layout and the rest are not read.
    w.UE(1);
    return MakeNal(34, w.Finish());
}

// Fields that change when a parameter set is merged, for "record unchanged" checks.
void ExpectFreshFields(const CHvccConfig& r)
{
    EXPECT_EQ(r.configurationVersion, 1);
    EXPECT_EQ(r.general_profile_space, 0);
    EXPECT_EQ(r.general_tier_flag, 0);
    EXPECT_EQ(r.general_profile_idc, 0);
    // All ones is the neutral start for flags that are merged with AND; the constraint flags below
    // start the same way with 48 bits.
    EXPECT_EQ(r.general_profile_compatibility_flags, 0xFFFFFFFFu);
    EXPECT_EQ(r.general_constraint_indicator_flags, 0xFFFFFFFFFFFFull);
    EXPECT_EQ(r.general_level_idc, 0);
    // Starts above the values that count as real, so that the first real one is smaller and
    // replaces it; until then it means that none was found.
    EXPECT_EQ(r.min_spatial_segmentation_idc, 4097);
    EXPECT_EQ(r.parallelismType, 0);
    EXPECT_EQ(r.chromaFormat, 0);
    EXPECT_EQ(r.bitDepthLumaMinus8, 0);
    EXPECT_EQ(r.bitDepthChromaMinus8, 0);
    EXPECT_EQ(r.numTemporalLayers, 0);
    EXPECT_EQ(r.temporalIdNested, 0);
    EXPECT_EQ(r.lengthSizeMinusOne, 3);
}

// ---------------------------------------------------------------- bit reader

TEST(HevcBitReader, ReadsBitsMostSignificantFirst)
{
    // The first four bits are 1 and 010, so the next twelve are BCD from the rest of 0xAB and all
    // of 0xCD.
    const uint8_t data[] = {0xAB, 0xCD, 0xEF};
    CBitReader br;
    br.Init(data, sizeof data);
    EXPECT_EQ(br.BitsLeft(), 24u);
    EXPECT_EQ(br.ReadBit(), 1u);
    EXPECT_EQ(br.Read(3), 0x2u);    // 010
    EXPECT_EQ(br.Read(12), 0xBCDu); // across the byte boundary
    // Looking at a bit by position does not move the reader: the skip after these two checks still
    // starts at bit 16, passes the E and leaves the F.
    EXPECT_EQ(br.BitAt(16), 1u);
    EXPECT_EQ(br.BitAt(19), 0u);
    br.Skip(4);
    EXPECT_EQ(br.Read(4), 0xFu);
    EXPECT_EQ(br.BitsLeft(), 0u);
}

TEST(HevcBitReader, ExpGolomb)
{
    const uint8_t ue13[] = {0x1C}; // 0001110 0
    CBitReader br;
    br.Init(ue13, 1);
    EXPECT_EQ(br.ReadUE(), 13u);

    const uint8_t one[] = {0x80};
    br.Init(one, 1);
    EXPECT_EQ(br.ReadUE(), 0u);

    // ue 1, 2, 3, 4 = 010 011 00100 00101
    const uint8_t se[] = {0x4C, 0x85, 0x00};
    br.Init(se, sizeof se);
    EXPECT_EQ(br.ReadSE(), 1);
    EXPECT_EQ(br.ReadSE(), -1);
    EXPECT_EQ(br.ReadSE(), 2);
    EXPECT_EQ(br.ReadSE(), -2);

    // 63 leading zeros then a 1 and 63 more bits: the largest code that fits.
    uint8_t big[16] = {};
    big[7] = 0x01;
    std::memset(big + 8, 0xFF, 8);
    br.Init(big, sizeof big);
    EXPECT_EQ(br.ReadUE(), std::numeric_limits<uint64_t>::max() - 1);
    br.Init(big, sizeof big);
    EXPECT_EQ(br.ReadSE(), -std::numeric_limits<int64_t>::max());
}

// The reader reports errors by throwing an int. Returns that code, or 0 if the function ran
// through.
int ErrorOf(void (*f)(CBitReader&), const uint8_t* data, uint64_t size)
{
    CBitReader br;
    br.Init(data, size);
    try {
        f(br);
    } catch (int code) {
        return code;
    }
    return 0;
}

TEST(HevcBitReader, FailsAtTheEndWithoutReadingPastIt)
{
    const uint8_t data[] = {0x00, 0x00};
    // Nine bytes are 72 bits, so a 64-bit read or 64 leading zeros fail because of their width,
    // with code 28, and not because the data ran out.
    uint8_t zeros[9] = {};
    struct Case {
        const char* what;
        // A plain function pointer is enough, since none of the lambdas captures anything.
        void (*f)(CBitReader&);
        const uint8_t* data;
        uint64_t size;
        // 16 is thrown when the data ends too early and 28 when a value is too wide. The huge skip
        // starts from bit 1, where adding the count to the position would wrap to 0 and seem to
        // fit.
        int code;
    } cases[] = {
        {"ReadBit at the end", [](CBitReader& b) { b.Skip(16); b.ReadBit(); }, data, 2, 16},
        {"Read 0 at the end", [](CBitReader& b) { b.Skip(16); if (b.Read(0) != 0) throw 1; }, data, 2, 0},
        {"Read up to the end", [](CBitReader& b) { b.Read(16); }, data, 2, 0},
        {"Read past the end", [](CBitReader& b) { b.Read(17); }, data, 2, 16},
        {"Skip past the end", [](CBitReader& b) { b.Skip(17); }, data, 2, 16},
        {"huge Skip", [](CBitReader& b) { b.Skip(1); b.Skip(~0ull); }, data, 2, 16},
        {"Read 64", [](CBitReader& b) { b.Read(64); }, zeros, 9, 28},
        {"ue without its 1 bit", [](CBitReader& b) { b.ReadUE(); }, data, 2, 16},
        {"ue without its suffix", [](CBitReader& b) { b.ReadUE(); }, (const uint8_t*)"\x00\x01", 2, 16},
        {"ue of 64 zeros", [](CBitReader& b) { b.ReadUE(); }, zeros, 9, 28},
        {"empty buffer", [](CBitReader& b) { b.ReadBit(); }, nullptr, 0, 16},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ErrorOf(c.f, c.data, c.size), c.code) << c.what;
}

// ---------------------------------------------------------------- real stream

// Values read by ffprobe -show_streams from tests/data/hevc.265
// (profile=Main, level=60, pix_fmt=yuv420p), completed with the hvcC that
// ffmpeg writes when it remuxes the same stream into MP4
// (tier 0, compatibility flags, constraint flags, temporal fields).
constexpr uint8_t kFfProfileSpace = 0;
constexpr uint8_t kFfTier = 0;
constexpr uint8_t kFfProfileIdc = 1; // Main
constexpr uint32_t kFfCompatibility = 0x60000000;
constexpr uint64_t kFfConstraints = 0x900000000000;
constexpr uint8_t kFfLevel = 60;
constexpr uint8_t kFfChromaFormat = 1; // yuv420p
// Compared with both luma and chroma, so it stands for 8 bits per sample in each.
constexpr uint8_t kFfBitDepthMinus8 = 0;
constexpr uint8_t kFfTemporalLayers = 1;
constexpr uint8_t kFfTemporalIdNested = 1;
constexpr uint16_t kFfMinSpatialSegmentation = 0;
constexpr uint8_t kFfParallelismType = 0;

struct FixtureSets
{
    Bytes vps, sps, pps;
};

FixtureSets FirstParameterSets()
{
    FixtureSets sets;
    for (const Bytes& u : SplitAnnexB(ReadFixture("hevc.265"))) {
        // Units shorter than the two-byte header are skipped, which also keeps NalType away from
        // an empty one.
        if (u.size() < 2)
            continue;
        Bytes* slot = NalType(u) == 32 ? &sets.vps : NalType(u) == 33 ? &sets.sps : NalType(u) == 34 ? &sets.pps : nullptr;
        // Only the first unit of each type is taken; repeats later in the stream do not replace
        // it.
        if (slot && slot->empty())
            *slot = u;
    }
    return sets;
}

TEST(HevcConfig, RealStreamMatchesIndependentParser)
{
    const FixtureSets sets = FirstParameterSets();
    ASSERT_FALSE(sets.vps.empty());
    ASSERT_FALSE(sets.sps.empty());
    ASSERT_FALSE(sets.pps.empty());

    CHvccConfig rec;
    Feeder feed;
    ASSERT_TRUE(feed.Add(rec, sets.vps));
    // Taken right after its own Add, because Last moves on with the next unit.
    const uint8_t* vpsPtr = feed.Last();
    ASSERT_TRUE(feed.Add(rec, sets.sps));
    const uint8_t* spsPtr = feed.Last();
    ASSERT_TRUE(feed.Add(rec, sets.pps));
    const uint8_t* ppsPtr = feed.Last();
    rec.Finalize();

    const CHvccConfig& r = rec.GetRecord();
    EXPECT_EQ(r.configurationVersion, 1);
    EXPECT_EQ(r.general_profile_space, kFfProfileSpace);
    EXPECT_EQ(r.general_tier_flag, kFfTier);
    EXPECT_EQ(r.general_profile_idc, kFfProfileIdc);
    EXPECT_EQ(r.general_profile_compatibility_flags, kFfCompatibility);
    EXPECT_EQ(r.general_constraint_indicator_flags, kFfConstraints);
    EXPECT_EQ(r.general_level_idc, kFfLevel);
    EXPECT_EQ(r.min_spatial_segmentation_idc, kFfMinSpatialSegmentation);
    EXPECT_EQ(r.parallelismType, kFfParallelismType);
    EXPECT_EQ(r.chromaFormat, kFfChromaFormat);
    EXPECT_EQ(r.bitDepthLumaMinus8, kFfBitDepthMinus8);
    EXPECT_EQ(r.bitDepthChromaMinus8, kFfBitDepthMinus8);
    EXPECT_EQ(r.avgFrameRate, 0);
    EXPECT_EQ(r.constantFrameRate, 0);
    EXPECT_EQ(r.numTemporalLayers, kFfTemporalLayers);
    EXPECT_EQ(r.temporalIdNested, kFfTemporalIdNested);
    EXPECT_EQ(r.lengthSizeMinusOne, 3);

    // One array per type in arrival order, each pointing at the bytes handed in.
    ASSERT_EQ(r.arrays.size(), 3u);
    const uint8_t* ptrs[] = {vpsPtr, spsPtr, ppsPtr};
    const Bytes* units[] = {&sets.vps, &sets.sps, &sets.pps};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(r.arrays[i].array_completeness, 0);
        EXPECT_EQ(r.arrays[i].NAL_unit_type, 32 + i);
        ASSERT_EQ(r.arrays[i].nalUnits.size(), 1u);
        // Compares addresses and not contents: the record has to point at the memory it was given.
        EXPECT_EQ(r.arrays[i].nalUnits[0].nalUnit, ptrs[i]);
        EXPECT_EQ(r.arrays[i].nalUnits[0].nalUnitLength, units[i]->size());
    }

    // Finalising again changes nothing.
    rec.Finalize();
    EXPECT_EQ(r.min_spatial_segmentation_idc, kFfMinSpatialSegmentation);
    EXPECT_EQ(r.parallelismType, kFfParallelismType);
}

TEST(HevcConfig, TruncatedRealUnitsFailCleanly)
{
    const FixtureSets sets = FirstParameterSets();
    // Makes sure that the byte at offset 17 and the cuts up to 23 bytes lie inside the unit.
    ASSERT_GE(sets.sps.size(), 30u);
    // Every cut of each unit: no read past its end (the sanitizer build
    // checks), and a unit of two bytes or more stays stored.
    for (const Bytes* unit : {&sets.vps, &sets.sps, &sets.pps}) {
        for (size_t len = 0; len < unit->size(); ++len) {
            CHvccConfig rec;
            Feeder feed;
            const bool ok = feed.Add(rec, *unit, len);
            // Less than the two header bytes is refused and leaves no array behind.
            if (len < 2) {
                EXPECT_FALSE(ok);
                EXPECT_TRUE(rec.arrays.empty());
                continue;
            }
            // Longer cuts are kept at their cut length whether or not parsing them succeeded, so
            // the return value is not checked here.
            ASSERT_EQ(rec.arrays.size(), 1u);
            EXPECT_EQ(rec.arrays[0].nalUnits[0].nalUnitLength, len);
        }
    }

    // The SPS's profile_tier_level ends with the level byte at offset 17
    // (three emulation-prevention bytes inside). A cut inside it merges
    // nothing; a cut after it fails but keeps the merge.
    ASSERT_EQ(sets.sps[17], kFfLevel);
    for (size_t len = 2; len < 24; ++len) {
        CHvccConfig rec;
        Feeder feed;
        EXPECT_FALSE(feed.Add(rec, sets.sps, len)) << len;
        ASSERT_EQ(rec.arrays.size(), 1u);
        EXPECT_EQ(rec.arrays[0].NAL_unit_type, 33);
        // A cut of 18 bytes is the first that holds the byte at offset 17, and so the first to
        // merge anything.
        if (len < 18) {
            EXPECT_EQ(rec.general_profile_idc, 0) << len;
            EXPECT_EQ(rec.general_profile_compatibility_flags, 0xFFFFFFFFu) << len;
        } else {
            EXPECT_EQ(rec.general_profile_idc, kFfProfileIdc) << len;
            EXPECT_EQ(rec.general_profile_compatibility_flags, kFfCompatibility) << len;
            EXPECT_EQ(rec.general_level_idc, kFfLevel) << len;
        }
    }
}

// ---------------------------------------------------------------- NAL units

TEST(HevcConfig, UnitsNotGivenLeaveTheRecordUnchanged)
{
    const Bytes vps = MakeVps(0);
    CHvccConfig rec;
    // A null pointer with a real size, then sizes too small to hold a header, down to the lowest
    // negative number.
    EXPECT_FALSE(rec.AddNalUnit(nullptr, static_cast<int32_t>(vps.size())));
    EXPECT_FALSE(rec.AddNalUnit(vps.data(), 0));
    EXPECT_FALSE(rec.AddNalUnit(vps.data(), 1));
    EXPECT_FALSE(rec.AddNalUnit(vps.data(), -1));
    EXPECT_FALSE(rec.AddNalUnit(vps.data(), std::numeric_limits<int32_t>::min()));
    // Longer than the record's 16-bit length can describe: refused, never read.
    EXPECT_FALSE(rec.AddNalUnit(vps.data(), 0x10000));
    // nal_unit_type 41 and 63
    const uint8_t reserved[] = {41 << 1, 0x01, 0xFF};
    const uint8_t unspecified[] = {63 << 1, 0x01, 0xFF};
    EXPECT_FALSE(rec.AddNalUnit(reserved, sizeof reserved));
    EXPECT_FALSE(rec.AddNalUnit(unspecified, sizeof unspecified));
    EXPECT_TRUE(rec.arrays.empty());
    // Besides the arrays, the merged fields must still have their start values, so that refused
    // units leave no trace.
    ExpectFreshFields(rec);
}

TEST(HevcConfig, OtherTypesAreStoredOnly)
{
    CHvccConfig rec;
    // Units are passed directly here and not through the feeder; the arrays live to the end of the
    // test, as the record points at them.
    const uint8_t sei[] = {39 << 1, 0x01, 0x05, 0xFF, 0xFF};
    const uint8_t sei2[] = {39 << 1, 0x01};
    const uint8_t suffix[] = {40 << 1, 0x01, 0x00};
    const Bytes vps = MakeVps(0);
    EXPECT_TRUE(rec.AddNalUnit(sei, sizeof sei));
    EXPECT_TRUE(rec.AddNalUnit(vps.data(), static_cast<int32_t>(vps.size())));
    EXPECT_TRUE(rec.AddNalUnit(sei2, sizeof sei2));
    EXPECT_TRUE(rec.AddNalUnit(suffix, sizeof suffix));
    // Four units give three arrays: the second SEI joins the first although a VPS came in between,
    // and the arrays keep the order in which their types first arrived.
    ASSERT_EQ(rec.arrays.size(), 3u);
    EXPECT_EQ(rec.arrays[0].NAL_unit_type, 39);
    ASSERT_EQ(rec.arrays[0].nalUnits.size(), 2u);
    EXPECT_EQ(rec.arrays[0].nalUnits[0].nalUnit, sei);
    EXPECT_EQ(rec.arrays[0].nalUnits[1].nalUnit, sei2);
    // A unit of the header alone is accepted, as no content is parsed for this type.
    EXPECT_EQ(rec.arrays[0].nalUnits[1].nalUnitLength, 2);
    EXPECT_EQ(rec.arrays[1].NAL_unit_type, 32);
    EXPECT_EQ(rec.arrays[2].NAL_unit_type, 40);
    EXPECT_EQ(rec.general_level_idc, 93); // from the VPS only
}

TEST(HevcConfig, EmulationPreventionBytesAreRemovedFromTheParsedCopy)
{
    // VPS: 12 + 3 + 1 + 16 bits, then profile byte, 4 compatibility bytes,
    // 6 constraint bytes, level byte.
    const Bytes head = {0x40, 0x01, 0x0C, 0x01, 0xFF, 0xFF, 0x01};

    // 00 00 03 00 00 03 inside the unit loses both 0x03 bytes.
    Bytes twice = head;
    // Without the two 0x03 bytes the data reads 11 00 00 00 for the compatibility flags, 00 22 33
    // 44 55 66 for the constraints and 77 for the level.
    for (uint8_t b : {0x11, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x3C})
        twice.push_back(b);
    {
        CHvccConfig rec;
        Feeder feed;
        ASSERT_TRUE(feed.Add(rec, twice));
        EXPECT_EQ(rec.general_profile_compatibility_flags, 0x11000000u);
        EXPECT_EQ(rec.general_constraint_indicator_flags, 0x002233445566ull);
        EXPECT_EQ(rec.general_level_idc, 0x77);
        // The record keeps the bytes as handed in.
        EXPECT_EQ(rec.arrays[0].nalUnits[0].nalUnitLength, twice.size());
    }

    // A unit ending in 00 00 03 loses that 0x03: the level byte is then missing.
    Bytes atEnd = head;
    // The flags and constraints take exactly the ten bytes before the 0x03. If that byte were
    // kept, it would be read as the level and the unit would parse.
    for (uint8_t b : {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x00, 0x00, 0x03})
        atEnd.push_back(b);
    {
        CHvccConfig rec;
        Feeder feed;
        EXPECT_FALSE(feed.Add(rec, atEnd));
        EXPECT_EQ(rec.arrays.size(), 1u);
        // The profile byte was present, yet nothing is merged: the profile, tier and level data is
        // taken over as a whole or not at all.
        EXPECT_EQ(rec.general_profile_idc, 0);
    }

    // 00 00 03 starting in the header (byte 1) keeps its 0x03: the bits
    // 0000 0000 0000 | 001 | 1 give vps_max_sub_layers_minus1 = 1.
    Bytes inHeader = {0x40, 0x00, 0x00, 0x03, 0xFF, 0xFF, 0x01,
                      0x60, 0x11, 0x22, 0x33, 0x90, 0x11, 0x22, 0x33, 0x44, 0x55, 0x3C, 0x00, 0x00};
    {
        CHvccConfig rec;
        Feeder feed;
        ASSERT_TRUE(feed.Add(rec, inHeader));
        // One sub-layer below the highest also means two bytes of presence flags behind the level,
        // the two zeros at the end of the unit.
        EXPECT_EQ(rec.numTemporalLayers, 2);
        EXPECT_EQ(rec.general_level_idc, 0x3C);
    }
}

// ---------------------------------------------------------------- SPS syntax

TEST(HevcConfig, SpsSyntaxVariantsParseToTheEnd)
{
    // Each variant ends with the VUI's min_spatial_segmentation_idc: reading
    // the right value back shows every element before it was consumed exactly.
    struct Case {
        const char* what;
        // Changes a default SPS that already has its VUI and segmentation value set, so a variant
        // names only its difference.
        void (*tweak)(Sps&);
    } cases[] = {
        {"plain", [](Sps&) {}},
        {"no conformance window, 4:4:4, 10-bit",
         [](Sps& s) { s.conformanceWindow = false; s.chromaFormatIdc = 3; s.bitDepthLumaMinus8 = 2; s.bitDepthChromaMinus8 = 2; }},
        {"scaling lists", [](Sps& s) { s.scalingList = true; }},
        {"pcm", [](Sps& s) { s.pcm = true; }},
        {"sub-layers with profile and level", [](Sps& s) { s.maxSubLayersMinus1 = 3; s.ptl.subLayerProfile = true; s.ptl.subLayerLevel = true; }},
        {"sub-layers, ordering info only for the last", [](Sps& s) { s.maxSubLayersMinus1 = 2; s.subLayerOrderingInfo = false; }},
        {"predicted short-term sets", [](Sps& s) { s.numShortTermSets = 5; }},
        {"64 short-term sets", [](Sps& s) { s.numShortTermSets = 64; }},
        {"no short-term sets", [](Sps& s) { s.numShortTermSets = 0; }},
        {"32 long-term pictures", [](Sps& s) { s.longTerm = true; s.numLongTerm = 32; }},
        {"long-term with 16-bit lsb", [](Sps& s) { s.longTerm = true; s.numLongTerm = 3; s.log2MaxPocLsbMinus4 = 12; }},
        {"hrd, fixed general rate", [](Sps& s) { s.hrd = true; s.maxSubLayersMinus1 = 1; }},
        {"hrd, sub-picture params, both rate branches, 32 cpbs",
         [](Sps& s) { s.hrd = true; s.hrdSubPic = true; s.fixedPicRateGeneral = false; s.maxSubLayersMinus1 = 5; s.cpbCntMinus1 = 31; }},
        {"everything",
         [](Sps& s) { s.scalingList = s.pcm = s.longTerm = s.hrd = s.hrdSubPic = true; s.numLongTerm = 5; s.numShortTermSets = 7; s.maxSubLayersMinus1 = 2; s.ptl.subLayerLevel = true; s.fixedPicRateGeneral = false; s.cpbCntMinus1 = 2; }},
    };
    for (const Case& c : cases) {
        Sps s;
        s.vui = true;
        s.minSpatialSegmentation = 1234;
        c.tweak(s);
        CHvccConfig rec;
        Feeder feed;
        // The SPS is a temporary; the feeder's copy is what the record goes on pointing at.
        EXPECT_TRUE(feed.Add(rec, MakeSps(s))) << c.what;
        EXPECT_EQ(rec.min_spatial_segmentation_idc, 1234) << c.what;
        EXPECT_EQ(rec.chromaFormat, s.chromaFormatIdc) << c.what;
        EXPECT_EQ(rec.bitDepthLumaMinus8, s.bitDepthLumaMinus8) << c.what;
        EXPECT_EQ(rec.bitDepthChromaMinus8, s.bitDepthChromaMinus8) << c.what;
        // The syntax stores the number of sub-layers minus one and the record stores the number
        // itself.
        EXPECT_EQ(rec.numTemporalLayers, s.maxSubLayersMinus1 + 1) << c.what;
        EXPECT_EQ(rec.general_level_idc, 93) << c.what;
    }
}

TEST(HevcConfig, SpsOutOfRangeValuesFail)
{
    struct Case {
        const char* what;
        // The first three go one past the limits of 64 sets, 32 pictures and 32 buffers. In the
        // last, 2^63 - 1 negative pictures and one positive make 2^63, whose double wraps to 0 and
        // would pass a check that multiplies.
        void (*tweak)(Sps&);
    } cases[] = {
        {"65 short-term sets", [](Sps& s) { s.numShortTermSets = 65; }},
        {"33 long-term pictures", [](Sps& s) { s.longTerm = true; s.numLongTerm = 33; }},
        {"cpb_cnt_minus1 32", [](Sps& s) { s.hrd = true; s.cpbCntMinus1 = 32; }},
        {"more delta pocs than bits", [](Sps& s) { s.numNegativePics = 5000; s.writeRpsPics = false; }},
        {"delta poc count whose double wraps", [](Sps& s) { s.numNegativePics = (1ull << 63) - 1; s.writeRpsPics = false; }},
    };
    for (const Case& c : cases) {
        Sps s;
        s.vui = true;
        s.minSpatialSegmentation = 7;
        c.tweak(s);
        CHvccConfig rec;
        Feeder feed;
        EXPECT_FALSE(feed.Add(rec, MakeSps(s))) << c.what;
        // The unit stays and the profile_tier_level merged before the failure stays.
        EXPECT_EQ(rec.arrays.size(), 1u) << c.what;
        EXPECT_EQ(rec.general_level_idc, 93) << c.what;
        // The failure comes before the segmentation value is reached, so the 7 from the VUI must
        // not appear.
        EXPECT_EQ(rec.min_spatial_segmentation_idc, 4097) << c.what;
    }

    // All ones after the header: a VPS and an SPS claim seven sub-layers whose
    // profile data runs past the end; a PPS of all ones parses.
    Bytes ones(64, 0xFF);
    ones[1] = 0x01;
    CHvccConfig rec;
    Feeder feed;
    // Only the type byte changes between the three calls. The feeder copies the unit, so the ones
    // already stored keep their own type.
    ones[0] = 32 << 1;
    EXPECT_FALSE(feed.Add(rec, ones));
    ones[0] = 33 << 1;
    EXPECT_FALSE(feed.Add(rec, ones));
    ones[0] = 34 << 1;
    EXPECT_TRUE(feed.Add(rec, ones));
    EXPECT_EQ(rec.arrays.size(), 3u);
}

TEST(HevcConfig, FieldsKeepToTheirWidthInTheRecord)
{
    CHvccConfig rec;
    Feeder feed;
    // vps_max_sub_layers_minus1 = 7 (not allowed by H.265) still fits 3 bits.
    ASSERT_TRUE(feed.Add(rec, MakeVps(7)));
    // Seven and not eight: the count 7 + 1 does not fit the 3-bit field and is held at its largest
    // value.
    EXPECT_EQ(rec.numTemporalLayers, 7);

    Sps s;
    s.chromaFormatIdc = 6;
    s.bitDepthLumaMinus8 = 8; // 16-bit: the 3-bit field cannot carry it
    s.bitDepthChromaMinus8 = 9;
    ASSERT_TRUE(feed.Add(rec, MakeSps(s)));
    // Checks only that the values stay within 2 and 3 bits, not which value stands in for one that
    // is too large.
    EXPECT_LE(rec.chromaFormat, 3);
    EXPECT_LE(rec.bitDepthLumaMinus8, 7);
    EXPECT_LE(rec.bitDepthChromaMinus8, 7);

    // min_spatial_segmentation_idc must fit 12 bits: 4096 and larger VUI
    // values count as none, 4095 is kept.
    for (uint64_t value : {4096ull, 70000ull, 4095ull}) {
        CHvccConfig r;
        Feeder f;
        Sps v;
        v.vui = true;
        v.minSpatialSegmentation = value;
        ASSERT_TRUE(f.Add(r, MakeSps(v)));
        // Wavefront alone asks for parallelism type 3, so the final type shows whether the
        // segmentation value was taken as real.
        ASSERT_TRUE(f.Add(r, MakePps(false, true)));
        r.Finalize();
        EXPECT_EQ(r.min_spatial_segmentation_idc, value == 4095 ? 4095 : 0) << value;
        EXPECT_EQ(r.parallelismType, value == 4095 ? 3 : 0) << value;
    }
}

// ---------------------------------------------------------------- merging

TEST(HevcConfig, ProfileTierLevelMerge)
{
    CHvccConfig rec;
    Feeder feed;
    Sps s;
    s.ptl.profileIdc = 1;
    s.ptl.compat = 0x60000000;
    s.ptl.constraints = 0x900000000000;
    s.ptl.level = 120;
    // The first set fills the fresh record, so it gives the values that the later ones are merged
    // with.
    ASSERT_TRUE(feed.Add(rec, MakeSps(s)));

    s.ptl.space = 1;
    s.ptl.profileIdc = 2;
    s.ptl.compat = 0x30000000;
    s.ptl.constraints = 0x880000000001;
    s.ptl.tier = 1;
    s.ptl.level = 90;
    ASSERT_TRUE(feed.Add(rec, MakeSps(s)));
    EXPECT_EQ(rec.general_profile_space, 1);
    EXPECT_EQ(rec.general_profile_idc, 2);
    // Only bits set in both remain: 0x60000000 and 0x30000000 share 0x20000000. In the constraints
    // below, 0x90 and 0x88 in the top byte share 0x80.
    EXPECT_EQ(rec.general_profile_compatibility_flags, 0x20000000u);
    EXPECT_EQ(rec.general_constraint_indicator_flags, 0x800000000000ull);
    EXPECT_EQ(rec.general_tier_flag, 1);
    // 90 replaces 120 although it is smaller, because levels of different tiers cannot be
    // compared.
    EXPECT_EQ(rec.general_level_idc, 90); // higher tier: its level replaces

    s.ptl.space = 0;
    s.ptl.profileIdc = 1;
    s.ptl.tier = 0;
    s.ptl.level = 150;
    ASSERT_TRUE(feed.Add(rec, MakeSps(s)));
    EXPECT_EQ(rec.general_profile_space, 0); // the last one wins
    // The profile keeps the larger number, so the 1 of this set does not replace the 2; the tier
    // flag likewise stays at 1.
    EXPECT_EQ(rec.general_profile_idc, 2);
    EXPECT_EQ(rec.general_tier_flag, 1);
    EXPECT_EQ(rec.general_level_idc, 150); // otherwise the larger level

    // A lower level in a lower tier changes nothing, while the 150 before it was raised from the
    // same tier.
    s.ptl.level = 30;
    ASSERT_TRUE(feed.Add(rec, MakeSps(s)));
    EXPECT_EQ(rec.general_level_idc, 150);
}

TEST(HevcConfig, TemporalLayersAndNesting)
{
    CHvccConfig rec;
    Feeder feed;
    ASSERT_TRUE(feed.Add(rec, MakeVps(2)));
    EXPECT_EQ(rec.numTemporalLayers, 3);
    Sps s;
    s.maxSubLayersMinus1 = 0;
    s.temporalIdNesting = 1;
    ASSERT_TRUE(feed.Add(rec, MakeSps(s)));
    // The larger count is kept, so an SPS with one layer does not lower the three from the VPS.
    EXPECT_EQ(rec.numTemporalLayers, 3);
    EXPECT_EQ(rec.temporalIdNested, 1);
    s.temporalIdNesting = 0;
    ASSERT_TRUE(feed.Add(rec, MakeSps(s)));
    EXPECT_EQ(rec.temporalIdNested, 0); // the last SPS wins
}

TEST(HevcConfig, ParallelismTypeFromPpsAndFinalize)
{
    // Tiles and wavefront together give 0 (mixed), wavefront alone 3, tiles alone 2 and neither 1.
    // Without a segmentation value above 0 the type is 0 whatever the PPS says.
    struct Case {
        bool restriction;
        uint64_t minSeg;
        bool tiles, sync;
        uint8_t expected;
    } cases[] = {
        {true, 4, true, true, 0},
        {true, 4, false, true, 3},
        {true, 4, true, false, 2},
        {true, 4, false, false, 1},
        {true, 0, false, true, 0},  // restriction with min_spatial_segmentation_idc 0
        {false, 0, false, true, 0}, // VUI without bitstream restriction
    };
    for (const Case& c : cases) {
        CHvccConfig rec;
        Feeder feed;
        Sps s;
        s.vui = true;
        s.restriction = c.restriction;
        s.minSpatialSegmentation = c.minSeg;
        ASSERT_TRUE(feed.Add(rec, MakeSps(s)));
        ASSERT_TRUE(feed.Add(rec, MakePps(c.tiles, c.sync)));
        rec.Finalize();
        // A second call must not change the outcome, for example by treating the 0 it has just set
        // in another way.
        rec.Finalize();
        EXPECT_EQ(rec.parallelismType, c.expected) << c.tiles << c.sync << c.minSeg;
        EXPECT_EQ(rec.min_spatial_segmentation_idc, c.restriction ? c.minSeg : 0);
    }

    // Without any VUI the record keeps 4097 until Finalize, whatever the PPS said.
    CHvccConfig rec;
    Feeder feed;
    ASSERT_TRUE(feed.Add(rec, MakeSps(Sps())));
    ASSERT_TRUE(feed.Add(rec, MakePps(true, false)));
    EXPECT_EQ(rec.min_spatial_segmentation_idc, 4097);
    // The PPS sets the type at once; only Finalize takes it back when no segmentation value turned
    // up, so the record should be read after that call.
    EXPECT_EQ(rec.parallelismType, 2);
    rec.Finalize();
    EXPECT_EQ(rec.min_spatial_segmentation_idc, 0);
    EXPECT_EQ(rec.parallelismType, 0);

    // Two VUIs: the smaller value is kept.
    CHvccConfig two;
    Feeder f2;
    Sps a;
    a.vui = true;
    a.minSpatialSegmentation = 200;
    ASSERT_TRUE(f2.Add(two, MakeSps(a)));
    // The larger value comes second, so a record that simply kept the last one would end at 300.
    a.minSpatialSegmentation = 300;
    ASSERT_TRUE(f2.Add(two, MakeSps(a)));
    EXPECT_EQ(two.min_spatial_segmentation_idc, 200);
}

} // namespace
