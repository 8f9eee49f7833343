/*
 * Collects key names and writes them as the "keys" box directly to the writer. AddKey numbers
 * entries from 1 and none is removed, so an index stays valid and m_nextIndex - 1 is the entry
 * count.
 */
#include "ilst/CMp4KeysAtom.h"

#include <cstring>

#include <spdlog/spdlog.h>

uint64_t CMp4KeysAtom::Size() const
{
    // Header 8, version and flags 4, count 4. One key "com.a" makes 16 + 8 + 5 = 29.
    uint64_t size = 16;
    for (const _KEY_ENTRY& entry : m_entries)
        size += 8 + entry.key.size();
    return size;
}

uint32_t CMp4KeysAtom::AddKey(const char* key, const char* keyNamespace)
{
    if (!key)
        return 0;
    // Every entry carries exactly four namespace bytes.
    if (keyNamespace && strnlen(keyNamespace, 4) < 4) {
        SPDLOG_ERROR("metadata key \"{}\": namespace \"{}\" is shorter than four bytes", key, keyNamespace);
        return 0;
    }
    const size_t keyLength = strlen(key);
    if (Size() + 8 + keyLength > kMaxSize) {
        SPDLOG_ERROR("metadata key \"{}\": the key does not fit in the metadata box", key);
        return 0;
    }
    // A repeated key gets an entry and index of its own.
    m_entries.push_back(_KEY_ENTRY{std::string(key, keyLength), keyNamespace ? keyNamespace : "mdta"});
    return m_nextIndex++;
}

void CMp4KeysAtom::Write()
{
    const int64_t start = m_writer->Tell();
    m_writer->WriteUInt32(8);
    WriteType(m_writer, "keys");
    m_writer->WriteUInt32(0);  // version, flags
    m_writer->WriteUInt32(m_nextIndex - 1);
    for (const _KEY_ENTRY& entry : m_entries) {
        m_writer->WriteUInt32(uint32_t(8 + entry.key.size()));
        // A longer namespace is cut to four bytes here, as Size() assumes.
        m_writer->WriteBytes(entry.keyNamespace.data(), 4);
        m_writer->WriteBytes(entry.key.data(), uint32_t(entry.key.size()));
    }
    PatchSize(uint64_t(start));
}
