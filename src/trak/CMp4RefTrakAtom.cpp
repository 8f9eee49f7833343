/*
 * Builds "tref" as a list of typed child boxes, each with its own short list of track ids. A type
 * box is filled through SetType and AddTrackId first and then copied into the parent by AddType,
 * so later changes to the original do not reach the parent. Both levels write a provisional size
 * of 8 and patch it once their content is out.
 */
#include "trak/CMp4RefTrakAtom.h"

namespace {
// Box codes of the reference types 0..10.
const char* const kRefTypeCodes[] = {"hint", "cdsc", "font", "hind", "vdep", "vplx",
                                     "subt", "chap", "sync", "scpt", "tmcd"};
}  // namespace

CMp4RefTrackTypeAtom::CMp4RefTrackTypeAtom(IBaseIO* writer) : CMp4Atom(writer) {}

void CMp4RefTrackTypeAtom::SetType(int32_t type)
{
    // Write uses m_type as an index into kRefTypeCodes, so the range check keeps that lookup
    // inside the table.
    if (type >= 0 && type <= kTypeTimeCode)
        m_type = uint32_t(type);
}

bool CMp4RefTrackTypeAtom::HasTrackId(uint32_t id) const
{
    for (uint32_t i = 0; i < m_count; ++i) {
        if (m_trackIds[i] == id)
            return true;
    }
    return false;
}

void CMp4RefTrackTypeAtom::AddTrackId(uint32_t id)
{
    if (HasTrackId(id) || m_count >= kMaxTrackIds)
        return;
    m_trackIds[m_count++] = id;
}

void CMp4RefTrackTypeAtom::Write()
{
    const int64_t start = m_writer->Tell();
    m_writer->WriteUInt32(8);
    WriteType(m_writer, kRefTypeCodes[m_type]);
    for (uint32_t i = 0; i < m_count; ++i)
        m_writer->WriteUInt32(m_trackIds[i]);
    PatchSize(uint64_t(start));
}

uint32_t CMp4RefTrackTypeAtom::GetSize()
{
    // Matches what Write emits: two ids give 8 + 4 * 2 = 16.
    return 8 + 4 * m_count;
}

CMp4RefTrakAtom::CMp4RefTrakAtom(IBaseIO* writer) : CMp4Atom(writer) {}

void CMp4RefTrakAtom::Write()
{
    const int64_t start = m_writer->Tell();
    m_writer->WriteUInt32(8);
    WriteType(m_writer, "tref");
    for (auto& type : m_types)
        type.Write();
    PatchSize(uint64_t(start));
}

uint32_t CMp4RefTrakAtom::GetSize()
{
    uint32_t size = 8;
    for (auto& type : m_types)
        size += type.GetSize();
    return size;
}

void CMp4RefTrakAtom::AddType(const CMp4RefTrackTypeAtom& type)
{
    m_types.push_back(type);
}

void CMp4RefTrakAtom::Clear()
{
    m_types.clear();
}
