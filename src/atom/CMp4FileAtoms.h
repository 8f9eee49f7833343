// The boxes written at the top of the file before the media data.
#pragma once

#include "atom/CMp4Atom.h"

// ftyp: ISO brands, or the QuickTime brand when switched.
class CMp4FtypAtom : public CMp4Atom
{
public:
    explicit CMp4FtypAtom(IBaseIO* writer) : CMp4Atom(writer) {}

    void SetQuickTime() { m_quickTime = true; }

    void Write() override;
    uint32_t GetSize() override { return m_quickTime ? 20 : 28; }

private:
    bool m_quickTime = false;
};

// free: an empty 8-byte box.
class CMp4FreeAtom : public CMp4Atom
{
public:
    explicit CMp4FreeAtom(IBaseIO* writer) : CMp4Atom(writer) {}

    void Write() override;
    uint32_t GetSize() override { return 8; }
};

// mdat header; the size is completed once the media data ends.
class CMp4MdatAtom : public CMp4Atom
{
public:
    CMp4MdatAtom(IBaseIO* writer, bool largeHeader) : CMp4Atom(writer), m_largeHeader(largeHeader) {}

    // Writes the header with placeholder sizes at the writer's position.
    void Write() override;
    // Never sized through this query: always 0.
    uint32_t GetSize() override { return 0; }

    int64_t GetStartPos() const { return m_startPos; }
    bool IsLargeHeader() const { return m_largeHeader; }

    // Ends the box at the writer's current position.
    void Finish();
    // Ends the box at end (may lie beyond the writer); the writer stays put.
    void UpdateSize(uint64_t end);

private:
    int64_t m_startPos = 0;
    bool m_largeHeader;
};
