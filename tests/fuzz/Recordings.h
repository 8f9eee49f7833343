// Unfinished recordings with their journals, made through the API from the
// fixtures: the media files the repair target rebuilds.
#pragma once

#include <string>
#include <vector>

#include "FuzzSupport.h"

namespace fuzz {

// A media file and its journal as they stood on disk while recording.
struct Snapshot
{
    Bytes media;
    Bytes journal;
};

// Reads path and "<path>.info".
Snapshot TakeSnapshot(const std::string& path);

// The same every run: an H.264 + ADTS recording; a large-file one with HEVC,
// raw AAC, CEA-608 captions and timecode; a safe-mode one with small steps
// (movie boxes placed); one with 64-bit times, given parameter sets, raw
// AAC, CEA-708 captions and metadata. Each taken after a journal flush.
const std::vector<Snapshot>& RepairImages();

}  // namespace fuzz
