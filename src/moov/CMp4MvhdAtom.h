// Movie header ("mvhd"), version 0 (32-bit times) or 1 (64-bit times).
#pragma once

#include "atom/CMp4Atom.h"

class CMp4MvhdAtom : public CMp4Atom
{
public:
    explicit CMp4MvhdAtom(IBaseIO* writer);

    void Write() override;
    // 108, or 120 in version 1.
    uint32_t GetSize() override;

    void SetVersion1();
    // The highest track id; next_track_ID is one more.
    void SetMaxTrackId(uint32_t id);
    // Movie duration in movie timescale units (milliseconds).
    void SetDuration(uint64_t duration);
    // The movie timescale, a constant 1000.
    uint32_t GetTimeScale() const;

private:
    // Version 1 when asked for or when the duration needs 64 bits.
    bool UseVersion1() const;

    bool m_version1 = false;
    uint32_t m_maxTrackId = 1;
    uint64_t m_duration = 0;
};
