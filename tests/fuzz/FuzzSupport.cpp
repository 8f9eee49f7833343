/*
 * Supplies the fuzz targets with input values, in-memory output and fixture data. Input hands out
 * bytes from front to back. The Memory functions behave as a file over a MemoryFile, whose address
 * CreateInMemory splits into two 32-bit parameters and MemoryOpen joins again. GetFixtures and
 * ScratchDir do their work on the first call and return the same object afterwards, and both abort
 * when their files or directory cannot be had.
 */
#include "FuzzSupport.h"

#include <spdlog/spdlog.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "AccessUnits.h"
#include "mp4/Logging.h"

namespace fuzz {

uint8_t Input::U8()
{
    return m_pos < m_size ? m_data[m_pos++] : 0;
}

// Big-endian: 01 02 gives 258, and a lone last byte 01 gives 256. The high byte is read in its own
// statement because the operands of | have no fixed order of evaluation.
uint16_t Input::U16()
{
    const uint16_t high = U8();
    return uint16_t(high << 8 | U8());
}

uint32_t Input::U32()
{
    const uint32_t high = U16();
    return high << 16 | U16();
}

// The result points into the input and is not a copy. Asking for 10 bytes with 3 left sets taken
// to 3 and leaves the input empty.
const uint8_t* Input::Take(size_t length, size_t* taken)
{
    *taken = length < Remaining() ? length : Remaining();
    const uint8_t* at = m_data + m_pos;
    m_pos += *taken;
    return at;
}

namespace {

MemoryFile* FileOf(void* handle)
{
    return static_cast<MemoryFile*>(handle);
}

bool MemoryOpen(void** handle, const wchar_t*, uint32_t low, uint32_t high)
{
    *handle = reinterpret_cast<MemoryFile*>(uintptr_t(high) << 32 | low);
    return true;
}

// The MemoryFile belongs to the caller, so its bytes stay readable after the recording is closed.
int MemoryClose(void*)
{
    return 0;
}

int64_t MemoryTell(void* handle)
{
    return FileOf(handle)->position;
}

// A seek past the end is accepted and leaves the image's size alone; a target below zero returns
// -1 and keeps the old position.
int MemorySeek(void* handle, int64_t offset, int origin)
{
    MemoryFile* file = FileOf(handle);
    const int64_t base = origin == 0 ? 0 : origin == 1 ? file->position : int64_t(file->bytes.size());
    if (base + offset < 0)
        return -1;
    file->position = base + offset;
    return 0;
}

int MemoryFlush(void* handle)
{
    MemoryFile* file = FileOf(handle);
    if (file->onFlush)
        file->onFlush(*file);
    return 0;
}

// All or nothing: with 10 bytes held and the position at 8, a read of 4 returns 0, copies nothing
// and does not move.
int MemoryRead(void* handle, void* dst, uint32_t count)
{
    MemoryFile* file = FileOf(handle);
    if (uint64_t(file->position) + count > file->bytes.size())
        return 0;
    memcpy(dst, file->bytes.data() + file->position, count);
    file->position += count;
    return 1;
}

int MemoryWrite(void* handle, const void* src, uint32_t count)
{
    MemoryFile* file = FileOf(handle);
    const auto* bytes = static_cast<const uint8_t*>(src);
    // Runs ahead of the size limit, so the callback also sees writes that are then refused.
    if (file->onWrite)
        file->onWrite(*file, bytes, count);
    const uint64_t end = uint64_t(file->position) + count;
    // Safe-mode steps are fuzzed small; anything far beyond is a fault of
    // the recording, not a file to hold.
    if (end > (uint64_t(1) << 28))
        return 0;
    // Writing 2 bytes at position 10 of a 4-byte image makes it 12 bytes long, with zeros in 4 to
    // 9.
    if (end > file->bytes.size())
        file->bytes.resize(end);
    if (count)
        memcpy(file->bytes.data() + file->position, bytes, count);
    file->position = int64_t(end);
    return 1;
}

Bytes Slice(const Bytes& s, size_t begin, size_t end)
{
    return Bytes(s.begin() + long(begin), s.begin() + long(end));
}

// Each frame goes into both lists, so the same index means the same frame with and without its
// header. Splitting stops at the first header or length that does not fit.
void SplitAdts(const Bytes& s, Fixtures& f)
{
    size_t pos = 0;
    while (pos + 7 <= s.size() && s[pos] == 0xFF && (s[pos + 1] & 0xF0) == 0xF0) {
        // The 13-bit length includes the header: bytes 3 to 5 ending in bits 00, 0x2E and 0x60
        // give 46 * 8 + 3 = 371.
        const size_t length = size_t(s[pos + 3] & 3) << 11 | size_t(s[pos + 4]) << 3 | s[pos + 5] >> 5;
        const size_t header = (s[pos + 1] & 1) ? 7 : 9;
        // Also stops on a length of 0, which would otherwise keep pos in place forever.
        if (length <= header || pos + length > s.size())
            break;
        f.adts.push_back(Slice(s, pos, pos + length));
        f.raw.push_back(Slice(s, pos + header, pos + length));
        pos += length;
    }
}

// The first NAL unit of the given type in the access unit.
Bytes FindNal(const Bytes& unit, bool hevc, int type)
{
    for (const Bytes& nal : SplitNalUnits(unit.data(), unit.size())) {
        // The type sits in different bits per codec: 0x67 & 0x1F is 7 in H.264, and (0x40 >> 1) &
        // 0x3F is 32 in HEVC.
        if (!nal.empty() && (hevc ? (nal[0] >> 1) & 0x3F : nal[0] & 0x1F) == type)
            return nal;
    }
    return {};
}

Bytes ReadFixture(const char* name)
{
    const Bytes bytes = ReadFileBytes(std::string(KVMP4_TEST_DATA) + "/" + name);
    if (bytes.empty()) {
        fprintf(stderr, "fixture %s missing\n", name);
        abort();
    }
    return bytes;
}

void RemoveScratch()
{
    std::error_code ignored;
    std::filesystem::remove_all(ScratchDir(), ignored);
}

}  // namespace

const EXTERNAL_IO_FUNC kMemoryIo = {MemoryOpen, MemoryClose, MemoryTell, MemorySeek,
                                    MemoryFlush, MemoryRead, MemoryWrite};

// The library gets only the address, so file must neither move nor die while the handle is open.
// Its callbacks are kept.
int CreateInMemory(MemoryFile& file, const char* path, uint8_t flags, void** handle)
{
    file.bytes.clear();
    file.position = 0;
    const auto address = uintptr_t(&file);
    return mp4_create_file_adv_ex(path, flags, uint32_t(address), uint32_t(address >> 32), MP4_IO_EXTERNAL,
                                  &kMemoryIo, handle);
}

// Bytes before the first start code are dropped. 00 00 00 01 67 00 00 00 01 68 yields the units 67
// and 68.
std::vector<Bytes> SplitNalUnits(const uint8_t* data, size_t size)
{
    std::vector<Bytes> units;
    size_t start = SIZE_MAX;
    size_t i = 0;
    while (i + 3 <= size) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            if (start != SIZE_MAX) {
                size_t end = i;
                // Zeros before a start code are padding or the first byte of a four-byte start
                // code, not part of the unit.
                while (end > start && data[end - 1] == 0)
                    --end;
                units.emplace_back(data + start, data + end);
            }
            i += 3;
            start = i;
        } else {
            ++i;
        }
    }
    if (start != SIZE_MAX && start < size)
        units.emplace_back(data + start, data + size);
    return units;
}

const Fixtures& GetFixtures()
{
    static const Fixtures fixtures = [] {
        Fixtures f;
        f.h264 = interop::AccessUnits(ReadFixture("h264.264"), false);
        f.hevc = interop::AccessUnits(ReadFixture("hevc.265"), true);
        SplitAdts(ReadFixture("aac.adts"), f);
        f.h264Sps = FindNal(f.h264.at(0), false, 7);
        f.h264Pps = FindNal(f.h264.at(0), false, 8);
        f.hevcVps = FindNal(f.hevc.at(0), true, 32);
        f.hevcSps = FindNal(f.hevc.at(0), true, 33);
        f.hevcPps = FindNal(f.hevc.at(0), true, 34);
        return f;
    }();
    return fixtures;
}

const std::string& ScratchDir()
{
    static const std::string dir = [] {
        std::string base = "/dev/shm";
        struct stat st;
        if (stat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || access(base.c_str(), W_OK) != 0) {
            const char* tmp = getenv("TMPDIR");
            base = tmp && *tmp ? tmp : "/tmp";
        }
        std::string pattern = base + "/kvmp4-fuzz-XXXXXX";
        if (!mkdtemp(pattern.data())) {
            perror("mkdtemp");
            abort();
        }
        return pattern;
    }();
    // Registered after dir is built: exit handlers run in reverse order, so RemoveScratch still
    // finds the string alive.
    static const bool registered = atexit(RemoveScratch) == 0;
    (void)registered;
    return dir;
}

// An unreadable file and an empty one both come back as empty bytes.
Bytes ReadFileBytes(const std::string& path)
{
    Bytes bytes;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f)
        return bytes;
    uint8_t block[65536];
    size_t n = 0;
    while ((n = fread(block, 1, sizeof block, f)) > 0)
        bytes.insert(bytes.end(), block, block + n);
    fclose(f);
    return bytes;
}

bool WriteFileBytes(const std::string& path, const uint8_t* data, size_t size)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool written = size == 0 || fwrite(data, 1, size, f) == size;
    // Buffered data may fail to reach the file only at the close, so its result counts too; it
    // stands first so that the file is closed in either case.
    return fclose(f) == 0 && written;
}

bool FileExists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

void QuietLibrary()
{
    // The byte streams and the journal reader print with printf.
    if (!freopen("/dev/null", "w", stdout))
        abort();
    SetupLogging();
    spdlog::set_level(spdlog::level::off);
}

}  // namespace fuzz
