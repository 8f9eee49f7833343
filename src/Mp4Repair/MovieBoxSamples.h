// Reads how many samples a movie box already in a file describes, without
// trusting any of its sizes.
#pragma once

#include <cstdint>

class IBaseIO;

// True when a well-formed movie box starts at pos and ends inside the file of
// fileSize bytes, with every track's trak/mdia/minf/stbl/stsz inside its
// parent and each sample size table holding the entries it counts; count is
// then the sum of the tracks' sample counts. False for anything else,
// including a read that fails. Moves the stream's position.
bool CountMovieBoxSamples(IBaseIO& file, uint64_t pos, uint64_t fileSize, uint64_t& count);
