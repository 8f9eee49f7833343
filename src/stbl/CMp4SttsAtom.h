// Decoding time to sample ("stts"): runs of equal decoding-time differences.
#pragma once

#include "atom/CMp4Atom.h"

class CMp4SttsAtom : public CMp4Atom
{
public:
    explicit CMp4SttsAtom(IBaseIO* writer);

    // The finished runs, then the pending run with the last sample.
    void Write() override;
    // 16 + the finished runs. The pending run is counted once a write has
    // placed it (until the next run closes), so before a write this can be
    // smaller than the write.
    uint32_t GetSize() override;

    // Makes room for a finished run: AddSample then cannot fail.
    void Reserve();
    // One sample at decoding time dts.
    void AddSample(uint64_t dts);
    // Duration written for a track's only sample (and for the last sample
    // when it keeps its own entry).
    void SetFrameDuration(uint32_t duration);
    // The last sample gets an entry of its own with the frame duration,
    // instead of taking the delta of the run before it.
    void SetLastSampleOwnEntry();

private:
    uint32_t m_runLength = 0;
    uint32_t m_runDelta = 0;
    bool m_firstSample = true;
    uint64_t m_prevDts = 0;
    uint32_t m_frameDuration = 1;
    bool m_lastOwnEntry = false;
    // End of the pending entries as the last write placed them behind the
    // finished runs: what the size counts until finished runs pass it.
    uint64_t m_placedEnd = 0;
};
