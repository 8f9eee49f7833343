/*
 * Collects metadata items in memory and writes them as one "ilst" box, assembled in m_buffer and
 * passed to the writer by a single flush. SetNamedItem and AddKeyedItem test Size() plus the new
 * item against kMaxSize before storing, which is what lets GetSize and Write narrow sizes to 32
 * bits. Size() and Write() go through the same two lists and must count and skip the same items,
 * so a change to one needs the same change in the other.
 */
#include "ilst/CMp4IlstAtom.h"

#include <cstring>

#include <spdlog/spdlog.h>

namespace {

// Box bytes around an item's value: item header 8, "data" header 8, type and
// locale 8.
constexpr uint64_t kItemOverhead = 24;

// These values go unchanged into the type field of the "data" box.
enum : int32_t { kTypeRaw = 0, kTypeText = 1, kTypeInt = 21 };

// The strings are literals, so the atom's entries keep these pointers without owning them.
struct NamedEntry
{
    const char* code;
    const char* name;
};

// The code bytes are split from the letters so that no hex escape runs on.
const NamedEntry kNamedEntries[] = {
    {"\xA9" "nam", "title"},
    {"\xA9" "ART", "artist"},
    {"\x07" "ART", "album_artist"},
    {"\xA9" "wrt", "composer"},
    {"\xA9" "alb", "album"},
    {"\xA9" "day", "date"},
    {"\xA9" "too", "encoding_tool"},
    {"\xA9" "cmt", "comment"},
    {"\xA9" "gen", "genre"},
    {"\xA9" "cpy", "copyright"},
    {"\xA9" "grp", "grouping"},
    {"\xA9" "lyr", "lyrics"},
    {"desc", "description"},
    {"ldes", "synopsis"},
    {"tvsh", "show"},
    {"tven", "episode_id"},
    {"tvnn", "network"},
};

// Bytes of the value as written for a keyed item; types other than 0, 1 and
// 21 are never written.
uint64_t KeyedValueBytes(const CMp4IlstAtom::_KEY_DATA& item)
{
    // Must give the number of bytes the matching Write...Item method emits after the header.
    switch (item.type) {
    case kTypeRaw: return item.length;
    // The stored copy ends in a NUL that is not written: "abc" is held as 4 bytes and counts as 3.
    // AddKeyedItem stores at least the NUL, so this cannot wrap.
    case kTypeText: return item.data.size() - 1;
    case kTypeInt: return 4;
    default: return 0;
    }
}

}  // namespace

CMp4IlstAtom::CMp4IlstAtom(IBaseIO* writer) : CMp4Atom(writer)
{
    m_namedItems.reserve(sizeof(kNamedEntries) / sizeof(kNamedEntries[0]));
    // The table order is also the order in which set entries are written. The list keeps this
    // length afterwards; setting and clearing only touch the value.
    for (const NamedEntry& entry : kNamedEntries)
        m_namedItems.push_back(_META_DATA{entry.code, entry.name, nullptr});
}

uint64_t CMp4IlstAtom::Size() const
{
    // The 8 bytes are the box's own header. With just a title "abc" the sum is 8 + 24 + 3 = 35.
    uint64_t size = 8;
    for (const _META_DATA& item : m_namedItems)
        if (item.value)
            size += kItemOverhead + strlen(item.value.get());
    // Items of other types count nothing here because Write emits nothing for them.
    for (const _KEY_DATA& item : m_keyItems)
        if (item.type == kTypeRaw || item.type == kTypeText || item.type == kTypeInt)
            size += kItemOverhead + KeyedValueBytes(item);
    return size;
}

bool CMp4IlstAtom::AddKeyedItem(int32_t keyIndex, const void* value, uint32_t length, int32_t type)
{
    if (!value)
        return false;
    _KEY_DATA item{{}, type, keyIndex, 0};
    const auto* bytes = static_cast<const uint8_t*>(value);
    if (type == kTypeRaw || type == kTypeInt) {
        // The integer is read as a whole 32-bit value when written.
        if (type == kTypeInt && length != 4)
            return false;
        // The sum is formed in 64 bits, so a length near the 32-bit limit cannot wrap past the
        // check.
        if (Size() + kItemOverhead + length > kMaxSize)
            return false;
        item.data.assign(bytes, bytes + length);
        item.length = length;
    } else if (type == kTypeText) {
        // For text the length argument is ignored: the value must be NUL-terminated, and
        // item.length stays 0.
        const size_t textLength = strlen(static_cast<const char*>(value));
        if (Size() + kItemOverhead + textLength > kMaxSize)
            return false;
        // The NUL is kept because Write reads the bytes back as a C string and KeyedValueBytes
        // subtracts it.
        item.data.assign(bytes, bytes + textLength + 1);
    }
    // Any other type is kept without its bytes: its box is never written, and
    // its value has no known extent to copy.
    m_keyItems.push_back(std::move(item));
    return true;
}

bool CMp4IlstAtom::SetNamedItem(const char* key, const char* text)
{
    if (!key)
        return false;
    for (_META_DATA& item : m_namedItems) {
        if (strcmp(key, item.code) != 0 && strcmp(key, item.name) != 0)
            continue;
        // Clearing succeeds even when the entry had no value.
        if (!text) {
            item.value.reset();
            return true;
        }
        const size_t textLength = strlen(text);
        const uint64_t oldSize = item.value ? kItemOverhead + strlen(item.value.get()) : 0;
        // The old value is taken off first, since the new one replaces it. Going from "abc" to a
        // 5-byte text gives 35 - 27 + 24 + 5 = 37. Size() already includes oldSize, so the
        // subtraction cannot wrap.
        if (Size() - oldSize + kItemOverhead + textLength > kMaxSize) {
            SPDLOG_ERROR("metadata key \"{}\": the item does not fit in the metadata box", key);
            return false;  // the old value stays
        }
        // Copied before the old value is released, so an allocation that throws leaves the entry
        // unchanged.
        std::unique_ptr<char[]> copy(new char[textLength + 1]);
        memcpy(copy.get(), text, textLength + 1);
        item.value = std::move(copy);
        return true;
    }
    SPDLOG_ERROR("unknown metadata key \"{}\"", key);
    return false;
}

void CMp4IlstAtom::Write()
{
    // Assembled anew in an emptied buffer, even after a write that failed
    // half-way and left bytes or an error state behind.
    if (m_buffer.GetLength() != 0 || !m_buffer.IsOpen()) {
        m_buffer.Close();
        m_buffer.Open(m_writer);
    }
    const int64_t start = m_buffer.Tell();
    // Placeholder for the size, which is patched once the items are in the buffer.
    m_buffer.WriteUInt32(8);
    WriteType(&m_buffer, "ilst");
    for (const _META_DATA& item : m_namedItems)
        if (item.value)
            WriteNamedItem(item.code, item.value.get());
    for (const _KEY_DATA& item : m_keyItems) {
        switch (item.type) {
        case kTypeRaw:
            WriteBinaryItem(item.keyIndex, item.data.data(), item.length);
            break;
        case kTypeText:
            WriteTextItem(item.keyIndex, reinterpret_cast<const char*>(item.data.data()));
            break;
        case kTypeInt: {
            int32_t value;
            // The vector holds exactly 4 bytes here, as AddKeyedItem refuses other lengths. They
            // are in machine order, hence a copy into an integer and not a raw byte write.
            memcpy(&value, item.data.data(), sizeof(value));
            WriteIntItem(item.keyIndex, value);
            break;
        }
        // The key keeps its place in "keys", so the indexes of later items do not shift.
        default:
            SPDLOG_ERROR("unknown meta data type:{}", item.type);
            break;
        }
    }
    PatchBufferSize(uint64_t(start));
    // Empties the buffer but keeps its block, so a following Write starts at position 0 without
    // allocating again.
    m_buffer.Flush();
}

// Writes the 24 bytes that kItemOverhead stands for; the caller must follow with exactly valueSize
// bytes. For a 3-byte value the item box is 27 bytes and the "data" box inside it 19.
void CMp4IlstAtom::WriteItemHeader(const char* type, int32_t keyIndex, uint32_t valueSize,
                                   uint32_t dataType)
{
    m_buffer.WriteUInt32(valueSize + uint32_t(kItemOverhead));
    // A keyed item has no four-letter type: its key index takes that place.
    if (type)
        WriteType(&m_buffer, type);
    else
        m_buffer.WriteUInt32(uint32_t(keyIndex));
    m_buffer.WriteUInt32(valueSize + 16);
    WriteType(&m_buffer, "data");
    m_buffer.WriteUInt32(dataType);
    m_buffer.WriteUInt32(0);  // locale
}

void CMp4IlstAtom::WriteNamedItem(const char* code, const char* text)
{
    const auto length = uint32_t(strlen(text));
    // The key index 0 is a filler, unused when a code is given.
    WriteItemHeader(code, 0, length, kTypeText);
    m_buffer.WriteBytes(text, length);
}

void CMp4IlstAtom::WriteTextItem(int32_t keyIndex, const char* text)
{
    const auto length = uint32_t(strlen(text));
    WriteItemHeader(nullptr, keyIndex, length, kTypeText);
    m_buffer.WriteBytes(text, length);
}

void CMp4IlstAtom::WriteBinaryItem(int32_t keyIndex, const uint8_t* bytes, uint32_t length)
{
    WriteItemHeader(nullptr, keyIndex, length, kTypeRaw);
    m_buffer.WriteBytes(bytes, length);
}

void CMp4IlstAtom::WriteIntItem(int32_t keyIndex, int32_t value)
{
    WriteItemHeader(nullptr, keyIndex, 4, kTypeInt);
    m_buffer.WriteUInt32(uint32_t(value));
}
