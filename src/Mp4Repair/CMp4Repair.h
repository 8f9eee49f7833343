// Rebuilds the movie box of a recording that was never closed, from the
// ".info" journal written beside it (see Mp4Muxer/InfoFileFormat.h).
#pragma once

#include <cstdint>
#include <list>
#include <vector>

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
    // kept as it is). The video samples are checked against the media file
    // first (see CheckVideoSample): when they stop matching it, the movie
    // ends with the last video sample that matched. Refused, with nothing
    // written, while a recording or another repair holds the files' locks,
    // when no media data box stands where the journal places it, when the
    // journal's opening video samples do not match the file, or when the
    // movie would hold no sample. One call per object.
    bool Repair(const wchar_t* path, bool removeInfo);

    // The video samples checked: every one of the first kCheckedFirst, one
    // in kCheckStride after them, and the last kCheckedLast.
    static constexpr uint64_t kCheckedFirst = 64;
    static constexpr uint64_t kCheckStride = 1024;
    static constexpr size_t kCheckedLast = 64;

private:
    // A video sample placed since the last check that it passed.
    struct PlacedSample {
        uint64_t offset;
        uint32_t size;
        uint64_t index;       // among the video samples placed, from 0
        int64_t packetEnd;    // journal position behind its packet
    };

    // Opens the journal, reads its header into a fresh movie box and
    // replays the packets up to m_stopAt (to the end when negative).
    // Throws when the journal cannot be opened or its header read.
    void Replay(const wchar_t* infoPath);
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

    // While checking: notes a video sample placed in the tables and checks
    // it when it is due. A failing check looks for the first failing
    // sample since the last one that passed and throws -1 (the replay ends).
    void CheckVideoSample(uint64_t offset, uint32_t size);
    // At the end of the checking replay: the last samples placed.
    void CheckLastSamples();
    // Sets m_mismatch and m_firstMismatch from the first of the unchecked
    // samples that fails, m_matchEnd from the samples before it.
    void FindFirstMismatch();
    // True when size bytes at offset in the media file are a run of 4-byte
    // big-endian lengths, each followed by a NAL unit of that many bytes
    // whose header has its forbidden bit clear, that fills them exactly.
    bool IsNalRun(uint64_t offset, uint32_t size);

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
    uint64_t m_mdatEnd = 0;           // where the media data box's size points
    uint64_t m_fileSize = 0;          // the media file's size before the repair
    uint64_t m_sampleCount = 0;       // samples replayed into the tables, all tracks
    bool m_checking = true;           // the first replay, which checks the video samples
    int64_t m_stopAt = -1;            // journal position where a replay stops; -1: at its end
    uint64_t m_videoPlaced = 0;       // video samples placed by the checking replay
    std::vector<PlacedSample> m_unchecked;
    bool m_mismatch = false;
    uint64_t m_firstMismatch = 0;     // index of the first video sample that failed
    int64_t m_matchEnd = -1;          // journal position behind the last video sample that passed
    platform::FileLock m_infoLock;
    platform::FileLock m_mediaLock;
};
