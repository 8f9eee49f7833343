// Audio sample description: "mp4a" with its esds box.
#pragma once

#include <vector>

#include "stsd/CMp4StsdAtom.h"

// esds: ES_Descriptor with the DecoderConfigDescriptor (AAC audio), the
// optional DecoderSpecificInfo (the AudioSpecificConfig) and the SLConfig.
class CMp4EsdsAtom : public CMp4Atom
{
public:
    explicit CMp4EsdsAtom(IBaseIO* writer) : CMp4Atom(writer) {}

    void SetEsId(uint32_t id) { m_esId = id; }
    // Replaces the decoder-specific information; null or a count of 0 or
    // less leaves none.
    void SetDecoderConfig(const uint8_t* bytes, int32_t count);

    void Write() override;
    uint32_t GetSize() override;

private:
    // Tag and the length in the four-byte expandable form.
    void WriteDescriptor(uint8_t tag, uint32_t length);

    uint32_t m_esId = 0;
    std::vector<uint8_t> m_config;
    int32_t m_configLength = 0;
};

class CMp4AudioStsdAtom : public CMp4StsdAtom
{
public:
    explicit CMp4AudioStsdAtom(IBaseIO* writer) : CMp4StsdAtom(writer), m_esds(writer) {}

    void SetSampleRate(int32_t rate) { m_sampleRate = rate; }
    // Entry type "mp4a" and the decoder-specific information.
    void SetDecoderConfig(const uint8_t* bytes, int32_t count);
    // The ES_ID of the esds box.
    void SetTrackId(uint32_t id) { m_esds.SetEsId(id); }

    uint32_t GetSize() override;

protected:
    void WriteSampleEntry() override;

private:
    char m_type[4] = {0, 0, 0, 0};
    int32_t m_sampleRate = 0;
    CMp4EsdsAtom m_esds;
};
