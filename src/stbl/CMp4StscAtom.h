// Sample to chunk ("stsc"): samples per chunk, one entry wherever the count
// changes. The own buffer keeps the count of every closed chunk as a varint
// (7 bits a byte, most chunks take one byte); the entries are counted as
// chunks close and streamed out at every write.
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
    uint32_t EntryCount() const;

    uint64_t m_chunks = 0;
    // Samples of the last chunk, which is still open.
    uint32_t m_lastSamples = 0;
    // Entries of the closed chunks, and the sample count of the last closed
    // chunk (0 when there is none).
    uint32_t m_closedEntries = 0;
    uint32_t m_beforeLast = 0;
};
