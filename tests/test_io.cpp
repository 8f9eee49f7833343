// Byte streams: big-endian integers, buffer growth and bounds, the file
// streams, the window reader, the caller's table, the lock and the clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "io/CBufferIO.h"
#include "io/CFastFileReader.h"
#include "io/CFileIO.h"
#include "io/CMLock.h"
#include "io/ExternalWriter.h"
#include "io/GetTimeMs.h"

namespace {

std::vector<uint8_t> Bytes(const CBufferIO& io)
{
    return std::vector<uint8_t>(io.GetData(), io.GetData() + io.GetLength());
}

// Runs fn, expects it to throw -1, and returns what it printed.
template <typename Fn>
std::string ExpectThrowMinusOne(Fn fn)
{
    // Capturing starts before fn runs and ends after the catch, so the message is collected even
    // though fn leaves by an exception. If nothing is thrown, thrown stays 0 and the check fails.
    testing::internal::CaptureStdout();
    int thrown = 0;
    try {
        fn();
    } catch (int code) {
        thrown = code;
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(thrown, -1);
    return out;
}

// These are used with regex_match, so the whole output must be one such message and nothing else.
// The source line number is left open. A read past the end has its own shorter form, with one
// newline instead of two.
const std::regex kWriteError(R"(BaseIO : Error - \[line \d+\] Write error .* !\n\n)");
const std::regex kSeekError(R"(BaseIO : Error - \[line \d+\] Seek error .* !\n\n)");
const std::regex kReadEof(R"(\[line \d+\] Read EOF !\n)");

// Gives each test its own directory. The streams take wide paths from Path, while the C and
// filesystem calls that check their work take narrow ones from NPath.
class TempDir : public testing::Test
{
protected:
    void SetUp() override
    {
        dir = std::filesystem::temp_directory_path() /
              ("kvmp4_io_" + std::to_string(::getpid()) + "_" +
               testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::wstring Path(const char* name) const { return (dir / name).wstring(); }
    std::string NPath(const char* name) const { return (dir / name).string(); }

    void WriteFile(const char* name, const std::vector<uint8_t>& data) const
    {
        FILE* f = fopen(NPath(name).c_str(), "wb");
        // Leaves only this helper, not the calling test, which then goes on and fails at its own
        // Open.
        ASSERT_NE(f, nullptr);
        if (!data.empty())
            fwrite(data.data(), 1, data.size(), f);
        fclose(f);
    }

    std::filesystem::path dir;
};

}  // namespace

TEST(BigEndian, WritersAndReaders)
{
    CBufferIO io;
    io.Open(nullptr);
    // 258 is 0x0102, and the cast keeps 0x02.
    io.WriteUInt8(uint8_t(258));  // the low byte
    io.WriteUInt16(258);
    io.WriteUInt24(1);
    // Only the low 24 bits are written: the AA is dropped and BB CC DD remains.
    io.WriteUInt24(0xAABBCCDD);
    io.WriteUInt32(0x01020304);
    io.WriteUInt64(0x0102030405060708ull);
    EXPECT_EQ(Bytes(io), (std::vector<uint8_t>{0x02, 0x01, 0x02, 0x00, 0x00, 0x01, 0xBB, 0xCC, 0xDD,
                                               1, 2, 3, 4, 1, 2, 3, 4, 5, 6, 7, 8}));
    io.Seek(0, 0);
    EXPECT_EQ(io.ReadUInt8(), 0x02);
    EXPECT_EQ(io.ReadUInt16(), 258);
    // Reads across field borders: after 1 + 2 bytes the next four are 00 00 01 from the first
    // 24-bit value and BB from the second.
    EXPECT_EQ(io.ReadUInt32(), 0x000001BBu);
    // 1 + 2 + 3 + 3 bytes lie before the 32-bit value.
    io.Seek(9, 0);
    EXPECT_EQ(io.ReadUInt32(), 0x01020304u);
    EXPECT_EQ(io.ReadUInt64(), 0x0102030405060708ull);
}

// On a stream that was never opened, the calls report false or return 0 and do not throw, so a
// caller can check once at the end of a series of writes.
TEST(BigEndian, StreamNotOpenDoesNothing)
{
    CBufferIO io;  // closed
    uint8_t b = 7;
    EXPECT_FALSE(io.WriteBytes(&b, 1));
    EXPECT_FALSE(io.ReadBytes(&b, 1));
    io.WriteUInt32(5);
    EXPECT_EQ(io.GetLength(), 0u);
    EXPECT_EQ(io.ReadUInt32(), 0u);
}

TEST(BufferIO, GrowthIsGeometricInWholeKiB)
{
    CBufferIO io;
    io.Open(nullptr);
    std::vector<uint8_t> chunk(600, 0x5A);
    io.Write(chunk.data(), 1);
    io.Seek(0, 0);
    // Starts again at position 0, over the single byte from before, so the length ends at 600 +
    // 424 + 1 = 1025 and not 1026.
    io.Write(chunk.data(), 600);  // need 600 -> 2048
    io.Write(chunk.data(), 424);  // need 1024 fits
    io.Write(chunk.data(), 1);    // need 1025 -> 3072
    EXPECT_EQ(io.GetLength(), 1025u);
    // Many small writes keep their order.
    CBufferIO table;
    table.Open(nullptr);
    for (uint32_t i = 0; i < 100000; ++i)
        table.WriteUInt32(i);
    ASSERT_EQ(table.GetLength(), 400000u);
    // Each value takes four bytes, so number 77777 starts at 311108. Reading it back shows that
    // repeated growth neither lost nor moved data.
    table.Seek(4 * 77777, 0);
    EXPECT_EQ(table.ReadUInt32(), 77777u);
}

// A request that is too large must be refused before the existing block is touched, so that the
// data written so far can still be read.
TEST(BufferIO, SizeOf2GiBIsRefusedAndTheDataKept)
{
    CBufferIO io;
    io.Open(nullptr);
    io.WriteUInt32(0xDEADBEEF);
    // Seeking cannot pass the length, so the need is made by a count near 2^32
    // (a 32-bit sum would wrap to a small number).
    const std::string out = ExpectThrowMinusOne([&] { io.EnsureCapacity(0xFFFFFFFEu); });
    // With the position at 4 the need is 4 + 0xFFFFFFFE = 0x100000002. Cut to 32 bits this would
    // be 2, less than the buffer already holds, and the request would wrongly pass.
    EXPECT_TRUE(std::regex_match(out, kWriteError)) << out;
    EXPECT_EQ(io.State(), IBaseIO::kError);
    EXPECT_FALSE(io.IsOpen());
    // The error state blocks further work on the stream, yet length and contents remain as they
    // were.
    ASSERT_EQ(io.GetLength(), 4u);
    ASSERT_NE(io.GetData(), nullptr);
    EXPECT_EQ(io.GetData()[0], 0xDE);
}

// Positions from 0 up to and including the length are valid; being at the length is what appending
// needs. From position 4, an offset of 6 with origin 1 gives 10 and passes, 7 gives 11 and fails.
// From the end, -10 gives 0 and -11 is refused. The unknown origin 5 leaves the position at 4
// without an error.
TEST(BufferIO, SeekBounds)
{
    struct Case {
        int64_t offset;
        int origin;
        bool ok;
        uint64_t position;
    };
    // Buffer of length 10 with the position at 4 before each case.
    const Case cases[] = {
        {10, 0, true, 10}, {11, 0, false, 0}, {-1, 0, false, 0}, {0, 0, true, 0},
        {6, 1, true, 10},  {7, 1, false, 0},  {-4, 1, true, 0},  {-5, 1, false, 0},
        {0, 2, true, 10},  {1, 2, false, 0},  {-10, 2, true, 0}, {-11, 2, false, 0},
        {3, 5, true, 4},
    };
    for (const Case& c : cases) {
        // A new buffer for each case, because a refused seek leaves the stream in the error state.
        CBufferIO io;
        io.Open(nullptr);
        const uint8_t data[10] = {};
        io.Write(data, 10);
        io.Seek(4, 0);
        if (c.ok) {
            io.Seek(c.offset, c.origin);
            EXPECT_EQ(uint64_t(io.Tell()), c.position) << c.offset << "/" << c.origin;
        } else {
            const std::string out = ExpectThrowMinusOne([&] { io.Seek(c.offset, c.origin); });
            EXPECT_TRUE(std::regex_match(out, kSeekError)) << out;
            EXPECT_EQ(io.State(), IBaseIO::kError);
        }
    }
}

TEST(BufferIO, ReadToTheLengthAndOneBytePast)
{
    CBufferIO io;
    io.Open(nullptr);
    const uint8_t data[4] = {1, 2, 3, 4};
    io.Write(data, 4);
    io.Seek(0, 0);
    uint8_t got[5] = {};
    io.Read(got, 4);
    EXPECT_EQ(got[3], 4);
    // At the end of the data, a read of nothing is no read past the end.
    io.Read(got, 0);  // zero bytes succeed
    const std::string out = ExpectThrowMinusOne([&] { io.Read(got, 1); });
    EXPECT_TRUE(std::regex_match(out, kReadEof)) << out;
    // After a failure the integer writers do nothing.
    EXPECT_FALSE(io.WriteBytes(data, 1));
    EXPECT_EQ(io.GetLength(), 4u);
}

// Shows how a size field is filled in later: a 0 goes in as a placeholder and is replaced by 8
// once the size is known. Writing in the middle neither shortens the buffer nor touches the bytes
// behind.
TEST(BufferIO, OverwriteAfterSeekBack)
{
    CBufferIO io;
    io.Open(nullptr);
    io.WriteUInt32(0);
    io.WriteUInt32(0x11111111);
    io.Seek(0, 0);
    io.WriteUInt32(8);
    EXPECT_EQ(io.GetLength(), 8u);
    EXPECT_EQ(Bytes(io), (std::vector<uint8_t>{0, 0, 0, 8, 0x11, 0x11, 0x11, 0x11}));
}

TEST(BufferIO, FlushAndFlushKeepIntoTheSink)
{
    CBufferIO sink;
    sink.Open(nullptr);
    CBufferIO io;
    io.Open(&sink);
    // A zero-byte Write is an error on a CFileWriter, as FileStreamFailures shows, so an empty
    // buffer has to be a case of its own.
    io.Flush();      // empty: nothing, no failure
    io.FlushKeep();  // empty: nothing, no failure
    EXPECT_EQ(sink.GetLength(), 0u);
    EXPECT_TRUE(sink.IsOpen());

    io.WriteUInt16(0x0102);
    io.FlushKeep();
    EXPECT_EQ(io.GetLength(), 2u);
    // Flush passes the same two bytes on again, because FlushKeep had left them in the buffer, and
    // then resets length and position to 0. That is why the sink holds 1, 2, 1, 2.
    io.Flush();
    EXPECT_EQ(io.GetLength(), 0u);
    EXPECT_EQ(io.Tell(), 0);
    EXPECT_EQ(Bytes(sink), (std::vector<uint8_t>{1, 2, 1, 2}));

    // Without a sink a flush has nowhere to put the data; clearing the buffer would lose it.
    CBufferIO alone;
    alone.Open(nullptr);
    alone.WriteUInt8(9);
    alone.Flush();  // without a sink the data stays
    EXPECT_EQ(alone.GetLength(), 1u);
}

TEST(BufferIO, ZeroByteWriteBytesSucceeds)
{
    CBufferIO io;
    io.Open(nullptr);
    // The null pointer is acceptable because no byte is taken from it.
    EXPECT_TRUE(io.WriteBytes(nullptr, 0));
    EXPECT_TRUE(io.IsOpen());
    EXPECT_EQ(io.GetLength(), 0u);
}

TEST_F(TempDir, FileWriterWritesSeeksAndReadsBack)
{
    const std::wstring path = Path("out.bin");
    {
        CFileWriter w;
        ASSERT_TRUE(w.Open(path.c_str(), 0, 0));
        EXPECT_TRUE(w.IsOpen());
        w.WriteUInt32(0);
        w.WriteUInt32(0xCAFEBABE);
        EXPECT_EQ(w.Tell(), 8);
        // Patches the first four bytes from 0 to 8, then returns to the end so that the position
        // is where further data would be added.
        w.Seek(0, 0);
        w.WriteUInt32(8);
        w.Seek(0, 2);
        w.Flush();
        EXPECT_TRUE(w.Close());
        EXPECT_EQ(w.State(), IBaseIO::kClosed);
    }
    // This writer opens an existing file without emptying it and can also read, so the 8 written
    // above must still be there.
    CAppendFileWriter a;
    ASSERT_TRUE(a.Open(path.c_str(), 0, 0));
    EXPECT_EQ(a.ReadUInt32(), 8u);
    a.Seek(4, 0);
    // Changes only the byte at offset 4, turning CA FE BA BE into FF FE BA BE; the file length
    // stays 8.
    a.WriteUInt8(0xFF);  // rewritten in place
    a.Seek(0, 2);
    EXPECT_EQ(a.Tell(), 8);
    a.Seek(4, 0);
    EXPECT_EQ(a.ReadUInt32(), 0xFFFEBABEu);
    uint8_t b;
    const std::string out = ExpectThrowMinusOne([&] { a.Read(&b, 1); });
    EXPECT_TRUE(std::regex_match(out, kReadEof)) << out;
    // Reading past the end is an error like any other: the stream is no longer open afterwards.
    EXPECT_FALSE(a.IsOpen());
}

// The output stream holds written bytes in its own buffer: nothing reaches
// the file before a flush, a seek or the buffer filling up, while positions
// stay those of the bytes written. Writes of many sizes, across buffer
// boundaries, with patches behind the end, land exactly as a plain model says.
TEST_F(TempDir, FileWriterBuffersWritesAndKeepsPositionsExact)
{
    const std::string name = NPath("buffered.bin");
    // Asks the file system for the size, so bytes still in the writer's buffer are not included.
    const auto onDisk = [&] { return std::filesystem::file_size(name); };
    CFileWriter w;
    ASSERT_TRUE(w.Open(Path("buffered.bin").c_str(), 0, 0));
    w.WriteUInt32(0x01020304);
    w.WriteBytes("abc", 3);
    EXPECT_EQ(w.Tell(), 7);
    EXPECT_EQ(onDisk(), 0u);
    w.Flush();
    EXPECT_EQ(onDisk(), 7u);  // a flush hands everything to the system
    const std::vector<uint8_t> piece(512, 0x5A);
    // 1024 x 512 bytes is half a MiB. Tell counts them at once, although the file keeps the 7
    // bytes of the flush.
    for (int i = 0; i < 1024; ++i)
        w.Write(piece.data(), 512);
    EXPECT_EQ(w.Tell(), 7 + 512 * 1024);
    EXPECT_EQ(onDisk(), 7u);  // half a MiB in small writes is still held

    std::vector<uint8_t> model = {1, 2, 3, 4, 'a', 'b', 'c'};
    model.resize(model.size() + 512 * 1024, 0x5A);
    uint32_t seed = 7;
    // Sizes just below, at and above 4096 bytes and 1 MiB, where errors at a block boundary would
    // show. Unaligned writes before them shift each round to other offsets.
    const uint32_t sizes[] = {1, 4, 4095, 4096, 4097, 65536, 1u << 20, (1u << 20) + 3, 300000};
    for (int round = 0; round < 3; ++round) {
        for (const uint32_t n : sizes) {
            std::vector<uint8_t> chunk(n);
            // A simple generator with a fixed seed: the data looks random but is the same in each
            // run, so a failure can be repeated.
            for (uint8_t& b : chunk)
                b = uint8_t((seed = seed * 1103515245u + 12345u) >> 24);
            w.Write(chunk.data(), n);
            model.insert(model.end(), chunk.begin(), chunk.end());
            ASSERT_EQ(w.Tell(), int64_t(model.size()));
        }
        // A size field patched behind the end, then back to the end.
        const int64_t at = int64_t(model.size() / 3);
        w.Seek(at + 6, 0);
        // The relative seek must start from the position just set, not from where the system file
        // happens to stand. Going to at + 6 and back by 6 has to give at.
        w.Seek(-6, 1);
        EXPECT_EQ(w.Tell(), at);
        w.WriteUInt32(0xA1B2C3D4);
        EXPECT_EQ(w.Tell(), at + 4);
        memcpy(&model[size_t(at)], "\xA1\xB2\xC3\xD4", 4);
        // Without the return to the end, the next round would overwrite the file behind the patch
        // while the model grows.
        w.Seek(0, 2);
        ASSERT_EQ(w.Tell(), int64_t(model.size()));
    }
    EXPECT_TRUE(w.Close());

    std::vector<uint8_t> file(model.size());
    FILE* f = fopen(name.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fread(file.data(), 1, file.size(), f), file.size());
    // fread has taken exactly the model's size, so an immediate end of file proves there are no
    // extra bytes.
    EXPECT_EQ(fgetc(f), EOF);
    fclose(f);
    // A plain comparison, so a mismatch does not print several million bytes as EXPECT_EQ would
    // try to do.
    EXPECT_TRUE(file == model);
}

// Whatever seek or flush came before, the buffer reaches the system in
// blocks that end at multiples of its size in the file.
TEST_F(TempDir, FileWriterPassesBlocksOnAtMultiplesOfItsSize)
{
    const std::string name = NPath("blocks.bin");
    const auto onDisk = [&] { return uint64_t(std::filesystem::file_size(name)); };
    const uint64_t block = CFileWriter::kBufferSize;
    CFileWriter w;
    ASSERT_TRUE(w.Open(Path("blocks.bin").c_str(), 0, 0));
    // A 28-byte header whose size is patched afterwards, as the boxes do.
    const std::vector<uint8_t> header(28, 0x11);
    // Patching the header and seeking back pushes the 28 bytes out early. The next block must then
    // be 28 bytes shorter to end at a multiple of the block size again.
    w.Write(header.data(), 28);
    w.Seek(0, SEEK_SET);
    w.WriteUInt32(28);
    w.Seek(28, SEEK_SET);

    const std::vector<uint8_t> piece(1000, 0x5A);
    // Writes 1000-byte pieces while the next one would stay below the boundary and checks that the
    // file has not reached it. One more piece reaches or crosses the boundary, and the file must
    // then end exactly there, with the excess still in the buffer.
    const auto writeUpTo = [&](uint64_t boundary) {
        while (uint64_t(w.Tell()) + piece.size() < boundary)
            w.Write(piece.data(), uint32_t(piece.size()));
        EXPECT_LT(onDisk(), boundary);
        w.Write(piece.data(), uint32_t(piece.size()));
        EXPECT_EQ(onDisk(), boundary);
    };
    writeUpTo(block);
    w.Flush();  // at an odd place, as a journal flush
    EXPECT_EQ(onDisk(), uint64_t(w.Tell()));
    writeUpTo(2 * block);
    // One write over several boundaries passes on up to the last of them.
    const std::vector<uint8_t> big(2 * block + 5, 0x77);
    // The position is at most 999 bytes past 2 * block, so this write ends shortly behind 4 *
    // block. Whole blocks go out up to there, and the short rest waits for Close.
    w.Write(big.data(), uint32_t(big.size()));
    EXPECT_EQ(onDisk(), 4 * block);
    const uint64_t end = uint64_t(w.Tell());
    EXPECT_TRUE(w.Close());
    EXPECT_EQ(onDisk(), end);
}

// Opening creates the file or empties the one there, empty or not.
TEST_F(TempDir, FileWriterStartsFromAnEmptyFile)
{
    // The length 10 is longer than the new content: without emptying, "abc" would be followed by
    // seven old 0xEE bytes and fread would return 8 instead of 3.
    for (const size_t before : {size_t(0), size_t(10)}) {
        WriteFile("old.bin", std::vector<uint8_t>(before, 0xEE));
        CFileWriter w;
        ASSERT_TRUE(w.Open(Path("old.bin").c_str(), 0, 0));
        EXPECT_EQ(w.Tell(), 0);
        w.WriteBytes("abc", 3);
        EXPECT_TRUE(w.Close());
        FILE* f = fopen(NPath("old.bin").c_str(), "rb");
        ASSERT_NE(f, nullptr);
        char got[8] = {};
        EXPECT_EQ(fread(got, 1, sizeof got, f), 3u) << before;
        fclose(f);
        EXPECT_STREQ(got, "abc");
    }
}

// Bytes that cannot leave the buffer are an error wherever they meet it: at
// a flush, at a write that fills the buffer, and at close, which then reports
// false instead of losing them silently.
TEST(FileWriter, FailedWriteOutIsReported)
{
    const std::wstring full = L"/dev/full";
    CFileWriter flushed;
    // Opening the full device works; only bytes that really leave the buffer fail, so each part
    // below decides when that happens.
    ASSERT_TRUE(flushed.Open(full.c_str(), 0, 0));
    // Written inside: capturing standard output flushes every C stream.
    std::string out = ExpectThrowMinusOne([&] {
        flushed.WriteBytes("abcd", 4);
        flushed.Flush();
    });
    EXPECT_TRUE(std::regex_match(out, kWriteError)) << out;
    EXPECT_FALSE(flushed.IsOpen());

    CFileWriter filled;
    ASSERT_TRUE(filled.Open(full.c_str(), 0, 0));
    // One byte more than the buffer holds, so the write itself has to pass data on and meets the
    // error without a flush.
    const std::vector<uint8_t> big(CFileWriter::kBufferSize + 1);
    out = ExpectThrowMinusOne([&] { filled.Write(big.data(), uint32_t(big.size())); });
    EXPECT_TRUE(std::regex_match(out, kWriteError)) << out;

    CFileWriter closed;
    ASSERT_TRUE(closed.Open(full.c_str(), 0, 0));
    // Succeeds because four bytes fit the buffer. The loss is known only at Close, which returns
    // false instead of throwing and still ends in the closed state.
    EXPECT_TRUE(closed.WriteBytes("abcd", 4));
    EXPECT_FALSE(closed.Close());
    EXPECT_EQ(closed.State(), IBaseIO::kClosed);
}

TEST_F(TempDir, FileStreamFailures)
{
    CFileWriter w;
    EXPECT_FALSE(w.Open(Path("missing/dir/out.bin").c_str(), 0, 0));
    // A failed open leaves the stream closed and not in the error state, so the same object can be
    // opened with a valid path below.
    EXPECT_EQ(w.State(), IBaseIO::kClosed);
    CAppendFileWriter a;
    // The appending writer needs an existing file and does not create one.
    EXPECT_FALSE(a.Open(Path("absent.bin").c_str(), 0, 0));

    ASSERT_TRUE(w.Open(Path("x.bin").c_str(), 0, 0));
    std::string out = ExpectThrowMinusOne([&] { w.Seek(-5, 0); });
    EXPECT_TRUE(std::regex_match(out, kSeekError)) << out;

    CFileWriter z;
    ASSERT_TRUE(z.Open(Path("z.bin").c_str(), 0, 0));
    out = ExpectThrowMinusOne([&] { z.Write("", 0); });  // the runtime moves no element
    EXPECT_TRUE(std::regex_match(out, kWriteError)) << out;
    // The zero-byte write was an error, so the stream refuses even a valid byte now.
    EXPECT_FALSE(z.WriteBytes("a", 1));
}

TEST_F(TempDir, FastReaderSmallAndEmptyFiles)
{
    WriteFile("empty", {});
    CFastFileReader empty;
    // An empty file can be opened; the end of file is reported only when something is read.
    ASSERT_TRUE(empty.Open(Path("empty").c_str(), 0, 0));
    uint8_t b;
    std::string out = ExpectThrowMinusOne([&] { empty.Read(&b, 1); });
    EXPECT_TRUE(std::regex_match(out, kReadEof)) << out;

    WriteFile("small", {1, 2, 3, 4, 5});
    CFastFileReader small;
    ASSERT_TRUE(small.Open(Path("small").c_str(), 0, 0));
    EXPECT_EQ(small.GetFileLength(), 5);
    EXPECT_EQ(small.ReadUInt32(), 0x01020304u);
    EXPECT_EQ(small.ReadUInt8(), 5);
    // The position counts bytes handed to the caller, not how far the window was read ahead.
    EXPECT_EQ(small.Tell(), 5);
    out = ExpectThrowMinusOne([&] { small.Read(&b, 1); });
    EXPECT_TRUE(std::regex_match(out, kReadEof)) << out;

    CFastFileReader none;
    EXPECT_FALSE(none.Open(Path("absent").c_str(), 0, 0));

    CFastFileReader ro;
    ASSERT_TRUE(ro.Open(Path("small").c_str(), 0, 0));
    // The reader goes forward only: even a seek to the place where it already stands is refused,
    // and so is writing.
    out = ExpectThrowMinusOne([&] { ro.Seek(0, 0); });
    EXPECT_TRUE(std::regex_match(out, kSeekError)) << out;
    CFastFileReader ro2;
    ASSERT_TRUE(ro2.Open(Path("small").c_str(), 0, 0));
    out = ExpectThrowMinusOne([&] { ro2.Write(&b, 1); });
    EXPECT_TRUE(std::regex_match(out, kWriteError)) << out;
}

namespace {
// A reader whose window is small, so that refills happen on small files.
class SmallWindowReader : public CFastFileReader
{
public:
    // Set before Open, so the window has this size from the first fill.
    explicit SmallWindowReader(uint32_t window) { m_windowSize = window; }
};
}  // namespace

TEST_F(TempDir, FastReaderRefillsTheWindowToTheLastByte)
{
    // 10007 is no multiple of 1000, so the last window is only partly filled.
    std::vector<uint8_t> data(10007);
    // i * 7 alone would repeat every 256 bytes. Adding i / 256 changes each repetition, so data
    // taken from a wrong offset does not match by accident.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 7 + i / 256);
    WriteFile("big", data);

    SmallWindowReader r(1000);
    ASSERT_TRUE(r.Open(Path("big").c_str(), 0, 0));
    // Reads of odd sizes cross every window boundary.
    std::vector<uint8_t> got;
    size_t pos = 0;
    // One round takes 1015 bytes, more than a window of 1000, so the window borders fall at a
    // different place in each round. No single read exceeds the window.
    const uint32_t sizes[] = {3, 1, 8, 997, 2, 4};
    for (size_t i = 0; pos < data.size(); ++i) {
        uint32_t n = sizes[i % 6];
        // The last read is cut to what is left: after nine rounds and 12 more bytes, the 997
        // becomes 860.
        if (pos + n > data.size())
            n = uint32_t(data.size() - pos);
        std::vector<uint8_t> part(n);
        r.Read(part.data(), n);
        got.insert(got.end(), part.begin(), part.end());
        pos += n;
    }
    EXPECT_EQ(got, data);
    uint8_t b;
    const std::string out = ExpectThrowMinusOne([&] { r.Read(&b, 1); });
    EXPECT_TRUE(std::regex_match(out, kReadEof)) << out;

    SmallWindowReader tooBig(1000);
    ASSERT_TRUE(tooBig.Open(Path("big").c_str(), 0, 0));
    // A read larger than the window is refused as end of file, although the file has enough bytes.
    // Callers have to split such reads.
    std::vector<uint8_t> part(1001);
    const std::string out2 = ExpectThrowMinusOne([&] { tooBig.Read(part.data(), 1001); });
    EXPECT_TRUE(std::regex_match(out2, kReadEof)) << out2;
}

namespace {
// Stands in for the caller's storage: a byte vector with a position, plus what the open call
// received and how often it was closed. Changing writeResult from 1 makes writes fail.
struct FakeTarget {
    std::vector<uint8_t> data;
    int64_t pos = 0;
    int writeResult = 1;
    int closes = 0;
    uint32_t p1 = 0, p2 = 0;
    std::wstring path;
};
FakeTarget* g_target = nullptr;

// Open has no argument for a context, so the target comes from the global. It becomes the handle,
// and the other functions work on that alone.
bool FakeOpen(void** handle, const wchar_t* path, uint32_t p1, uint32_t p2)
{
    *handle = g_target;
    g_target->path = path;
    g_target->p1 = p1;
    g_target->p2 = p2;
    return true;
}
int FakeClose(void* h) { return ++static_cast<FakeTarget*>(h)->closes; }
int64_t FakeTell(void* h) { return static_cast<FakeTarget*>(h)->pos; }
int FakeSeek(void* h, int64_t off, int origin)
{
    auto* t = static_cast<FakeTarget*>(h);
    // The origins are 0 for the start, 1 for the current position and 2 for the end.
    t->pos = origin == 0 ? off : origin == 1 ? t->pos + off : int64_t(t->data.size()) + off;
    return 0;
}
int FakeFlush(void*) { return 0; }
// Returns 0 for no data, which the writer reports as a read past the end.
int FakeRead(void*, void*, uint32_t) { return 0; }
int FakeWrite(void* h, const void* src, uint32_t n)
{
    auto* t = static_cast<FakeTarget*>(h);
    if (t->writeResult != 1)
        return t->writeResult;
    // Grows the vector only when the write goes past its end, so a patched size field leaves the
    // bytes behind it in place.
    if (t->data.size() < size_t(t->pos) + n)
        t->data.resize(size_t(t->pos) + n);
    memcpy(t->data.data() + t->pos, src, n);
    t->pos += n;
    return 1;
}
// The functions are assigned by position, so their order has to match the members of the struct.
const _EXTERNAL_IO_FUNC kTable = {FakeOpen, FakeClose, FakeTell, FakeSeek,
                                  FakeFlush, FakeRead, FakeWrite};
}  // namespace

TEST(ExternalWriterTest, ForwardsToTheTable)
{
    FakeTarget target;
    g_target = &target;
    ExternalWriter w(&kTable);
    ASSERT_TRUE(w.Open(L"out.mp4", 4096, 32));
    EXPECT_EQ(target.path, L"out.mp4");
    EXPECT_EQ(target.p1, 4096u);
    EXPECT_EQ(target.p2, 32u);
    EXPECT_FALSE(w.Control(nullptr, 0));
    w.WriteUInt32(0);
    w.WriteUInt32(0x0A0B0C0D);
    w.Seek(0, 0);
    w.WriteUInt32(8);
    w.Seek(8, 0);
    w.Flush();
    EXPECT_EQ(w.Tell(), 8);
    EXPECT_EQ(target.data, (std::vector<uint8_t>{0, 0, 0, 8, 0xA, 0xB, 0xC, 0xD}));
    uint8_t b;
    std::string out = ExpectThrowMinusOne([&] { w.Read(&b, 1); });
    EXPECT_TRUE(std::regex_match(out, kReadEof)) << out;

    // The failed read above has already put the stream in the error state, yet Close still has to
    // release the caller's handle, and only once: the second Close returns false without calling
    // the table.
    EXPECT_TRUE(w.Close());
    EXPECT_EQ(target.closes, 1);
    EXPECT_FALSE(w.Close());
    EXPECT_EQ(target.closes, 1);
    // Without a handle the answer is 0, although the target's own position is still 8.
    EXPECT_EQ(w.Tell(), 0);
    // The target is a local variable, so the global must not keep pointing to it after the test.
    g_target = nullptr;
}

TEST(ExternalWriterTest, FailedWriteAndOpen)
{
    FakeTarget target;
    target.writeResult = 0;
    g_target = &target;
    ExternalWriter w(&kTable);
    ASSERT_TRUE(w.Open(L"x", 0, 0));
    const std::string out = ExpectThrowMinusOne([&] { w.WriteUInt32(1); });
    EXPECT_TRUE(std::regex_match(out, kWriteError)) << out;
    EXPECT_FALSE(w.IsOpen());
    w.Close();

    // With no table there is nothing to call: Open and Close both return false.
    ExternalWriter noTable(nullptr);
    EXPECT_FALSE(noTable.Open(L"x", 0, 0));
    EXPECT_FALSE(noTable.Close());
    g_target = nullptr;
}

TEST(Lock, ReentrantForTheHolderAndExclusiveForOthers)
{
    CMLock lock;
    std::atomic<int> counter{0};
    // Held through pointers so that the test decides when each of the two locks is released.
    auto outer = std::make_unique<CMAutoLock>(&lock);
    auto inner = std::make_unique<CMAutoLock>(&lock);  // must not block
    std::thread other([&] {
        CMAutoLock l(&lock);
        // Ten times the old value plus 2 makes the order readable from the result: 12 if it runs
        // after the 1 is set. Running too early, it would be overwritten and the result would be
        // 1.
        counter = counter * 10 + 2;
    });
    // Gives the other thread time to get in if the lock failed to hold it back.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    counter = 1;
    inner.reset();  // still held once: the other thread keeps waiting
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // A lock that let go completely at the first release would have let the other thread in, and
    // the counter would be 12 already.
    EXPECT_EQ(counter, 1);
    outer.reset();
    other.join();
    EXPECT_EQ(counter, 12);
}

TEST(Clock, MillisecondsSinceTheEpoch)
{
    const int64_t a = GetTimeMs();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const int64_t b = GetTimeMs();
    // The 5 ms below the sleep allow for rounding and clock steps, and the wide upper bound for a
    // busy machine. A clock counting seconds would give 0 or 1 here, one counting microseconds
    // about 200000.
    EXPECT_GE(b - a, 195);
    EXPECT_LT(b - a, 2000);
    // Around now in milliseconds (after 2020, before 2100).
    EXPECT_GT(a, 1577836800000LL);
    EXPECT_LT(a, 4102444800000LL);
}
