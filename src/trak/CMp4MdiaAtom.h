// Media boxes ("mdia"): media header, handler and media information.
#pragma once

#include "atom/CMp4Atom.h"
#include "trak/CMp4HdlrAtom.h"
#include "trak/CMp4MdhdAtom.h"
#include "trak/CMp4MinfAtom.h"

// Common part of the track kinds. It holds only the media header, because the handler and media
// information have a different type in each kind; a new kind has to supply both hooks and a
// GetSize that counts its own members.
class CMp4MdiaAtom : public CMp4Atom
{
public:
    explicit CMp4MdiaAtom(IBaseIO* writer);

    // "mdia" { "mdhd", "hdlr", "minf" }.
    void Write() override;
    // Sum of the sample sizes; 0 unless the kind counts them.
    virtual uint64_t GetTotalSampleSize();

    // Forces 64-bit times in the media header; without it they are used only when the duration
    // exceeds 32 bits.
    void SetVersion1();
    void SetTimeScale(uint32_t timeScale);
    // Track duration in media units.
    void SetDuration(uint64_t duration);

protected:
    // Called by Write in this order, after the media header. Each must put one whole box on the
    // writer.
    virtual void WriteHdlr() = 0;
    virtual void WriteMinf() = 0;

    CMp4MdhdAtom m_mdhd;
};

class CMp4VideoMdiaAtom : public CMp4MdiaAtom
{
public:
    explicit CMp4VideoMdiaAtom(IBaseIO* writer);

    uint32_t GetSize() override;
    uint64_t GetTotalSampleSize() override;
    // Gives a reference to the member, so changes made through it show up in the next GetSize and
    // Write.
    CMp4VideoMinfAtom& GetMinf() { return m_minf; }

protected:
    void WriteHdlr() override;
    void WriteMinf() override;

private:
    CMp4VideoHdlrAtom m_hdlr;
    CMp4VideoMinfAtom m_minf;
};

class CMp4AudioMdiaAtom : public CMp4MdiaAtom
{
public:
    explicit CMp4AudioMdiaAtom(IBaseIO* writer);

    uint32_t GetSize() override;
    uint64_t GetTotalSampleSize() override;
    CMp4AudioMinfAtom& GetMinf() { return m_minf; }

protected:
    void WriteHdlr() override;
    void WriteMinf() override;

private:
    CMp4AudioHdlrAtom m_hdlr;
    CMp4AudioMinfAtom m_minf;
};

// Does not override GetTotalSampleSize, so it reports 0 bytes of samples.
class CMp4SubtitleMdiaAtom : public CMp4MdiaAtom
{
public:
    explicit CMp4SubtitleMdiaAtom(IBaseIO* writer);

    uint32_t GetSize() override;
    CMp4SubtitleMinfAtom& GetMinf() { return m_minf; }

protected:
    void WriteHdlr() override;
    void WriteMinf() override;

private:
    CMp4SubtitleHdlrAtom m_hdlr;
    CMp4SubtitleMinfAtom m_minf;
};

// Timecode media; it pairs the timecode handler with CMp4BaseMinfAtom and also reports 0 for the
// sample sizes.
class CMp4TCMdiaAtom : public CMp4MdiaAtom
{
public:
    explicit CMp4TCMdiaAtom(IBaseIO* writer);

    uint32_t GetSize() override;
    CMp4BaseMinfAtom& GetMinf() { return m_minf; }

    // Timescale and frame duration of the timecode sample entry.
    void SetEntryTimeScale(uint32_t timeScale);
    // Length of one frame in units of the entry timescale, so the two belong together: 1001 at
    // 30000 is about 29.97 frames per second.
    void SetFrameDuration(uint32_t frameDuration);

protected:
    void WriteHdlr() override;
    void WriteMinf() override;

private:
    CMp4SubtHdlrAtom m_hdlr;
    CMp4BaseMinfAtom m_minf;
};
