/*
 * Writes an edts box around a one-entry elst. CMp4EdtsAtom passes its setters on to the list,
 * which picks its version from them afresh in both Write and GetSize. Set the duration before
 * asking for the size, or the two may differ.
 */
#include "trak/CMp4EdtsAtom.h"

CMp4ElstAtom::CMp4ElstAtom(IBaseIO* writer) : CMp4Atom(writer) {}

void CMp4ElstAtom::SetVersion1()
{
    m_version1 = true;
}

void CMp4ElstAtom::SetDuration(uint64_t duration)
{
    m_duration = duration;
}

bool CMp4ElstAtom::UseVersion1() const
{
    // A duration of 0xFFFFFFFF still fits version 0, while 0x100000000 switches to version 1
    // without SetVersion1.
    return m_version1 || m_duration > 0xFFFFFFFFull;
}

void CMp4ElstAtom::Write()
{
    const bool v1 = UseVersion1();
    const int64_t start = m_buffer.Tell();
    m_buffer.WriteUInt32(0);
    WriteType(&m_buffer, "elst");
    m_buffer.WriteUInt8(v1 ? 1 : 0);
    m_buffer.WriteUInt24(0);
    m_buffer.WriteUInt32(1);  // entry count
    if (v1) {
        m_buffer.WriteUInt64(m_duration);
        m_buffer.WriteUInt64(0);  // media time
    } else {
        m_buffer.WriteUInt32(uint32_t(m_duration));
        m_buffer.WriteUInt32(0);
    }
    m_buffer.WriteUInt32(0x00010000);  // media rate 1.0
    PatchBufferSize(uint64_t(start));
    m_buffer.Flush();
}

uint32_t CMp4ElstAtom::GetSize()
{
    // Both versions share 20 bytes: header 8, version and flags 4, count 4, rate 4. The two times
    // add 8 bytes in version 0 and 16 in version 1.
    return UseVersion1() ? 36 : 28;
}

CMp4EdtsAtom::CMp4EdtsAtom(IBaseIO* writer) : CMp4Atom(writer), m_elst(writer) {}

void CMp4EdtsAtom::SetVersion1()
{
    m_elst.SetVersion1();
}

void CMp4EdtsAtom::SetDuration(uint64_t duration)
{
    m_elst.SetDuration(duration);
}

void CMp4EdtsAtom::Write()
{
    const int64_t start = m_writer->Tell();
    m_writer->WriteUInt32(8);
    WriteType(m_writer, "edts");
    m_elst.Write();
    PatchSize(uint64_t(start));
}

uint32_t CMp4EdtsAtom::GetSize()
{
    return 8 + m_elst.GetSize();
}
