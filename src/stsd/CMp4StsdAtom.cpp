/*
 * Writes the stsd header and flushes it, so the subclass's entry lands behind it, then patches the
 * total size.
 */
#include "stsd/CMp4StsdAtom.h"

void CMp4StsdAtom::Write()
{
    const int64_t start = m_writer->Tell();
    m_buffer.WriteUInt32(0);
    WriteType(&m_buffer, "stsd");
    m_buffer.WriteUInt32(0);  // version 0, flags 0
    m_buffer.WriteUInt32(1);  // entry count
    m_buffer.Flush();
    WriteSampleEntry();
    PatchSize(uint64_t(start));
}
