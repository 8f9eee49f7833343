#include "hevc/CBitReader.h"

namespace
{
constexpr int kErrPastEnd = 16;
constexpr int kErrTooWide = 28;
// Longest byte length whose size in bits still fits in 64 bits.
constexpr uint64_t kMaxBytes = UINT64_MAX / 8;
} // namespace

void CBitReader::Init(const uint8_t* data, uint64_t byteLength)
{
    m_data = data;
    m_size = data ? (byteLength > kMaxBytes ? kMaxBytes : byteLength) * 8 : 0;
    m_pos = 0;
}

void CBitReader::Skip(uint64_t n)
{
    // Compared before moving so that a huge n cannot wrap the position.
    if (n > BitsLeft())
        throw kErrPastEnd;
    m_pos += n;
    CheckBounds();
}

uint64_t CBitReader::Read(uint64_t n)
{
    if (n > 63)
        throw kErrTooWide;
    if (n > BitsLeft())
        throw kErrPastEnd;
    const uint64_t start = m_pos;
    m_pos += n;
    CheckBounds();
    uint64_t value = 0;
    for (uint64_t i = start; i < start + n; ++i)
        value = (value << 1) | BitAt(i);
    return value;
}

uint32_t CBitReader::ReadBit()
{
    if (m_pos >= m_size)
        throw kErrPastEnd;
    return BitAt(m_pos++);
}

uint64_t CBitReader::ReadUE()
{
    uint64_t zeros = 0;
    while (ReadBit() == 0) {
        if (++zeros > 63)
            throw kErrTooWide;
    }
    // zeros <= 63: 2^zeros - 1 + (at most 2^zeros - 1) fits in 64 bits.
    const uint64_t suffix = Read(zeros);
    return ((uint64_t(1) << zeros) - 1) + suffix;
}

int64_t CBitReader::ReadSE()
{
    const uint64_t k = ReadUE();
    // ReadUE never returns 2^64 - 1, so k + 1 cannot wrap; both halves fit in int64.
    if (k & 1)
        return static_cast<int64_t>((k + 1) / 2);
    return -static_cast<int64_t>(k / 2);
}

uint64_t CBitReader::BitsLeft() const
{
    return m_pos < m_size ? m_size - m_pos : 0;
}

uint32_t CBitReader::BitAt(uint64_t i) const
{
    if (i >= m_size)
        throw kErrPastEnd;
    return (m_data[i / 8] >> (7 - (i % 8))) & 1u;
}

void CBitReader::CheckBounds() const
{
    if (m_pos > m_size)
        throw kErrPastEnd;
}
