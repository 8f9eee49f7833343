// Writes the recording journal (the ".info" side file, see InfoFileFormat.h)
// from which the movie box can be rebuilt when a recording is never closed.
//
// Packets collect in a buffer of the writer's own and reach the file only in
// a journal flush, right after the media stream was flushed: the journal on
// disk never describes media bytes that are still held in memory. A flush is
// due every flush-interval video samples, at kMaxPending bytes, and once the
// oldest pending packet has waited kMaxDelayMs, so that a crash loses at most
// about that much of a recording that keeps receiving calls.
#pragma once

#include <cstdint>

#include "Mp4Muxer/InfoFileFormat.h"
#include "io/CBufferIO.h"
#include "io/CFileIO.h"
#include "io/GetTimeMs.h"
#include "kvmp4.h"

class CInfoFileWriter
{
public:
    // Pending bytes at which a flush is due whatever the video count, so the
    // buffer stays bounded (journals without video, very long intervals).
    static constexpr uint64_t kMaxPending = 64 * 1024;
    // Longest wait of a pending packet, checked at every packet: packets
    // reach the file within this plus the time to the next call.
    static constexpr int64_t kMaxDelayMs = 250;

    // clock: milliseconds that never go back (tests give their own).
    using Clock = int64_t (*)();
    explicit CInfoFileWriter(Clock clock = GetMonotonicMs) : m_clock(clock) {}
    CInfoFileWriter(const CInfoFileWriter&) = delete;
    CInfoFileWriter& operator=(const CInfoFileWriter&) = delete;
    ~CInfoFileWriter();

    // Creates (or empties) the journal file; param is not used.
    bool Create(const wchar_t* path, int param);
    bool IsOpen() const;
    // Flushes what is pending (media stream first; dropped when that fails),
    // closes the journal file and forgets the media stream.
    void Close();

    // The media output that the journal describes, flushed at the start of
    // every journal flush. Null (the default) flushes the journal alone.
    void SetMediaStream(IBaseIO* media);

    // Flushes the media stream, then writes the pending packets to the
    // journal file and flushes it. False, with no journal byte written, when
    // the media stream is not open or its flush failed; false too when the
    // journal is not open or its own write failed (the stream has printed
    // its line).
    bool Flush();
    // The same for a caller that has just flushed the media stream itself.
    bool FlushPending();

    // The header fields.
    bool WriteFlags(uint8_t flags);
    bool WriteMdatPosition(uint32_t position);

    // Packet writers. False when the journal is not open, or when a write
    // failed: the journal is then closed and writes nothing more.
    bool WriteMetadata(const char* key, const void* value, uint32_t length, int32_t dataType,
                       const char* keyNamespace);
    bool WriteVideoInfo(const _VIDEO_TRACK_INFO& info);
    bool WriteAudioInfo(const _AUDIO_TRACK_INFO& info);
    bool WriteSubtitleInfo(const _SUBTITLE_TRACK_INFO& info);
    bool WriteTimeCodeInfo(const _TIMECODE_TRACK_INFO& info);
    // When a flush is due (see above) the packet writers flush; a failed
    // flush closes the journal and returns false.
    bool WriteVideoSample(uint32_t size, uint64_t pts, uint64_t dts, uint8_t keyFlag);
    bool WriteAudioSample(uint32_t size, uint64_t timestamp);
    bool WriteSubtitleSample(uint32_t size, uint64_t timestamp);
    bool WriteTimeCode(uint32_t value);

    // Video-sample packets between flushes; values below 10 are refused.
    bool SetFlushInterval(uint32_t interval);

private:
    // Appends a packet to the pending buffer (a thrown error closes the
    // journal), then flushes when one is due.
    template <typename Fn>
    bool WritePacket(Fn&& writeFields, bool videoSample = false);
    // Closes the journal file, dropping what is pending.
    void Abandon();
    void WriteString(const char* text);
    void WriteParameterSet(const uint8_t* data, int16_t length);

    CFileWriter m_file;
    CBufferIO m_pending;             // packets not yet in the file
    uint32_t m_packetCount = 0;      // video-sample packets written
    uint32_t m_lastFlushCount = 0;   // m_packetCount at the last flush
    uint32_t m_flushInterval = 900;
    IBaseIO* m_media = nullptr;      // not owned
    Clock m_clock;
    int64_t m_pendingSince = -1;     // clock when the oldest pending packet came; -1: none
};
