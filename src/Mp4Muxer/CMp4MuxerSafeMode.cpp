// Safe mode: a complete movie box kept written ahead of the media data, so a
// recording that never closes still plays up to the last placement.
//
// Invariants kept here: media data never reaches the placed box (every
// writer checks the bytes its sample will occupy before writing it), a new
// box, the final one at close included, never overlaps the box the media data
// box points to (so a crash while it is written leaves the old one intact),
// and the media data box and m_moovPos move to a box only once it is complete
// and flushed.

#include <spdlog/spdlog.h>

#include <algorithm>

#include "Mp4Muxer/CMp4Muxer.h"
#include "atom/CMp4FileAtoms.h"
#include "moov/CMp4MoovAtom.h"

bool CMp4Muxer::GetSafeParam(_SAFE_PARAM* param)
{
    if (!param)
        return false;
    *param = m_safeParam;
    return true;
}

bool CMp4Muxer::SetSafeParam(const _SAFE_PARAM* param)
{
    if (!param) {
        SPDLOG_ERROR("params is NULL when set safe param");
        return false;
    }
    m_safeParam = *param;
    return true;
}

int64_t CMp4Muxer::CalcNextMoovPosition(int64_t pos)
{
    const int64_t minStep = m_safeParam.minStep;
    const int64_t maxStep = m_safeParam.maxStep;
    const int64_t ramp = m_safeParam.rampLength;
    int64_t step = 0;
    switch (m_safeParam.strategy) {
    case 0:
        step = minStep;
        break;
    case 1:
        if (ramp == 0 || pos >= ramp) {
            step = maxStep;
        } else {
            // |maxStep - minStep| and pos are below 2^32: the product needs
            // more than 64 bits only in the wide type.
            const __int128 rise = __int128(maxStep - minStep) * pos / ramp;
            step = minStep + int64_t(rise);
        }
        break;
    case 2:
        if (ramp == 0 || pos >= ramp)
            step = maxStep;
        else
            step = std::min(std::max(pos, minStep), maxStep);
        break;
    default:
        SPDLOG_ERROR("unsupported strategy {}", m_safeParam.strategy);
        return -1;
    }
    return pos + step;
}

bool CMp4Muxer::CheckSafeWrite(uint64_t sampleBytes)
{
    if (!m_safeMode)
        return true;
    CMAutoLock lock(&m_lock);

    // A failing position query (the caller's tell) has failed the stream.
    int64_t end = -1;
    try {
        end = m_writer->Tell();
    } catch (...) {
    }
    if (end < 0) {
        SPDLOG_ERROR("output position unknown, safe mode check failed");
        return false;
    }
    const uint64_t dataEnd = uint64_t(end);
    // The coming writes, with the sample's own size again as margin.
    const uint64_t reach = dataEnd + 2 * sampleBytes;
    const uint64_t reserved = m_moovPos >= 0 ? uint64_t(m_moovPos) : uint64_t(m_safeParam.minStep);
    if (reach <= reserved)
        return true;

    const int64_t calculated = CalcNextMoovPosition(end);
    if (calculated < 0)
        return false;
    uint64_t next = std::max(uint64_t(calculated), reach);
    // A new box goes behind the box placed last, past a free header that
    // runs to the end of the file: a reader that goes on past the placed box
    // skips the new one until it is complete and the media data box ends at it.
    const bool behind = m_moovPos >= 0;
    if (behind)
        next = std::max(next, uint64_t(m_moovEnd) + 8);
    if (!m_mdat->IsLargeHeader()) {
        // The 32-bit media data box must still reach the box.
        next = std::min(next, uint64_t(m_mdat->GetStartPos()) + kMaxMdatSize32);
        if (next < dataEnd + sampleBytes || (behind && next < uint64_t(m_moovEnd) + 8)) {
            SPDLOG_ERROR("no room for the movie box below 4 GiB without the large-file flag, "
                         "sample of {} bytes refused",
                         sampleBytes);
            return false;
        }
    }

    SPDLOG_INFO("update moov header to {}", next);
    try {
        if (behind)
            WriteFreeHeader(uint64_t(m_moovEnd), 0);
        m_moov->Write(next);
        m_writer->Flush();
        m_moovPos = int64_t(next);
        m_moovEnd = int64_t(next + m_moov->GetSize());
        m_mdat->UpdateSize(next);
        m_writer->Flush();
    } catch (...) {
        // The stream has failed; leave it at the end of the media data.
        try {
            m_writer->Seek(end, 0);
        } catch (...) {
        }
        return false;
    }
    // Every sample journaled so far is on the output now. A failed journal
    // write leaves the journal in error: it takes no more packets.
    if (m_infoFile.IsOpen())
        m_infoFile.FlushPending();
    return true;
}

bool CMp4Muxer::WriteFinalMoov()
{
    // Before a write the movie box can count up to one time-to-sample entry
    // pair (16 bytes) per track less than it writes.
    constexpr uint64_t kSizeSlack = 4 * 16;

    const int64_t tell = m_writer->Tell();
    const uint64_t dataEnd = tell > 0 ? uint64_t(tell) : 0;

    uint64_t pos = 0;
    bool cover = false;  // a free box covers the rest of the file behind the box
    if (m_moovPos < 0) {
        pos = std::max(uint64_t(m_safeParam.minStep), dataEnd);
    } else {
        pos = std::max(uint64_t(m_moovEnd), dataEnd) + 8;
        if (m_mdat->IsLargeHeader() || pos - uint64_t(m_mdat->GetStartPos()) <= kMaxMdatSize32) {
            // The box goes behind a free box that runs to the end of the file
            // (size 0), so readers that go on past the placed box skip it
            // until it is complete and the media data box ends at it.
            WriteFreeHeader(pos - 8, 0);
        } else {
            // The 32-bit media data box cannot reach past the placed box:
            // the box goes inside the media data box, right after the data.
            pos = dataEnd;
            cover = true;
            const uint64_t boxEnd = pos + m_moov->GetSize() + kSizeSlack;
            if (boxEnd > uint64_t(m_moovPos) || uint64_t(m_moovEnd) - boxEnd > kMaxMdatSize32) {
                SPDLOG_ERROR("no room for the final movie box below 4 GiB without the large-file flag");
                return false;
            }
        }
    }
    SPDLOG_INFO("mdat end update to {}", pos);
    m_moov->Write(pos);
    if (cover) {
        const uint64_t boxEnd = pos + m_moov->GetSize();
        WriteFreeHeader(boxEnd, uint32_t(uint64_t(m_moovEnd) - boxEnd));
    }
    m_writer->Flush();
    m_moovPos = int64_t(pos);
    m_mdat->UpdateSize(pos);
    m_writer->Flush();
    return true;
}

void CMp4Muxer::WriteFreeHeader(uint64_t at, uint32_t size)
{
    const int64_t back = m_writer->Tell();
    m_writer->Seek(int64_t(at), 0);
    m_writer->WriteUInt32(size);
    m_writer->WriteBytes("free", 4);
    m_writer->Seek(back, 0);
}
