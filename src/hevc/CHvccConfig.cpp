#include "hevc/CHvccConfig.h"

#include "hevc/CBitReader.h"

#include <algorithm>
#include <new>

namespace
{
// Parser error codes; they never leave AddNalUnit.
constexpr int kErrNalType = 36;
constexpr int kErrShortTermSets = 283;
constexpr int kErrLongTermPics = 293;
constexpr int kErrInterRpsIndex = 501;
constexpr int kErrDeltaPocs = 543;
constexpr int kErrCpbCnt = 703;

constexpr uint32_t kNalVps = 32;
constexpr uint32_t kNalSps = 33;
constexpr uint32_t kNalPps = 34;
constexpr uint32_t kMaxNalType = 40;

constexpr uint64_t kMaxShortTermRefPicSets = 64;
constexpr uint64_t kMaxLongTermRefPicsSps = 32;
constexpr uint64_t kMaxCpbCntMinus1 = 31;
// numTemporalLayers is a 3-bit field of the record.
constexpr uint32_t kMaxTemporalLayers = 7;
// min_spatial_segmentation_idc is a 12-bit field; larger values mean "none seen".
constexpr uint16_t kMaxMinSpatialSegmentation = 4095;

// Copies the unit without its emulation_prevention_three_byte (00 00 03 -> 00 00).
// The two header bytes are never scanned.
std::vector<uint8_t> MakeRbsp(const uint8_t* data, size_t length)
{
    std::vector<uint8_t> rbsp;
    rbsp.reserve(length);
    rbsp.push_back(data[0]);
    rbsp.push_back(data[1]);
    size_t i = 2;
    while (i + 2 < length) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 3) {
            rbsp.push_back(0);
            rbsp.push_back(0);
            i += 3;
        } else {
            rbsp.push_back(data[i]);
            ++i;
        }
    }
    for (; i < length; ++i)
        rbsp.push_back(data[i]);
    return rbsp;
}
} // namespace

bool CHvccConfig::AddNalUnit(const uint8_t* data, int32_t length)
{
    // The record keeps the length in 16 bits: a longer unit could not be written whole.
    if (!data || length < 2 || length > 0xFFFF)
        return false;

    try {
        const std::vector<uint8_t> rbsp = MakeRbsp(data, static_cast<size_t>(length));
        CBitReader br;
        br.Init(rbsp.data(), rbsp.size());

        br.Skip(1); // forbidden_zero_bit
        const uint32_t type = static_cast<uint32_t>(br.Read(6));
        if (type > kMaxNalType)
            throw kErrNalType;
        br.Skip(9); // nuh_layer_id, nuh_temporal_id_plus1

        // Stored before parsing: a unit whose parameter set fails stays in its array.
        auto it = std::find_if(arrays.begin(), arrays.end(),
                               [type](const _HVCCNALUnitArray& a) { return a.NAL_unit_type == type; });
        if (it == arrays.end()) {
            arrays.push_back(_HVCCNALUnitArray{0, static_cast<uint8_t>(type), {}});
            it = arrays.end() - 1;
        }
        it->nalUnits.push_back(_HVCCNALUnit{static_cast<uint16_t>(length), data});

        switch (type) {
        case kNalVps: ParseVps(br); break;
        case kNalSps: ParseSps(br); break;
        case kNalPps: ParsePps(br); break;
        default: break;
        }
    } catch (int) {
        return false;
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void CHvccConfig::Finalize()
{
    if (min_spatial_segmentation_idc > kMaxMinSpatialSegmentation)
        min_spatial_segmentation_idc = 0;
    if (min_spatial_segmentation_idc == 0)
        parallelismType = 0;
}

void CHvccConfig::MergeTemporalLayers(uint32_t maxSubLayersMinus1)
{
    const uint32_t layers = std::min(maxSubLayersMinus1 + 1, kMaxTemporalLayers);
    if (layers > numTemporalLayers)
        numTemporalLayers = static_cast<uint8_t>(layers);
}

void CHvccConfig::ParseVps(CBitReader& br)
{
    br.Skip(12); // vps_video_parameter_set_id, two base-layer flags, vps_max_layers_minus1
    const uint32_t maxSubLayersMinus1 = static_cast<uint32_t>(br.Read(3));
    MergeTemporalLayers(maxSubLayersMinus1);
    br.Skip(17); // vps_temporal_id_nesting_flag, vps_reserved_0xffff_16bits
    ParseProfileTierLevel(br, maxSubLayersMinus1);
}

void CHvccConfig::ParseProfileTierLevel(CBitReader& br, uint32_t maxNumSubLayersMinus1)
{
    const uint8_t profileSpace = static_cast<uint8_t>(br.Read(2));
    const uint8_t tierFlag = static_cast<uint8_t>(br.Read(1));
    const uint8_t profileIdc = static_cast<uint8_t>(br.Read(5));
    const uint32_t compatibility = static_cast<uint32_t>(br.Read(32));
    const uint64_t constraints = br.Read(48);
    const uint8_t levelIdc = static_cast<uint8_t>(br.Read(8));

    general_profile_space = profileSpace;
    // The level of a higher tier replaces the record's; within a tier the larger wins.
    if (general_tier_flag < tierFlag)
        general_level_idc = levelIdc;
    else
        general_level_idc = std::max(general_level_idc, levelIdc);
    general_tier_flag = std::max(general_tier_flag, tierFlag);
    general_profile_idc = std::max(general_profile_idc, profileIdc);
    general_profile_compatibility_flags &= compatibility;
    general_constraint_indicator_flags &= constraints;

    bool profilePresent[8] = {};
    bool levelPresent[8] = {};
    for (uint32_t i = 0; i < maxNumSubLayersMinus1; ++i) {
        profilePresent[i] = br.ReadBit() != 0;
        levelPresent[i] = br.ReadBit() != 0;
    }
    if (maxNumSubLayersMinus1 > 0) {
        for (uint32_t i = maxNumSubLayersMinus1; i < 8; ++i)
            br.Skip(2); // reserved_zero_2bits
    }
    for (uint32_t i = 0; i < maxNumSubLayersMinus1; ++i) {
        if (profilePresent[i])
            br.Skip(88);
        if (levelPresent[i])
            br.Skip(8);
    }
}

void CHvccConfig::ParseSps(CBitReader& br)
{
    br.Skip(4); // sps_video_parameter_set_id
    const uint32_t maxSubLayersMinus1 = static_cast<uint32_t>(br.Read(3));
    MergeTemporalLayers(maxSubLayersMinus1);
    temporalIdNested = static_cast<uint8_t>(br.ReadBit());

    ParseProfileTierLevel(br, maxSubLayersMinus1);

    br.ReadUE(); // sps_seq_parameter_set_id
    const uint64_t chromaFormatIdc = br.ReadUE();
    chromaFormat = static_cast<uint8_t>(chromaFormatIdc & 0x3);
    if (chromaFormatIdc == 3)
        br.Skip(1); // separate_colour_plane_flag
    br.ReadUE(); // pic_width_in_luma_samples
    br.ReadUE(); // pic_height_in_luma_samples
    if (br.ReadBit()) { // conformance_window_flag
        for (int i = 0; i < 4; ++i)
            br.ReadUE();
    }

    bitDepthLumaMinus8 = static_cast<uint8_t>(br.ReadUE() & 0x7);
    bitDepthChromaMinus8 = static_cast<uint8_t>(br.ReadUE() & 0x7);
    const uint64_t log2MaxPocLsbMinus4 = br.ReadUE();

    const bool subLayerOrderingInfo = br.ReadBit() != 0;
    for (uint32_t i = subLayerOrderingInfo ? 0 : maxSubLayersMinus1; i <= maxSubLayersMinus1; ++i) {
        br.ReadUE(); // sps_max_dec_pic_buffering_minus1
        br.ReadUE(); // sps_max_num_reorder_pics
        br.ReadUE(); // sps_max_latency_increase_plus1
    }

    // log2_min_luma_coding_block_size_minus3 .. max_transform_hierarchy_depth_intra
    for (int i = 0; i < 6; ++i)
        br.ReadUE();
    if (br.ReadBit()) { // scaling_list_enabled_flag
        if (br.ReadBit()) // sps_scaling_list_data_present_flag
            SkipScalingListData(br);
    }

    br.Skip(2); // amp_enabled_flag, sample_adaptive_offset_enabled_flag
    if (br.ReadBit()) { // pcm_enabled_flag
        br.Skip(4 + 4); // pcm_sample_bit_depth_luma_minus1, ..._chroma_minus1
        br.ReadUE();    // log2_min_pcm_luma_coding_block_size_minus3
        br.ReadUE();    // log2_diff_max_min_pcm_luma_coding_block_size
        br.Skip(1);     // pcm_loop_filter_disabled_flag
    }

    const uint64_t numShortTermRefPicSets = br.ReadUE();
    if (numShortTermRefPicSets > kMaxShortTermRefPicSets)
        throw kErrShortTermSets;
    uint64_t numDeltaPocs[kMaxShortTermRefPicSets] = {};
    for (uint64_t idx = 0; idx < numShortTermRefPicSets; ++idx)
        SkipShortTermRefPicSet(br, idx, numShortTermRefPicSets, numDeltaPocs);

    if (br.ReadBit()) { // long_term_ref_pics_present_flag
        const uint64_t numLongTermRefPics = br.ReadUE();
        if (numLongTermRefPics > kMaxLongTermRefPicsSps)
            throw kErrLongTermPics;
        const uint64_t lsbBits = log2MaxPocLsbMinus4 >= 12 ? 16 : log2MaxPocLsbMinus4 + 4;
        for (uint64_t i = 0; i < numLongTermRefPics; ++i) {
            br.Skip(lsbBits); // lt_ref_pic_poc_lsb_sps
            br.Skip(1);       // used_by_curr_pic_lt_sps_flag
        }
    }

    br.Skip(2); // sps_temporal_mvp_enabled_flag, strong_intra_smoothing_enabled_flag
    if (br.ReadBit()) // vui_parameters_present_flag
        ParseVui(br, maxSubLayersMinus1);
}

void CHvccConfig::SkipScalingListData(CBitReader& br)
{
    for (uint32_t sizeId = 0; sizeId < 4; ++sizeId) {
        const uint32_t matrices = sizeId == 3 ? 2 : 6;
        for (uint32_t matrixId = 0; matrixId < matrices; ++matrixId) {
            if (!br.ReadBit()) { // scaling_list_pred_mode_flag
                br.ReadUE();     // scaling_list_pred_matrix_id_delta
                continue;
            }
            const uint32_t coefNum = std::min(64u, 1u << (4 + (sizeId << 1)));
            if (sizeId > 1)
                br.ReadSE(); // scaling_list_dc_coef_minus8
            for (uint32_t i = 0; i < coefNum; ++i)
                br.ReadSE(); // scaling_list_delta_coef
        }
    }
}

void CHvccConfig::SkipShortTermRefPicSet(CBitReader& br, uint64_t idx, uint64_t numSets,
                                         uint64_t* numDeltaPocs)
{
    if (idx > 0 && br.ReadBit()) { // inter_ref_pic_set_prediction_flag
        if (idx >= numSets)
            throw kErrInterRpsIndex;
        br.Skip(1);  // delta_rps_sign
        br.ReadUE(); // abs_delta_rps_minus1
        // Every iteration reads at least one bit, so the reader bounds the loop.
        uint64_t count = 0;
        for (uint64_t j = 0; j <= numDeltaPocs[idx - 1]; ++j) {
            const bool usedByCurr = br.ReadBit() != 0;
            const bool useDelta = usedByCurr ? false : br.ReadBit() != 0;
            if (usedByCurr || useDelta)
                ++count;
        }
        numDeltaPocs[idx] = count;
        return;
    }

    const uint64_t numNegative = br.ReadUE();
    const uint64_t numPositive = br.ReadUE();
    // Each picture takes at least two bits. The single checks keep the sum from wrapping.
    const uint64_t bitsLeft = br.BitsLeft();
    if (numNegative > bitsLeft || numPositive > bitsLeft || 2 * (numNegative + numPositive) > bitsLeft)
        throw kErrDeltaPocs;
    numDeltaPocs[idx] = numNegative + numPositive;
    for (uint64_t i = 0; i < numNegative + numPositive; ++i) {
        br.ReadUE(); // delta_poc_s0/s1_minus1
        br.Skip(1);  // used_by_curr_pic_s0/s1_flag
    }
}

void CHvccConfig::ParseVui(CBitReader& br, uint32_t maxNumSubLayersMinus1)
{
    if (br.ReadBit()) { // aspect_ratio_info_present_flag
        if (br.Read(8) == 255) // aspect_ratio_idc == Extended_SAR
            br.Skip(32);       // sar_width, sar_height
    }
    if (br.ReadBit()) // overscan_info_present_flag
        br.Skip(1);   // overscan_appropriate_flag
    if (br.ReadBit()) { // video_signal_type_present_flag
        br.Skip(4);     // video_format, video_full_range_flag
        if (br.ReadBit()) // colour_description_present_flag
            br.Skip(24);
    }
    if (br.ReadBit()) { // chroma_loc_info_present_flag
        br.ReadUE();
        br.ReadUE();
    }
    br.Skip(3); // neutral_chroma_indication_flag, field_seq_flag, frame_field_info_present_flag
    if (br.ReadBit()) { // default_display_window_flag
        for (int i = 0; i < 4; ++i)
            br.ReadUE();
    }
    if (br.ReadBit()) { // vui_timing_info_present_flag
        br.Skip(32 + 32); // vui_num_units_in_tick, vui_time_scale
        if (br.ReadBit()) // vui_poc_proportional_to_timing_flag
            br.ReadUE();  // vui_num_ticks_poc_diff_one_minus1
        if (br.ReadBit()) // vui_hrd_parameters_present_flag
            SkipHrdParameters(br, maxNumSubLayersMinus1);
    }
    if (br.ReadBit()) { // bitstream_restriction_flag
        br.Skip(3);     // tiles_fixed_structure_flag .. restricted_ref_pic_lists_flag
        const uint64_t minSpatialSegmentation = br.ReadUE();
        // Compared at full width so that a large value is never cut to a small one.
        if (minSpatialSegmentation < min_spatial_segmentation_idc)
            min_spatial_segmentation_idc = static_cast<uint16_t>(minSpatialSegmentation);
        for (int i = 0; i < 4; ++i)
            br.ReadUE(); // max_bytes_per_pic_denom .. log2_max_mv_length_vertical
    }
}

void CHvccConfig::SkipHrdParameters(CBitReader& br, uint32_t maxNumSubLayersMinus1)
{
    const bool nalHrd = br.ReadBit() != 0;
    const bool vclHrd = br.ReadBit() != 0;
    bool subPicParams = false;
    if (nalHrd || vclHrd) {
        subPicParams = br.ReadBit() != 0;
        if (subPicParams)
            br.Skip(19); // tick_divisor_minus2 .. dpb_output_delay_du_length_minus1
        br.Skip(8);      // bit_rate_scale, cpb_size_scale
        if (subPicParams)
            br.Skip(4);  // cpb_size_du_scale
        br.Skip(15);     // the three delay length fields
    }
    for (uint32_t i = 0; i <= maxNumSubLayersMinus1; ++i) {
        const bool fixedPicRateGeneral = br.ReadBit() != 0;
        const bool fixedPicRateWithinCvs = fixedPicRateGeneral ? true : br.ReadBit() != 0;
        bool lowDelayHrd = false;
        if (fixedPicRateWithinCvs)
            br.ReadUE(); // elemental_duration_in_tc_minus1
        else
            lowDelayHrd = br.ReadBit() != 0;
        uint64_t cpbCntMinus1 = 0;
        if (!lowDelayHrd) {
            cpbCntMinus1 = br.ReadUE();
            if (cpbCntMinus1 > kMaxCpbCntMinus1)
                throw kErrCpbCnt;
        }
        if (nalHrd)
            SkipSubLayerHrdParameters(br, cpbCntMinus1 + 1, subPicParams);
        if (vclHrd)
            SkipSubLayerHrdParameters(br, cpbCntMinus1 + 1, subPicParams);
    }
}

void CHvccConfig::SkipSubLayerHrdParameters(CBitReader& br, uint64_t cpbCnt, bool subPicParams)
{
    for (uint64_t i = 0; i < cpbCnt; ++i) {
        br.ReadUE(); // bit_rate_value_minus1
        br.ReadUE(); // cpb_size_value_minus1
        if (subPicParams) {
            br.ReadUE(); // cpb_size_du_value_minus1
            br.ReadUE(); // bit_rate_du_value_minus1
        }
        br.Skip(1); // cbr_flag
    }
}

void CHvccConfig::ParsePps(CBitReader& br)
{
    br.ReadUE(); // pps_pic_parameter_set_id
    br.ReadUE(); // pps_seq_parameter_set_id
    br.Skip(7);  // dependent_slice_segments_enabled_flag .. cabac_init_present_flag
    br.ReadUE(); // num_ref_idx_l0_default_active_minus1
    br.ReadUE(); // num_ref_idx_l1_default_active_minus1
    br.ReadSE(); // init_qp_minus26
    br.Skip(2);  // constrained_intra_pred_flag, transform_skip_enabled_flag
    if (br.ReadBit()) // cu_qp_delta_enabled_flag
        br.ReadUE();  // diff_cu_qp_delta_depth
    br.ReadSE(); // pps_cb_qp_offset
    br.ReadSE(); // pps_cr_qp_offset
    br.Skip(4);  // pps_slice_chroma_qp_offsets_present_flag .. transquant_bypass_enabled_flag
    const bool tiles = br.ReadBit() != 0;
    const bool entropySync = br.ReadBit() != 0;
    if (tiles && entropySync)
        parallelismType = 0; // mixed
    else if (entropySync)
        parallelismType = 3; // wavefront
    else if (tiles)
        parallelismType = 2; // tiles
    else
        parallelismType = 1; // slices
}
