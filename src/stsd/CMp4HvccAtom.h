// hvcC: HEVCDecoderConfigurationRecord built from the track's VPS, SPS and PPS.
#pragma once

#include <memory>
#include <vector>

#include "atom/CMp4Atom.h"
#include "hevc/CHvccConfig.h"
#include "kvmp4.h"

class CMp4HvccAtom : public CMp4Atom
{
public:
    explicit CMp4HvccAtom(IBaseIO* writer) : CMp4Atom(writer) {}

    // Replaces the stored sets and the record. A set with a null pointer or a
    // length of 0 or less counts as not given; a set that fails to parse is
    // reported and its length cleared.
    void SetParameterSets(const _VIDEO_CODEC_DATA* data);

    // Throws 71 (printing its line, writing nothing) when a set is missing.
    void Write() override;
    uint32_t GetSize() override { return m_size; }

private:
    // Copies one set and hands it to the record; returns the stored length.
    // A set that does not parse prints failLine and gets the length 0.
    int16_t AddSet(const uint8_t* src, int16_t length, std::vector<uint8_t>& copy,
                   const char* failLine);

    // The record points into these copies, so it is declared after them and
    // therefore destroyed before them.
    std::vector<uint8_t> m_sps;
    int16_t m_spsLength = 0;
    std::vector<uint8_t> m_pps;
    int16_t m_ppsLength = 0;
    std::vector<uint8_t> m_vps;
    int16_t m_vpsLength = 0;
    std::unique_ptr<CHvccConfig> m_config;
    uint32_t m_size = 31;
};
