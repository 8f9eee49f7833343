// Sync samples ("stss"): the 1-based numbers of the key frames.
#pragma once

#include "atom/CMp4Atom.h"

class CMp4StssAtom : public CMp4Atom
{
public:
    explicit CMp4StssAtom(IBaseIO* writer);

    void Write() override;
    uint32_t GetSize() override;

    // Makes room for one more number: AddSample then cannot fail.
    void Reserve();
    void AddSample(uint32_t sampleNumber);
};
