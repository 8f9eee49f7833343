/*
 * Writes hdlr boxes from one shared layout. Write puts down the common fields and calls
 * WriteHandlerType and WriteHandlerName at the two places where the kinds differ. The hooks append
 * to the same m_buffer, so they must neither flush it nor be called in another order. Each kind
 * uses one name constant for both its size and its output, which keeps GetSize in step with Write.
 */
#include "trak/CMp4HdlrAtom.h"

#include <cstring>

namespace {
// These names are written with a one-byte length, so none may exceed 255 characters.
constexpr const char* kVideoName = "VideoHandler";
constexpr const char* kSoundName = "SoundHandler";
constexpr const char* kTimeCodeName = "TimeCodeHandler";
constexpr const char* kCaptionName = "korvanta stream";
constexpr const char* kDataName = "DataHandler";
}  // namespace

CMp4HdlrAtom::CMp4HdlrAtom(IBaseIO* writer) : CMp4Atom(writer) {}

void CMp4HdlrAtom::Write()
{
    const int64_t start = m_buffer.Tell();
    m_buffer.WriteUInt32(0);
    WriteType(&m_buffer, "hdlr");
    m_buffer.WriteUInt32(0);  // version 0, flags 0
    WriteHandlerType();
    m_buffer.WriteUInt32(0);  // manufacturer
    m_buffer.WriteUInt32(0);  // flags
    m_buffer.WriteUInt32(0);  // flags mask
    WriteHandlerName();
    // The name length varies by kind, so the size is filled in once the name is in the buffer, and
    // before the flush empties it to the writer.
    PatchBufferSize(uint64_t(start));
    m_buffer.Flush();
}

uint32_t CMp4HdlrAtom::GetSize()
{
    // 8 header bytes, 4 for version and flags and 12 for the three words after the codes.
    return 24;
}

void CMp4HdlrAtom::WriteCodes(const char* componentType, const char* subtype)
{
    WriteType(&m_buffer, componentType);
    WriteType(&m_buffer, subtype);
}

void CMp4HdlrAtom::WriteCountedName(const char* name)
{
    // Readers find the end of the name by this count, as no terminator is written.
    const uint32_t length = uint32_t(strlen(name));
    m_buffer.WriteUInt8(uint8_t(length));
    m_buffer.WriteBytes(name, length);
}

uint32_t CMp4HdlrAtom::SizeWithName(const char* name)
{
    // Adds the two 4-byte codes, the length byte and the characters: "VideoHandler" has 12, so its
    // box takes 24 + 8 + 1 + 12 = 45 bytes.
    return 24 + 8 + 1 + uint32_t(strlen(name));
}

CMp4VideoHdlrAtom::CMp4VideoHdlrAtom(IBaseIO* writer) : CMp4HdlrAtom(writer) {}
uint32_t CMp4VideoHdlrAtom::GetSize() { return SizeWithName(kVideoName); }
void CMp4VideoHdlrAtom::WriteHandlerType() { WriteCodes("mhlr", "vide"); }
void CMp4VideoHdlrAtom::WriteHandlerName() { WriteCountedName(kVideoName); }

CMp4AudioHdlrAtom::CMp4AudioHdlrAtom(IBaseIO* writer) : CMp4HdlrAtom(writer) {}
uint32_t CMp4AudioHdlrAtom::GetSize() { return SizeWithName(kSoundName); }
void CMp4AudioHdlrAtom::WriteHandlerType() { WriteCodes("mhlr", "soun"); }
void CMp4AudioHdlrAtom::WriteHandlerName() { WriteCountedName(kSoundName); }

CMp4SubtHdlrAtom::CMp4SubtHdlrAtom(IBaseIO* writer) : CMp4HdlrAtom(writer) {}
uint32_t CMp4SubtHdlrAtom::GetSize() { return SizeWithName(kTimeCodeName); }
// This is the timecode kind despite the class name; captions use CMp4SubtitleHdlrAtom.
void CMp4SubtHdlrAtom::WriteHandlerType() { WriteCodes("mhlr", "tmcd"); }
void CMp4SubtHdlrAtom::WriteHandlerName() { WriteCountedName(kTimeCodeName); }

// Readers recognise a caption track by the handler type "clcp" in the
// subtype position, so the caption handler carries a component type as well.
CMp4SubtitleHdlrAtom::CMp4SubtitleHdlrAtom(IBaseIO* writer) : CMp4HdlrAtom(writer) {}
uint32_t CMp4SubtitleHdlrAtom::GetSize() { return SizeWithName(kCaptionName); }
void CMp4SubtitleHdlrAtom::WriteHandlerType() { WriteCodes("mhlr", "clcp"); }
void CMp4SubtitleHdlrAtom::WriteHandlerName() { WriteCountedName(kCaptionName); }

CMp4UrlHdlrAtom::CMp4UrlHdlrAtom(IBaseIO* writer) : CMp4HdlrAtom(writer) {}
uint32_t CMp4UrlHdlrAtom::GetSize() { return SizeWithName(kDataName); }
// The component type is "dhlr" here and not "mhlr", since this box describes the data reference
// and not the media.
void CMp4UrlHdlrAtom::WriteHandlerType() { WriteCodes("dhlr", "url "); }
void CMp4UrlHdlrAtom::WriteHandlerName() { WriteCountedName(kDataName); }
