#include "stbl/CMp4StcoAtom.h"

CMp4StcoAtom::CMp4StcoAtom(IBaseIO* writer) : CMp4Atom(writer) {}

void CMp4StcoAtom::AddOffset(uint32_t offset)
{
    m_buffer.WriteUInt32(offset);
}

void CMp4StcoAtom::Write()
{
    const uint32_t length = uint32_t(m_buffer.GetLength());
    m_writer->WriteUInt32(length + 16);
    WriteType(m_writer, "stco");
    m_writer->WriteUInt32(0);
    m_writer->WriteUInt32(length / 4);
    m_buffer.FlushKeep();
}

uint32_t CMp4StcoAtom::GetSize()
{
    return 16 + uint32_t(m_buffer.GetLength());
}

CMp4Co64Atom::CMp4Co64Atom(IBaseIO* writer) : CMp4Atom(writer) {}

void CMp4Co64Atom::AddOffset(uint64_t offset)
{
    m_buffer.WriteUInt64(offset);
}

void CMp4Co64Atom::Write()
{
    const uint32_t length = uint32_t(m_buffer.GetLength());
    m_writer->WriteUInt32(length + 16);
    WriteType(m_writer, "co64");
    m_writer->WriteUInt32(0);
    m_writer->WriteUInt32(length / 8);
    m_buffer.FlushKeep();
}

uint32_t CMp4Co64Atom::GetSize()
{
    return 16 + uint32_t(m_buffer.Tell());
}
