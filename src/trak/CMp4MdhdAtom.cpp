/*
 * Writes the media header, choosing 32-bit or 64-bit times by the same test in Write and GetSize.
 */
#include "trak/CMp4MdhdAtom.h"

CMp4MdhdAtom::CMp4MdhdAtom(IBaseIO* writer) : CMp4Atom(writer) {}

void CMp4MdhdAtom::SetVersion1()
{
    m_version1 = true;
}

void CMp4MdhdAtom::SetTimeScale(uint32_t timeScale)
{
    m_timeScale = timeScale;
}

void CMp4MdhdAtom::SetDuration(uint64_t duration)
{
    m_duration = duration;
}

bool CMp4MdhdAtom::UseVersion1() const
{
    return m_version1 || m_duration > 0xFFFFFFFFull;
}

void CMp4MdhdAtom::Write()
{
    const bool v1 = UseVersion1();
    const int64_t start = m_buffer.Tell();
    m_buffer.WriteUInt32(0);
    WriteType(&m_buffer, "mdhd");
    m_buffer.WriteUInt8(v1 ? 1 : 0);
    m_buffer.WriteUInt24(0);
    WriteTimes(v1, m_timeScale, m_duration);
    // Three 5-bit letters, each less 0x60: u 21, n 14, d 4, so (21 << 10) | (14 << 5) | 4 =
    // 0x55C4.
    m_buffer.WriteUInt16(0x55C4);  // language "und"
    m_buffer.WriteUInt16(0);
    PatchBufferSize(uint64_t(start));
    m_buffer.Flush();
}

uint32_t CMp4MdhdAtom::GetSize()
{
    // Version 1 widens creation time, modification time and duration by 4 bytes each.
    return UseVersion1() ? 44 : 32;
}
