// avcC: AVCDecoderConfigurationRecord with one SPS and one PPS.
#pragma once

#include <vector>

#include "atom/CMp4Atom.h"
#include "kvmp4.h"

class CMp4AvccAtom : public CMp4Atom
{
public:
    explicit CMp4AvccAtom(IBaseIO* writer) : CMp4Atom(writer) {}

    // Replaces the stored SPS and PPS with copies of the given ones. A set
    // with a null pointer or a length of 0 or less counts as not given.
    void SetParameterSets(const _VIDEO_CODEC_DATA* data);

    // Throws 49 (printing its line, writing nothing) when the SPS is shorter
    // than 4 bytes or there is no PPS.
    void Write() override;
    uint32_t GetSize() override { return m_size; }

private:
    std::vector<uint8_t> m_sps;
    int16_t m_spsLength = 0;
    std::vector<uint8_t> m_pps;
    int16_t m_ppsLength = 0;
    uint32_t m_size = 19;
};
