// Sample to chunk ("stsc"): samples per chunk, one entry wherever the count
// changes. The per-chunk counts are kept in the own buffer (native 32-bit
// words); the entries are counted as chunks close and streamed out at every
// write.
#pragma once

#include "atom/CMp4Atom.h"

class CMp4StscAtom : public CMp4Atom
{
public:
    explicit CMp4StscAtom(IBaseIO* writer);

    void Write() override;
    uint32_t GetSize() override;

    // Makes room for one more chunk: AddSample then cannot fail.
    void Reserve();
    // One sample; newChunk opens a chunk with it. A sample before the first
    // chunk is counted in no chunk.
    void AddSample(bool newChunk);

private:
    uint64_t ChunkCount() const { return m_buffer.GetLength() / 4; }
    uint32_t ChunkSamples(uint64_t chunk) const;
    uint32_t EntryCount() const;

    // Entries of all chunks but the last one, and the sample count of the
    // chunk before the last one (0 when there is none).
    uint32_t m_closedEntries = 0;
    uint32_t m_beforeLast = 0;
};
