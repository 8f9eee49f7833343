/*
 * Packs the sample count of each closed chunk into the buffer and expands the counts into 12-byte
 * entries at every write. Chunks of 3, 3 and 2 samples give two entries: from chunk 1 with 3
 * samples, from chunk 3 with 2. The open chunk lives only in the counters, so it can keep growing
 * after a write.
 */
#include "stbl/CMp4StscAtom.h"

#include "io/BigEndian.h"

namespace {

constexpr uint32_t kMaxVarint = 5;  // bytes of a 32-bit value

// The chunk entries in file form, handed to the writer in blocks: never a
// whole second copy of the table.
class EntryBlocks
{
public:
    explicit EntryBlocks(IBaseIO* writer) : m_writer(writer) {}

    // The next chunk (0-based) with its sample count.
    void Chunk(uint64_t chunk, uint32_t samples)
    {
        // A chunk holds at least one sample, so the initial 0 in m_previous never matches and
        // chunk 1 gets an entry.
        if (samples == m_previous)
            return;
        m_previous = samples;
        PutBigEndian(m_block + m_used, chunk + 1, 4);
        PutBigEndian(m_block + m_used + 4, samples, 4);
        PutBigEndian(m_block + m_used + 8, 1, 4);
        m_used += 12;
        // The block size is a multiple of 12, so entries fill it exactly and none is split.
        if (m_used == sizeof m_block)
            Flush();
    }
    void Flush()
    {
        if (m_used != 0)
            m_writer->WriteBytes(m_block, m_used);
        m_used = 0;
    }

private:
    IBaseIO* m_writer;
    uint8_t m_block[12 * 1024];
    uint32_t m_used = 0;
    uint32_t m_previous = 0;
};

}  // namespace

CMp4StscAtom::CMp4StscAtom(IBaseIO* writer) : CMp4Atom(writer) {}

void CMp4StscAtom::Reserve()
{
    m_buffer.EnsureCapacity(kMaxVarint);
}

void CMp4StscAtom::AddSample(bool newChunk)
{
    if (!newChunk) {
        if (m_chunks != 0)
            ++m_lastSamples;
        return;
    }
    if (m_chunks != 0) {
        // Same test as in EntryBlocks::Chunk, so the count in the header matches the entries
        // streamed out.
        if (m_lastSamples != m_beforeLast)
            ++m_closedEntries;
        m_beforeLast = m_lastSamples;
        uint8_t varint[kMaxVarint];
        uint32_t length = 0;
        // Low 7 bits first, with the high bit set while more follow: 300 becomes 0xAC 0x02.
        for (uint32_t v = m_lastSamples; ; v >>= 7) {
            varint[length++] = uint8_t(v & 0x7F) | (v > 0x7F ? 0x80 : 0);
            if (v <= 0x7F)
                break;
        }
        m_buffer.Write(varint, length);
    }
    ++m_chunks;
    m_lastSamples = 1;
}

uint32_t CMp4StscAtom::EntryCount() const
{
    if (m_chunks == 0)
        return 0;
    // The open chunk adds an entry only if its count differs from the last closed chunk's; this
    // can change with every sample.
    return m_closedEntries + (m_lastSamples != m_beforeLast ? 1 : 0);
}

void CMp4StscAtom::Write()
{
    const uint32_t count = EntryCount();
    m_writer->WriteUInt32(16 + 12 * count);
    WriteType(m_writer, "stsc");
    m_writer->WriteUInt32(0);
    m_writer->WriteUInt32(count);
    if (m_chunks == 0)
        return;

    EntryBlocks entries(m_writer);
    const uint8_t* p = m_buffer.GetData();
    // Decodes the closed chunks only; the open one has no varint yet and is added after the loop.
    for (uint64_t chunk = 0; chunk + 1 < m_chunks; ++chunk) {
        uint32_t samples = 0;
        for (uint32_t shift = 0;; shift += 7) {
            const uint8_t byte = *p++;
            samples |= uint32_t(byte & 0x7F) << shift;
            if (!(byte & 0x80))
                break;
        }
        entries.Chunk(chunk, samples);
    }
    entries.Chunk(m_chunks - 1, m_lastSamples);
    entries.Flush();
}

uint32_t CMp4StscAtom::GetSize()
{
    return 16 + 12 * EntryCount();
}
