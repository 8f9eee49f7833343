// keys: the list of keys that the keyed items of "ilst" refer to by index.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "atom/CMp4Atom.h"
#include "ilst/CMp4IlstAtom.h"

class CMp4KeysAtom : public CMp4Atom
{
public:
    // Largest box, so that "udta" (53 bytes of headers around "keys" and
    // "ilst") stays within a 32-bit size next to the largest "ilst".
    static constexpr uint64_t kMaxSize = 0xFFFFFFFFull - 53 - CMp4IlstAtom::kMaxSize;

    struct _KEY_ENTRY
    {
        std::string key;
        std::string keyNamespace;
    };

    explicit CMp4KeysAtom(IBaseIO* writer) : CMp4Atom(writer) {}

    // Appends the key under the namespace ("mdta" when null) and returns its
    // 1-based index; 0, with nothing added, for a namespace shorter than four
    // bytes or a key the box cannot hold.
    uint32_t AddKey(const char* key, const char* keyNamespace);

    void Write() override;
    uint32_t GetSize() override { return uint32_t(Size()); }

private:
    uint64_t Size() const;

    uint32_t m_nextIndex = 1;
    std::vector<_KEY_ENTRY> m_entries;
};
