// Helpers for byte-exact box tests: expected bytes built field by field, the
// bytes a box writes into an in-memory stream, and a reader for box trees.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "atom/CMp4Atom.h"
#include "io/CBufferIO.h"

namespace boxtest {

// Big-endian expected bytes: Be().U32(12).Type("stsc")...
class Be
{
public:
    Be& U8(uint8_t v) { m_bytes.push_back(v); return *this; }
    Be& U16(uint16_t v) { return U8(uint8_t(v >> 8)).U8(uint8_t(v)); }
    Be& U24(uint32_t v) { return U8(uint8_t(v >> 16)).U16(uint16_t(v)); }
    Be& U32(uint32_t v) { return U16(uint16_t(v >> 16)).U16(uint16_t(v)); }
    Be& U64(uint64_t v) { return U32(uint32_t(v >> 32)).U32(uint32_t(v)); }
    Be& Type(const char* t) { return Raw(t, 4); }
    Be& Zeros(size_t n) { m_bytes.insert(m_bytes.end(), n, 0); return *this; }
    Be& Raw(const void* p, size_t n)
    {
        const auto* b = static_cast<const uint8_t*>(p);
        m_bytes.insert(m_bytes.end(), b, b + n);
        return *this;
    }
    Be& Raw(const std::vector<uint8_t>& v) { return Raw(v.data(), v.size()); }
    // One length byte and the characters.
    Be& Counted(const char* s) { return U8(uint8_t(strlen(s))).Raw(s, strlen(s)); }
    // The unity matrix.
    Be& Unity()
    {
        return U32(0x10000).U32(0).U32(0).U32(0).U32(0x10000).U32(0).U32(0).U32(0).U32(0x40000000);
    }
    operator std::vector<uint8_t>() const { return m_bytes; }
    const std::vector<uint8_t>& Bytes() const { return m_bytes; }

private:
    std::vector<uint8_t> m_bytes;
};

// An open in-memory output stream without sink.
struct Out
{
    Out() { io.Open(nullptr); }
    std::vector<uint8_t> All() const { return std::vector<uint8_t>(io.GetData(), io.GetData() + io.GetLength()); }
    CBufferIO io;
};

// The bytes one Write of the box appends to a fresh stream.
inline std::vector<uint8_t> Written(CMp4Atom& box, IBaseIO& io)
{
    CBufferIO& out = static_cast<CBufferIO&>(io);
    const uint64_t from = out.GetLength();
    box.Write();
    return std::vector<uint8_t>(out.GetData() + from, out.GetData() + out.GetLength());
}

inline uint32_t ReadU32(const std::vector<uint8_t>& b, size_t at)
{
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

inline uint64_t ReadU64(const std::vector<uint8_t>& b, size_t at)
{
    return uint64_t(ReadU32(b, at)) << 32 | ReadU32(b, at + 4);
}

inline std::string ReadType(const std::vector<uint8_t>& b, size_t at)
{
    return std::string(reinterpret_cast<const char*>(b.data() + at), 4);
}

// Types of the boxes that follow each other from `from` to `to`; every size
// must land inside the range (else "!" marks the break).
inline std::vector<std::string> Children(const std::vector<uint8_t>& b, size_t from, size_t to)
{
    std::vector<std::string> types;
    size_t at = from;
    while (at + 8 <= to) {
        const uint32_t size = ReadU32(b, at);
        if (size < 8 || at + size > to) {
            types.push_back("!");
            return types;
        }
        types.push_back(ReadType(b, at + 4));
        at += size;
    }
    if (at != to)
        types.push_back("!");
    return types;
}

// Offset of the first box of the given type among the children in range.
inline size_t Find(const std::vector<uint8_t>& b, size_t from, size_t to, const char* type)
{
    size_t at = from;
    while (at + 8 <= to) {
        if (ReadType(b, at + 4) == type)
            return at;
        const uint32_t size = ReadU32(b, at);
        if (size < 8)
            break;
        at += size;
    }
    return std::string::npos;
}

}  // namespace boxtest
