// Chunk offsets: "stco" (32-bit) and "co64" (64-bit), one entry per chunk.
#pragma once

#include "atom/CMp4Atom.h"

class CMp4StcoAtom : public CMp4Atom
{
public:
    explicit CMp4StcoAtom(IBaseIO* writer);

    void Write() override;
    uint32_t GetSize() override;

    // Makes room for one more offset: AddOffset then cannot fail.
    void Reserve();
    void AddOffset(uint32_t offset);

private:
    friend class CMp4Co64Atom;
};

class CMp4Co64Atom : public CMp4Atom
{
public:
    explicit CMp4Co64Atom(IBaseIO* writer);

    void Write() override;
    uint32_t GetSize() override;

    // Makes room for one more offset: AddOffset then cannot fail.
    void Reserve();
    void AddOffset(uint64_t offset);
    // Takes over the offsets of the 32-bit table, widened, with room for one
    // more, and empties that table; an empty table gives nothing. All or
    // nothing: when the room cannot be had, both tables stay as they were.
    void TakeOffsets(CMp4StcoAtom& stco);
};
