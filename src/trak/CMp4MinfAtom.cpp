/*
 * Writes the minf box: a media header, the data handler, the data information and the sample
 * table. Video, audio and caption kinds share CMp4MinfAtom::Write and fill in the first and last
 * part through hooks. CMp4BaseMinfAtom derives straight from CMp4Atom and repeats the same
 * sequence itself, with a choice between two media headers. A change to the common order therefore
 * has to be made in both Write methods.
 */
#include "trak/CMp4MinfAtom.h"

CMp4MinfAtom::CMp4MinfAtom(IBaseIO* writer) : CMp4Atom(writer), m_dinf(writer), m_dataHdlr(writer) {}

void CMp4MinfAtom::Write()
{
    const int64_t start = m_writer->Tell();
    m_writer->WriteUInt32(8);
    WriteType(m_writer, "minf");
    WriteMediaHeader();
    m_dataHdlr.Write();
    m_dinf.Write();
    WriteStbl();
    PatchSize(uint64_t(start));
}

uint64_t CMp4MinfAtom::GetTotalSampleSize()
{
    // Default for kinds that do not count their samples; video and audio ask their sample table
    // instead.
    return 0;
}

uint32_t CMp4MinfAtom::BaseSize()
{
    // The part that does not depend on the kind: the 8-byte minf header, the data information and
    // the data handler. The kinds add their media header and sample table.
    return 8 + m_dinf.GetSize() + m_dataHdlr.GetSize();
}

CMp4VideoMinfAtom::CMp4VideoMinfAtom(IBaseIO* writer)
    : CMp4MinfAtom(writer), m_vmhd(writer), m_stbl(writer)
{
}

uint32_t CMp4VideoMinfAtom::GetSize() { return BaseSize() + m_vmhd.GetSize() + m_stbl.GetSize(); }
uint64_t CMp4VideoMinfAtom::GetTotalSampleSize() { return m_stbl.GetTotalSampleSize(); }
// Passes the choice of 64-bit chunk offsets on to the sample table, which holds them.
void CMp4VideoMinfAtom::SetUseCo64() { m_stbl.SetUseCo64(); }
void CMp4VideoMinfAtom::WriteMediaHeader() { m_vmhd.Write(); }
void CMp4VideoMinfAtom::WriteStbl() { m_stbl.Write(); }

CMp4AudioMinfAtom::CMp4AudioMinfAtom(IBaseIO* writer)
    : CMp4MinfAtom(writer), m_smhd(writer), m_stbl(writer)
{
}

uint32_t CMp4AudioMinfAtom::GetSize() { return BaseSize() + m_smhd.GetSize() + m_stbl.GetSize(); }
uint64_t CMp4AudioMinfAtom::GetTotalSampleSize() { return m_stbl.GetTotalSampleSize(); }
void CMp4AudioMinfAtom::SetUseCo64() { m_stbl.SetUseCo64(); }
void CMp4AudioMinfAtom::WriteMediaHeader() { m_smhd.Write(); }
void CMp4AudioMinfAtom::WriteStbl() { m_stbl.Write(); }

CMp4SubtitleMinfAtom::CMp4SubtitleMinfAtom(IBaseIO* writer)
    : CMp4MinfAtom(writer), m_gmhd(writer), m_stbl(writer)
{
}

uint32_t CMp4SubtitleMinfAtom::GetSize() { return BaseSize() + m_gmhd.GetSize() + m_stbl.GetSize(); }
void CMp4SubtitleMinfAtom::SetUseCo64() { m_stbl.SetUseCo64(); }
// Captions take the gmhd header, which brings its timecode information box along.
void CMp4SubtitleMinfAtom::WriteMediaHeader() { m_gmhd.Write(); }
void CMp4SubtitleMinfAtom::WriteStbl() { m_stbl.Write(); }

CMp4BaseMinfAtom::CMp4BaseMinfAtom(IBaseIO* writer)
    : CMp4Atom(writer), m_gmhd(writer), m_nmhd(writer), m_dataHdlr(writer), m_dinf(writer),
      m_stbl(writer)
{
}

void CMp4BaseMinfAtom::Write()
{
    const int64_t start = m_writer->Tell();
    m_writer->WriteUInt32(8);
    WriteType(m_writer, "minf");
    if (m_useNmhd)
        m_nmhd.Write();
    else
        m_gmhd.Write();
    m_dataHdlr.Write();
    m_dinf.Write();
    m_stbl.Write();
    PatchSize(uint64_t(start));
}

uint32_t CMp4BaseMinfAtom::GetSize()
{
    // Has to test the same flag as Write: nmhd takes 80 bytes and gmhd 130, so the sizes differ by
    // 50.
    return 8 + (m_useNmhd ? m_nmhd.GetSize() : m_gmhd.GetSize()) + m_dataHdlr.GetSize() +
           m_dinf.GetSize() + m_stbl.GetSize();
}

void CMp4BaseMinfAtom::SetUseNmhd(bool useNmhd)
{
    // Set this before GetSize or Write is called on this box or on one that contains it, as both
    // read the flag at that moment.
    m_useNmhd = useNmhd;
}

void CMp4BaseMinfAtom::SetUseCo64()
{
    m_stbl.SetUseCo64();
}
