/*
 * Routes each metadata item by its key to the keyed or the named side, then writes the handler,
 * the optional key list and the item list inside one "meta" box. The keyed path adds the key
 * first, because the item needs its index.
 */
#include "ilst/CMp4MetaAtom.h"

#include <cstring>

#include <spdlog/spdlog.h>

#include "kvmp4.h"

namespace {
// Header and version/flags of "meta" (12) plus its handler box (33).
constexpr uint32_t kMetaFixedSize = 12 + 33;
}  // namespace

bool CMp4MetaAtom::SetMetaData(const char* key, const void* value, uint32_t length,
                               int32_t dataType, const char* keyNamespace)
{
    if (!key)
        return false;
    if (strncmp(key, "com.", 4) == 0) {
        const uint32_t index = m_keys.AddKey(key, keyNamespace);
        if (index == 0)
            return false;
        // Set before the item is tried: once a key is listed, GetSize and Write must include
        // "keys".
        m_hasKeys = true;
        // A refused item leaves its key listed.
        if (m_ilst.AddKeyedItem(int32_t(index), value, length, dataType))
            return true;
        // AddKeyedItem reports only false, so the cause is worked out here in the order of its own
        // checks.
        if (!value)
            SPDLOG_ERROR("metadata key \"{}\" has no value", key);
        else if (dataType == MP4_DATA_INT32 && length != 4)
            SPDLOG_ERROR("metadata key \"{}\": a 32-bit integer takes 4 bytes, not {}", key, length);
        else
            SPDLOG_ERROR("metadata key \"{}\": the item does not fit in the metadata box", key);
        return false;
    }
    return m_ilst.SetNamedItem(key, static_cast<const char*>(value));
}

uint32_t CMp4MetaAtom::GetSize()
{
    // With no items this is 45 + 8 = 53.
    return kMetaFixedSize + (m_hasKeys ? m_keys.GetSize() : 0) + m_ilst.GetSize();
}

void CMp4MetaAtom::Write()
{
    const int64_t start = m_writer->Tell();
    m_writer->WriteUInt32(8);
    WriteType(m_writer, "meta");
    m_writer->WriteUInt32(0);  // version, flags
    WriteHdlr();
    if (m_hasKeys)
        m_keys.Write();
    m_ilst.Write();
    PatchSize(uint64_t(start));
}

void CMp4MetaAtom::WriteHdlr()
{
    // Eight 4-byte fields and the one-byte name.
    m_writer->WriteUInt32(33);
    WriteType(m_writer, "hdlr");
    m_writer->WriteUInt32(0);  // version, flags
    m_writer->WriteUInt32(0);  // pre-defined
    WriteType(m_writer, m_hasKeys ? "mdta" : "mdir");
    WriteType(m_writer, "appl");
    m_writer->WriteUInt32(0);
    m_writer->WriteUInt32(0);
    m_writer->WriteUInt8(0);  // empty name
}
