/*
 * Keeps the movie header's values and builds the box in m_buffer, which is flushed once its size
 * is patched. Write and GetSize both ask UseVersion1, so they agree only if the duration and
 * version are set before either runs.
 */
#include "moov/CMp4MvhdAtom.h"

namespace {
constexpr uint32_t kMovieTimeScale = 1000;
}

CMp4MvhdAtom::CMp4MvhdAtom(IBaseIO* writer) : CMp4Atom(writer) {}

void CMp4MvhdAtom::SetVersion1()
{
    m_version1 = true;
}

void CMp4MvhdAtom::SetMaxTrackId(uint32_t id)
{
    m_maxTrackId = id;
}

void CMp4MvhdAtom::SetDuration(uint64_t duration)
{
    m_duration = duration;
}

uint32_t CMp4MvhdAtom::GetTimeScale() const
{
    return kMovieTimeScale;
}

bool CMp4MvhdAtom::UseVersion1() const
{
    // 4294967295 ms still fits version 0; 4294967296 is the first duration that forces version 1.
    return m_version1 || m_duration > 0xFFFFFFFFull;
}

void CMp4MvhdAtom::Write()
{
    const bool v1 = UseVersion1();
    const int64_t start = m_buffer.Tell();
    m_buffer.WriteUInt32(0);
    WriteType(&m_buffer, "mvhd");
    m_buffer.WriteUInt8(v1 ? 1 : 0);
    m_buffer.WriteUInt24(0);
    WriteTimes(v1, kMovieTimeScale, m_duration);
    m_buffer.WriteUInt32(0x00010000);  // rate 1.0
    m_buffer.WriteUInt16(0x0100);      // volume 1.0
    m_buffer.WriteUInt16(0);
    m_buffer.WriteUInt32(0);
    m_buffer.WriteUInt32(0);
    WriteMatrix(1, 0, 0, 1, 0, 0);
    for (int i = 0; i < 6; ++i)
        m_buffer.WriteUInt32(0);  // pre_defined
    m_buffer.WriteUInt32(m_maxTrackId + 1);
    PatchBufferSize(uint64_t(start));
    m_buffer.Flush();
}

uint32_t CMp4MvhdAtom::GetSize()
{
    // Version 1 widens the creation time, modification time and duration by 4 bytes each: 108 + 12
    // = 120.
    return UseVersion1() ? 120 : 108;
}
