#include "stbl/CMp4StscAtom.h"

#include <cstring>

namespace {

void PutBe32(uint8_t* out, uint32_t value)
{
    out[0] = uint8_t(value >> 24);
    out[1] = uint8_t(value >> 16);
    out[2] = uint8_t(value >> 8);
    out[3] = uint8_t(value);
}

}  // namespace

CMp4StscAtom::CMp4StscAtom(IBaseIO* writer) : CMp4Atom(writer) {}

uint32_t CMp4StscAtom::ChunkSamples(uint64_t chunk) const
{
    uint32_t samples;
    memcpy(&samples, m_buffer.GetData() + 4 * chunk, 4);
    return samples;
}

void CMp4StscAtom::Reserve()
{
    m_buffer.EnsureCapacity(4);
}

void CMp4StscAtom::AddSample(bool newChunk)
{
    const uint64_t chunks = ChunkCount();
    if (newChunk) {
        if (chunks != 0) {
            const uint32_t last = ChunkSamples(chunks - 1);
            if (last != m_beforeLast)
                ++m_closedEntries;
            m_beforeLast = last;
        }
        const uint32_t one = 1;
        m_buffer.Write(&one, 4);
    } else if (chunks != 0) {
        const uint32_t samples = ChunkSamples(chunks - 1) + 1;
        memcpy(m_buffer.GetData() + 4 * (chunks - 1), &samples, 4);
    }
}

uint32_t CMp4StscAtom::EntryCount() const
{
    const uint64_t chunks = ChunkCount();
    if (chunks == 0)
        return 0;
    return m_closedEntries + (ChunkSamples(chunks - 1) != m_beforeLast ? 1 : 0);
}

void CMp4StscAtom::Write()
{
    const uint32_t count = EntryCount();
    m_writer->WriteUInt32(16 + 12 * count);
    WriteType(m_writer, "stsc");
    m_writer->WriteUInt32(0);
    m_writer->WriteUInt32(count);

    // The entries go out in blocks, never as a whole second copy.
    uint8_t block[12 * 1024];
    uint32_t used = 0;
    uint32_t previous = 0;
    const uint64_t chunks = ChunkCount();
    for (uint64_t i = 0; i < chunks; ++i) {
        const uint32_t samples = ChunkSamples(i);
        if (samples == previous)
            continue;
        PutBe32(block + used, uint32_t(i + 1));
        PutBe32(block + used + 4, samples);
        PutBe32(block + used + 8, 1);
        used += 12;
        previous = samples;
        if (used == sizeof block) {
            m_writer->WriteBytes(block, used);
            used = 0;
        }
    }
    if (used != 0)
        m_writer->WriteBytes(block, used);
}

uint32_t CMp4StscAtom::GetSize()
{
    return 16 + 12 * EntryCount();
}
