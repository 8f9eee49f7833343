// Sample description box: the stsd header around exactly one sample entry.
#pragma once

#include "atom/CMp4Atom.h"

class CMp4StsdAtom : public CMp4Atom
{
public:
    explicit CMp4StsdAtom(IBaseIO* writer) : CMp4Atom(writer) {}

    // The 16-byte header (version 0, one entry), then the entry of the kind.
    void Write() override;

protected:
    // Writes the one sample entry (with its codec box) on the writer.
    virtual void WriteSampleEntry() = 0;

    // Size of the stsd header that precedes the entry.
    static constexpr uint32_t kHeaderSize = 16;
};
