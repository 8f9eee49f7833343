/*
 * Collects the track header fields through setters and serialises them into m_buffer, which is
 * flushed at the end of Write. The version is chosen afresh at each Write and GetSize, so the
 * duration has to be final before the size is asked for.
 */
#include "trak/CMp4TkhdAtom.h"

CMp4TkhdAtom::CMp4TkhdAtom(IBaseIO* writer) : CMp4Atom(writer) {}

void CMp4TkhdAtom::SetVersion1()
{
    m_version1 = true;
}

void CMp4TkhdAtom::SetTrackId(uint32_t id)
{
    m_trackId = id;
}

void CMp4TkhdAtom::SetDuration(uint64_t duration)
{
    m_duration = duration;
}

void CMp4TkhdAtom::SetSize(uint32_t width, uint32_t height)
{
    m_width = width;
    m_height = height;
}

void CMp4TkhdAtom::SetAlternateGroup(int16_t group)
{
    m_alternateGroup = group;
}

void CMp4TkhdAtom::SetDisabled()
{
    m_disabled = true;
}

bool CMp4TkhdAtom::UseVersion1() const
{
    // A duration of 0xFFFFFFFF still fits version 0; one unit more switches to version 1.
    return m_version1 || m_duration > 0xFFFFFFFFull;
}

void CMp4TkhdAtom::Write()
{
    const bool v1 = UseVersion1();
    const int64_t start = m_buffer.Tell();
    m_buffer.WriteUInt32(0);
    WriteType(&m_buffer, "tkhd");
    m_buffer.WriteUInt8(v1 ? 1 : 0);
    m_buffer.WriteUInt24(m_disabled ? 2 : 3);  // in movie (+ enabled)
    if (v1) {
        m_buffer.WriteUInt64(0);  // creation time
        m_buffer.WriteUInt64(0);  // modification time
        m_buffer.WriteUInt32(m_trackId);
        m_buffer.WriteUInt32(0);
        m_buffer.WriteUInt64(m_duration);
    } else {
        m_buffer.WriteUInt32(0);
        m_buffer.WriteUInt32(0);
        m_buffer.WriteUInt32(m_trackId);
        m_buffer.WriteUInt32(0);
        m_buffer.WriteUInt32(uint32_t(m_duration));
    }
    m_buffer.WriteUInt32(0);
    m_buffer.WriteUInt32(0);
    m_buffer.WriteUInt16(0);  // layer
    m_buffer.WriteUInt16(uint16_t(m_alternateGroup));
    m_buffer.WriteUInt16(m_width == 0 ? 0x0100 : 0);  // volume: full for non-visual tracks
    m_buffer.WriteUInt16(0);
    WriteMatrix(1, 0, 0, 1, 0, 0);
    // Sizes are stored as 16.16 fixed point: 1920 becomes 0x07800000.
    m_buffer.WriteUInt32(m_width << 16);
    m_buffer.WriteUInt32(m_height << 16);
    // The size field is filled in while the box is still in m_buffer, hence before Flush.
    PatchBufferSize(uint64_t(start));
    m_buffer.Flush();
}

uint32_t CMp4TkhdAtom::GetSize()
{
    // Version 1 widens three fields, two times and the duration, from 4 to 8 bytes: 92 + 12 = 104.
    return UseVersion1() ? 104 : 92;
}
