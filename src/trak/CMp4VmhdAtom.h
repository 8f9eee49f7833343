// Fixed media-type headers: video ("vmhd") and sound ("smhd").
#pragma once

#include "atom/CMp4Atom.h"

class CMp4VmhdAtom : public CMp4Atom
{
public:
    explicit CMp4VmhdAtom(IBaseIO* writer);

    void Write() override;
    // 20.
    uint32_t GetSize() override;
};

class CMp4SmhdAtom : public CMp4Atom
{
public:
    explicit CMp4SmhdAtom(IBaseIO* writer);

    void Write() override;
    // 16.
    uint32_t GetSize() override;
};
