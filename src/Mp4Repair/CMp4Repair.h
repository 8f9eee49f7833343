// Rebuilds the movie box of a recording that was never closed, from the
// ".info" journal written beside it (see Mp4Muxer/InfoFileFormat.h).
#pragma once

#include <cstdint>
#include <list>

#include "Mp4Repair/CReadBufferPool.h"
#include "io/CFastFileReader.h"
#include "io/CFileIO.h"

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
    // rebuilt and written. One call per object.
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
    // The next sample lies size bytes further on.
    void Advance(uint32_t size);

    // Cuts the file at length; false when it cannot be opened exclusively.
    static bool TruncateFile(const wchar_t* path, uint64_t length);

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
};
