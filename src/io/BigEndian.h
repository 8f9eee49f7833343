// Big-endian integers in byte arrays: the byte order of every box and of
// the journal.
#pragma once

#include <cstdint>

// The low `bytes` bytes of value, most significant first.
inline void PutBigEndian(uint8_t* out, uint64_t value, unsigned bytes)
{
    for (unsigned i = 0; i < bytes; ++i)
        out[i] = uint8_t(value >> (8 * (bytes - 1 - i)));
}

inline uint64_t GetBigEndian(const uint8_t* in, unsigned bytes)
{
    uint64_t value = 0;
    for (unsigned i = 0; i < bytes; ++i)
        value = (value << 8) | in[i];
    return value;
}
