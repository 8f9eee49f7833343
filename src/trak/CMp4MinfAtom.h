// Media information boxes ("minf"): media-type header, data handler, data
// information and the sample table.
#pragma once

#include "atom/CMp4Atom.h"
#include "stbl/CMp4StblAtom.h"
#include "trak/CMp4DinfAtom.h"
#include "trak/CMp4GmhdAtom.h"
#include "trak/CMp4HdlrAtom.h"
#include "trak/CMp4VmhdAtom.h"

// "minf" of video, audio and caption tracks.
class CMp4MinfAtom : public CMp4Atom
{
public:
    explicit CMp4MinfAtom(IBaseIO* writer);

    // "minf" { media-type header, data handler, "dinf", "stbl" }.
    void Write() override;
    // Sum of the sample sizes; 0 unless the kind counts them.
    virtual uint64_t GetTotalSampleSize();

protected:
    virtual void WriteMediaHeader() = 0;
    virtual void WriteStbl() = 0;

    // The header, "dinf" and the data handler.
    uint32_t BaseSize();

    CMp4DinfAtom m_dinf;
    CMp4UrlHdlrAtom m_dataHdlr;
};

class CMp4VideoMinfAtom : public CMp4MinfAtom
{
public:
    explicit CMp4VideoMinfAtom(IBaseIO* writer);

    uint32_t GetSize() override;
    uint64_t GetTotalSampleSize() override;
    void SetUseCo64();
    CMp4VideoStblAtom& GetStbl() { return m_stbl; }

protected:
    void WriteMediaHeader() override;
    void WriteStbl() override;

private:
    CMp4VmhdAtom m_vmhd;
    CMp4VideoStblAtom m_stbl;
};

class CMp4AudioMinfAtom : public CMp4MinfAtom
{
public:
    explicit CMp4AudioMinfAtom(IBaseIO* writer);

    uint32_t GetSize() override;
    uint64_t GetTotalSampleSize() override;
    void SetUseCo64();
    CMp4AudioStblAtom& GetStbl() { return m_stbl; }

protected:
    void WriteMediaHeader() override;
    void WriteStbl() override;

private:
    CMp4SmhdAtom m_smhd;
    CMp4AudioStblAtom m_stbl;
};

class CMp4SubtitleMinfAtom : public CMp4MinfAtom
{
public:
    explicit CMp4SubtitleMinfAtom(IBaseIO* writer);

    uint32_t GetSize() override;
    void SetUseCo64();
    CMp4SubtitleStblAtom& GetStbl() { return m_stbl; }

protected:
    void WriteMediaHeader() override;
    void WriteStbl() override;

private:
    CMp4GmhdAtom m_gmhd;
    CMp4SubtitleStblAtom m_stbl;
};

// "minf" of the timecode track: "gmhd" (or "nmhd"), data handler, "dinf" and
// the timecode sample table.
class CMp4BaseMinfAtom : public CMp4Atom
{
public:
    explicit CMp4BaseMinfAtom(IBaseIO* writer);

    void Write() override;
    uint32_t GetSize() override;

    // Write "nmhd" in place of "gmhd".
    void SetUseNmhd(bool useNmhd);
    void SetUseCo64();
    CMp4TMCDStblAtom& GetStbl() { return m_stbl; }

private:
    CMp4GmhdAtom m_gmhd;
    CMp4NmhdAtom m_nmhd;
    CMp4UrlHdlrAtom m_dataHdlr;
    CMp4DinfAtom m_dinf;
    CMp4TMCDStblAtom m_stbl;
    bool m_useNmhd = false;
};
