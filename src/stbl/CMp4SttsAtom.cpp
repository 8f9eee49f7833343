/*
 * Turns decoding times into runs of equal differences; a run goes to the buffer only when a
 * different delta ends it. Times 0, 100, 200, 350 store the run (2, 100) and leave one delta of
 * 150 pending. A write adds that pending run without storing it, so samples can continue it
 * afterwards.
 */
#include "stbl/CMp4SttsAtom.h"

#include <algorithm>

CMp4SttsAtom::CMp4SttsAtom(IBaseIO* writer) : CMp4Atom(writer) {}

void CMp4SttsAtom::Reserve()
{
    m_buffer.EnsureCapacity(8);
}

void CMp4SttsAtom::AddSample(uint64_t dts)
{
    const uint32_t delta = uint32_t(dts - m_prevDts);
    m_prevDts = dts;
    if (m_runLength > 0) {
        if (delta == m_runDelta) {
            ++m_runLength;
            return;
        }
        AppendUInt32(m_runLength);
        AppendUInt32(m_runDelta);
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
    // The pending run (with the last sample) follows the finished runs.
    uint32_t pending[4];
    uint32_t words = 0;
    if (!m_firstSample) {
        // No run although a sample exists: it is the only one, and there is no delta to take a
        // duration from.
        if (m_runLength == 0) {
            pending[words++] = 1;
            pending[words++] = m_frameDuration;
        } else if (m_lastOwnEntry) {
            pending[words++] = m_runLength;
            pending[words++] = m_runDelta;
            pending[words++] = 1;
            pending[words++] = m_frameDuration;
        } else {
            // n samples give n - 1 deltas, so the last sample joins the pending run: in the
            // example (2, 150) follows (2, 100), four samples in all.
            pending[words++] = m_runLength + 1;
            pending[words++] = m_runDelta;
        }
    }
    const uint64_t finished = m_buffer.GetLength();
    // Never shrinks, so GetSize keeps counting the pending entries, which are not in the buffer.
    m_placedEnd = std::max(m_placedEnd, finished + 4 * words);
    const uint32_t length = uint32_t(finished) + 4 * words;
    m_writer->WriteUInt32(length + 16);
    WriteType(m_writer, "stts");
    m_writer->WriteUInt32(0);
    m_writer->WriteUInt32(length / 8);
    m_buffer.FlushKeep();
    for (uint32_t i = 0; i < words; ++i)
        m_writer->WriteUInt32(pending[i]);
}

uint32_t CMp4SttsAtom::GetSize()
{
    return 16 + uint32_t(std::max(m_buffer.GetLength(), m_placedEnd));
}
