// One recording: the output stream, the file-level boxes, the movie box tree,
// the ".info" journal and every muxing operation on them.
#pragma once

#include <cstdint>
#include <vector>

#include "Mp4Muxer/CInfoFileWriter.h"
#include "Mp4Muxer/CVideoFrameParser.h"
#include "Mp4Muxer/VideoNalParser.h"
#include "io/CMLock.h"
#include "kvmp4.h"
#include "platform/Platform.h"

class IFileIO;
class CMp4FtypAtom;
class CMp4FreeAtom;
class CMp4MdatAtom;
class CMp4MoovAtom;

// One video access unit (Annex B). Only the low 32 bits of size are used.
struct _VIDEO_FRAME
{
    uint64_t size;
    const uint8_t* data;
    uint64_t pts;     // presentation time, track timescale
    uint64_t dts;     // decoding time, track timescale
    uint8_t keyFrame; // ORed with the key-frame test of every NAL unit
};

// One audio frame or caption packet. Only the low 32 bits of size are used.
struct _MEDIA_FRAME
{
    uint64_t size;
    const uint8_t* data;
    uint64_t timestamp; // decoding time, track timescale
};

// Sampling frequency of an ADTS sampling_frequency_index; 0 for 13 and above.
int32_t GetAdtsSampleRate(uint32_t index);

class CMp4Muxer
{
public:
    CMp4Muxer();
    CMp4Muxer(const CMp4Muxer&) = delete;
    CMp4Muxer& operator=(const CMp4Muxer&) = delete;
    // Releases what a failed creation left behind, writing nothing more.
    ~CMp4Muxer();

    // ---- Creation, close and queries -----------------------------------
    // path: at most 1022 wide characters ("mov" anywhere in it selects the
    // QuickTime form). param1/param2 go to the writer's Open. ioMode is
    // MP4_IO_FILE or MP4_IO_EXTERNAL (with pFunc). On failure the muxer has
    // run Close, removed the journal it created and is left for deletion.
    bool Create(const wchar_t* path, uint32_t param1, uint32_t param2, uint8_t flags, int ioMode,
                const _EXTERNAL_IO_FUNC* pFunc);
    // Finishes the file (see WriteFinalMoov for safe mode). False when the
    // file could not be finished; the side file then stays for repair. Every
    // Close that finds a stream releases it: after a failed stream ("file not
    // open!") both files are closed and unlocked without another byte.
    bool Close();
    bool IsOpen() const;
    uint32_t GetMoovSize();
    int64_t GetDurationMS();
    double GetVideoBitrate();
    double GetAudioBitrate();
    bool Flush();
    void RemoveInfoFile();
    // Video-sample packets between journal flushes (at least 10).
    bool SetFlushInterval(int interval);
    // The recording's lock; the export layer holds it around every call.
    CMLock* GetLock() { return &m_lock; }

    // ---- Tracks and metadata --------------------------------------------
    // A video record without its parameter sets takes them from the stream.
    // Parameter sets that are given (or found) are checked here: a null
    // pointer, a length outside 1..32767, an H.264 SPS shorter than 4 bytes
    // or HEVC sets that do not parse fail the set-up.
    bool SetVideoTrack(const _VIDEO_TRACK_INFO* info);
    bool SetAudioTrack(const _AUDIO_TRACK_INFO* info);
    bool SetSubtitleTrack(const _SUBTITLE_TRACK_INFO* info);
    bool SetTimeCodeTrack(const _TIMECODE_TRACK_INFO* info);
    bool SetMetadata(const char* key, const void* value, uint32_t length, int32_t dataType,
                     const char* keyNamespace);

    // ---- Frames ---------------------------------------------------------
    // Without MP4_FLAG_LARGE_FILE a sample that would carry the media data
    // box past its 32-bit size is refused (error line, false); the file
    // stays valid. Frames (and stored video samples) of more than INT32_MAX
    // bytes are refused too. Once a sample could not be recorded (a table
    // cannot grow), that call and every later frame call fail, while close
    // still finishes the file with the samples recorded before. A sample for
    // a track that is not set up (audio before its set-up, apart from the
    // first frame of a waiting ADTS track, which sets the track up; a
    // timecode before its set-up; video without a valid set-up, captions
    // without a known codec) is refused with an error line: false, and
    // nothing reaches the media data, the tables or the journal.
    bool WriteVideoFrame(_VIDEO_FRAME* frame);
    bool WriteAudioFrame(const _MEDIA_FRAME* frame);
    bool WriteSubtitleFrame(const _MEDIA_FRAME* frame);
    // Runs the safe-mode check too, so timecode samples never reach the
    // movie box placed ahead.
    bool WriteTimeCode(uint32_t value);
    // Caption packet bodies: write the sample boxes and set *written to
    // their byte count (0 for a refused packet).
    bool WriteCC608(const uint8_t* data, uint32_t size, uint32_t* written);
    bool WriteCC708(const uint8_t* data, uint32_t size, uint32_t* written);

    // ---- Safe mode ------------------------------------------------------
    bool GetSafeParam(_SAFE_PARAM* param);
    bool SetSafeParam(const _SAFE_PARAM* param);
    // Before a sample of sampleBytes bytes (the bytes it will occupy in the
    // media data) is written: when the data end plus twice that count passes
    // the reserved position, the movie box is written one step further
    // ahead (never closer than that reach; behind the box the media data box
    // points to now and a free header that hides the new box from readers
    // until it is complete) and the media data box is stretched to it. True
    // when nothing was needed or the box was moved; false when no position
    // could be found or the stream failed. Returns at once without safe mode.
    bool CheckSafeWrite(uint64_t sampleBytes);
    // pos + step, the step by strategy (minStep, maxStep and rampLength of
    // the safe parameters):
    //   0: minStep.
    //   1: maxStep from rampLength on (and for rampLength 0); below it the
    //      straight line from minStep at 0 to maxStep at rampLength (falling
    //      when maxStep < minStep).
    //   2: maxStep from rampLength on (and for rampLength 0); below it pos
    //      itself, raised to minStep and then capped at maxStep (so maxStep
    //      when maxStep < minStep): the movie box goes to about twice the
    //      data end and placements thin out geometrically until the step
    //      reaches maxStep.
    // Every step lies between minStep and maxStep and is computed without
    // overflow. -1 (with an error line) for any other strategy.
    int64_t CalcNextMoovPosition(int64_t pos);

private:
    // Largest size the 8-byte media data box header can hold.
    static constexpr uint64_t kMaxMdatSize32 = 0xFFFFFFFFull;

    // Collects the parameter sets of the frame's NAL units; true when the
    // set became complete and the track was set up from it.
    bool GetVideoCodecData(const CVideoFrameParser& parser);

    // False (with an error line) when sampleBytes more bytes at the data
    // position would not fit the 32-bit size of the media data box.
    bool CheckDataLimit(uint64_t sampleBytes) const;
    // Close in safe mode: writes the final movie box where it overwrites
    // neither media data nor the box the media data box points to: at
    // minStep before any placement (right after the media data when that lies
    // beyond), else behind the box placed last and a free box header that
    // hides it from readers (size 0: to the end of the file). Only once the
    // box is written and flushed does the media data box end at it (flushed
    // again). The file ends with the box. Without the large-file flag, when
    // the 32-bit media data box cannot reach past the placed box, the box
    // goes right after the media data and a free box covers the rest of the
    // file; false (error line) when it does not fit there. Stream errors are
    // thrown.
    bool WriteFinalMoov();
    // A free box header of the given size at `at` (0: to the end of the
    // file); the writer returns to where it was.
    void WriteFreeHeader(uint64_t at, uint32_t size);
    // Closes the journal (pending packets reach it only behind a media
    // flush) and the writer, deletes the writer and the boxes, and releases
    // both file locks.
    void ReleaseFiles();
    // Writes the record to the movie box and journals it.
    bool SetupVideoTrack(const _VIDEO_TRACK_INFO* info);

    // Runs a movie box operation; a thrown value (a table that cannot grow)
    // becomes false, so nothing thrown leaves the muxer.
    template <typename Fn>
    static bool MoovCall(Fn&& fn)
    {
        try {
            return fn();
        } catch (...) {
            return false;
        }
    }
    // Runs a sample adder of the movie box. When a table cannot grow, no
    // table has taken the sample: the recording stops taking frames (see
    // FramesStopped) and false is returned.
    template <typename Fn>
    bool AddSample(Fn&& fn)
    {
        try {
            fn();
            return true;
        } catch (...) {
            StopFrames();
            return false;
        }
    }
    // Marks the recording as taking no more frames, with an error line.
    void StopFrames();
    // True, with an error line, once a sample could not be recorded: every
    // later frame call fails, as after a failed write, while close still
    // writes the tables, which hold every sample but that one.
    bool FramesStopped() const;

    IFileIO* m_writer = nullptr;
    bool m_safeMode = false;
    int64_t m_moovPos = -1;
    _SAFE_PARAM m_safeParam;
    CInfoFileWriter m_infoFile;
    wchar_t m_infoPath[1024];
    wchar_t m_mp4Path[1024];
    int64_t m_dataPos = 0;
    _VIDEO_TRACK_INFO m_videoInfo;
    bool m_hasCodecData = true;
    _AUDIO_TRACK_INFO m_audioInfo;
    bool m_audioReady = false;
    _SUBTITLE_TRACK_INFO m_subtitleInfo;
    CMp4FtypAtom* m_ftyp = nullptr;
    CMp4FreeAtom* m_free = nullptr;
    CMp4MdatAtom* m_mdat = nullptr;
    CMp4MoovAtom* m_moov = nullptr;
    IVideoNalParser* m_nalParser = nullptr;
    CMLock m_lock;
    // A sample could not be recorded: no more frames are taken.
    bool m_framesStopped = false;

    // End of the movie box placed at m_moovPos (safe mode).
    int64_t m_moovEnd = -1;
    // Copies of the parameter sets found in the stream; m_videoInfo's
    // codecData points into them until the track is set up.
    std::vector<uint8_t> m_streamVps;
    std::vector<uint8_t> m_streamSps;
    std::vector<uint8_t> m_streamPps;
    // A journalled recording holds these from creation until the muxer is
    // deleted, so that no repair rewrites a file that is still being written:
    // the journal's, and with file output the media file's.
    platform::FileLock m_infoLock;
    platform::FileLock m_mediaLock;
};
