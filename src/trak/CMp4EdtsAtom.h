// Edit box ("edts") with its edit list ("elst"): one edit that maps the whole
// track from media time 0 at normal rate.
#pragma once

#include "atom/CMp4Atom.h"

class CMp4ElstAtom : public CMp4Atom
{
public:
    explicit CMp4ElstAtom(IBaseIO* writer);

    void Write() override;
    // 28, or 36 in version 1.
    uint32_t GetSize() override;

    void SetVersion1();
    // Segment duration in movie timescale units.
    void SetDuration(uint64_t duration);

private:
    // Version 1 when asked for or when the duration needs 64 bits.
    bool UseVersion1() const;

    bool m_version1 = false;
    uint64_t m_duration = 0;
};

class CMp4EdtsAtom : public CMp4Atom
{
public:
    explicit CMp4EdtsAtom(IBaseIO* writer);

    void Write() override;
    // 8 + the edit list.
    uint32_t GetSize() override;

    void SetVersion1();
    void SetDuration(uint64_t duration);

private:
    CMp4ElstAtom m_elst;
};
