// Decoding time to sample ("stts"): runs of equal decoding-time differences.
#pragma once

#include "atom/CMp4Atom.h"

class CMp4SttsAtom : public CMp4Atom
{
public:
    explicit CMp4SttsAtom(IBaseIO* writer);

    void Write() override;
    // 16 + the entries in the buffer. The pending run is counted once a write
    // has placed it, so before a write this can be smaller than the write.
    uint32_t GetSize() override;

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
};
