// What every fuzz target shares: a reader over the fuzzed bytes, an output
// held in memory behind the caller's callbacks, the fixture streams split
// into frames, a scratch directory for files, and quiet logging.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kvmp4.h"

namespace fuzz {

using Bytes = std::vector<uint8_t>;

// Takes values off the front of the input; past its end every value is 0
// and every byte run is empty.
class Input
{
public:
    Input(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

    bool Empty() const { return m_pos >= m_size; }
    size_t Remaining() const { return m_size - m_pos; }
    uint8_t U8();
    uint16_t U16();
    uint32_t U32();
    // Up to length bytes (fewer at the end of the input).
    const uint8_t* Take(size_t length, size_t* taken);
    // Everything left.
    const uint8_t* Rest(size_t* taken) { return Take(Remaining(), taken); }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

// A byte image written through EXTERNAL_IO_FUNC: writes land at the
// position (the image grows with zeros as needed), seeks go anywhere.
struct MemoryFile
{
    Bytes bytes;
    int64_t position = 0;
    // Called on every flush with the image as it stands.
    void (*onFlush)(MemoryFile& file) = nullptr;
    // Called on every write, before the bytes are stored.
    void (*onWrite)(MemoryFile& file, const uint8_t* data, uint32_t count) = nullptr;
    void* user = nullptr;
};

// Callbacks over the MemoryFile passed as param1/param2 (low and high half
// of its address) to the create call; see CreateInMemory.
extern const EXTERNAL_IO_FUNC kMemoryIo;

// Creates a recording whose output is file (emptied first).
int CreateInMemory(MemoryFile& file, const char* path, uint8_t flags, void** handle);

// The fixture streams: Annex B access units (split at their delimiters),
// whole ADTS frames, and the same frames without their headers.
struct Fixtures
{
    std::vector<Bytes> h264, hevc, adts, raw;
    // The parameter sets of the first access unit of each stream (NAL units
    // without start codes).
    Bytes h264Sps, h264Pps, hevcVps, hevcSps, hevcPps;
};
const Fixtures& GetFixtures();

// NAL units (without start codes) of an Annex B byte string.
std::vector<Bytes> SplitNalUnits(const uint8_t* data, size_t size);

// A directory of this process's own under /dev/shm (else TMPDIR, else
// /tmp), removed at exit.
const std::string& ScratchDir();
Bytes ReadFileBytes(const std::string& path);
// False when the file cannot be written in full.
bool WriteFileBytes(const std::string& path, const uint8_t* data, size_t size);
bool FileExists(const std::string& path);

// Silences the library: its log lines and the lines it prints to standard
// output. Call from LLVMFuzzerInitialize.
void QuietLibrary();

}  // namespace fuzz
