// Movie box ("moov"): the root of the box tree that describes a recording.
// It gives the tracks their ids, decides the chunks, and writes the whole
// tree at the writer's position or at a given one.
#pragma once

#include <cstdint>

#include <spdlog/common.h>

#include "atom/CMp4Atom.h"
#include "ilst/CMp4UdtaAtom.h"
#include "kvmp4.h"
#include "moov/CMp4MvhdAtom.h"
#include "trak/CMp4TrakAtom.h"

class CMp4MoovAtom : public CMp4Atom
{
public:
    explicit CMp4MoovAtom(IBaseIO* writer);

    // Each describes its track with the next id; always true.
    bool SetVideoTrack(const _VIDEO_TRACK_INFO* info);
    bool SetAudioTrack(const _AUDIO_TRACK_INFO* info);
    bool SetSubtitleTrack(const _SUBTITLE_TRACK_INFO* info);
    // Also makes the video track refer to this track ("tmcd").
    bool SetTimeCodeTrack(const _TIMECODE_TRACK_INFO* info);

    // True once the track was set up (has an id): only then can it
    // describe samples.
    bool HasVideoTrack() const { return m_trakVideo.GetTrackId() != 0; }
    bool HasAudioTrack() const { return m_trakAudio.GetTrackId() != 0; }
    bool HasSubtitleTrack() const { return m_trakSubtitle.GetTrackId() != 0; }
    bool HasTimeCodeTrack() const { return m_trackTC.GetTrackId() != 0; }

    // Each hands one sample to its track, opening a chunk when the previous
    // sample belonged to another track, and returns the track's id. Times
    // are in the track's timescale, offsets absolute file positions. When a
    // table cannot grow, -1 is thrown and the box is as it was before.
    uint32_t AddVideoSample(uint64_t offset, uint32_t size, uint64_t pts, uint64_t dts, bool keyFrame);
    uint32_t AddAudioSample(uint64_t offset, uint32_t size, uint64_t dts);
    uint32_t AddSubtitleSample(uint64_t offset, uint32_t size, uint64_t dts);
    // A 4-byte timecode sample.
    uint32_t AddTimeCodeSample(uint64_t offset);

    // 64-bit chunk offsets in every track.
    void SetUseCo64();
    // 64-bit times in the movie header and every track.
    void SetUseVersion1();
    // "nmhd" in place of "gmhd" in the timecode track.
    void SetTimeCodeUseNmhd(bool useNmhd);

    // The bytes the next write produces.
    uint32_t GetSize() override;
    // Writes the box at the writer's position.
    void Write() override;
    // Writes the box at the file position and returns the writer to where it
    // stood before the call.
    void Write(uint64_t position);

    // The longer of the video and audio durations, milliseconds.
    uint64_t GetDurationMs();
    // Average data rates in units of 1024 bytes per second.
    double GetVideoBitrate();
    double GetAudioBitrate();

    // The metadata box: every metadata item is set through it.
    CMp4MetaAtom& GetMeta() { return m_udta.GetMeta(); }

private:
    // A track's duration in milliseconds.
    static uint64_t DurationMs(CMp4TrakAtom& track);
    // The video duration in timecode units.
    uint64_t TimeCodeDuration();
    // Hands the movie timescale and durations to the children, which size
    // their headers by them.
    void PrepareChildren();
    // Writes the box from start on, with the two tracks whose order differs,
    // and reports a size mismatch with the caller's source location.
    void WriteBox(int64_t start, bool captionsFirst, const spdlog::source_loc& where);

    uint32_t m_trackCount = 0;
    CMp4MvhdAtom m_mvhd;
    CMp4VideoTrakAtom m_trakVideo;
    CMp4AudioTrakAtom m_trakAudio;
    CMp4TCTrakAtom m_trackTC;
    CMp4SubtitleTrakAtom m_trakSubtitle;
    // The track of the previous sample; decided by the track itself, not its
    // id, which is 0 for every track that was never set up.
    const CMp4TrakAtom* m_lastTrack = nullptr;
    CMp4UdtaAtom m_udta;
};
