// meta: the metadata box, holding its handler, the key list when keyed items
// exist, and the item list. Every item comes in through SetMetaData.
#pragma once

#include <cstdint>

#include "atom/CMp4Atom.h"
#include "ilst/CMp4IlstAtom.h"
#include "ilst/CMp4KeysAtom.h"

class CMp4MetaAtom : public CMp4Atom
{
public:
    explicit CMp4MetaAtom(IBaseIO* writer) : CMp4Atom(writer), m_ilst(writer), m_keys(writer) {}

    // A key beginning "com." adds a key under the namespace (null: "mdta")
    // and a keyed item of the data type (0 raw bytes of the given length,
    // 1 UTF-8 text, 21 a 32-bit integer in machine order, length 4). Any
    // other key sets or, with a null value, clears one of the fixed text
    // entries; length, type and namespace are not used then. True when the
    // item was stored or cleared.
    bool SetMetaData(const char* key, const void* value, uint32_t length, int32_t dataType,
                     const char* keyNamespace);

    void Write() override;
    uint32_t GetSize() override;

private:
    // The 33-byte handler box: "mdta" with keyed items, else "mdir".
    void WriteHdlr();

    CMp4IlstAtom m_ilst;
    CMp4KeysAtom m_keys;
    bool m_hasKeys = false;
};
