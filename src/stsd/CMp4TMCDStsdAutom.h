// Timecode sample description: "tmcd".
#pragma once

#include "stsd/CMp4StsdAtom.h"

class CMp4TMCDStsdAutom : public CMp4StsdAtom
{
public:
    explicit CMp4TMCDStsdAutom(IBaseIO* writer) : CMp4StsdAtom(writer) {}

    void SetTimeScale(uint32_t timescale) { m_timescale = timescale; }
    void SetFrameDuration(uint32_t duration) { m_frameDuration = duration; }
    void SetFlags(uint32_t flags) { m_flags = flags; }
    void SetNumberOfFrames(uint8_t frames) { m_numberOfFrames = frames; }

    // The entry's 36 bytes are 16 common ones, 4 reserved, 12 for flags, timescale and duration,
    // and 4 for the frame count and its padding.
    uint32_t GetSize() override { return kHeaderSize + 36; }

protected:
    void WriteSampleEntry() override;

private:
    // With the defaults the rate is 30000 / 1001, about 29.97 frames per second.
    uint32_t m_timescale = 30000;
    uint32_t m_frameDuration = 1001;
    uint32_t m_flags = 0;
    uint8_t m_numberOfFrames = 0;
};
