/*
 * Records each sample's size and tracks alongside whether all sizes are equal, so that a write can
 * choose the short or the listed form without scanning the table. Sizes 4, 4, 4 give a 20-byte
 * box; 4, 4, 6 give 20 + 12 bytes.
 */
#include "stbl/CMp4StszAtom.h"

CMp4StszAtom::CMp4StszAtom(IBaseIO* writer) : CMp4Atom(writer) {}

void CMp4StszAtom::Reserve()
{
    m_buffer.EnsureCapacity(4);
}

void CMp4StszAtom::AddSample(uint32_t size)
{
    if (m_buffer.GetLength() == 0)
        m_firstSize = size;
    else if (size != m_firstSize)
        m_allEqual = false;
    // Sizes are stored even while all are equal, since the first different one makes the whole
    // list necessary.
    AppendUInt32(size);
    m_totalSize += size;
}

uint64_t CMp4StszAtom::GetTotalSampleSize()
{
    return m_totalSize;
}

bool CMp4StszAtom::GetUniformSize(uint32_t& size)
{
    if (m_buffer.GetLength() == 0 || !m_allEqual || m_firstSize == 0)
        return false;
    size = m_firstSize;
    return true;
}

void CMp4StszAtom::Write()
{
    const uint32_t length = uint32_t(m_buffer.GetLength());
    uint32_t uniform = 0;
    // GetSize makes the same choice through GetUniformSize, which keeps both on the same form.
    if (GetUniformSize(uniform)) {
        m_writer->WriteUInt32(20);
        WriteType(m_writer, "stsz");
        m_writer->WriteUInt32(0);
        m_writer->WriteUInt32(uniform);
        m_writer->WriteUInt32(length / 4);
        return;
    }
    m_writer->WriteUInt32(20 + length);
    WriteType(m_writer, "stsz");
    m_writer->WriteUInt32(0);
    m_writer->WriteUInt32(0);
    m_writer->WriteUInt32(length / 4);
    m_buffer.FlushKeep();
}

uint32_t CMp4StszAtom::GetSize()
{
    uint32_t uniform = 0;
    if (GetUniformSize(uniform))
        return 20;
    return 20 + uint32_t(m_buffer.Tell());
}
