// Track header ("tkhd"), version 0 (32-bit times) or 1 (64-bit times).
#pragma once

#include "atom/CMp4Atom.h"

class CMp4TkhdAtom : public CMp4Atom
{
public:
    explicit CMp4TkhdAtom(IBaseIO* writer);

    void Write() override;
    // 92, or 104 in version 1.
    uint32_t GetSize() override;

    void SetVersion1();
    void SetTrackId(uint32_t id);
    // Track duration in movie timescale units.
    void SetDuration(uint64_t duration);
    // Picture size in whole pixels.
    void SetSize(uint32_t width, uint32_t height);
    void SetAlternateGroup(int16_t group);
    // Clears the "track enabled" flag (flags 2 instead of 3).
    void SetDisabled();

private:
    // Version 1 when asked for or when the duration needs 64 bits.
    bool UseVersion1() const;

    bool m_version1 = false;
    uint64_t m_duration = 0;
    uint32_t m_trackId = 0;
    uint32_t m_width = 0;
    uint32_t m_height = 0;
    int16_t m_alternateGroup = 0;
    bool m_disabled = false;
};
