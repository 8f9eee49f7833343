/*
 * Assembles one "trak" per track kind: SetTrackInfo spreads the record over the header, media box
 * and sample table, AddSample extends the sample table, and Write emits the whole tree. The base
 * class keeps the sample count and the first and last times, from which GetDuration derives the
 * length; the timecode track gets these times from SetDuration instead of from its samples.
 * Durations are pushed into the child boxes just before sizing or writing. The track id has to be
 * set first, since 0 suppresses the track, and the movie timescale has to be known before either
 * step.
 */
#include "trak/CMp4TrakAtom.h"

#include <spdlog/spdlog.h>

#include "stsd/AacAudioConfig.h"

namespace {

constexpr uint32_t kDefaultTimeScale = 1000;

// value x to / from without intermediate overflow, truncated.
uint64_t Rescale(uint64_t value, uint32_t to, uint32_t from)
{
    // Guards the division below. With a valid scale, 1001 units at 30000 become 33 at 1000, as
    // 1001000 / 30000 is cut.
    if (from == 0)
        return 0;
    return uint64_t(static_cast<unsigned __int128>(value) * to / from);
}

}  // namespace

// ---- CMp4TrakAtom ----------------------------------------------------------

CMp4TrakAtom::CMp4TrakAtom(IBaseIO* writer) : CMp4Atom(writer), m_tkhd(writer), m_edts(writer) {}

void CMp4TrakAtom::SetTrackId(uint32_t id)
{
    // The id is kept twice: here it also decides whether the track is written, in m_tkhd it is the
    // header field.
    m_trackId = id;
    m_tkhd.SetTrackId(id);
}

void CMp4TrakAtom::SetVersion1()
{
    m_tkhd.SetVersion1();
    m_edts.SetVersion1();
}

uint64_t CMp4TrakAtom::GetTotalSampleSize()
{
    return 0;
}

uint64_t CMp4TrakAtom::GetDuration() const
{
    // The last sample lasts the record's duration, else as long as the
    // interval before it.
    const uint32_t last = m_lastSampleDuration != 0 ? m_lastSampleDuration : m_lastDelta;
    // With samples at 0, 1000 and 2000 and no fixed last duration, this gives 2000 - 0 + 1000 =
    // 3000.
    return m_lastDts - m_firstDts + last;
}

double CMp4TrakAtom::GetBitrate()
{
    const uint64_t duration = GetDuration();
    if (duration == 0)
        return 0.0;
    // Scaling by the timescale first turns bytes per unit into bytes per second: 128000 bytes over
    // 1000 units at timescale 1000 give 125.0.
    const uint64_t bytes = GetTotalSampleSize() * uint64_t(GetTimeScale());
    return double(bytes) / (double(duration) * 1024.0);
}

bool CMp4TrakAtom::IsWritten()
{
    return m_trackId != 0 && GetSampleCount() > 0;
}

void CMp4TrakAtom::SetHeaderDurations()
{
    const uint64_t duration = GetDuration();
    const uint32_t timeScale = GetTimeScale();
    // Track header and edit list count in movie units, while the media box keeps the track's own:
    // 90000 units at 30000 are stored as 3000 for a movie timescale of 1000.
    const uint64_t movieDuration =
        timeScale == m_movieTimeScale ? duration : Rescale(duration, m_movieTimeScale, timeScale);
    m_tkhd.SetDuration(movieDuration);
    m_edts.SetDuration(movieDuration);
}

uint32_t CMp4TrakAtom::TrackSize(CMp4MdiaAtom& mdia, uint32_t extra)
{
    // Mirrors Write, which emits nothing for such a track, so the parent's size must not count it
    // either.
    if (!IsWritten())
        return 0;
    // The header versions follow the durations.
    SetHeaderDurations();
    mdia.SetDuration(GetDuration());
    return 8 + m_tkhd.GetSize() + m_edts.GetSize() + extra + mdia.GetSize();
}

// sampleCount already includes the new sample, so 1 marks the first one and fixes the start time.
// The delta has to be taken before m_lastDts is overwritten.
void CMp4TrakAtom::CountTime(uint64_t time, uint64_t sampleCount)
{
    m_lastDelta = uint32_t(time - m_lastDts);
    m_lastDts = time;
    if (sampleCount == 1)
        m_firstDts = time;
}

void CMp4TrakAtom::Write()
{
    if (m_trackId == 0)
        return;
    const int32_t count = GetSampleCount();
    if (count <= 0) {
        SPDLOG_ERROR("audio track samples {}", count);
        return;
    }
    const int64_t start = m_writer->Tell();
    m_writer->WriteUInt32(8);
    WriteType(m_writer, "trak");
    // Samples may have arrived since the last write, so the durations are refreshed before the
    // boxes that store them go out. WriteMdia does the same for the media box.
    SetHeaderDurations();
    m_tkhd.Write();
    m_edts.Write();
    WriteTref();
    WriteMdia();
    PatchSize(uint64_t(start));
}

// ---- CMp4VideoTrakAtom -----------------------------------------------------

CMp4VideoTrakAtom::CMp4VideoTrakAtom(IBaseIO* writer)
    : CMp4TrakAtom(writer), m_info(), m_mdia(writer), m_tref(writer)
{
    // GetTimeScale reads this record, so the default keeps the timescale from being 0 before
    // SetTrackInfo is called.
    m_info.timescale = kDefaultTimeScale;
}

uint32_t CMp4VideoTrakAtom::GetSize()
{
    // The reference box is counted under the same condition WriteTref uses, which keeps the size
    // equal to the bytes written.
    return TrackSize(m_mdia, HasWrittenTref() ? m_tref.GetSize() : 0);
}

void CMp4VideoTrakAtom::SetVersion1()
{
    // The base class reaches only the track header and edit list; the media box belongs to the
    // derived class, so each kind passes the call on itself.
    CMp4TrakAtom::SetVersion1();
    m_mdia.SetVersion1();
}

uint64_t CMp4VideoTrakAtom::GetTotalSampleSize()
{
    return m_mdia.GetTotalSampleSize();
}

void CMp4VideoTrakAtom::SetUseCo64()
{
    m_mdia.GetMinf().SetUseCo64();
}

void CMp4VideoTrakAtom::SetTrackInfo(const _VIDEO_TRACK_INFO* info)
{
    // Work continues on the member copy: the codec setters below receive the address of its
    // codecData, which lives as long as this track, unlike the caller's record.
    m_info = *info;
    if (m_info.timescale == 0)
        m_info.timescale = kDefaultTimeScale;
    m_tkhd.SetSize(m_info.width, m_info.height);
    m_mdia.SetTimeScale(m_info.timescale);
    CMp4VideoStblAtom& stbl = m_mdia.GetMinf().GetStbl();
    stbl.SetSize(m_info.width, m_info.height);
    const uint32_t duration = uint32_t(m_info.sampleDuration);
    stbl.SetFrameDuration(duration);
    // A nonzero value here fixes the length of the last sample; 0 makes GetDuration fall back on
    // the last interval.
    SetLastSampleDuration(duration);
    if (m_info.codec == MP4_VIDEO_H264)
        stbl.SetAvcConfig(&m_info.codecData);
    else if (m_info.codec == MP4_VIDEO_HEVC)
        stbl.SetHevcConfig(&m_info.codecData);
}

void CMp4VideoTrakAtom::AddSample(uint64_t offset, uint32_t size, uint64_t pts, uint64_t dts,
                                  bool keyFrame, bool newChunk)
{
    // The tables take the sample (all or nothing) before it is counted.
    CMp4VideoStblAtom& stbl = m_mdia.GetMinf().GetStbl();
    if (keyFrame)
        stbl.ReserveSyncSample();
    stbl.AddSample(offset, size, pts, dts, newChunk);
    // If a call above throws, the count and the times stay as they were.
    ++m_sampleCount;
    CountTime(pts, m_sampleCount);
    // Sync samples are numbered from 1, which is why this uses the count after the increment: a
    // key frame that comes first is entered as 1.
    if (keyFrame)
        stbl.AddSyncSample(uint32_t(m_sampleCount));
}

bool CMp4VideoTrakAtom::AddTimeCodeReference(uint32_t trackId)
{
    CMp4RefTrackTypeAtom type(m_writer);
    type.SetType(CMp4RefTrackTypeAtom::kTypeTimeCode);
    type.AddTrackId(trackId);
    // One timecode track exists: the reference follows its current id.
    m_tref.Clear();
    m_tref.AddType(type);
    // Never cleared again; from here on SetWriteTref alone decides whether the box appears.
    m_hasTref = true;
    return true;
}

void CMp4VideoTrakAtom::WriteMdia()
{
    m_mdia.SetDuration(GetDuration());
    m_mdia.Write();
}

void CMp4VideoTrakAtom::WriteTref()
{
    if (HasWrittenTref())
        m_tref.Write();
}

// ---- CMp4AudioTrakAtom -----------------------------------------------------

CMp4AudioTrakAtom::CMp4AudioTrakAtom(IBaseIO* writer)
    : CMp4TrakAtom(writer), m_info(), m_mdia(writer)
{
    m_info.timescale = kDefaultTimeScale;
    // Tracks sharing a nonzero group are alternatives to each other, so a player picks one audio
    // track rather than mixing them.
    m_tkhd.SetAlternateGroup(1);
}

uint32_t CMp4AudioTrakAtom::GetSize()
{
    return TrackSize(m_mdia, 0);
}

void CMp4AudioTrakAtom::SetVersion1()
{
    CMp4TrakAtom::SetVersion1();
    m_mdia.SetVersion1();
}

uint64_t CMp4AudioTrakAtom::GetTotalSampleSize()
{
    return m_mdia.GetTotalSampleSize();
}

void CMp4AudioTrakAtom::SetUseCo64()
{
    m_mdia.GetMinf().SetUseCo64();
}

void CMp4AudioTrakAtom::SetTrackInfo(const _AUDIO_TRACK_INFO* info)
{
    m_info = *info;
    if (m_info.timescale == 0)
        m_info.timescale = kDefaultTimeScale;
    m_mdia.SetTimeScale(m_info.timescale);
    CMp4AudioStblAtom& stbl = m_mdia.GetMinf().GetStbl();
    // The sample entry's 16-bit rate field reads 0 for 88200 and 96000 Hz
    // (the config carries their index), never their cut low bits.
    stbl.SetSampleRate(int32_t(AacRecordSampleRate(m_info.sampleRate)));
    // The id is copied at this moment, so SetTrackId has to come before SetTrackInfo; a later
    // change would not reach the sample table from here.
    stbl.SetTrackId(m_trackId);
    const uint32_t duration = uint32_t(m_info.sampleDuration);
    stbl.SetFrameDuration(duration);
    SetLastSampleDuration(duration);
    if (m_info.codec == MP4_AUDIO_AAC || m_info.codec == MP4_AUDIO_ADTS) {
        uint8_t config[2];
        // Parameters that do not fit the config leave it unset (logged there).
        if (AacMakeAudioSpecificConfig(m_info.objectType, m_info.sampleRate, m_info.channels, config))
            stbl.SetDecoderConfig(config, 2);
    }
}

void CMp4AudioTrakAtom::AddSample(uint64_t offset, uint32_t size, uint64_t dts, bool newChunk)
{
    // Audio has no reordering, so the one time serves as both presentation and decoding time.
    m_mdia.GetMinf().GetStbl().AddSample(offset, size, dts, dts, newChunk);
    ++m_sampleCount;
    CountTime(dts, m_sampleCount);
}

void CMp4AudioTrakAtom::WriteMdia()
{
    m_mdia.SetDuration(GetDuration());
    m_mdia.Write();
}

// ---- CMp4SubtitleTrakAtom --------------------------------------------------

CMp4SubtitleTrakAtom::CMp4SubtitleTrakAtom(IBaseIO* writer)
    : CMp4TrakAtom(writer), m_info(), m_mdia(writer)
{
    m_info.timescale = kDefaultTimeScale;
}

uint32_t CMp4SubtitleTrakAtom::GetSize()
{
    return TrackSize(m_mdia, 0);
}

void CMp4SubtitleTrakAtom::SetVersion1()
{
    CMp4TrakAtom::SetVersion1();
    m_mdia.SetVersion1();
}

void CMp4SubtitleTrakAtom::SetUseCo64()
{
    m_mdia.GetMinf().SetUseCo64();
}

void CMp4SubtitleTrakAtom::SetTrackInfo(const _SUBTITLE_TRACK_INFO* info)
{
    m_info = *info;
    if (m_info.timescale == 0)
        m_info.timescale = kDefaultTimeScale;
    m_mdia.SetTimeScale(m_info.timescale);
    CMp4SubtitleStblAtom& stbl = m_mdia.GetMinf().GetStbl();
    // A lone caption sample lasts 0; the last one always follows the timestamps.
    stbl.SetFrameDuration(0);
    stbl.SetCodec(m_info.codec);
}

void CMp4SubtitleTrakAtom::AddSample(uint64_t offset, uint32_t size, uint64_t dts, bool newChunk)
{
    // Captions, like audio, pass the same time for presentation and decoding.
    m_mdia.GetMinf().GetStbl().AddSample(offset, size, dts, dts, newChunk);
    ++m_sampleCount;
    CountTime(dts, m_sampleCount);
}

void CMp4SubtitleTrakAtom::WriteMdia()
{
    m_mdia.SetDuration(GetDuration());
    m_mdia.Write();
}

// ---- CMp4TCTrakAtom --------------------------------------------------------

CMp4TCTrakAtom::CMp4TCTrakAtom(IBaseIO* writer) : CMp4TrakAtom(writer), m_mdia(writer), m_info()
{
    // The timecode track describes the others and is not meant to be presented itself, so its
    // header goes out without the enabled flag.
    m_tkhd.SetDisabled();
}

uint32_t CMp4TCTrakAtom::GetSize()
{
    return TrackSize(m_mdia, 0);
}

void CMp4TCTrakAtom::SetVersion1()
{
    CMp4TrakAtom::SetVersion1();
    m_mdia.SetVersion1();
}

void CMp4TCTrakAtom::SetUseCo64()
{
    m_mdia.GetMinf().SetUseCo64();
}

void CMp4TCTrakAtom::SetUseNmhd(bool useNmhd)
{
    m_mdia.GetMinf().SetUseNmhd(useNmhd);
}

void CMp4TCTrakAtom::SetTrackInfo(const _TIMECODE_TRACK_INFO* info)
{
    m_info = *info;
    // Durations are converted through this timescale: it cannot be 0.
    if (m_info.timescale == 0)
        m_info.timescale = kDefaultTimeScale;
    m_mdia.SetTimeScale(m_info.timescale);
    // The sample entry gets the same timescale as the media box, so the frame duration and the
    // track duration are in the same units.
    m_mdia.SetEntryTimeScale(m_info.timescale);
    m_mdia.SetFrameDuration(uint32_t(m_info.frameDuration));
    CMp4TMCDStblAtom& stbl = m_mdia.GetMinf().GetStbl();
    stbl.SetFlags(m_info.flags);
    stbl.SetNumberOfFrames(m_info.numberOfFrames);
}

int32_t CMp4TCTrakAtom::AddSample(uint64_t offset, bool newChunk)
{
    // CountTime is not called here: the sample carries no time, and the track's length comes only
    // from SetDuration.
    m_mdia.GetMinf().GetStbl().AddSample(offset, newChunk);
    ++m_sampleCount;
    return int32_t(m_sampleCount);
}

void CMp4TCTrakAtom::SetDuration(uint64_t duration)
{
    // GetDuration then returns exactly this duration as long as no last-sample duration is set,
    // because m_lastDelta stays 0 for this kind.
    m_firstDts = 0;
    m_lastDts = duration;
}

void CMp4TCTrakAtom::WriteMdia()
{
    const uint64_t duration = GetDuration();
    m_mdia.SetDuration(duration);
    // The last sample lasts to the end of the track.
    m_mdia.GetMinf().GetStbl().SetDuration(uint32_t(duration));
    m_mdia.Write();
}
