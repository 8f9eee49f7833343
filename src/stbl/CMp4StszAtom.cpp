#include "stbl/CMp4StszAtom.h"

#include <cstring>

CMp4StszAtom::CMp4StszAtom(IBaseIO* writer) : CMp4Atom(writer) {}

void CMp4StszAtom::AddSample(uint32_t size)
{
    m_buffer.WriteUInt32(size);
    m_totalSize += size;
}

uint64_t CMp4StszAtom::GetTotalSampleSize()
{
    return m_totalSize;
}

bool CMp4StszAtom::GetUniformSize(uint32_t& size)
{
    const uint64_t count = m_buffer.GetLength() / 4;
    if (count == 0)
        return false;
    const uint8_t* data = m_buffer.GetData();
    for (uint64_t i = 1; i < count; ++i) {
        if (memcmp(data + 4 * (i - 1), data + 4 * i, 4) != 0)
            return false;
    }
    const uint32_t first = uint32_t(data[0]) << 24 | uint32_t(data[1]) << 16 |
                           uint32_t(data[2]) << 8 | uint32_t(data[3]);
    if (first == 0)
        return false;
    size = first;
    return true;
}

void CMp4StszAtom::Write()
{
    const uint32_t length = uint32_t(m_buffer.GetLength());
    uint32_t uniform = 0;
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
