// Base of every box: the output stream shared by the whole box tree and a
// private buffer (whose sink is that stream) to assemble bytes or tables in.
#pragma once

#include <cstdint>

#include "io/CBufferIO.h"

class CMp4Atom
{
public:
    explicit CMp4Atom(IBaseIO* writer);
    // A copy writes to the same stream with an empty buffer of its own.
    CMp4Atom(const CMp4Atom& other);
    CMp4Atom& operator=(const CMp4Atom& other);
    virtual ~CMp4Atom() = default;

    // Writes the whole box at the writer's current position.
    virtual void Write() = 0;
    // The bytes the next Write produces from the current state.
    virtual uint32_t GetSize() = 0;

protected:
    // Writes (end - start) at start on the writer and returns to end.
    void PatchSize(uint64_t start);
    // The same inside the own buffer.
    void PatchBufferSize(uint64_t start);

    // Four-character code as its four bytes.
    static void WriteType(IBaseIO* io, const char* type);

    IBaseIO* m_writer;
    CBufferIO m_buffer;
};
