#include "atom/CMp4FileAtoms.h"

void CMp4FtypAtom::Write()
{
    const int64_t start = m_writer->Tell();
    m_writer->WriteUInt32(0);
    WriteType(m_writer, "ftyp");
    if (m_quickTime) {
        WriteType(m_writer, "qt  ");
        m_writer->WriteUInt32(0x200);
        WriteType(m_writer, "qt  ");
    } else {
        WriteType(m_writer, "isom");
        m_writer->WriteUInt32(0x200);
        WriteType(m_writer, "isom");
        WriteType(m_writer, "iso2");
        WriteType(m_writer, "mp41");
    }
    PatchSize(uint64_t(start));
}

void CMp4FreeAtom::Write()
{
    m_writer->WriteUInt32(8);
    WriteType(m_writer, "free");
}

void CMp4MdatAtom::Write()
{
    m_startPos = m_writer->Tell();
    if (m_largeHeader) {
        m_writer->WriteUInt32(1);
        WriteType(m_writer, "mdat");
        m_writer->WriteUInt64(1);
    } else {
        m_writer->WriteUInt32(8);
        WriteType(m_writer, "mdat");
    }
}

void CMp4MdatAtom::Finish()
{
    if (m_largeHeader) {
        const int64_t end = m_writer->Tell();
        m_writer->Seek(m_startPos + 8, 0);
        m_writer->WriteUInt64(uint64_t(end - m_startPos));
        m_writer->Seek(end, 0);
    } else {
        PatchSize(uint64_t(m_startPos));
    }
}

void CMp4MdatAtom::UpdateSize(uint64_t end)
{
    const int64_t here = m_writer->Tell();
    if (m_largeHeader) {
        m_writer->Seek(m_startPos + 8, 0);
        m_writer->WriteUInt64(end - uint64_t(m_startPos));
    } else {
        m_writer->Seek(m_startPos, 0);
        m_writer->WriteUInt32(uint32_t(end - uint64_t(m_startPos)));
    }
    m_writer->Seek(here, 0);
}
