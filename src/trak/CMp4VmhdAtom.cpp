/*
 * Writes the two constant media-type headers straight to the stream; their sizes are fixed, so the
 * size field is final at once and needs no patching.
 */
#include "trak/CMp4VmhdAtom.h"

CMp4VmhdAtom::CMp4VmhdAtom(IBaseIO* writer) : CMp4Atom(writer) {}

void CMp4VmhdAtom::Write()
{
    m_writer->WriteUInt32(20);
    WriteType(m_writer, "vmhd");
    m_writer->WriteUInt32(1);  // version 0, flags 1
    // 8 bytes here complete the 20: 4 size, 4 type, 4 version and flags.
    m_writer->WriteUInt64(0);  // graphics mode, opcolor
}

uint32_t CMp4VmhdAtom::GetSize()
{
    return 20;
}

CMp4SmhdAtom::CMp4SmhdAtom(IBaseIO* writer) : CMp4Atom(writer) {}

void CMp4SmhdAtom::Write()
{
    m_writer->WriteUInt32(16);
    WriteType(m_writer, "smhd");
    m_writer->WriteUInt32(0);  // version 0, flags 0
    m_writer->WriteUInt16(0);  // balance
    m_writer->WriteUInt16(0);
}

uint32_t CMp4SmhdAtom::GetSize()
{
    return 16;
}
