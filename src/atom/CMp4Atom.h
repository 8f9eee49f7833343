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

    // Big-endian values appended to the own buffer with its plain Write, so
    // they land even after an earlier growth of the buffer was refused. Table
    // boxes reserve the room first (CBufferIO::EnsureCapacity); then these
    // cannot fail.
    void AppendUInt32(uint32_t value);
    void AppendUInt64(uint64_t value);

    // Appends the nine-word transformation matrix {a, b, 0, c, d, 0, x, y, 1}
    // to the own buffer: a, b, c, d, x, y in 16.16 fixed point, the last
    // column 0, 0 and 1.0 in 2.30.
    void WriteMatrix(int16_t a, int16_t b, int16_t c, int16_t d, int16_t x, int16_t y);
    // Creation and modification times (0), timescale and duration of a movie
    // or media header: 64-bit times and duration in version 1, 32-bit in 0.
    void WriteTimes(bool version1, uint32_t timeScale, uint64_t duration);

    IBaseIO* m_writer;
    CBufferIO m_buffer;
};
