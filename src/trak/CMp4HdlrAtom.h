// Handler boxes ("hdlr"): component type and subtype, three reserved words and
// a counted name.
#pragma once

#include "atom/CMp4Atom.h"

class CMp4HdlrAtom : public CMp4Atom
{
public:
    explicit CMp4HdlrAtom(IBaseIO* writer);

    void Write() override;
    // Header, version and flags and the reserved words; the kinds add their
    // codes and name.
    uint32_t GetSize() override;

protected:
    // Append the codes and the name to the own buffer.
    virtual void WriteHandlerType() = 0;
    virtual void WriteHandlerName() = 0;

    // Component type and subtype.
    void WriteCodes(const char* componentType, const char* subtype);
    // One length byte, then the characters without terminator.
    void WriteCountedName(const char* name);
    // Size of a handler with two codes and the given name.
    static uint32_t SizeWithName(const char* name);
};

// Video media handler: "mhlr" "vide", "VideoHandler".
class CMp4VideoHdlrAtom : public CMp4HdlrAtom
{
public:
    explicit CMp4VideoHdlrAtom(IBaseIO* writer);
    uint32_t GetSize() override;

protected:
    void WriteHandlerType() override;
    void WriteHandlerName() override;
};

// Sound media handler: "mhlr" "soun", "SoundHandler".
class CMp4AudioHdlrAtom : public CMp4HdlrAtom
{
public:
    explicit CMp4AudioHdlrAtom(IBaseIO* writer);
    uint32_t GetSize() override;

protected:
    void WriteHandlerType() override;
    void WriteHandlerName() override;
};

// Timecode media handler: "mhlr" "tmcd", "TimeCodeHandler".
class CMp4SubtHdlrAtom : public CMp4HdlrAtom
{
public:
    explicit CMp4SubtHdlrAtom(IBaseIO* writer);
    uint32_t GetSize() override;

protected:
    void WriteHandlerType() override;
    void WriteHandlerName() override;
};

// Closed-caption media handler: "mhlr" "clcp", "korvanta stream".
class CMp4SubtitleHdlrAtom : public CMp4HdlrAtom
{
public:
    explicit CMp4SubtitleHdlrAtom(IBaseIO* writer);
    uint32_t GetSize() override;

protected:
    void WriteHandlerType() override;
    void WriteHandlerName() override;
};

// Data handler inside every "minf": "dhlr" "url ", "DataHandler".
class CMp4UrlHdlrAtom : public CMp4HdlrAtom
{
public:
    explicit CMp4UrlHdlrAtom(IBaseIO* writer);
    uint32_t GetSize() override;

protected:
    void WriteHandlerType() override;
    void WriteHandlerName() override;
};
