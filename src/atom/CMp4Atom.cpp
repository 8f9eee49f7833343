#include "atom/CMp4Atom.h"

#include "io/BigEndian.h"

namespace {
void PatchOn(IBaseIO* io, uint64_t start)
{
    const int64_t end = io->Tell();
    io->Seek(int64_t(start), 0);
    io->WriteUInt32(uint32_t(uint64_t(end) - start));
    io->Seek(end, 0);
}
}  // namespace

CMp4Atom::CMp4Atom(IBaseIO* writer) : m_writer(writer)
{
    m_buffer.Open(writer);
}

CMp4Atom::CMp4Atom(const CMp4Atom& other) : m_writer(other.m_writer)
{
    m_buffer.Open(m_writer);
}

CMp4Atom& CMp4Atom::operator=(const CMp4Atom& other)
{
    if (this != &other) {
        m_writer = other.m_writer;
        m_buffer.Close();
        m_buffer.Open(m_writer);
    }
    return *this;
}

void CMp4Atom::PatchSize(uint64_t start)
{
    PatchOn(m_writer, start);
}

void CMp4Atom::PatchBufferSize(uint64_t start)
{
    PatchOn(&m_buffer, start);
}

void CMp4Atom::WriteType(IBaseIO* io, const char* type)
{
    io->WriteBytes(type, 4);
}

void CMp4Atom::AppendUInt32(uint32_t value)
{
    uint8_t bytes[4];
    PutBigEndian(bytes, value, 4);
    m_buffer.Write(bytes, 4);
}

void CMp4Atom::AppendUInt64(uint64_t value)
{
    uint8_t bytes[8];
    PutBigEndian(bytes, value, 8);
    m_buffer.Write(bytes, 8);
}

void CMp4Atom::WriteMatrix(int16_t a, int16_t b, int16_t c, int16_t d, int16_t x, int16_t y)
{
    const auto fixed = [](int16_t v) { return uint32_t(int32_t(v)) << 16; };
    m_buffer.WriteUInt32(fixed(a));
    m_buffer.WriteUInt32(fixed(b));
    m_buffer.WriteUInt32(0);
    m_buffer.WriteUInt32(fixed(c));
    m_buffer.WriteUInt32(fixed(d));
    m_buffer.WriteUInt32(0);
    m_buffer.WriteUInt32(fixed(x));
    m_buffer.WriteUInt32(fixed(y));
    m_buffer.WriteUInt32(0x40000000);
}

void CMp4Atom::WriteTimes(bool version1, uint32_t timeScale, uint64_t duration)
{
    if (version1) {
        m_buffer.WriteUInt64(0);
        m_buffer.WriteUInt64(0);
        m_buffer.WriteUInt32(timeScale);
        m_buffer.WriteUInt64(duration);
    } else {
        m_buffer.WriteUInt32(0);
        m_buffer.WriteUInt32(0);
        m_buffer.WriteUInt32(timeScale);
        m_buffer.WriteUInt32(uint32_t(duration));
    }
}
