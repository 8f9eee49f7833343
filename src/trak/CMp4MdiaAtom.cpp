/*
 * Writes the mdia box of each track kind. The base class owns the media header and fixes the child
 * order, while the kinds supply the handler and media information through WriteHdlr and WriteMinf.
 * All the children get the same writer, so each box lands right behind the one before it. Time
 * settings go to the media header, apart from the two timecode setters at the end, which go down
 * to the sample table.
 */
#include "trak/CMp4MdiaAtom.h"

CMp4MdiaAtom::CMp4MdiaAtom(IBaseIO* writer) : CMp4Atom(writer), m_mdhd(writer) {}

void CMp4MdiaAtom::Write()
{
    const int64_t start = m_writer->Tell();
    m_writer->WriteUInt32(8);
    WriteType(m_writer, "mdia");
    m_mdhd.Write();
    WriteHdlr();
    WriteMinf();
    // Patched last, so that the size covers all three children.
    PatchSize(uint64_t(start));
}

uint64_t CMp4MdiaAtom::GetTotalSampleSize()
{
    // Stays in force for the caption and timecode kinds, which do not override it.
    return 0;
}

void CMp4MdiaAtom::SetVersion1()
{
    m_mdhd.SetVersion1();
}

void CMp4MdiaAtom::SetTimeScale(uint32_t timeScale)
{
    m_mdhd.SetTimeScale(timeScale);
}

void CMp4MdiaAtom::SetDuration(uint64_t duration)
{
    m_mdhd.SetDuration(duration);
}

CMp4VideoMdiaAtom::CMp4VideoMdiaAtom(IBaseIO* writer)
    : CMp4MdiaAtom(writer), m_hdlr(writer), m_minf(writer)
{
}

// The 8 is the mdia header itself. The sum must name the same three children that Write puts out.
uint32_t CMp4VideoMdiaAtom::GetSize() { return 8 + m_mdhd.GetSize() + m_hdlr.GetSize() + m_minf.GetSize(); }
uint64_t CMp4VideoMdiaAtom::GetTotalSampleSize() { return m_minf.GetTotalSampleSize(); }
void CMp4VideoMdiaAtom::WriteHdlr() { m_hdlr.Write(); }
void CMp4VideoMdiaAtom::WriteMinf() { m_minf.Write(); }

CMp4AudioMdiaAtom::CMp4AudioMdiaAtom(IBaseIO* writer)
    : CMp4MdiaAtom(writer), m_hdlr(writer), m_minf(writer)
{
}

uint32_t CMp4AudioMdiaAtom::GetSize() { return 8 + m_mdhd.GetSize() + m_hdlr.GetSize() + m_minf.GetSize(); }
uint64_t CMp4AudioMdiaAtom::GetTotalSampleSize() { return m_minf.GetTotalSampleSize(); }
void CMp4AudioMdiaAtom::WriteHdlr() { m_hdlr.Write(); }
void CMp4AudioMdiaAtom::WriteMinf() { m_minf.Write(); }

CMp4SubtitleMdiaAtom::CMp4SubtitleMdiaAtom(IBaseIO* writer)
    : CMp4MdiaAtom(writer), m_hdlr(writer), m_minf(writer)
{
}

uint32_t CMp4SubtitleMdiaAtom::GetSize() { return 8 + m_mdhd.GetSize() + m_hdlr.GetSize() + m_minf.GetSize(); }
void CMp4SubtitleMdiaAtom::WriteHdlr() { m_hdlr.Write(); }
void CMp4SubtitleMdiaAtom::WriteMinf() { m_minf.Write(); }

CMp4TCMdiaAtom::CMp4TCMdiaAtom(IBaseIO* writer) : CMp4MdiaAtom(writer), m_hdlr(writer), m_minf(writer) {}

uint32_t CMp4TCMdiaAtom::GetSize() { return 8 + m_mdhd.GetSize() + m_hdlr.GetSize() + m_minf.GetSize(); }
void CMp4TCMdiaAtom::WriteHdlr() { m_hdlr.Write(); }
void CMp4TCMdiaAtom::WriteMinf() { m_minf.Write(); }

void CMp4TCMdiaAtom::SetEntryTimeScale(uint32_t timeScale)
{
    // Reaches the sample table only; the timescale in mdhd is set apart through SetTimeScale.
    m_minf.GetStbl().SetTimeScale(timeScale);
}

void CMp4TCMdiaAtom::SetFrameDuration(uint32_t frameDuration)
{
    m_minf.GetStbl().SetFrameDuration(frameDuration);
}
