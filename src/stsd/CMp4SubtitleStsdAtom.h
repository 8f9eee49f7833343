// Closed-caption sample description: "c608" or "c708".
#pragma once

#include "stsd/CMp4StsdAtom.h"

class CMp4SubtitleStsdAtom : public CMp4StsdAtom
{
public:
    explicit CMp4SubtitleStsdAtom(IBaseIO* writer) : CMp4StsdAtom(writer) {}

    // 1 "c608", 2 "c708"; any other value is logged and changes nothing.
    void SetCodec(int codec);

    uint32_t GetSize() override { return kHeaderSize + 16; }

protected:
    void WriteSampleEntry() override;

private:
    char m_type[4] = {0, 0, 0, 0};
};
