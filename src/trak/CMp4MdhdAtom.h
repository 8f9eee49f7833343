// Media header ("mdhd"), version 0 (32-bit times) or 1 (64-bit times).
#pragma once

#include "atom/CMp4Atom.h"

class CMp4MdhdAtom : public CMp4Atom
{
public:
    explicit CMp4MdhdAtom(IBaseIO* writer);

    void Write() override;
    // 32, or 44 in version 1.
    uint32_t GetSize() override;

    void SetVersion1();
    // Media units per second.
    void SetTimeScale(uint32_t timeScale);
    // Track duration in media units.
    void SetDuration(uint64_t duration);

private:
    // Version 1 when asked for or when the duration needs 64 bits.
    bool UseVersion1() const;

    bool m_version1 = false;
    uint32_t m_timeScale = 1000;
    uint64_t m_duration = 0;
};
