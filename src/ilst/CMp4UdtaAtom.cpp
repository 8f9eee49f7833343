/*
 * Wraps the metadata box in "udta", patching the size last.
 */
#include "ilst/CMp4UdtaAtom.h"

void CMp4UdtaAtom::Write()
{
    const int64_t start = m_writer->Tell();
    m_writer->WriteUInt32(8);
    WriteType(m_writer, "udta");
    m_meta.Write();
    PatchSize(uint64_t(start));
}
