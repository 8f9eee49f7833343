// Writes the recording journal (the ".info" side file, see InfoFileFormat.h)
// from which the movie box can be rebuilt when a recording is never closed.
#pragma once

#include <cstdint>

#include "Mp4Muxer/InfoFileFormat.h"
#include "io/CFileIO.h"
#include "kvmp4.h"

class CInfoFileWriter
{
public:
    CInfoFileWriter() = default;
    CInfoFileWriter(const CInfoFileWriter&) = delete;
    CInfoFileWriter& operator=(const CInfoFileWriter&) = delete;

    // Creates (or empties) the journal file; param is not used.
    bool Create(const wchar_t* path, int param);
    bool IsOpen() const;
    // Closes the journal file and forgets the media stream.
    void Close();

    // The media output that the journal describes. It is flushed before every
    // journal flush, so a flushed journal never describes media bytes that
    // were still buffered. Null (the default) flushes the journal alone.
    void SetMediaStream(IBaseIO* media);

    // Flushes the media stream, then the journal. False when the journal is
    // not open or either flush failed (the stream has printed its line).
    bool Flush();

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
    // Also flushes (media stream, then journal) every flush-interval video
    // samples; a failed flush closes the journal and returns false.
    bool WriteVideoSample(uint32_t size, uint64_t pts, uint64_t dts, uint8_t keyFlag);
    bool WriteAudioSample(uint32_t size, uint64_t timestamp);
    bool WriteSubtitleSample(uint32_t size, uint64_t timestamp);
    bool WriteTimeCode(uint32_t value);

    // Video-sample packets between flushes; values below 10 are refused.
    bool SetFlushInterval(uint32_t interval);

private:
    // Runs a packet's writes; a thrown stream error closes the journal.
    template <typename Fn>
    bool WritePacket(Fn&& writeFields);
    void WriteString(const char* text);
    void WriteParameterSet(const uint8_t* data, int16_t length);

    CFileWriter m_file;
    uint32_t m_packetCount = 0;      // video-sample packets written
    uint32_t m_lastFlushCount = 0;   // m_packetCount at the last flush
    uint32_t m_flushInterval = 900;
    IBaseIO* m_media = nullptr;      // not owned
};
