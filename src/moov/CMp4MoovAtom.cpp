/*
 * Collects sample descriptions in one child box per track, then writes the whole movie box from
 * them. The set-up methods draw ids from one shared counter in call order, and the sample methods
 * share m_lastTrack, which decides where a chunk begins. Sizing and writing both run
 * PrepareChildren first, because the children's headers depend on the timescale and durations it
 * hands down. The box size is patched in after the children are written and then compared with
 * GetSize.
 */
#include "moov/CMp4MoovAtom.h"

#include <algorithm>

#include <spdlog/spdlog.h>

namespace {

// The 128-bit product cannot overflow, and the division rounds down: 1001 units at a scale of
// 30000 become 33 at 1000. A from of 0, a track without a timescale, gives 0 instead of a division
// by zero.
uint64_t Rescale(uint64_t value, uint32_t to, uint32_t from)
{
    if (from == 0)
        return 0;
    return uint64_t(static_cast<unsigned __int128>(value) * to / from);
}

}  // namespace

CMp4MoovAtom::CMp4MoovAtom(IBaseIO* writer)
    : CMp4Atom(writer), m_mvhd(writer), m_trakVideo(writer), m_trakAudio(writer),
      m_trackTC(writer), m_trakSubtitle(writer), m_udta(writer)
{
}

bool CMp4MoovAtom::SetVideoTrack(const _VIDEO_TRACK_INFO* info)
{
    ++m_trackCount;
    m_trakVideo.SetTrackId(m_trackCount);
    // Ids only grow, so the newest one is also the highest.
    m_mvhd.SetMaxTrackId(m_trackCount);
    m_trakVideo.SetTrackInfo(info);
    return true;
}

bool CMp4MoovAtom::SetAudioTrack(const _AUDIO_TRACK_INFO* info)
{
    ++m_trackCount;
    // The id comes first: the audio set-up copies it into the esds ES_ID.
    m_trakAudio.SetTrackId(m_trackCount);
    m_mvhd.SetMaxTrackId(m_trackCount);
    m_trakAudio.SetTrackInfo(info);
    return true;
}

bool CMp4MoovAtom::SetSubtitleTrack(const _SUBTITLE_TRACK_INFO* info)
{
    ++m_trackCount;
    m_trakSubtitle.SetTrackId(m_trackCount);
    m_mvhd.SetMaxTrackId(m_trackCount);
    m_trakSubtitle.SetTrackInfo(info);
    return true;
}

bool CMp4MoovAtom::SetTimeCodeTrack(const _TIMECODE_TRACK_INFO* info)
{
    ++m_trackCount;
    m_trackTC.SetTrackId(m_trackCount);
    m_mvhd.SetMaxTrackId(m_trackCount);
    m_trackTC.SetTrackInfo(info);
    // The reference needs the id just assigned. Whether it is written at all is settled later, in
    // PrepareChildren.
    m_trakVideo.AddTimeCodeReference(m_trackCount);
    return true;
}

uint32_t CMp4MoovAtom::AddVideoSample(uint64_t offset, uint32_t size, uint64_t pts, uint64_t dts,
                                      bool keyFrame)
{
    const uint32_t id = m_trakVideo.GetTrackId();
    // The last argument asks for a new chunk. Samples arriving as video, video, audio, video pass
    // true, false, true, true. m_lastTrack moves on only after AddSample returns, so a sample that
    // throws leaves the next one compared with the last track that took one.
    m_trakVideo.AddSample(offset, size, pts, dts, keyFrame, m_lastTrack != &m_trakVideo);
    m_lastTrack = &m_trakVideo;
    return id;
}

uint32_t CMp4MoovAtom::AddAudioSample(uint64_t offset, uint32_t size, uint64_t dts)
{
    const uint32_t id = m_trakAudio.GetTrackId();
    m_trakAudio.AddSample(offset, size, dts, m_lastTrack != &m_trakAudio);
    m_lastTrack = &m_trakAudio;
    return id;
}

uint32_t CMp4MoovAtom::AddSubtitleSample(uint64_t offset, uint32_t size, uint64_t dts)
{
    const uint32_t id = m_trakSubtitle.GetTrackId();
    m_trakSubtitle.AddSample(offset, size, dts, m_lastTrack != &m_trakSubtitle);
    m_lastTrack = &m_trakSubtitle;
    return id;
}

uint32_t CMp4MoovAtom::AddTimeCodeSample(uint64_t offset)
{
    const uint32_t id = m_trackTC.GetTrackId();
    m_trackTC.AddSample(offset, m_lastTrack != &m_trackTC);
    m_lastTrack = &m_trackTC;
    return id;
}

void CMp4MoovAtom::SetUseCo64()
{
    m_trakVideo.SetUseCo64();
    m_trakAudio.SetUseCo64();
    m_trackTC.SetUseCo64();
    m_trakSubtitle.SetUseCo64();
}

void CMp4MoovAtom::SetUseVersion1()
{
    m_mvhd.SetVersion1();
    m_trakVideo.SetVersion1();
    m_trakAudio.SetVersion1();
    m_trackTC.SetVersion1();
    m_trakSubtitle.SetVersion1();
}

void CMp4MoovAtom::SetTimeCodeUseNmhd(bool useNmhd)
{
    m_trackTC.SetUseNmhd(useNmhd);
}

uint64_t CMp4MoovAtom::DurationMs(CMp4TrakAtom& track)
{
    return Rescale(track.GetDuration(), 1000, track.GetTimeScale());
}

uint64_t CMp4MoovAtom::TimeCodeDuration()
{
    // The timecode track lasts as long as the video: 900000 units at a video scale of 90000 become
    // 250 at a timecode scale of 25.
    return Rescale(m_trakVideo.GetDuration(), m_trackTC.GetTimeScale(), m_trakVideo.GetTimeScale());
}

uint64_t CMp4MoovAtom::GetDurationMs()
{
    // Subtitle and timecode tracks do not count, so a subtitle running past both others does not
    // lengthen the movie.
    return std::max(DurationMs(m_trakVideo), DurationMs(m_trakAudio));
}

double CMp4MoovAtom::GetVideoBitrate()
{
    return m_trakVideo.GetBitrate();
}

double CMp4MoovAtom::GetAudioBitrate()
{
    return m_trakAudio.GetBitrate();
}

void CMp4MoovAtom::PrepareChildren()
{
    const uint32_t movieTimeScale = m_mvhd.GetTimeScale();
    // Milliseconds go in unconverted because the movie timescale is 1000; another timescale would
    // need a rescale here.
    m_mvhd.SetDuration(GetDurationMs());
    m_trakVideo.SetMovieTimeScale(movieTimeScale);
    m_trakAudio.SetMovieTimeScale(movieTimeScale);
    m_trakSubtitle.SetMovieTimeScale(movieTimeScale);
    m_trackTC.SetMovieTimeScale(movieTimeScale);
    m_trackTC.SetDuration(TimeCodeDuration());
    // The reference names the timecode track: it goes with that track only.
    m_trakVideo.SetWriteTref(m_trackTC.IsWritten());
}

uint32_t CMp4MoovAtom::GetSize()
{
    PrepareChildren();
    // The 8 is the box's own size and type fields, 4 bytes each.
    return 8 + m_mvhd.GetSize() + m_trakVideo.GetSize() + m_trakAudio.GetSize() +
           m_trakSubtitle.GetSize() + m_trackTC.GetSize() + m_udta.GetSize();
}

void CMp4MoovAtom::WriteBox(int64_t start, bool captionsFirst, const spdlog::source_loc& where)
{
    // A placeholder that holds the place of the size field until PatchSize runs, when the end of
    // the children is known.
    m_writer->WriteUInt32(8);
    WriteType(m_writer, "moov");
    PrepareChildren();
    m_mvhd.Write();
    m_trakVideo.Write();
    m_trakAudio.Write();
    if (captionsFirst) {
        m_trakSubtitle.Write();
        m_trackTC.Write();
    } else {
        m_trackTC.Write();
        m_trakSubtitle.Write();
    }
    m_udta.Write();
    PatchSize(uint64_t(start));

    const int64_t written = m_writer->Tell() - start;
    const uint32_t calculated = GetSize();
    // A mismatch is only logged, with each child's size to show which one is off; the box stays as
    // written.
    if (int64_t(calculated) != written) {
        spdlog::logger* log = spdlog::default_logger_raw();
        log->log(where, spdlog::level::warn, "calc size({}) not equal to moov real size:{}", calculated,
                 written);
        log->log(where, spdlog::level::info,
                 "m_mvhd size:{}, m_trakVideo size:{}, m_trakAudio size:{}, m_trakSubtitle size:{}, "
                 "m_trackTC size:{}, m_udta size:{}",
                 m_mvhd.GetSize(), m_trakVideo.GetSize(), m_trakAudio.GetSize(),
                 m_trakSubtitle.GetSize(), m_trackTC.GetSize(), m_udta.GetSize());
    }
}

void CMp4MoovAtom::Write()
{
    WriteBox(m_writer->Tell(), false, spdlog::source_loc{__FILE__, __LINE__, SPDLOG_FUNCTION});
}

void CMp4MoovAtom::Write(uint64_t position)
{
    const int64_t back = m_writer->Tell();
    if (int64_t(position) != back)
        m_writer->Seek(int64_t(position), 0);
    WriteBox(int64_t(position), true, spdlog::source_loc{__FILE__, __LINE__, SPDLOG_FUNCTION});
    // The writer returns to its old position, not to the end of the box. When position equals that
    // old position, this is the start of the box just written.
    m_writer->Seek(back, 0);
}
