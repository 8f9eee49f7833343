// Data information ("dinf") with its data reference ("dref"): one "url "
// entry saying the media data is in this same file.
#pragma once

#include "atom/CMp4Atom.h"

class CMp4DrefAtom : public CMp4Atom
{
public:
    explicit CMp4DrefAtom(IBaseIO* writer);

    void Write() override;
    // 28.
    uint32_t GetSize() override;
};

class CMp4DinfAtom : public CMp4Atom
{
public:
    explicit CMp4DinfAtom(IBaseIO* writer);

    void Write() override;
    // 36.
    uint32_t GetSize() override;

private:
    CMp4DrefAtom m_dref;
};
