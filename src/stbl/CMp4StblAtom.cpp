/*
 * Collects the sample tables of one track in memory and writes them as an stbl box. CMp4StblAtom
 * holds the tables common to video, audio and subtitle tracks, and its subclasses supply the
 * sample description and, for video, the sync sample table through WriteStsd and WriteStss. The
 * timecode variant is a separate class with the same tables but its own rules for sample size and
 * timing. Adding a sample reserves room first and enters data afterwards, so the tables stay in
 * step when memory runs out. Chunk offsets live in either a 32-bit or a 64-bit table, and only the
 * one in use is written.
 */
#include "stbl/CMp4StblAtom.h"

namespace {

constexpr uint64_t kMax32 = 0xFFFFFFFFull;

// Adds a chunk offset to the table in use; the last step of a sample add
// that can fail. The 32-bit table serves until an offset needs 64 bits; then
// its offsets move to the 64-bit table once, and that one serves from then on.
void AddChunkOffset(bool& useCo64, CMp4StcoAtom& stco, CMp4Co64Atom& co64, uint64_t offset)
{
    if (useCo64) {
        co64.Reserve();
    } else if (offset > kMax32) {
        co64.TakeOffsets(stco);
        // Set only after the move, so a move that throws leaves the flag on the 32-bit table.
        useCo64 = true;
    } else {
        stco.Reserve();
        stco.AddOffset(uint32_t(offset));
        return;
    }
    co64.AddOffset(offset);
}

}  // namespace

CMp4StblAtom::CMp4StblAtom(IBaseIO* writer)
    : CMp4Atom(writer), m_stts(writer), m_stsz(writer), m_stsc(writer), m_stco(writer),
      m_co64(writer)
{
}

// The offset is used only when a new chunk starts. Readers locate the other samples by adding up
// sizes from the chunk's start, so samples of one chunk must lie back to back in the file. Only
// the decoding time is recorded.
void CMp4StblAtom::AddSample(uint64_t offset, uint32_t size, uint64_t /*pts*/, uint64_t dts,
                             bool newChunk)
{
    // Room in every table first: a table that cannot grow refuses the sample
    // before any table has taken it.
    m_stsz.Reserve();
    m_stts.Reserve();
    if (newChunk) {
        m_stsc.Reserve();
        // Comes after the other reservations because it enters the offset at once: were a later
        // step to fail, the offset table would hold a chunk that stsc does not know.
        AddChunkOffset(m_useCo64, m_stco, m_co64, offset);
    }
    m_stsc.AddSample(newChunk);
    m_stsz.AddSample(size);
    m_stts.AddSample(dts);
}

void CMp4StblAtom::SetFrameDuration(uint32_t duration)
{
    m_stts.SetFrameDuration(duration);
}

void CMp4StblAtom::SetUseCo64()
{
    // A repeated call, or one after an offset has already forced the switch, must not move the
    // offsets again. There is no way back to the 32-bit table.
    if (!m_useCo64)
        m_co64.TakeOffsets(m_stco);
    m_useCo64 = true;
}

uint64_t CMp4StblAtom::GetTotalSampleSize()
{
    return m_stsz.GetTotalSampleSize();
}

void CMp4StblAtom::Write()
{
    const int64_t start = m_writer->Tell();
    // A placeholder covering just the header. The real size is known only after the children are
    // written, so PatchSize gets the start position at the end.
    m_writer->WriteUInt32(8);
    WriteType(m_writer, "stbl");
    WriteStsd();
    m_stts.Write();
    m_stsz.Write();
    m_stsc.Write();
    if (m_useCo64)
        m_co64.Write();
    else
        m_stco.Write();
    WriteStss();
    PatchSize(uint64_t(start));
}

uint32_t CMp4StblAtom::GetSize()
{
    // The 8 bytes are the box's size and type fields. The sample description and sync table are
    // left out here; each subclass adds its own, and must do so for whatever its write hooks emit.
    return 8 + m_stts.GetSize() + m_stsz.GetSize() + m_stsc.GetSize() +
           (m_useCo64 ? m_co64.GetSize() : m_stco.GetSize());
}

CMp4VideoStblAtom::CMp4VideoStblAtom(IBaseIO* writer)
    : CMp4StblAtom(writer), m_stsd(writer), m_stss(writer)
{
}

uint32_t CMp4VideoStblAtom::GetSize()
{
    return CMp4StblAtom::GetSize() + m_stss.GetSize() + m_stsd.GetSize();
}

void CMp4VideoStblAtom::SetSize(int32_t width, int32_t height)
{
    m_stsd.SetSize(width, height);
}

void CMp4VideoStblAtom::SetAvcConfig(const _VIDEO_CODEC_DATA* data)
{
    m_stsd.SetAvcConfig(data);
}

void CMp4VideoStblAtom::SetHevcConfig(const _VIDEO_CODEC_DATA* data)
{
    m_stsd.SetHevcConfig(data);
}

void CMp4VideoStblAtom::ReserveSyncSample()
{
    // The common AddSample reserves nothing in this table, so room for a key frame has to be
    // reserved by this call before the sample is added. AddSyncSample can then follow without
    // leaving the tables out of step.
    m_stss.Reserve();
}

void CMp4VideoStblAtom::AddSyncSample(uint32_t sampleNumber)
{
    m_stss.AddSample(sampleNumber);
}

void CMp4VideoStblAtom::WriteStsd()
{
    m_stsd.Write();
}

void CMp4VideoStblAtom::WriteStss()
{
    m_stss.Write();
}

CMp4AudioStblAtom::CMp4AudioStblAtom(IBaseIO* writer) : CMp4StblAtom(writer), m_stsd(writer) {}

uint32_t CMp4AudioStblAtom::GetSize()
{
    return CMp4StblAtom::GetSize() + m_stsd.GetSize();
}

void CMp4AudioStblAtom::SetSampleRate(int32_t sampleRate)
{
    m_stsd.SetSampleRate(sampleRate);
}

void CMp4AudioStblAtom::SetTrackId(uint32_t trackId)
{
    m_stsd.SetTrackId(trackId);
}

void CMp4AudioStblAtom::SetDecoderConfig(const uint8_t* config, int32_t length)
{
    m_stsd.SetDecoderConfig(config, length);
}

void CMp4AudioStblAtom::WriteStsd()
{
    m_stsd.Write();
}

// Writes nothing on purpose: in the MP4 format a missing stss box means that every sample is a
// sync sample. The subtitle table relies on the same rule.
void CMp4AudioStblAtom::WriteStss() {}

CMp4SubtitleStblAtom::CMp4SubtitleStblAtom(IBaseIO* writer) : CMp4StblAtom(writer), m_stsd(writer)
{
}

uint32_t CMp4SubtitleStblAtom::GetSize()
{
    return CMp4StblAtom::GetSize() + m_stsd.GetSize();
}

void CMp4SubtitleStblAtom::SetCodec(int32_t codec)
{
    m_stsd.SetCodec(codec);
}

void CMp4SubtitleStblAtom::WriteStsd()
{
    m_stsd.Write();
}

void CMp4SubtitleStblAtom::WriteStss() {}

CMp4TMCDStblAtom::CMp4TMCDStblAtom(IBaseIO* writer)
    : CMp4Atom(writer), m_stsd(writer), m_stsz(writer), m_stsc(writer), m_stts(writer),
      m_stco(writer), m_co64(writer)
{
    // Every sample is entered at the same time; the last one carries the
    // track's remaining duration in an entry of its own.
    m_stts.SetLastSampleOwnEntry();
}

void CMp4TMCDStblAtom::AddSample(uint64_t offset, bool newChunk)
{
    // As for the other tracks: all room first.
    m_stsz.Reserve();
    m_stts.Reserve();
    if (newChunk) {
        m_stsc.Reserve();
        AddChunkOffset(m_useCo64, m_stco, m_co64, offset);
    }
    m_stsc.AddSample(newChunk);
    // Every timecode sample is entered as 4 bytes, the size of one 32-bit value.
    m_stsz.AddSample(4);
    m_stts.AddSample(1);
}

void CMp4TMCDStblAtom::SetDuration(uint32_t duration)
{
    // This goes to the time table and sets how long the last sample lasts. SetFrameDuration,
    // despite its name, changes only the sample description.
    m_stts.SetFrameDuration(duration);
}

void CMp4TMCDStblAtom::SetUseCo64()
{
    if (!m_useCo64)
        m_co64.TakeOffsets(m_stco);
    m_useCo64 = true;
}

void CMp4TMCDStblAtom::SetTimeScale(uint32_t timeScale)
{
    m_stsd.SetTimeScale(timeScale);
}

void CMp4TMCDStblAtom::SetFrameDuration(uint32_t frameDuration)
{
    m_stsd.SetFrameDuration(frameDuration);
}

void CMp4TMCDStblAtom::SetFlags(uint32_t flags)
{
    m_stsd.SetFlags(flags);
}

void CMp4TMCDStblAtom::SetNumberOfFrames(uint8_t frames)
{
    m_stsd.SetNumberOfFrames(frames);
}

void CMp4TMCDStblAtom::Write()
{
    const int64_t start = m_writer->Tell();
    m_writer->WriteUInt32(8);
    WriteType(m_writer, "stbl");
    // Written directly rather than through a hook, since this class does not derive from
    // CMp4StblAtom. For the same reason GetSize below counts the description itself.
    m_stsd.Write();
    m_stts.Write();
    m_stsc.Write();
    m_stsz.Write();
    if (m_useCo64)
        m_co64.Write();
    else
        m_stco.Write();
    PatchSize(uint64_t(start));
}

uint32_t CMp4TMCDStblAtom::GetSize()
{
    return 8 + m_stts.GetSize() + m_stsz.GetSize() + m_stsc.GetSize() + m_stsd.GetSize() +
           (m_useCo64 ? m_co64.GetSize() : m_stco.GetSize());
}
