/*
 * Writes a dinf box around a dref whose contents are fixed, so the sizes are constants.
 */
#include "trak/CMp4DinfAtom.h"

CMp4DrefAtom::CMp4DrefAtom(IBaseIO* writer) : CMp4Atom(writer) {}

void CMp4DrefAtom::Write()
{
    // 28 is the 8-byte header, 4 bytes of version and flags, a 4-byte count and the 12-byte entry.
    m_buffer.WriteUInt32(28);
    WriteType(&m_buffer, "dref");
    m_buffer.WriteUInt32(0);  // version 0, flags 0
    m_buffer.WriteUInt32(1);  // entry count
    m_buffer.WriteUInt32(12);
    WriteType(&m_buffer, "url ");
    m_buffer.WriteUInt32(1);  // flags 1: data in this file, no location
    m_buffer.Flush();
}

uint32_t CMp4DrefAtom::GetSize()
{
    return 28;
}

CMp4DinfAtom::CMp4DinfAtom(IBaseIO* writer) : CMp4Atom(writer), m_dref(writer) {}

void CMp4DinfAtom::Write()
{
    const int64_t start = m_writer->Tell();
    // The 8 only holds the place until PatchSize runs after the child.
    m_writer->WriteUInt32(8);
    WriteType(m_writer, "dinf");
    m_dref.Write();
    PatchSize(uint64_t(start));
}

uint32_t CMp4DinfAtom::GetSize()
{
    return 8 + m_dref.GetSize();
}
