// Sample table boxes ("stbl"): the tables of one track, fed sample by sample
// while recording and written whole at every write of the movie box.
#pragma once

#include "atom/CMp4Atom.h"
#include "kvmp4.h"
#include "stbl/CMp4StcoAtom.h"
#include "stbl/CMp4StscAtom.h"
#include "stbl/CMp4StssAtom.h"
#include "stbl/CMp4StszAtom.h"
#include "stbl/CMp4SttsAtom.h"
#include "stsd/CMp4AudioStsdAtom.h"
#include "stsd/CMp4SubtitleStsdAtom.h"
#include "stsd/CMp4TMCDStsdAutom.h"
#include "stsd/CMp4VideoStsdAtom.h"

// "stbl" { "stsd", "stts", "stsz", "stsc", "stco" or "co64", ["stss"] } of a
// video, audio or caption track.
class CMp4StblAtom : public CMp4Atom
{
public:
    explicit CMp4StblAtom(IBaseIO* writer);

    void Write() override;
    // The header and the shared tables; the kinds add their own boxes.
    uint32_t GetSize() override;
    // Sum of all sample sizes.
    virtual uint64_t GetTotalSampleSize();

    // One sample. newChunk opens a chunk at offset. The tables keep decoding
    // times only; pts is not recorded. All or nothing: when a table cannot
    // grow (-1 thrown), no table has taken the sample.
    void AddSample(uint64_t offset, uint32_t size, uint64_t pts, uint64_t dts, bool newChunk);
    // Duration of a track's only sample.
    void SetFrameDuration(uint32_t duration);
    // Write 64-bit chunk offsets: the offsets held so far move to "co64".
    void SetUseCo64();

protected:
    virtual void WriteStsd() = 0;
    virtual void WriteStss() = 0;

    CMp4SttsAtom m_stts;
    CMp4StszAtom m_stsz;
    CMp4StscAtom m_stsc;
    // Set by SetUseCo64, or by the first chunk offset that needs 64 bits.
    // Only the table in use holds offsets.
    bool m_useCo64 = false;
    CMp4StcoAtom m_stco;
    CMp4Co64Atom m_co64;
};

class CMp4VideoStblAtom : public CMp4StblAtom
{
public:
    explicit CMp4VideoStblAtom(IBaseIO* writer);

    uint32_t GetSize() override;

    void SetSize(int32_t width, int32_t height);
    void SetAvcConfig(const _VIDEO_CODEC_DATA* data);
    void SetHevcConfig(const _VIDEO_CODEC_DATA* data);
    // Makes room for a key frame's number, before its sample is added:
    // AddSyncSample then cannot fail.
    void ReserveSyncSample();
    // A key frame: the 1-based number of the sample.
    void AddSyncSample(uint32_t sampleNumber);

protected:
    void WriteStsd() override;
    void WriteStss() override;

private:
    CMp4VideoStsdAtom m_stsd;
    CMp4StssAtom m_stss;
};

class CMp4AudioStblAtom : public CMp4StblAtom
{
public:
    explicit CMp4AudioStblAtom(IBaseIO* writer);

    uint32_t GetSize() override;

    void SetSampleRate(int32_t sampleRate);
    void SetTrackId(uint32_t trackId);
    void SetDecoderConfig(const uint8_t* config, int32_t length);

protected:
    void WriteStsd() override;
    void WriteStss() override;

private:
    CMp4AudioStsdAtom m_stsd;
};

class CMp4SubtitleStblAtom : public CMp4StblAtom
{
public:
    explicit CMp4SubtitleStblAtom(IBaseIO* writer);

    uint32_t GetSize() override;

    void SetCodec(int32_t codec);

protected:
    void WriteStsd() override;
    void WriteStss() override;

private:
    CMp4SubtitleStsdAtom m_stsd;
};

// The timecode track's table: "stbl" { "stsd", "stts", "stsc", "stsz",
// "stco" or "co64" }. Every sample is 4 bytes; the last one lasts the
// duration set before the write, so the durations add up to the track's.
class CMp4TMCDStblAtom : public CMp4Atom
{
public:
    explicit CMp4TMCDStblAtom(IBaseIO* writer);

    void Write() override;
    uint32_t GetSize() override;

    // One sample; all or nothing, as for the other tracks.
    void AddSample(uint64_t offset, bool newChunk);
    // Duration of the last sample (the whole track when it has one sample).
    void SetDuration(uint32_t duration);
    void SetUseCo64();

    // The timecode sample entry.
    void SetTimeScale(uint32_t timeScale);
    void SetFrameDuration(uint32_t frameDuration);
    void SetFlags(uint32_t flags);
    void SetNumberOfFrames(uint8_t frames);

private:
    CMp4TMCDStsdAutom m_stsd;
    CMp4StszAtom m_stsz;
    CMp4StscAtom m_stsc;
    CMp4SttsAtom m_stts;
    bool m_useCo64 = false;
    CMp4StcoAtom m_stco;
    CMp4Co64Atom m_co64;
};
