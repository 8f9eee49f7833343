// Track reference box ("tref") and its reference type boxes: the video track
// refers to the timecode track through a "tmcd" entry.
#pragma once

#include <cstdint>
#include <vector>

#include "atom/CMp4Atom.h"

// One reference type box: the type's code followed by the referenced ids.
class CMp4RefTrackTypeAtom : public CMp4Atom
{
public:
    // Number of ids one type box holds.
    static constexpr uint32_t kMaxTrackIds = 8;
    // The "tmcd" reference type.
    static constexpr int32_t kTypeTimeCode = 10;

    explicit CMp4RefTrackTypeAtom(IBaseIO* writer);
    // A copy carries the stream, the type and the ids.
    CMp4RefTrackTypeAtom(const CMp4RefTrackTypeAtom& other) = default;
    CMp4RefTrackTypeAtom& operator=(const CMp4RefTrackTypeAtom& other) = default;

    // 8 + 4 per id held.
    void Write() override;
    uint32_t GetSize() override;

    // Types 0..10 are stored; any other value is ignored.
    void SetType(int32_t type);
    bool HasTrackId(uint32_t id) const;
    // Appends the id unless it is held already or all eight places are taken.
    void AddTrackId(uint32_t id);

private:
    uint32_t m_type = kTypeTimeCode;
    uint32_t m_trackIds[kMaxTrackIds] = {};
    uint32_t m_count = 0;
};

class CMp4RefTrakAtom : public CMp4Atom
{
public:
    explicit CMp4RefTrakAtom(IBaseIO* writer);

    // "tref" { type boxes in the order added }.
    void Write() override;
    uint32_t GetSize() override;

    // Appends a copy of the type box.
    void AddType(const CMp4RefTrackTypeAtom& type);
    // Drops every type box.
    void Clear();

private:
    std::vector<CMp4RefTrackTypeAtom> m_types;
};
