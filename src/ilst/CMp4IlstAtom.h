// ilst: the item list of the metadata, with the fixed named entries (always
// text) and the keyed items whose boxes are typed by their index in "keys".
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "atom/CMp4Atom.h"

class CMp4IlstAtom : public CMp4Atom
{
public:
    // Largest box the own buffer can assemble; items that would make the box
    // bigger are refused.
    static constexpr uint64_t kMaxSize = CBufferIO::kMaxSize - 1;

    // One fixed entry: its four code bytes (the item's box type, NUL after
    // them), its key name and the owned text (null while it has none).
    struct _META_DATA
    {
        const char* code;
        const char* name;
        std::unique_ptr<char[]> value;
    };

    // One keyed item: the owned copy of the value (text keeps its NUL), the
    // data type, the 1-based index of its key, and the byte count copied for
    // types 0 and 21 (0 for every other type).
    struct _KEY_DATA
    {
        std::vector<uint8_t> data;
        int32_t type;
        int32_t keyIndex;
        uint32_t length;
    };

    explicit CMp4IlstAtom(IBaseIO* writer);

    // Stores a keyed item. False for a null value, a type-21 value whose
    // length is not 4, or an item the box cannot hold.
    bool AddKeyedItem(int32_t keyIndex, const void* value, uint32_t length, int32_t type);
    // Sets (or with null text clears) the fixed entry named by its code or
    // key name. False for an unknown key or text the box cannot hold.
    bool SetNamedItem(const char* key, const char* text);

    void Write() override;
    uint32_t GetSize() override { return uint32_t(Size()); }

private:
    uint64_t Size() const;

    void WriteNamedItem(const char* code, const char* text);
    void WriteTextItem(int32_t keyIndex, const char* text);
    void WriteBinaryItem(int32_t keyIndex, const uint8_t* bytes, uint32_t length);
    void WriteIntItem(int32_t keyIndex, int32_t value);
    // Item box header and the "data" box header in the own buffer.
    void WriteItemHeader(const char* type, int32_t keyIndex, uint32_t valueSize, uint32_t dataType);

    std::vector<_KEY_DATA> m_keyItems;
    std::vector<_META_DATA> m_namedItems;
};
