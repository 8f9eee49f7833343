// Visual sample description: "avc1" with avcC or "hev1" with hvcC.
#pragma once

#include "stsd/CMp4AvccAtom.h"
#include "stsd/CMp4HvccAtom.h"
#include "stsd/CMp4StsdAtom.h"

class CMp4VideoStsdAtom : public CMp4StsdAtom
{
public:
    explicit CMp4VideoStsdAtom(IBaseIO* writer);

    void SetSize(int32_t width, int32_t height);
    // Entry type "avc1" with the H.264 parameter sets.
    void SetAvcConfig(const _VIDEO_CODEC_DATA* data);
    // Entry type "hev1" with the HEVC parameter sets.
    void SetHevcConfig(const _VIDEO_CODEC_DATA* data);

    uint32_t GetSize() override;

protected:
    void WriteSampleEntry() override;

private:
    // The codec box of the entry type, null when no codec was set.
    CMp4Atom* CodecBox();

    char m_type[4] = {0, 0, 0, 0};
    int32_t m_width = 0;
    int32_t m_height = 0;
    CMp4HvccAtom m_hvcc;
    CMp4AvccAtom m_avcc;
};
