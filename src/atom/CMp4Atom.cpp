#include "atom/CMp4Atom.h"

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
