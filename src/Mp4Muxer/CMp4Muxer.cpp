// The muxer object: construction, creation of the file, close and queries.

#include "Mp4Muxer/CMp4Muxer.h"

#include <spdlog/spdlog.h>

#include <cstring>
#include <cwchar>

#include "atom/CMp4FileAtoms.h"
#include "io/CFileIO.h"
#include "io/ExternalWriter.h"
#include "io/GetTimeMs.h"
#include "moov/CMp4MoovAtom.h"
#include "platform/Platform.h"

CMp4Muxer::CMp4Muxer()
{
    m_safeParam.strategy = 1;
    m_safeParam.minStep = 0xA00000;
    m_safeParam.maxStep = 0x6400000;
    m_safeParam.rampLength = 0x40000000;
    wmemset(m_infoPath, 0, 1024);
    wmemset(m_mp4Path, 0, 1024);
    memset(&m_videoInfo, 0, sizeof m_videoInfo);
    memset(&m_audioInfo, 0, sizeof m_audioInfo);
    memset(&m_subtitleInfo, 0, sizeof m_subtitleInfo);
}

CMp4Muxer::~CMp4Muxer()
{
    delete m_nalParser;
    m_nalParser = nullptr;
    // Only a failed creation leaves anything behind; release it unwritten.
    ReleaseFiles();
}

void CMp4Muxer::ReleaseFiles()
{
    // The journal goes first, while its media stream still exists; what is
    // pending is dropped when that stream can no longer be flushed.
    m_infoFile.Close();
    if (m_writer)
        m_writer->Close();
    delete m_writer;
    m_writer = nullptr;
    delete m_ftyp;
    m_ftyp = nullptr;
    delete m_free;
    m_free = nullptr;
    delete m_mdat;
    m_mdat = nullptr;
    delete m_moov;
    m_moov = nullptr;
    // Both files are closed before their locks go, so a repair that takes
    // them finds the files as they stay.
    m_mediaLock.Release();
    m_infoLock.Release();
}

namespace {

// Takes the lock of a file that the recording is about to write; false
// (with an error line) when another recording or a repair holds it. A file
// that cannot be opened is left to the open that follows to report.
bool LockForRecording(platform::FileLock& lock, const wchar_t* path, const char* what)
{
    if (lock.Lock(path, true) != platform::FileLock::kBusy)
        return true;
    SPDLOG_ERROR("{} file is locked by another recording or a repair", what);
    return false;
}

}  // namespace

bool CMp4Muxer::Create(const wchar_t* path, uint32_t param1, uint32_t param2, uint8_t flags,
                       int ioMode, const _EXTERNAL_IO_FUNC* pFunc)
{
    m_dataPos = 0;
    SPDLOG_INFO("mp4 flag is {}", unsigned(flags));
    m_safeMode = (flags & MP4_FLAG_SAFE_MODE) != 0;
    if (m_safeMode)
        SPDLOG_INFO("safe mode open");

    // The path is copied into fixed buffers of 1024 characters.
    const size_t pathLength = path ? wcsnlen(path, 1024) : 1024;
    bool ok = pathLength < 1024;

    if (ok && (flags & MP4_FLAG_INFO_FILE)) {
        ok = pathLength + 5 + 1 <= 1024;
        if (ok) {
            wcscpy(m_infoPath, path);
            wcscat(m_infoPath, L".info");
            // Taken before the journal is emptied: a journal that another
            // recording or a repair holds stays as it is, and is not ours
            // to remove.
            ok = LockForRecording(m_infoLock, m_infoPath, "info");
            if (!ok)
                m_infoPath[0] = L'\0';
        }
        if (ok)
            ok = m_infoFile.Create(m_infoPath, int(param1));
        if (ok && !m_infoFile.WriteFlags(flags)) {
            m_infoFile.Close();
            RemoveInfoFile();
            ok = false;
        }
    }

    if (ok) {
        wcscpy(m_mp4Path, path);
        switch (ioMode) {
        case MP4_IO_FILE: {
            if ((flags & MP4_FLAG_INFO_FILE) && !LockForRecording(m_mediaLock, path, "media"))
                break;
            auto* writer = new CFileWriter();
            if (writer->Open(path, int(param1), int(param2))) {
                m_writer = writer;
            } else {
                SPDLOG_ERROR("init CFileWriter writer failed");
                delete writer;
            }
            break;
        }
        case MP4_IO_DIRECT:
            SPDLOG_ERROR("windows platform do not support direct io");
            break;
        case MP4_IO_EXTERNAL:
            if (!pFunc) {
                SPDLOG_ERROR("error: pFunc should not be null when use external io mode");
            } else {
                auto* writer = new ExternalWriter(pFunc);
                if (writer->Open(path, int(param1), int(param2))) {
                    m_writer = writer;
                } else {
                    SPDLOG_ERROR("init external writer failed");
                    delete writer;
                }
            }
            break;
        default:
            break;
        }
        ok = m_writer != nullptr;
    }

    if (ok) {
        m_infoFile.SetMediaStream(m_writer);
        const bool largeFile = (flags & MP4_FLAG_LARGE_FILE) != 0;
        m_ftyp = new CMp4FtypAtom(m_writer);
        m_free = new CMp4FreeAtom(m_writer);
        m_mdat = new CMp4MdatAtom(m_writer, largeFile);
        m_moov = new CMp4MoovAtom(m_writer);
        if (largeFile)
            m_moov->SetUseCo64();
        if (flags & MP4_FLAG_VERSION1)
            m_moov->SetUseVersion1();

        const bool quickTime = wcsstr(path, L"mov") != nullptr;
        try {
            if (quickTime) {
                m_ftyp->SetQuickTime();
                m_ftyp->Write();
                m_mdat->Write();
            } else {
                m_ftyp->Write();
                m_free->Write();
                m_mdat->Write();
                m_moov->SetTimeCodeUseNmhd(true);
            }
        } catch (...) {
            ok = false;
        }
    }

    if (ok && m_infoFile.IsOpen()) {
        ok = m_infoFile.WriteMdatPosition(uint32_t(m_mdat->GetStartPos())) && m_infoFile.Flush();
    }

    if (ok) {
        try {
            m_dataPos = m_writer->Tell();
        } catch (...) {
            ok = false;
        }
    }
    if (!ok) {
        // A failed creation leaves no journal behind. Without an open stream
        // it goes first, while its lock is held, and Close reports and
        // releases the rest; with one, Close finishes an empty movie, which
        // removes the journal unless the finish failed.
        const bool finish = IsOpen();
        if (!finish) {
            m_infoFile.Close();
            RemoveInfoFile();
        }
        if (!Close() && finish)
            RemoveInfoFile();
        return false;
    }
    return true;
}

bool CMp4Muxer::IsOpen() const
{
    return m_writer != nullptr && m_writer->IsOpen();
}

bool CMp4Muxer::Close()
{
    if (!IsOpen()) {
        SPDLOG_ERROR("file not open!");
        // A stream that failed during the recording: both files are closed
        // and unlocked without another byte, and the journal stays on disk,
        // so that a repair can run at once.
        ReleaseFiles();
        return false;
    }
    CMAutoLock lock(&m_lock);

    if (m_infoFile.IsOpen())
        m_infoFile.Close();

    int64_t last = GetTimeMs();
    bool result = false;
    try {
        bool finished = true;
        if (m_safeMode) {
            finished = WriteFinalMoov();
            const int64_t now = GetTimeMs();
            SPDLOG_INFO("Muxer - Close - moov write takes {} ms", now - last);
            last = now;
        } else {
            m_mdat->Finish();
            int64_t now = GetTimeMs();
            SPDLOG_INFO("Muxer - Close - mdat finish takes {} ms", now - last);
            last = now;
            m_moov->Write();
            now = GetTimeMs();
            SPDLOG_INFO("Muxer - Close - moov write takes {} ms", now - last);
            last = now;
        }
        // A stream that failed on the way (the journal's media flush at the
        // start of the close) wrote nothing since: the file is not finished.
        finished = finished && m_writer->IsOpen();
        if (finished) {
            // The whole file reaches the system before its journal goes.
            m_writer->Flush();
            RemoveInfoFile();
            const int64_t now = GetTimeMs();
            SPDLOG_INFO("Muxer - Close - remove info file takes {} ms", now - last);
            last = now;
            result = true;
        }
    } catch (...) {
        result = false;
    }

    if (!m_writer->Close())
        result = false;
    const int64_t now = GetTimeMs();
    SPDLOG_INFO("Muxer - Close - uninit takes {} ms", now - last);
    // Both files are closed: a repair in this process may now take them
    // (the export layer keeps a muxer whose close failed).
    ReleaseFiles();
    return result;
}

uint32_t CMp4Muxer::GetMoovSize()
{
    return m_moov ? m_moov->GetSize() : 0;
}

int64_t CMp4Muxer::GetDurationMS()
{
    if (!IsOpen()) {
        SPDLOG_ERROR("no open file, can't get duration");
        return 0;
    }
    CMAutoLock lock(&m_lock);
    return m_moov ? int64_t(m_moov->GetDurationMs()) : 0;
}

double CMp4Muxer::GetVideoBitrate()
{
    return m_moov ? m_moov->GetVideoBitrate() : -1.0;
}

double CMp4Muxer::GetAudioBitrate()
{
    return m_moov ? m_moov->GetAudioBitrate() : -1.0;
}

bool CMp4Muxer::Flush()
{
    if (!IsOpen()) {
        SPDLOG_ERROR("no open file, can't do flush");
        return false;
    }
    try {
        m_writer->Flush();
    } catch (...) {
        SPDLOG_ERROR("exception occur when flush file");
        return false;
    }
    if (m_infoFile.IsOpen())
        return m_infoFile.FlushPending();
    return true;
}

void CMp4Muxer::RemoveInfoFile()
{
    if (m_infoPath[0] != L'\0')
        platform::RemoveFile(m_infoPath);
}

bool CMp4Muxer::SetFlushInterval(int interval)
{
    return m_infoFile.SetFlushInterval(uint32_t(interval));
}

bool CMp4Muxer::CheckDataLimit(uint64_t sampleBytes) const
{
    if (m_mdat->IsLargeHeader())
        return true;
    const uint64_t end = uint64_t(m_dataPos) + sampleBytes;
    if (end - uint64_t(m_mdat->GetStartPos()) <= kMaxMdatSize32)
        return true;
    SPDLOG_ERROR("media data would pass 4 GiB without the large-file flag, sample of {} bytes refused",
                 sampleBytes);
    return false;
}
