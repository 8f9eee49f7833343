// Generic media headers of caption and timecode media: "gmhd" (with "gmin",
// "text" and the timecode information "tmcd"/"tcmi") and "nmhd".
#pragma once

#include "atom/CMp4Atom.h"

// Generic media information ("gmin"), 24 bytes.
class CMp4GminAtom : public CMp4Atom
{
public:
    explicit CMp4GminAtom(IBaseIO* writer);

    void Write() override;
    uint32_t GetSize() override;
};

// Text media information ("text"): the unity matrix, 44 bytes.
class CMp4TextAtom : public CMp4Atom
{
public:
    explicit CMp4TextAtom(IBaseIO* writer);

    void Write() override;
    uint32_t GetSize() override;
};

// Timecode media information: a "tmcd" box holding one "tcmi", 54 bytes.
class CMp4TcmiAtom : public CMp4Atom
{
public:
    explicit CMp4TcmiAtom(IBaseIO* writer);

    void Write() override;
    uint32_t GetSize() override;
};

// "gmhd" { "gmin", "text", "tmcd" { "tcmi" } }, 130 bytes.
class CMp4GmhdAtom : public CMp4Atom
{
public:
    explicit CMp4GmhdAtom(IBaseIO* writer);

    void Write() override;
    uint32_t GetSize() override;

private:
    CMp4GminAtom m_gmin;
    CMp4TextAtom m_text;
    CMp4TcmiAtom m_tcmi;
};

// "nmhd": version and flags, then "gmin" and "text", 80 bytes.
class CMp4NmhdAtom : public CMp4Atom
{
public:
    explicit CMp4NmhdAtom(IBaseIO* writer);

    void Write() override;
    uint32_t GetSize() override;

private:
    CMp4GminAtom m_gmin;
    CMp4TextAtom m_text;
};
