/*
 * Writes the generic media headers as nested boxes with fixed contents. Containers put their
 * header straight on the writer, let the children follow and patch the size last. The text and
 * tcmi boxes are gathered in m_buffer, patched there and then flushed. GetSize does not look at
 * what was written, so a field added to a Write needs the same change in its size.
 */
#include "trak/CMp4GmhdAtom.h"

#include <cstring>

namespace {
constexpr const char* kFontName = "Lucida Grande";
}

CMp4GminAtom::CMp4GminAtom(IBaseIO* writer) : CMp4Atom(writer) {}

void CMp4GminAtom::Write()
{
    const int64_t start = m_writer->Tell();
    m_writer->WriteUInt32(8);
    WriteType(m_writer, "gmin");
    m_writer->WriteUInt8(0);   // version
    m_writer->WriteUInt24(0);  // flags
    m_writer->WriteUInt16(0x0040);  // graphics mode
    m_writer->WriteUInt16(0x8000);  // opcolor
    m_writer->WriteUInt16(0x8000);
    m_writer->WriteUInt16(0x8000);
    m_writer->WriteUInt16(0);  // balance
    m_writer->WriteUInt16(0);
    PatchSize(uint64_t(start));
}

uint32_t CMp4GminAtom::GetSize()
{
    // Header 8, version and flags 4, graphics mode 2, opcolor 6, balance and the last word 4.
    return 24;
}

CMp4TextAtom::CMp4TextAtom(IBaseIO* writer) : CMp4Atom(writer) {}

void CMp4TextAtom::Write()
{
    const int64_t start = m_buffer.Tell();
    m_buffer.WriteUInt32(0);
    WriteType(&m_buffer, "text");
    // The matrix takes the 36 bytes that follow the 8-byte header in the size of 44.
    WriteMatrix(1, 0, 0, 1, 0, 0);
    PatchBufferSize(uint64_t(start));
    m_buffer.Flush();
}

uint32_t CMp4TextAtom::GetSize()
{
    return 44;
}

CMp4TcmiAtom::CMp4TcmiAtom(IBaseIO* writer) : CMp4Atom(writer) {}

void CMp4TcmiAtom::Write()
{
    const int64_t start = m_writer->Tell();
    m_writer->WriteUInt32(8);
    // This tmcd is the media information box; the timecode sample entry in stsd uses the same four
    // characters.
    WriteType(m_writer, "tmcd");

    const int64_t inner = m_buffer.Tell();
    m_buffer.WriteUInt32(0);
    WriteType(&m_buffer, "tcmi");
    m_buffer.WriteUInt8(0);    // version
    m_buffer.WriteUInt24(0);   // flags
    m_buffer.WriteUInt16(0);   // text font
    m_buffer.WriteUInt16(1);   // text face
    m_buffer.WriteUInt16(12);  // text size
    m_buffer.WriteUInt16(0);
    for (int i = 0; i < 3; ++i)
        m_buffer.WriteUInt16(0xFFFF);  // text colour
    for (int i = 0; i < 3; ++i)
        m_buffer.WriteUInt16(0);  // background colour
    const uint32_t length = uint32_t(strlen(kFontName));
    // The length goes in one byte, so the name may have at most 255 characters; the present one
    // has 13.
    m_buffer.WriteUInt8(uint8_t(length));
    m_buffer.WriteBytes(kFontName, length);
    PatchBufferSize(uint64_t(inner));
    // The inner box has to leave the buffer before PatchSize below closes the outer box on the
    // writer.
    m_buffer.Flush();

    PatchSize(uint64_t(start));
}

uint32_t CMp4TcmiAtom::GetSize()
{
    // 40 covers the outer header (8), the inner header (8), version and flags (4), four text words
    // (8) and two colours (12). The length byte and the 13 characters bring it to 54.
    return 40 + 1 + uint32_t(strlen(kFontName));
}

CMp4GmhdAtom::CMp4GmhdAtom(IBaseIO* writer)
    : CMp4Atom(writer), m_gmin(writer), m_text(writer), m_tcmi(writer)
{
}

void CMp4GmhdAtom::Write()
{
    const int64_t start = m_writer->Tell();
    m_writer->WriteUInt32(8);
    WriteType(m_writer, "gmhd");
    m_gmin.Write();
    m_text.Write();
    m_tcmi.Write();
    PatchSize(uint64_t(start));
}

uint32_t CMp4GmhdAtom::GetSize()
{
    return 8 + m_gmin.GetSize() + m_text.GetSize() + m_tcmi.GetSize();
}

CMp4NmhdAtom::CMp4NmhdAtom(IBaseIO* writer) : CMp4Atom(writer), m_gmin(writer), m_text(writer) {}

// The null media header is a full box: its version and flags word comes
// before the children.
void CMp4NmhdAtom::Write()
{
    const int64_t start = m_writer->Tell();
    m_writer->WriteUInt32(8);
    WriteType(m_writer, "nmhd");
    m_writer->WriteUInt32(0);  // version 0, flags 0
    m_gmin.Write();
    m_text.Write();
    PatchSize(uint64_t(start));
}

uint32_t CMp4NmhdAtom::GetSize()
{
    // 12 is the 8-byte header plus the version and flags word, which gmhd does not have.
    return 12 + m_gmin.GetSize() + m_text.GetSize();
}
