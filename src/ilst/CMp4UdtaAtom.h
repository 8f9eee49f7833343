// udta: the user data box at the end of the movie box; it carries the
// metadata box, through which every metadata item is set.
#pragma once

#include <cstdint>

#include "atom/CMp4Atom.h"
#include "ilst/CMp4MetaAtom.h"

class CMp4UdtaAtom : public CMp4Atom
{
public:
    explicit CMp4UdtaAtom(IBaseIO* writer) : CMp4Atom(writer), m_meta(writer) {}

    CMp4MetaAtom& GetMeta() { return m_meta; }

    void Write() override;
    uint32_t GetSize() override { return 8 + m_meta.GetSize(); }

private:
    CMp4MetaAtom m_meta;
};
