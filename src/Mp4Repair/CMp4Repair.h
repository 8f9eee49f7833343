// Rebuilds the movie box of a recording that was never closed, from the
// ".info" journal written beside it (see Mp4Muxer/InfoFileFormat.h).
#pragma once

#include <cstdint>
#include <list>

#include "Mp4Repair/CReadBufferPool.h"
#include "io/CFastFileReader.h"
#include "io/CFileIO.h"
#include "platform/Platform.h"

class CMp4MoovAtom;

class CMp4Repair
{
public:
    CMp4Repair() = default;
    ~CMp4Repair();
    CMp4Repair(const CMp4Repair&) = delete;
    CMp4Repair& operator=(const CMp4Repair&) = delete;

    // Replays "<path>.info" into a new movie box, writes it behind the media
    // data that the journal describes and cuts the file there; deletes the
    // journal afterwards when removeInfo is set. True when the movie box was
    // rebuilt and written, or when the media data box already ends at a movie
    // box that describes more samples than the journal (the file is then
    // kept as it is). Refused, with nothing written, while a recording or
    // another repair holds the files' locks, or when no media data box stands
    // where the journal places it. One call per object.
    bool Repair(const wchar_t* path, bool removeInfo);

private:
    // Reads and replays one packet; anything that stops it is thrown.
    void ReadNextPacket();
    // A pooled block holding length journal bytes followed by a NUL, so that
    // texts read from a damaged journal always end inside the block. Throws
    // -1 when the journal cannot hold that many more bytes.
    CReadBuffer* ReadData(uint32_t length);

    void ReadMetadata();
    void ReadVideoInfo();
    void ReadAudioInfo();
    void ReadVideoSample();
    void ReadAudioSample();
    void ReadSubtitleInfo();
    void ReadSubtitleSample();
    void ReadTimeCodeInfo();
    void ReadTimeCodeSample();

    // Throws -1 when a further sample of size bytes would end beyond the
    // media file, or beyond what the short media data header can describe.
    void CheckRoom(uint32_t size);
    // True when the sample's track was described by an earlier info packet.
    // A recording never journals a sample before its track's info, so such a
    // packet is damage: the sample stays out of the tables (warning line),
    // while its bytes, which the media data holds all the same, are still
    // passed over by Advance, so that every later sample's offset points at
    // its own bytes.
    bool Described(bool described, const char* track);
    // The next sample lies size bytes further on; recorded: the sample went
    // into the tables.
    void Advance(uint32_t size, bool recorded);

    // Takes the journal's lock, then the media file's, without waiting.
    // False (with an error line when one is held elsewhere) unless both.
    bool LockFiles(const wchar_t* path, const wchar_t* infoPath);
    // True when an mdat header of the form that the flags announce stands
    // at the journal's position; mdatEnd is then where its size points.
    bool CheckMdatHeader(uint8_t flags, uint64_t& mdatEnd);
    // Patches the media data size, writes the movie box behind the replayed
    // samples (and a free box header over the old bytes behind it) and
    // returns the movie box's end. Throws on an I/O failure.
    uint64_t WriteMovieBox();
    // Cuts the locked media file at length.
    bool TruncateFile(uint64_t length);

    CMp4MoovAtom* m_moov = nullptr;   // owned, only inside Repair
    CAppendFileWriter m_writer;       // the media file, rewritten in place
    CFastFileReader m_reader;         // the journal
    int64_t m_dataPos = 0;            // file offset of the next sample
    bool m_videoInfoSeen = false;
    bool m_audioInfoSeen = false;
    CReadBufferPool m_pool;
    std::list<CReadBuffer*> m_packetBuffers;   // lent while reading one packet
    uint64_t m_mdatLength = 0;        // bytes of the samples replayed so far
    bool m_largeFile = false;         // the media data box has the 16-byte header
    uint64_t m_mdatPos = 0;
    uint64_t m_fileSize = 0;          // the media file's size before the repair
    uint64_t m_sampleCount = 0;       // samples replayed into the tables, all tracks
    platform::FileLock m_infoLock;
    platform::FileLock m_mediaLock;
};
