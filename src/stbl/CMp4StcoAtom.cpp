/*
 * Collects chunk offsets as big-endian entries, 4 bytes wide in one table and 8 in the other, and
 * writes them behind a 16-byte header of size, type, version with flags, and entry count. The
 * entry count is derived from the buffer length, so no separate counter has to be kept in step.
 */
#include "stbl/CMp4StcoAtom.h"

#include "io/BigEndian.h"

CMp4StcoAtom::CMp4StcoAtom(IBaseIO* writer) : CMp4Atom(writer) {}

void CMp4StcoAtom::Reserve()
{
    m_buffer.EnsureCapacity(4);
}

void CMp4StcoAtom::AddOffset(uint32_t offset)
{
    AppendUInt32(offset);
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

void CMp4Co64Atom::Reserve()
{
    m_buffer.EnsureCapacity(8);
}

void CMp4Co64Atom::AddOffset(uint64_t offset)
{
    AppendUInt64(offset);
}

void CMp4Co64Atom::TakeOffsets(CMp4StcoAtom& stco)
{
    const uint64_t count = stco.m_buffer.GetLength() / 4;
    if (count == 0)
        return;
    // The room is taken before the first append, so a failure leaves both tables untouched. Three
    // offsets ask for 8 * 4 = 32 bytes, the fourth place being for the next AddOffset.
    const uint64_t need = 8 * (count + 1);
    m_buffer.EnsureCapacity(need > UINT32_MAX ? UINT32_MAX : uint32_t(need));
    const uint8_t* from = stco.m_buffer.GetData();
    for (uint64_t i = 0; i < count; ++i)
        AppendUInt64(GetBigEndian(from + 4 * i, 4));
    // Emptied last, because the loop reads from this buffer.
    stco.m_buffer.Close();
    stco.m_buffer.Open(stco.m_writer);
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
