#pragma once

#include <cstdint>

// Bit-level reader over a byte buffer that it does not own. Bits are taken
// most significant first: bit i is bit 7 - (i % 8) of byte i / 8.
// Every read and skip is bounded by the buffer; a failure throws a plain int:
//   16  a skip or read would go past the last bit
//   28  more than 63 bits asked for at once (also an Exp-Golomb code with
//       64 or more leading zero bits)
class CBitReader
{
public:
    CBitReader() = default;

    // A null buffer reads as an empty one.
    void Init(const uint8_t* data, uint64_t byteLength);

    void Skip(uint64_t n);
    uint64_t Read(uint64_t n);
    uint32_t ReadBit();
    uint64_t ReadUE();
    int64_t ReadSE();

    uint64_t BitsLeft() const;
    uint32_t BitAt(uint64_t i) const;
    void CheckBounds() const;

    uint64_t Position() const { return m_pos; }
    uint64_t Size() const { return m_size; }

private:
    const uint8_t* m_data = nullptr;
    uint64_t m_size = 0; // in bits
    uint64_t m_pos = 0;  // in bits
};
