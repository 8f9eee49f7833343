#include "stbl/CMp4StscAtom.h"

#include <cstddef>

CMp4StscAtom::CMp4StscAtom(IBaseIO* writer) : CMp4Atom(writer) {}

void CMp4StscAtom::AddSample(bool newChunk)
{
    if (newChunk)
        m_chunkSamples.push_back(1);
    else if (!m_chunkSamples.empty())
        ++m_chunkSamples.back();
}

void CMp4StscAtom::Write()
{
    const int64_t start = m_buffer.Tell();
    m_buffer.WriteUInt32(12);
    WriteType(&m_buffer, "stsc");
    m_buffer.WriteUInt32(0);
    const int64_t countPos = m_buffer.Tell();
    m_buffer.WriteUInt32(1);

    int32_t previous = 0;
    uint32_t count = 0;
    for (std::size_t i = 0; i < m_chunkSamples.size(); ++i) {
        if (m_chunkSamples[i] == previous)
            continue;
        m_buffer.WriteUInt32(uint32_t(i + 1));
        m_buffer.WriteUInt32(uint32_t(m_chunkSamples[i]));
        m_buffer.WriteUInt32(1);
        previous = m_chunkSamples[i];
        ++count;
    }

    const int64_t end = m_buffer.Tell();
    m_buffer.Seek(countPos, 0);
    m_buffer.WriteUInt32(count);
    m_buffer.Seek(end, 0);
    PatchBufferSize(uint64_t(start));
    m_buffer.Flush();
}

uint32_t CMp4StscAtom::CountEntries() const
{
    int32_t previous = 0;
    uint32_t count = 0;
    for (int32_t samples : m_chunkSamples) {
        if (samples != previous) {
            previous = samples;
            ++count;
        }
    }
    return count;
}

uint32_t CMp4StscAtom::GetSize()
{
    return 16 + 12 * CountEntries();
}
