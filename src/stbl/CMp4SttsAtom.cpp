#include "stbl/CMp4SttsAtom.h"

CMp4SttsAtom::CMp4SttsAtom(IBaseIO* writer) : CMp4Atom(writer) {}

void CMp4SttsAtom::AddSample(uint64_t dts)
{
    const uint32_t delta = uint32_t(dts - m_prevDts);
    m_prevDts = dts;
    if (m_runLength > 0) {
        if (delta == m_runDelta) {
            ++m_runLength;
            return;
        }
        m_buffer.WriteUInt32(m_runLength);
        m_buffer.WriteUInt32(m_runDelta);
    } else if (m_firstSample) {
        m_firstSample = false;  // the first sample only records its time
        return;
    }
    m_runLength = 1;
    m_runDelta = delta;
}

void CMp4SttsAtom::SetFrameDuration(uint32_t duration)
{
    m_frameDuration = duration;
}

void CMp4SttsAtom::SetLastSampleOwnEntry()
{
    m_lastOwnEntry = true;
}

void CMp4SttsAtom::Write()
{
    if (!m_firstSample) {
        // Place the pending run (with the last sample) behind the finished
        // runs and step back, so that the next finished run overwrites it.
        // Its size never shrinks, so no stale entry stays behind it.
        const int64_t pos = m_buffer.Tell();
        if (m_runLength == 0) {
            m_buffer.WriteUInt32(1);
            m_buffer.WriteUInt32(m_frameDuration);
        } else if (m_lastOwnEntry) {
            m_buffer.WriteUInt32(m_runLength);
            m_buffer.WriteUInt32(m_runDelta);
            m_buffer.WriteUInt32(1);
            m_buffer.WriteUInt32(m_frameDuration);
        } else {
            m_buffer.WriteUInt32(m_runLength + 1);
            m_buffer.WriteUInt32(m_runDelta);
        }
        m_buffer.Seek(pos, 0);
    }
    const uint32_t length = uint32_t(m_buffer.GetLength());
    m_writer->WriteUInt32(length + 16);
    WriteType(m_writer, "stts");
    m_writer->WriteUInt32(0);
    m_writer->WriteUInt32(length / 8);
    m_buffer.FlushKeep();
}

uint32_t CMp4SttsAtom::GetSize()
{
    return 16 + uint32_t(m_buffer.GetLength());
}
