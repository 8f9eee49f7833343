/*
 * Stores key frame numbers as 4-byte entries and writes them behind a 16-byte header, the entry
 * count coming from the buffer length.
 */
#include "stbl/CMp4StssAtom.h"

CMp4StssAtom::CMp4StssAtom(IBaseIO* writer) : CMp4Atom(writer) {}

void CMp4StssAtom::Reserve()
{
    m_buffer.EnsureCapacity(4);
}

void CMp4StssAtom::AddSample(uint32_t sampleNumber)
{
    AppendUInt32(sampleNumber);
}

void CMp4StssAtom::Write()
{
    const uint32_t length = uint32_t(m_buffer.GetLength());
    m_writer->WriteUInt32(length + 16);
    WriteType(m_writer, "stss");
    m_writer->WriteUInt32(0);
    m_writer->WriteUInt32(length / 4);
    m_buffer.FlushKeep();
}

uint32_t CMp4StssAtom::GetSize()
{
    return 16 + uint32_t(m_buffer.Tell());
}
