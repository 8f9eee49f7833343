// Sample sizes ("stsz"): one 32-bit size per sample, or one size for all.
#pragma once

#include "atom/CMp4Atom.h"

class CMp4StszAtom : public CMp4Atom
{
public:
    explicit CMp4StszAtom(IBaseIO* writer);

    void Write() override;
    uint32_t GetSize() override;
    // Sum of all sample sizes.
    virtual uint64_t GetTotalSampleSize();

    // Makes room for one more size: AddSample then cannot fail.
    void Reserve();
    void AddSample(uint32_t size);
    // True, with that size, when the table holds samples that all have the
    // same non-zero size. Size 0 in the box means "a table follows", so a
    // common size of 0 is listed. Kept up to date sample by sample.
    bool GetUniformSize(uint32_t& size);

private:
    uint64_t m_totalSize = 0;
    // The first sample's size, and whether every later one equals it.
    uint32_t m_firstSize = 0;
    bool m_allEqual = true;
};
