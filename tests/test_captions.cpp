// Caption packets: CEA-608 and CEA-708 packets stored as cdat/cdt2 and ccdp
// sample boxes, refusals, the journal, safe mode and a read-back by ffprobe.
//
// Recordings go to an in-memory target through the external-I/O table, so
// the whole file can be inspected at any moment and writes can be made to
// fail. Packets are placed right before an inaccessible page, so any read
// past the caller's buffer crashes.

#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Mp4Muxer/CMp4Muxer.h"
#include "box_bytes.h"
#include "interop/InteropUtil.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;
using boxtest::Children;
using boxtest::Find;
using boxtest::ReadType;
using boxtest::ReadU32;
using boxtest::ReadU64;

// ---- in-memory output target ----------------------------------------------

struct MemoryTarget
{
    // The whole output file as written so far. It grows on demand in MemWrite and never shrinks.
    Bytes bytes;
    int64_t pos = 0;
    int writesLeft = -1;  // writes that succeed before every write fails; -1 never
};

// The callback table carries no user pointer into MemOpen, so the target travels through this
// global. A MemoryRecording sets it before Create and clears it on destruction, which allows one
// recording at a time.
MemoryTarget* g_target = nullptr;

// Ignores the path and flags and hands out the current target as the handle. The other callbacks
// work from that handle and no longer need g_target.
bool MemOpen(void** handle, const wchar_t*, uint32_t, uint32_t)
{
    *handle = g_target;
    return true;
}
int MemClose(void*) { return 0; }
int64_t MemTell(void* h) { return static_cast<MemoryTarget*>(h)->pos; }
int MemSeek(void* h, int64_t offset, int origin)
{
    auto* t = static_cast<MemoryTarget*>(h);
    // Origins follow fseek: 0 is the start, 1 the current position, anything else the end. The
    // result is not range-checked here. A position past the end only matters to the next read or
    // write.
    const int64_t base = origin == 0 ? 0 : origin == 1 ? t->pos : int64_t(t->bytes.size());
    t->pos = base + offset;
    return 0;
}
int MemFlush(void*) { return 0; }
// All or nothing: a read that would cross the end returns 0 and leaves both the position and dst
// alone. With 10 bytes stored and pos 8, a count of 4 is refused because 12 > 10.
int MemRead(void* h, void* dst, uint32_t count)
{
    auto* t = static_cast<MemoryTarget*>(h);
    // The sign test must come first, since a negative position would turn into a huge value in the
    // unsigned sum.
    if (t->pos < 0 || uint64_t(t->pos) + count > t->bytes.size())
        return 0;
    memcpy(dst, t->bytes.data() + t->pos, count);
    t->pos += count;
    return 1;
}
int MemWrite(void* h, const void* src, uint32_t count)
{
    auto* t = static_cast<MemoryTarget*>(h);
    // Checked before anything is touched, so a failed write leaves bytes and position as they
    // were. Once the counter is at 0 it stays there and later writes fail too.
    if (t->writesLeft == 0)
        return 0;
    // Only a positive counter runs down. The default of -1 is never decremented and so never
    // reaches 0.
    if (t->writesLeft > 0)
        --t->writesLeft;
    // Grows the file only when the write ends past it. Overwriting earlier bytes, such as a box
    // size being patched, keeps the length, and a gap left by a seek is filled with zeros.
    if (t->bytes.size() < uint64_t(t->pos) + count)
        t->bytes.resize(uint64_t(t->pos) + count);
    memcpy(t->bytes.data() + t->pos, src, count);
    t->pos += count;
    return 1;
}
const _EXTERNAL_IO_FUNC kMemoryIo = {MemOpen, MemClose, MemTell, MemSeek, MemFlush, MemRead, MemWrite};

// ---- log capture ------------------------------------------------------------

class CaptionLog
{
public:
    // Saves the default logger before replacing it, then routes log output into m_stream. The sink
    // keeps a reference to that stream, so the object must stay alive while its logger is the
    // default one.
    CaptionLog() : m_previous(spdlog::default_logger())
    {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(m_stream);
        // Level, then message, with no time stamp, so tests can compare whole lines such as "error
        // file not open!".
        sink->set_pattern("%l %v");
        spdlog::set_default_logger(std::make_shared<spdlog::logger>("captions_capture", sink));
    }
    // Runs before the members are destroyed, so the default logger is switched back while m_stream
    // still exists.
    ~CaptionLog() { spdlog::set_default_logger(m_previous); }
    std::string Text() const { return m_stream.str(); }
    void Clear() { m_stream.str(""); }

private:
    std::shared_ptr<spdlog::logger> m_previous;
    std::ostringstream m_stream;
};

// ---- a packet right before an inaccessible page -----------------------------

class GuardedPacket
{
public:
    // Copies the packet so that its last byte is the last one before the protected page. With
    // 4096-byte pages, 9 bytes need two pages: the length is 8192 and the data starts at 4087,
    // ending exactly at 4096.
    explicit GuardedPacket(const Bytes& packet)
    {
        const size_t page = size_t(sysconf(_SC_PAGESIZE));
        // Rounds the packet up to whole pages and adds one for the guard. An empty packet gets
        // just the guard page, so Data() is non-null but reading even one byte from it faults.
        m_length = ((packet.size() + page - 1) / page + 1) * page;
        void* p = mmap(nullptr, m_length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) {
            // The failure is recorded without leaving the test. Data() then returns null and the
            // destructor has nothing to unmap.
            ADD_FAILURE() << "mmap failed";
            return;
        }
        m_base = static_cast<uint8_t*>(p);
        mprotect(m_base + m_length - page, page, PROT_NONE);
        m_data = m_base + m_length - page - packet.size();
        if (!packet.empty())
            memcpy(m_data, packet.data(), packet.size());
    }
    ~GuardedPacket()
    {
        if (m_base)
            munmap(m_base, m_length);
    }
    // The destructor unmaps the pages, so a copy would release the same mapping twice.
    GuardedPacket(const GuardedPacket&) = delete;
    GuardedPacket& operator=(const GuardedPacket&) = delete;
    const uint8_t* Data() const { return m_data; }

private:
    uint8_t* m_base = nullptr;
    uint8_t* m_data = nullptr;
    size_t m_length = 0;
};

// ---- reading the written file -----------------------------------------------

struct CaptionTrack
{
    // Stays false unless the track and all of its sample tables were located. The vectors mean
    // something only when this is true.
    bool found = false;
    std::string sampleEntry;  // "c608" / "c708"
    std::vector<uint32_t> sizes;
    // Absolute file position of each sample, worked out from the chunk tables. Entries run
    // parallel to sizes.
    std::vector<uint64_t> offsets;
    std::vector<uint32_t> deltas;  // stts, expanded
};

size_t Child(const Bytes& b, size_t box, const char* type)
{
    // A missing box is passed through as npos, which lets lookups be chained and tested once at
    // the end.
    if (box == std::string::npos)
        return box;
    // Searches from just after the 8-byte header up to the box's own end, so a box of the same
    // type elsewhere in the file is not picked up. Assumes a 32-bit box size.
    return Find(b, box + 8, box + ReadU32(b, box), type);
}

size_t Path(const Bytes& b, size_t box, std::initializer_list<const char*> types)
{
    // Descends one level per type. After the first miss, the remaining steps just carry npos
    // along.
    for (const char* t : types)
        box = Child(b, box, t);
    return box;
}

// The caption track ("clcp" handler) of the file's movie box.
CaptionTrack ReadCaptionTrack(const Bytes& file)
{
    CaptionTrack track;
    const size_t moov = Find(file, 0, file.size(), "moov");
    if (moov == std::string::npos)
        return track;
    const size_t moovEnd = moov + ReadU32(file, moov);
    // Steps through the children of moov by their own sizes, since there may be several tracks and
    // Find alone would not tell them apart.
    for (size_t trak = moov + 8; trak + 8 <= moovEnd; trak += ReadU32(file, trak)) {
        // A size below 8 cannot hold a box header, and a size of 0 would keep the loop on the same
        // spot forever.
        if (ReadU32(file, trak) < 8)
            break;
        if (ReadType(file, trak + 4) != "trak")
            continue;
        const size_t hdlr = Path(file, trak, {"mdia", "hdlr"});
        // The handler type sits 16 bytes in: 8 of box header, 4 of version and flags, 4 of a
        // predefined field.
        if (hdlr == std::string::npos || ReadType(file, hdlr + 16) != "clcp")
            continue;
        const size_t stbl = Path(file, trak, {"mdia", "minf", "stbl"});
        const size_t stsd = Child(file, stbl, "stsd");
        const size_t stsz = Child(file, stbl, "stsz");
        const size_t stsc = Child(file, stbl, "stsc");
        const size_t stts = Child(file, stbl, "stts");
        size_t stco = Child(file, stbl, "stco");
        // Chunk offsets are 32-bit in stco and 64-bit in co64. A track carries one or the other,
        // so the absence of stco selects the wider entries when they are read below.
        const bool co64 = stco == std::string::npos;
        if (co64)
            stco = Child(file, stbl, "co64");
        if (stsd == std::string::npos || stsz == std::string::npos || stsc == std::string::npos ||
            stts == std::string::npos || stco == std::string::npos)
            return track;
        track.found = true;
        // The first entry starts after the box header, version and flags, and the entry count, 16
        // bytes in all. Another 4 skip the entry's size to reach its type.
        track.sampleEntry = ReadType(file, stsd + 16 + 4);
        // A non-zero value here means every sample has this size and no per-sample table follows.
        // Zero means the sizes are listed one by one.
        const uint32_t fixed = ReadU32(file, stsz + 12);
        const uint32_t count = ReadU32(file, stsz + 16);
        for (uint32_t i = 0; i < count; ++i)
            track.sizes.push_back(fixed ? fixed : ReadU32(file, stsz + 20 + 4 * i));
        std::vector<uint64_t> chunks;
        const uint32_t chunkCount = ReadU32(file, stco + 12);
        for (uint32_t i = 0; i < chunkCount; ++i)
            chunks.push_back(co64 ? ReadU64(file, stco + 16 + 8 * i) : ReadU32(file, stco + 16 + 4 * i));
        const uint32_t runs = ReadU32(file, stsc + 12);
        size_t sample = 0;
        // Each stsc run gives a first chunk, counted from 1, and the samples per chunk from there
        // on, so the last run starting at or before this chunk applies. With runs (1, 3) and (4,
        // 1), chunk index 2 is number 3 and holds 3 samples, while index 3 is number 4 and holds
        // 1.
        for (uint32_t chunk = 0; chunk < chunkCount; ++chunk) {
            uint32_t perChunk = 0;
            for (uint32_t r = 0; r < runs; ++r)
                if (ReadU32(file, stsc + 16 + 12 * r) <= chunk + 1)
                    perChunk = ReadU32(file, stsc + 16 + 12 * r + 4);
            // Samples lie back to back inside a chunk, so each offset is the previous one plus the
            // previous size. A chunk at 48 with sizes 20 and 10 gives 48 and 68. An empty sample
            // shares its offset with the next.
            uint64_t at = chunks[chunk];
            for (uint32_t k = 0; k < perChunk && sample < track.sizes.size(); ++k, ++sample) {
                track.offsets.push_back(at);
                at += track.sizes[sample];
            }
        }
        // Entries are run-length pairs of count and delta, unrolled to one delta per sample: (2,
        // 40) becomes 40, 40.
        const uint32_t entries = ReadU32(file, stts + 12);
        for (uint32_t e = 0; e < entries; ++e)
            for (uint32_t k = 0; k < ReadU32(file, stts + 16 + 8 * e); ++k)
                track.deltas.push_back(ReadU32(file, stts + 16 + 8 * e + 4));
        return track;
    }
    return track;
}

// The payload of the file's media data box (32-bit header).
Bytes MdatPayload(const Bytes& file)
{
    const size_t mdat = Find(file, 0, file.size(), "mdat");
    if (mdat == std::string::npos)
        return {};
    const uint32_t size = ReadU32(file, mdat);
    return Bytes(file.begin() + long(mdat + 8), file.begin() + long(mdat + size));
}

Bytes SampleAt(const Bytes& file, uint64_t offset, uint32_t size)
{
    // A range past the end yields an empty result instead of reading outside the file, so a wrong
    // offset shows up as a failed comparison.
    if (offset + size > file.size())
        return {};
    return Bytes(file.begin() + long(offset), file.begin() + long(offset + size));
}

Bytes Cat(const Bytes& a, const Bytes& b)
{
    Bytes r = a;
    r.insert(r.end(), b.begin(), b.end());
    return r;
}

// ---- a recording into memory --------------------------------------------------

std::string TempPath(const std::string& tag)
{
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "_" + info->name() + "_" + tag;
    // Names of parameterized tests contain a slash, which would act as a directory separator in
    // the path. The process id added below keeps parallel test processes apart.
    for (char& c : name)
        if (!isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return (fs::temp_directory_path() / ("kvmp4_captions_" + name + "_" + std::to_string(getpid()) + ".mp4"))
        .string();
}

// One muxer writing to one MemoryTarget. The target is declared before the owned muxer and is
// therefore destroyed after it, so the stream handle stays valid even if the muxer closes its
// stream in its destructor.
class MemoryRecording
{
public:
    explicit MemoryRecording(uint8_t flags = 0, const _SAFE_PARAM* safe = nullptr)
        : m_path(TempPath("mem"))
    {
        // Has to precede Create, because MemOpen reads the global to produce the handle.
        g_target = &target;
        if (safe)
            muxer.SetSafeParam(safe);
        const std::wstring wide(m_path.begin(), m_path.end());
        // The media goes to memory, but the path still counts: the journal is a real file beside
        // it, named after it with ".info" added. That is why the destructor removes only that
        // file.
        created = muxer.Create(wide.c_str(), 0, 0, flags, MP4_IO_EXTERNAL, &kMemoryIo);
    }
    ~MemoryRecording()
    {
        std::error_code ec;
        fs::remove(m_path + ".info", ec);
        g_target = nullptr;
    }
    // Takes a plain integer so that tests can also pass a codec the muxer does not know.
    bool SetCaptions(int32_t codec, uint32_t timescale = 1000)
    {
        _SUBTITLE_TRACK_INFO info{codec, timescale};
        return muxer.SetSubtitleTrack(&info);
    }
    // Passes pointer and size through unchecked, for null data and for buffers the caller has
    // mapped itself.
    bool Write(const uint8_t* data, uint64_t size, uint64_t timestamp)
    {
        const _MEDIA_FRAME frame{size, data, timestamp};
        return muxer.WriteSubtitleFrame(&frame);
    }
    // The guarded copy exists only for the duration of the call, so the muxer must be done with
    // the data when it returns.
    bool Write(const Bytes& packet, uint64_t timestamp)
    {
        GuardedPacket guarded(packet);
        return Write(guarded.Data(), packet.size(), timestamp);
    }
    std::string InfoPath() const { return m_path + ".info"; }

    // Destroys the muxer as a recording that never closes: the stream is
    // released, nothing more is written.
    void Abandon() { m_owned.reset(); }

    MemoryTarget target;

private:
    std::unique_ptr<CMp4Muxer> m_owned = std::make_unique<CMp4Muxer>();

public:
    // Bound once, after m_owned has been built, which the declaration order guarantees. After
    // Abandon it refers to a destroyed object, so from then on only target and InfoPath may be
    // used.
    CMp4Muxer& muxer = *m_owned;
    bool created = false;

private:
    std::string m_path;
};

// ---- packets --------------------------------------------------------------------

Bytes Packet708(uint8_t count, size_t present)
{
    // The announced count and the bytes really present are independent, so a packet can claim more
    // or less than it holds. Packet708(5, 4) is 7 bytes long but claims a payload that would need
    // 8.
    Bytes p = {0x61, 0x01, count};
    for (size_t i = 0; i < present; ++i)
        p.push_back(uint8_t(0x10 + i));
    return p;
}

Bytes Ccdp(uint8_t count)
{
    // The box size includes its 8-byte header: Ccdp(2) starts with 00 00 00 0A and ends with 10
    // 11. The payload uses the same pattern as Packet708, so the two can be compared directly.
    Bytes b = boxtest::Be().U32(uint32_t(count) + 8).Type("ccdp");
    for (size_t i = 0; i < count; ++i)
        b.push_back(uint8_t(0x10 + i));
    return b;
}

const Bytes kMarker608 = {0x61, 0x02, 0x01, 0xFC, 0x14, 0x2F};
// The stored sample keeps only the byte pair. The 3-byte packet header and the type byte 0xFC are
// dropped, and the field is expressed by the box type instead.
const Bytes kMarker608Sample = {0, 0, 0, 10, 'c', 'd', 'a', 't', 0x14, 0x2F};
const Bytes kMarker708 = {0x61, 0x01, 0x02, 0x77, 0x88};
const Bytes kMarker708Sample = {0, 0, 0, 10, 'c', 'c', 'd', 'p', 0x77, 0x88};

// The leading "error" is the level printed by CaptionLog's pattern, not part of the message.
const char kFormat608[] = "error subtitle 608 frame format error";
const char kFormat708[] = "error subtitle 708 frame format error";

struct CaptionCase
{
    const char* name;
    int32_t codec;
    Bytes packet;
    // Empty both for refused packets and for valid ones that hold nothing to store.
    Bytes sample;         // the stored sample
    const char* error;    // expected error line, or null
    // Makes the test pass a null pointer with a plausible size instead of the packet.
    bool nullData = false;
};

std::vector<CaptionCase> CaptionCases()
{
    // One pair per field: the low two bits of 0xFC are 0 and select cdat, those of 0xFD are 1 and
    // select cdt2.
    const Bytes two = {0, 0, 0, 10, 'c', 'd', 'a', 't', 0x94, 0x2C, 0, 0, 0, 10, 'c', 'd', 't', '2', 0x80, 0x80};
    Bytes countTooLarge = Packet708(5, 4);
    // 258 bytes, size field 00 00 01 02.
    const Bytes packet250 = Packet708(250, 250);
    const Bytes count250 =
        Cat({0x00, 0x00, 0x01, 0x02, 'c', 'c', 'd', 'p'}, Bytes(packet250.begin() + 3, packet250.end()));
    // For CEA-608 the low two bits of the type byte decide: 0 is cdat, 1 is cdt2, 2 and 3 are
    // skipped. Triplets are counted from the packet length, not the count byte: 8 bytes give (8 -
    // 3) / 3 = 1 with two spare, and a count of 0 in a 6-byte packet still stores one. For CEA-708
    // the count byte is the payload length, and 3 + count must not exceed the packet size.
    return {
        {"Cc608TwoFields", 1, {0x61, 0x02, 0x02, 0xFC, 0x94, 0x2C, 0xFD, 0x80, 0x80}, two, nullptr},
        {"Cc608SkipsType2", 1, {0x61, 0x02, 0x03, 0xFC, 0x94, 0x2C, 0xFE, 0x01, 0x02, 0xFD, 0x80, 0x80}, two, nullptr},
        {"Cc608SkipsType3AndOnlyLowBitsCount",
         1,
         {0x61, 0x02, 0x03, 0x03, 0x11, 0x22, 0x00, 0x94, 0x20, 0xF9, 0x80, 0x80},
         {0, 0, 0, 10, 'c', 'd', 'a', 't', 0x94, 0x20, 0, 0, 0, 10, 'c', 'd', 't', '2', 0x80, 0x80},
         nullptr},
        {"Cc608SpareBytesIgnored", 1, {0x61, 0x02, 0x01, 0xFC, 0x94, 0x2C, 0xFD, 0x80}, Bytes(two.begin(), two.begin() + 10), nullptr},
        {"Cc608SixBytes", 1, {0x61, 0x02, 0x00, 0xFD, 0x01, 0x02}, {0, 0, 0, 10, 'c', 'd', 't', '2', 0x01, 0x02}, nullptr},
        {"Cc608OnlyCea708Triplets", 1, {0x61, 0x02, 0x02, 0xFE, 0x01, 0x02, 0xFF, 0x03, 0x04}, {}, nullptr},
        {"Cc608FiveBytes", 1, {0x61, 0x02, 0x01, 0xFC, 0x94}, {}, kFormat608},
        {"Cc608Empty", 1, {}, {}, kFormat608},
        {"Cc608WrongDataId", 1, {0x60, 0x02, 0x01, 0xFC, 0x94, 0x2C}, {}, kFormat608},
        {"Cc608Gets708Packet", 1, {0x61, 0x01, 0x03, 0xFC, 0x94, 0x2C}, {}, kFormat608},
        {"Cc608NullData", 1, {}, {}, kFormat608, true},
        {"Cc708FourBytes", 2, {0x61, 0x01, 0x04, 0xAA, 0xBB, 0xCC, 0xDD}, {0, 0, 0, 12, 'c', 'c', 'd', 'p', 0xAA, 0xBB, 0xCC, 0xDD}, nullptr},
        {"Cc708TrailingBytesIgnored", 2, Packet708(2, 5), Ccdp(2), nullptr},
        {"Cc708CountZero", 2, {0x61, 0x01, 0x00}, {0, 0, 0, 8, 'c', 'c', 'd', 'p'}, nullptr},
        {"Cc708Count250", 2, Packet708(250, 250), count250, nullptr},
        {"Cc708CountPastPacket", 2, countTooLarge, {}, kFormat708},
        {"Cc708Count255PastPacket", 2, Packet708(255, 254), {}, kFormat708},
        {"Cc708TwoBytes", 2, {0x61, 0x01}, {}, kFormat708},
        {"Cc708Gets608Packet", 2, {0x61, 0x02, 0x00, 0xFC, 0x94, 0x2C}, {}, kFormat708},
        {"Cc708WrongDataId", 2, {0x62, 0x01, 0x00}, {}, kFormat708},
        {"Cc708NullData", 2, {}, {}, kFormat708, true},
    };
}

// Holds no state. Each case builds its own recording, so the order of cases does not matter.
class CaptionSampleTest : public testing::TestWithParam<CaptionCase>
{
};

// The packet under test at time 0, then a marker packet at time 100: the
// sample bodies, their sizes, offsets and times, and nothing else in the
// media data.
TEST_P(CaptionSampleTest, StoresSampleBody)
{
    const CaptionCase& c = GetParam();
    const bool is608 = c.codec == MP4_SUBTITLE_CEA608;
    const Bytes& marker = is608 ? kMarker608 : kMarker708;
    const Bytes& markerSample = is608 ? kMarker608Sample : kMarker708Sample;

    MemoryRecording rec;
    ASSERT_TRUE(rec.created);
    ASSERT_TRUE(rec.SetCaptions(c.codec));
    // Installed after the set-up, so the log holds only what the writes below produce.
    CaptionLog log;
    {
        GuardedPacket packet(c.packet);
        const uint8_t* data = c.nullData ? nullptr : packet.Data();
        // Nine bytes would satisfy the minimum length of either format, so a null pointer has to
        // be caught as such and not by the size check.
        const uint64_t size = c.nullData ? 9 : c.packet.size();
        if (c.error) {
            // The packet writers themselves refuse with a zero count.
            uint32_t written = 77;
            const bool ok = is608 ? rec.muxer.WriteCC608(data, uint32_t(size), &written)
                                  : rec.muxer.WriteCC708(data, uint32_t(size), &written);
            EXPECT_FALSE(ok);
            EXPECT_EQ(written, 0u);
            // Drops the line logged by the direct call, so the check below sees exactly one line
            // from WriteSubtitleFrame.
            log.Clear();
        }
        // A malformed packet does not fail the call. It is logged and takes its place in the track
        // as an empty sample.
        EXPECT_TRUE(rec.Write(data, size, 0));
    }
    if (c.error)
        EXPECT_EQ(log.Text(), std::string(c.error) + "\n");
    else
        EXPECT_EQ(log.Text(), "");
    // The second sample gives the first one a duration to check, and shows that the track goes on
    // correctly after a refused packet.
    EXPECT_TRUE(rec.Write(marker, 100));
    ASSERT_TRUE(rec.muxer.Close());

    const Bytes& file = rec.target.bytes;
    // Comparing the whole payload also catches stray bytes, such as a box header left behind by a
    // refused packet.
    EXPECT_EQ(MdatPayload(file), Cat(c.sample, markerSample));
    const CaptionTrack track = ReadCaptionTrack(file);
    ASSERT_TRUE(track.found);
    EXPECT_EQ(track.sampleEntry, is608 ? "c608" : "c708");
    ASSERT_EQ(track.sizes, (std::vector<uint32_t>{uint32_t(c.sample.size()), uint32_t(markerSample.size())}));
    ASSERT_EQ(track.offsets.size(), 2u);
    EXPECT_EQ(SampleAt(file, track.offsets[0], track.sizes[0]), c.sample);
    EXPECT_EQ(SampleAt(file, track.offsets[1], track.sizes[1]), markerSample);
    ASSERT_FALSE(track.deltas.empty());
    EXPECT_EQ(track.deltas[0], 100u);  // the first sample, empty or not, is at its time
}

// The case names become part of the test names, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Packets, CaptionSampleTest, testing::ValuesIn(CaptionCases()),
                         [](const testing::TestParamInfo<CaptionCase>& info) { return info.param.name; });

// ---- refusals that fail the call ---------------------------------------------------

TEST(CaptionRefusal, NotOpen)
{
    const Bytes packet = kMarker608;
    // Never created, as opposed to the recording below, which is opened and then closed. Both must
    // be refused with the same message.
    CMp4Muxer never;
    CaptionLog log;
    const _MEDIA_FRAME frame{packet.size(), packet.data(), 0};
    EXPECT_FALSE(never.WriteSubtitleFrame(&frame));
    EXPECT_EQ(log.Text(), "error file not open!\n");

    MemoryRecording rec;
    ASSERT_TRUE(rec.created);
    ASSERT_TRUE(rec.SetCaptions(MP4_SUBTITLE_CEA608));
    ASSERT_TRUE(rec.muxer.Close());
    // Snapshot of the finished file, to show that a late write changes nothing in it.
    const Bytes closed = rec.target.bytes;
    log.Clear();
    EXPECT_FALSE(rec.Write(packet, 0));
    EXPECT_EQ(log.Text(), "error file not open!\n");
    EXPECT_EQ(rec.target.bytes, closed);
}

// No caption set-up (or an unknown codec): false and nothing written, not even
// a movie box placed ahead by safe mode.
TEST(CaptionRefusal, UnknownCodecWritesNothing)
{
    for (const bool safe : {false, true}) {
        SCOPED_TRACE(safe ? "safe mode" : "plain");
        const _SAFE_PARAM param{0, 0, 4096, 0};  // any check places a movie box
        MemoryRecording rec(safe ? MP4_FLAG_SAFE_MODE : 0, &param);
        ASSERT_TRUE(rec.created);
        // Taken after Create, so whatever the muxer writes on opening is part of the baseline.
        const Bytes before = rec.target.bytes;
        {
            CaptionLog log;
            EXPECT_FALSE(rec.Write(kMarker608, 0));
            EXPECT_EQ(log.Text(), "error unknown subtitle codec type 0\n");
        }
        EXPECT_FALSE(rec.SetCaptions(7));  // refused: the stored codec stays 0
        {
            // A fresh capture for the second attempt, this time with a CEA-708 packet: without a
            // codec neither format is accepted.
            CaptionLog log;
            EXPECT_FALSE(rec.Write(kMarker708, 0));
            EXPECT_EQ(log.Text(), "error unknown subtitle codec type 0\n");
        }
        EXPECT_EQ(rec.target.bytes, before);
    }
}

// ---- the journal ------------------------------------------------------------------

Bytes ReadBinary(const std::string& path)
{
    // A file that cannot be opened reads as an empty vector, so callers check the size or compare
    // against known content.
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Subtitle-sample packets (kind 7: timestamp 64, size 32) at the end of a journal.
Bytes SamplePacket(uint64_t timestamp, uint32_t size)
{
    // 13 big-endian bytes: SamplePacket(5, 20) is 07, then 5 in eight bytes, then 00 00 00 14.
    return boxtest::Be().U8(7).U64(timestamp).U32(size);
}

TEST(CaptionJournal, RecordsStoredAndEmptySamples)
{
    MemoryRecording rec(MP4_FLAG_INFO_FILE);
    ASSERT_TRUE(rec.created);
    ASSERT_TRUE(rec.SetCaptions(MP4_SUBTITLE_CEA608));
    // Two pairs make two 10-byte boxes, hence the size of 20 expected in the journal.
    EXPECT_TRUE(rec.Write({0x61, 0x02, 0x02, 0xFC, 0x94, 0x2C, 0xFD, 0x80, 0x80}, 5));
    EXPECT_TRUE(rec.Write({0x61, 0x02, 0x01, 0xFC, 0x94}, 6));  // format error: empty sample
    // The journal is read through a separate file handle, so it has to be flushed first.
    ASSERT_TRUE(rec.muxer.Flush());
    const Bytes journal = ReadBinary(rec.InfoPath());
    const Bytes tail = Cat(SamplePacket(5, 20), SamplePacket(6, 0));
    // Guards the iterator arithmetic below, which would start before the beginning of a shorter
    // journal.
    ASSERT_GE(journal.size(), tail.size());
    EXPECT_EQ(Bytes(journal.end() - long(tail.size()), journal.end()), tail);
}

// A stream that fails while the boxes are written: false, and neither the
// movie box nor the journal records the sample.
TEST(CaptionJournal, FailedWriteRecordsNoSample)
{
    const Bytes packets[] = {{0x61, 0x02, 0x02, 0xFC, 0x94, 0x2C, 0xFD, 0x80, 0x80}, Packet708(4, 4)};
    for (int codec = 1; codec <= 2; ++codec) {
        SCOPED_TRACE(codec);
        std::string infoPath;
        Bytes journalBefore;
        {
            MemoryRecording rec(MP4_FLAG_INFO_FILE);
            ASSERT_TRUE(rec.created);
            ASSERT_TRUE(rec.SetCaptions(codec));
            // A good sample first, so the journal has content that must survive the failure
            // unchanged.
            ASSERT_TRUE(rec.Write(packets[codec - 1], 1));
            ASSERT_TRUE(rec.muxer.Flush());
            infoPath = rec.InfoPath();
            journalBefore = ReadBinary(infoPath);
            // Counted from here on, after the set-up writes: one more write succeeds and the next
            // fails, which stops the sample halfway.
            rec.target.writesLeft = 1;  // the second box (or the ccdp payload) fails
            testing::internal::CaptureStdout();
            EXPECT_FALSE(rec.Write(packets[codec - 1], 2));
            testing::internal::GetCapturedStdout();
            // A failed write also closes the recording, so no further sample can follow the
            // damaged one.
            EXPECT_FALSE(rec.muxer.IsOpen());
            // Destruction closes the journal; the file stays for repair.
            rec.Abandon();
            // Read after the muxer is gone, so that anything written during its destruction would
            // show. It must happen inside this scope, because the recording's destructor deletes
            // the file.
            EXPECT_EQ(ReadBinary(infoPath), journalBefore);
        }
    }
}

// ---- safe mode ----------------------------------------------------------------------

// A CEA-608 packet stores 10 bytes for every 3 of the packet. The movie box
// placed ahead must stay intact after every packet: the file always parses as
// ftyp, free, mdat, moov, with the media data box ending at the movie box.
TEST(CaptionSafeMode, Cc608SamplesNeverReachMovieBox)
{
    const _SAFE_PARAM param{0, 3800, 3800, 0};
    MemoryRecording rec(MP4_FLAG_SAFE_MODE, &param);
    ASSERT_TRUE(rec.created);
    ASSERT_TRUE(rec.SetCaptions(MP4_SUBTITLE_CEA608));
    Bytes packet = {0x61, 0x02, 100};
    // 303 packet bytes in all, which become 100 cdat boxes and thus one sample of 1000 bytes. The
    // middle byte varies, so shifted or swapped boxes are noticed.
    for (int i = 0; i < 100; ++i)
        packet.insert(packet.end(), {0xFC, uint8_t(0x80 + i), 0x80});
    Bytes expected;
    int placements = 0;
    uint32_t lastMdat = 0;
    for (int n = 0; n < 40; ++n) {
        ASSERT_TRUE(rec.Write(packet, uint64_t(n) * 33));
        for (int i = 0; i < 100; ++i)
            expected.insert(expected.end(), {0, 0, 0, 10, 'c', 'd', 'a', 't', uint8_t(0x80 + i), 0x80});
        const Bytes& file = rec.target.bytes;
        const size_t mdat = Find(file, 0, file.size(), "mdat");
        ASSERT_NE(mdat, std::string::npos);
        const uint32_t mdatSize = ReadU32(file, mdat);
        // An empty box, or one reaching the end of the file, means nothing lies behind the media
        // data to be checked yet.
        if (mdatSize <= 8 || mdat + mdatSize >= file.size())
            continue;  // no movie box placed yet
        // The movie box starts where the media data box ends, so a changed size means it was
        // placed anew. The checks below still run when the size is unchanged, as samples may then
        // have been written towards an existing movie box.
        if (mdatSize != lastMdat)
            ++placements;
        lastMdat = mdatSize;
        const size_t moov = mdat + mdatSize;
        // Makes sure a full box header is present before its size and type are read.
        ASSERT_LE(moov + 8, file.size()) << "packet " << n;
        ASSERT_EQ(ReadType(file, moov + 4), "moov") << "packet " << n;
        ASSERT_LE(moov + ReadU32(file, moov), file.size());
        // The media data written so far is intact before the box.
        ASSERT_GE(mdatSize - 8, expected.size()) << "packet " << n;
        ASSERT_TRUE(std::equal(expected.begin(), expected.end(), file.begin() + long(mdat + 8)))
            << "packet " << n;
    }
    // Keeps the test from passing without having checked anything, should the loop always take the
    // early continue.
    EXPECT_GT(placements, 3);
    ASSERT_TRUE(rec.muxer.Close());
    const CaptionTrack track = ReadCaptionTrack(rec.target.bytes);
    ASSERT_TRUE(track.found);
    ASSERT_EQ(track.sizes.size(), 40u);
    for (size_t i = 0; i < 40; ++i)
        EXPECT_EQ(SampleAt(rec.target.bytes, track.offsets[i], 1000),
                  Bytes(expected.begin() + long(i * 1000), expected.begin() + long((i + 1) * 1000)));
}

// ---- a packet whose boxes would not fit a 32-bit sample size -------------------------

TEST(CaptionRefusal, Cc608TooLargeForOneSample)
{
    // 429496730 triplets would store 4294967300 bytes. The pages are only
    // reserved; just the header is touched.
    const uint64_t size = 3 + 3 * 429496730ull;
    // About 1.2 GiB of address space. Untouched pages read as zero, so every triplet would count
    // as type 0 and be stored. The total exceeds the 32-bit maximum of 4294967295 by 5, and one
    // triplet fewer would fit.
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED)
        GTEST_SKIP() << "cannot reserve the address space";
    auto* data = static_cast<uint8_t*>(p);
    data[0] = 0x61;
    data[1] = 0x02;
    MemoryRecording rec;
    ASSERT_TRUE(rec.created);
    ASSERT_TRUE(rec.SetCaptions(MP4_SUBTITLE_CEA608));
    {
        CaptionLog log;
        // Handled like a format error: the call succeeds and an empty sample is recorded, as the
        // sizes checked below show.
        EXPECT_TRUE(rec.Write(data, size, 0));
        EXPECT_EQ(log.Text(), "error subtitle 608 frame of 1288490193 bytes too large for one sample\n");
    }
    munmap(p, size);
    // A normal packet afterwards shows that the recording is still usable and that the refused one
    // left no bytes behind.
    ASSERT_TRUE(rec.Write(kMarker608, 40));
    ASSERT_TRUE(rec.muxer.Close());
    const CaptionTrack track = ReadCaptionTrack(rec.target.bytes);
    EXPECT_EQ(track.sizes, (std::vector<uint32_t>{0, 10}));
    EXPECT_EQ(MdatPayload(rec.target.bytes), kMarker608Sample);
}

// ---- read back by ffprobe and ffmpeg ---------------------------------------------------

// H.264 video with a CEA-608 caption packet beside every frame: ffprobe
// reports no error and an eia_608 stream with every packet, ffmpeg hands the
// byte pairs back as they went in, and the video still decodes frame for frame.
TEST(CaptionInterop, Cc608BesideVideo)
{
    KVMP4_REQUIRE_TOOLS();
    const auto units = interop::AccessUnits(interop::ReadFile(interop::DataPath("h264.264")), false);
    // The loop below writes one caption per access unit, so this number returns in the stream
    // counts and timestamps expected later.
    ASSERT_EQ(units.size(), 50u);
    const std::string path = TempPath("interop");
    const std::wstring wide(path.begin(), path.end());
    Bytes expectedData;
    {
        CMp4Muxer muxer;
        ASSERT_TRUE(muxer.Create(wide.c_str(), 0, 0, 0, MP4_IO_FILE, nullptr));
        _VIDEO_TRACK_INFO video{};
        video.timescale = 1000;
        // 40 units at a timescale of 1000 is 25 frames per second. Captions use the same timescale
        // and the same i * 40 times.
        video.sampleDuration = 40;
        video.codec = MP4_VIDEO_H264;
        video.width = 320;
        video.height = 240;
        ASSERT_TRUE(muxer.SetVideoTrack(&video));
        _SUBTITLE_TRACK_INFO captions{MP4_SUBTITLE_CEA608, 1000};
        ASSERT_TRUE(muxer.SetSubtitleTrack(&captions));
        for (size_t i = 0; i < units.size(); ++i) {
            _VIDEO_FRAME frame{units[i].size(), units[i].data(), i * 40, i * 40, 0};
            ASSERT_TRUE(muxer.WriteVideoFrame(&frame));
            // The pair changes with each frame and repeats after 20, so packets that are lost or
            // swapped with a neighbour alter the output.
            const uint8_t a = uint8_t(0xC1 + i % 20), b = uint8_t(0xC2 + i % 20);
            // One field-1 pair, one CEA-708 triplet (skipped), one field-2 pair.
            const Bytes packet = {0x61, 0x02, 0x03, 0xFC, a, b, 0xFE, 0x11, 0x22, 0xFD, 0x80, 0x80};
            const _MEDIA_FRAME caption{packet.size(), packet.data(), i * 40};
            ASSERT_TRUE(muxer.WriteSubtitleFrame(&caption));
            // The file stores only pairs in cdat and cdt2 boxes. ffmpeg puts the type bytes 0xFC
            // and 0xFD back in front of them, and the skipped 0xFE triplet must not reappear.
            expectedData.insert(expectedData.end(), {0xFC, a, b, 0xFD, 0x80, 0x80});
        }
        ASSERT_TRUE(muxer.Close());
    }

    const auto streams = interop::Run("ffprobe -v error -show_entries stream=codec_type,codec_name,nb_frames "
                                      "-of csv=p=0 " + interop::Quote(path));
    EXPECT_EQ(streams.err, "");
    EXPECT_EQ(streams.out, "h264,video,50\neia_608,subtitle,50\n");
    const auto packets = interop::Run("ffprobe -v error -select_streams s:0 -show_entries packet=pts "
                                      "-of csv=p=0 " + interop::Quote(path));
    EXPECT_EQ(packets.err, "");
    std::string expectedPts;
    // Ticks of the 1000 timescale, from 0 to 1960, one line per packet.
    for (int i = 0; i < 50; ++i)
        expectedPts += std::to_string(i * 40) + "\n";
    EXPECT_EQ(packets.out, expectedPts);
    // Stream copy into the raw data format writes the packet contents back to back, with no
    // container bytes to strip before comparing.
    const auto data = interop::Run("ffmpeg -hide_banner -nostdin -v error -i " + interop::Quote(path) +
                                   " -map 0:s:0 -c copy -f data -");
    EXPECT_EQ(data.err, "");
    EXPECT_EQ(Bytes(data.out.begin(), data.out.end()), expectedData);
    // Shows that the captions interleaved with the video did not disturb the video's own offsets
    // and sizes.
    EXPECT_EQ(interop::DecodedVideoHashes(path), interop::ReferenceHashes("h264.framemd5"));
    std::remove(path.c_str());
}

// CEA-708 alone: ffprobe reports no error and a c708 caption stream with
// every packet, and ffmpeg hands back each sample as stored (one ccdp box).
TEST(CaptionInterop, Cc708ReadBack)
{
    KVMP4_REQUIRE_TOOLS();
    const std::string path = TempPath("interop");
    const std::wstring wide(path.begin(), path.end());
    Bytes expectedData;
    {
        // No video track is set up, so this also covers a file whose only track is the captions.
        CMp4Muxer muxer;
        ASSERT_TRUE(muxer.Create(wide.c_str(), 0, 0, 0, MP4_IO_FILE, nullptr));
        _SUBTITLE_TRACK_INFO captions{MP4_SUBTITLE_CEA708, 1000};
        ASSERT_TRUE(muxer.SetSubtitleTrack(&captions));
        // The loop counter is part of the payload, which makes the ten samples distinguishable.
        for (uint8_t i = 0; i < 10; ++i) {
            // A caption distribution packet: header, one cc_data triplet, footer.
            const Bytes packet = {0x61, 0x01, 0x09, 0x96, 0x69, 0x09, 0x4F, 0x43, i, 0xFC, 0x80, 0x80, 0xEE};
            const _MEDIA_FRAME caption{packet.size(), packet.data(), uint64_t(i) * 40};
            ASSERT_TRUE(muxer.WriteSubtitleFrame(&caption));
            // The size is the 8-byte header plus the 9 payload bytes announced by the packet's
            // count byte.
            expectedData.insert(expectedData.end(), {0, 0, 0, 17, 'c', 'c', 'd', 'p'});
            // Leaves out the 3-byte header and the final 0xEE, which lies beyond the announced
            // count: 13 - 3 - 1 = 9 bytes.
            expectedData.insert(expectedData.end(), packet.begin() + 3, packet.end() - 1);
        }
        ASSERT_TRUE(muxer.Close());
    }
    const auto streams = interop::Run("ffprobe -v error -show_entries stream=codec_type,codec_tag_string,nb_frames "
                                      "-of csv=p=0 " + interop::Quote(path));
    EXPECT_EQ(streams.err, "");
    EXPECT_EQ(streams.out, "subtitle,c708,10\n");
    // Unlike CEA-608, the box header comes back as part of each packet, so the expected data
    // includes size and type.
    const auto data = interop::Run("ffmpeg -hide_banner -nostdin -v error -i " + interop::Quote(path) +
                                   " -map 0:s:0 -c copy -f data -");
    EXPECT_EQ(data.err, "");
    EXPECT_EQ(Bytes(data.out.begin(), data.out.end()), expectedData);
    std::remove(path.c_str());
}

}  // namespace
