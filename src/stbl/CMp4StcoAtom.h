// Chunk offsets: "stco" (32-bit) and "co64" (64-bit), one entry per chunk.
#pragma once

#include "atom/CMp4Atom.h"

class CMp4StcoAtom : public CMp4Atom
{
public:
    explicit CMp4StcoAtom(IBaseIO* writer);

    void Write() override;
    uint32_t GetSize() override;

    void AddOffset(uint32_t offset);
};

class CMp4Co64Atom : public CMp4Atom
{
public:
    explicit CMp4Co64Atom(IBaseIO* writer);

    void Write() override;
    uint32_t GetSize() override;

    void AddOffset(uint64_t offset);
};
