// Sample to chunk ("stsc"): samples per chunk, one entry wherever the count
// changes. Rebuilt from the per-chunk counts at every write.
#pragma once

#include <vector>

#include "atom/CMp4Atom.h"

class CMp4StscAtom : public CMp4Atom
{
public:
    explicit CMp4StscAtom(IBaseIO* writer);

    void Write() override;
    uint32_t GetSize() override;

    // One sample; newChunk opens a chunk with it. A sample before the first
    // chunk is counted in no chunk.
    void AddSample(bool newChunk);

private:
    uint32_t CountEntries() const;

    std::vector<int32_t> m_chunkSamples;
};
