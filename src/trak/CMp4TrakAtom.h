// Track boxes ("trak"): one kind per track type. A track is described by its
// record, takes its samples one by one and is written whole at every write of
// the movie box.
#pragma once

#include <cstdint>

#include "atom/CMp4Atom.h"
#include "kvmp4.h"
#include "trak/CMp4EdtsAtom.h"
#include "trak/CMp4MdiaAtom.h"
#include "trak/CMp4RefTrakAtom.h"
#include "trak/CMp4TkhdAtom.h"

class CMp4TrakAtom : public CMp4Atom
{
public:
    explicit CMp4TrakAtom(IBaseIO* writer);

    // "trak" { "tkhd", "edts", ["tref"], "mdia" }; nothing for a track that
    // was never set up or holds no samples.
    void Write() override;
    // Samples added so far.
    int32_t GetSampleCount() const { return int32_t(m_sampleCount); }
    // Version 1 (64-bit times) in the track header, edit list and media header.
    virtual void SetVersion1();
    // Media timescale, units per second.
    virtual uint32_t GetTimeScale() = 0;
    // Bytes of all samples; 0 for tracks that do not count them.
    virtual uint64_t GetTotalSampleSize();
    // Average data rate in units of 1024 bytes per second; 0.0 without duration.
    virtual double GetBitrate();
    // Write 64-bit chunk offsets.
    virtual void SetUseCo64() = 0;

    void SetTrackId(uint32_t id);
    uint32_t GetTrackId() const { return m_trackId; }
    // Movie timescale for the header durations; given before every write.
    void SetMovieTimeScale(uint32_t timeScale) { m_movieTimeScale = timeScale; }
    // Duration counted for the last sample; 0 takes it from the timestamps.
    void SetLastSampleDuration(uint32_t duration) { m_lastSampleDuration = duration; }
    // Track duration in media units: last time - first time + the last
    // sample's duration. A query changes nothing.
    uint64_t GetDuration() const;
    // Set up and holding samples: the track is written.
    bool IsWritten();

protected:
    // Writes the media box with its duration.
    virtual void WriteMdia() = 0;
    // Writes the track reference box, if the kind has one.
    virtual void WriteTref() = 0;

    // The duration in movie units into the track header and edit list.
    void SetHeaderDurations();
    // Size of the whole track with its media box and extra boxes (tref); 0
    // when the track is not written.
    uint32_t TrackSize(CMp4MdiaAtom& mdia, uint32_t extra);
    // Sample accounting shared by all kinds that follow timestamps.
    void CountTime(uint64_t time, uint64_t sampleCount);

    uint32_t m_trackId = 0;
    CMp4TkhdAtom m_tkhd;
    CMp4EdtsAtom m_edts;
    uint32_t m_movieTimeScale = 0;
    uint64_t m_firstDts = 0;
    uint64_t m_lastDts = 0;
    uint32_t m_lastSampleDuration = 0;
    uint32_t m_lastDelta = 0;
    uint64_t m_sampleCount = 0;
};

class CMp4VideoTrakAtom : public CMp4TrakAtom
{
public:
    explicit CMp4VideoTrakAtom(IBaseIO* writer);

    uint32_t GetSize() override;
    void SetVersion1() override;
    uint32_t GetTimeScale() override { return m_info.timescale; }
    uint64_t GetTotalSampleSize() override;
    void SetUseCo64() override;

    // Size, timescale, last-sample duration and codec configuration.
    void SetTrackInfo(const _VIDEO_TRACK_INFO* info);
    void AddSample(uint64_t offset, uint32_t size, uint64_t pts, uint64_t dts, bool keyFrame,
                   bool newChunk);
    // Refers to the timecode track: replaces any earlier "tmcd" reference.
    bool AddTimeCodeReference(uint32_t trackId);
    // Whether the reference is written: the movie box writes it only with the
    // timecode track it names. True until said otherwise.
    void SetWriteTref(bool write) { m_writeTref = write; }

protected:
    void WriteMdia() override;
    void WriteTref() override;

private:
    bool HasWrittenTref() const { return m_hasTref && m_writeTref; }

    _VIDEO_TRACK_INFO m_info;
    CMp4VideoMdiaAtom m_mdia;
    CMp4RefTrakAtom m_tref;
    bool m_hasTref = false;
    bool m_writeTref = true;
};

class CMp4AudioTrakAtom : public CMp4TrakAtom
{
public:
    explicit CMp4AudioTrakAtom(IBaseIO* writer);

    uint32_t GetSize() override;
    void SetVersion1() override;
    uint32_t GetTimeScale() override { return m_info.timescale; }
    uint64_t GetTotalSampleSize() override;
    void SetUseCo64() override;

    // Timescale, sampling rate, ES_ID (the track id), last-sample duration
    // and the AudioSpecificConfig.
    void SetTrackInfo(const _AUDIO_TRACK_INFO* info);
    void AddSample(uint64_t offset, uint32_t size, uint64_t dts, bool newChunk);

protected:
    void WriteMdia() override;
    void WriteTref() override {}

private:
    _AUDIO_TRACK_INFO m_info;
    CMp4AudioMdiaAtom m_mdia;
};

// Closed captions (CEA-608 / CEA-708 packets).
class CMp4SubtitleTrakAtom : public CMp4TrakAtom
{
public:
    explicit CMp4SubtitleTrakAtom(IBaseIO* writer);

    uint32_t GetSize() override;
    void SetVersion1() override;
    uint32_t GetTimeScale() override { return m_info.timescale; }
    void SetUseCo64() override;

    void SetTrackInfo(const _SUBTITLE_TRACK_INFO* info);
    void AddSample(uint64_t offset, uint32_t size, uint64_t dts, bool newChunk);

protected:
    void WriteMdia() override;
    void WriteTref() override {}

private:
    _SUBTITLE_TRACK_INFO m_info;
    CMp4SubtitleMdiaAtom m_mdia;
};

// Timecode: 4-byte samples; its duration is set by the movie box.
class CMp4TCTrakAtom : public CMp4TrakAtom
{
public:
    explicit CMp4TCTrakAtom(IBaseIO* writer);

    uint32_t GetSize() override;
    void SetVersion1() override;
    uint32_t GetTimeScale() override { return m_info.timescale; }
    void SetUseCo64() override;

    // A timescale of 0 is taken as 1000, as for the other tracks.
    void SetTrackInfo(const _TIMECODE_TRACK_INFO* info);
    // Returns the new sample count.
    int32_t AddSample(uint64_t offset, bool newChunk);
    // The track spans 0 to duration (timecode units).
    void SetDuration(uint64_t duration);
    // Write "nmhd" in place of "gmhd".
    void SetUseNmhd(bool useNmhd);

protected:
    void WriteMdia() override;
    void WriteTref() override {}

private:
    CMp4TCMdiaAtom m_mdia;
    _TIMECODE_TRACK_INFO m_info;
};
