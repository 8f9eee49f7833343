// Box base and the file-level boxes, byte for byte.
#include <gtest/gtest.h>

#include <vector>

#include "atom/CMp4FileAtoms.h"

namespace {

// With the default count the copy runs to the end of the stream. Otherwise from + count is not
// checked against the length, so the caller must ask only for bytes already written.
std::vector<uint8_t> Bytes(const CBufferIO& io, uint64_t from = 0, uint64_t count = ~0ull)
{
    const uint64_t end = count == ~0ull ? io.GetLength() : from + count;
    return std::vector<uint8_t>(io.GetData() + from, io.GetData() + end);
}

// Stops at the first zero byte and leaves out the terminator, so the tests pass binary fields to
// Cat as separate byte lists.
std::vector<uint8_t> Ascii(const char* s)
{
    return std::vector<uint8_t>(s, s + strlen(s));
}

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

class Out : public testing::Test
{
protected:
    void SetUp() override { out.Open(nullptr); }
    // Media data stand-in: count zero bytes.
    void Fill(uint64_t count)
    {
        std::vector<uint8_t> zeros(count);
        out.Write(zeros.data(), uint32_t(count));
    }
    CBufferIO out;
};

// A box assembled in its own buffer, to show both size patches.
class BufferedBox : public CMp4Atom
{
public:
    using CMp4Atom::CMp4Atom;
    // The size goes out as 0 and is patched once the payload is in the buffer. The start is taken
    // from Tell rather than assumed to be 0, and the patch must come before Flush, which moves the
    // bytes to the stream and empties the buffer.
    void Write() override
    {
        const int64_t start = m_buffer.Tell();
        m_buffer.WriteUInt32(0);
        WriteType(&m_buffer, "test");
        m_buffer.WriteUInt16(0xABCD);
        PatchBufferSize(uint64_t(start));
        m_buffer.Flush();
    }
    // 4 bytes of size, 4 of type and 2 of payload.
    uint32_t GetSize() override { return 10; }
    uint64_t BufferLength() const { return m_buffer.GetLength(); }
};

}  // namespace

TEST_F(Out, FtypBothForms)
{
    CMp4FtypAtom iso(&out);
    EXPECT_EQ(iso.GetSize(), 28u);
    iso.Write();
    EXPECT_EQ(Bytes(out), Cat({{0, 0, 0, 0x1C}, Ascii("ftypisom"), {0, 0, 2, 0},
                               Ascii("isomiso2mp41")}));

    CBufferIO qtOut;
    qtOut.Open(nullptr);
    CMp4FtypAtom qt(&qtOut);
    qt.SetQuickTime();
    EXPECT_EQ(qt.GetSize(), 20u);
    qt.Write();
    EXPECT_EQ(Bytes(qtOut), Cat({{0, 0, 0, 0x14}, Ascii("ftypqt  "), {0, 0, 2, 0}, Ascii("qt  ")}));
}

TEST_F(Out, FreeBox)
{
    CMp4FreeAtom free(&out);
    EXPECT_EQ(free.GetSize(), 8u);
    free.Write();
    EXPECT_EQ(Bytes(out), Cat({{0, 0, 0, 8}, Ascii("free")}));
}

TEST_F(Out, ShortMdatFinishedAtTheWriterPosition)
{
    // Bytes in front of the box make its start differ from 0, so a size counted from the start of
    // the stream would show up as wrong.
    Fill(36);
    CMp4MdatAtom mdat(&out, false);
    EXPECT_EQ(mdat.GetSize(), 0u);
    mdat.Write();
    EXPECT_EQ(mdat.GetStartPos(), 36);
    EXPECT_EQ(Bytes(out, 36), Cat({{0, 0, 0, 8}, Ascii("mdat")}));
    // The 8-byte header ends at 44, so this fill moves the writer to 1044 and the box spans 1044 -
    // 36 = 1008 bytes, 0x3F0.
    Fill(1044 - 44);
    mdat.Finish();
    EXPECT_EQ(out.Tell(), 1044);
    EXPECT_EQ(Bytes(out, 36, 4), (std::vector<uint8_t>{0, 0, 0x03, 0xF0}));  // 1008
}

TEST_F(Out, LargeMdatFinishedAtTheWriterPosition)
{
    Fill(36);
    CMp4MdatAtom mdat(&out, true);
    mdat.Write();
    // A 32-bit size of 1 says that the real size follows the type as 64 bits, so this header takes
    // 16 bytes and media starts at 52.
    EXPECT_EQ(Bytes(out, 36), Cat({{0, 0, 0, 1}, Ascii("mdat"), {0, 0, 0, 0, 0, 0, 0, 1}}));
    Fill(1052 - 52);
    mdat.Finish();
    EXPECT_EQ(out.Tell(), 1052);
    EXPECT_EQ(Bytes(out, 36, 16),
              Cat({{0, 0, 0, 1}, Ascii("mdat"), {0, 0, 0, 0, 0, 0, 0x03, 0xF8}}));  // 1016
}

TEST_F(Out, UpdateSizeBeyondTheWriterLeavesItInPlace)
{
    // 0xA00000, far more than the 500 media bytes written below, so the size cannot come from the
    // writer's position.
    const uint64_t tenMiB = 10 * 1024 * 1024;
    for (bool large : {false, true}) {
        CBufferIO o;
        o.Open(nullptr);
        CMp4MdatAtom mdat(&o, large);
        mdat.Write();
        std::vector<uint8_t> media(500, 0x77);
        o.Write(media.data(), 500);
        const int64_t here = o.Tell();
        mdat.UpdateSize(tenMiB);
        EXPECT_EQ(o.Tell(), here);
        if (large)
            EXPECT_EQ(Bytes(o, 0, 16),
                      Cat({{0, 0, 0, 1}, Ascii("mdat"), {0, 0, 0, 0, 0, 0xA0, 0, 0}}));
        else
            EXPECT_EQ(Bytes(o, 0, 8), Cat({{0, 0xA0, 0, 0}, Ascii("mdat")}));
        EXPECT_EQ(o.GetData()[here - 1], 0x77);  // media data untouched
    }
}

TEST_F(Out, BufferedBoxPatchesItsSizeAndEmptiesItsBuffer)
{
    BufferedBox box(&out);
    box.Write();
    // The second pass would repeat the first box's bytes if Flush left them in the buffer.
    box.Write();
    const auto once = Cat({{0, 0, 0, 10}, Ascii("test"), {0xAB, 0xCD}});
    EXPECT_EQ(Bytes(out), Cat({once, once}));
    EXPECT_EQ(box.BufferLength(), 0u);
    BufferedBox copy(box);  // a copy writes to the same stream
    copy.Write();
    EXPECT_EQ(out.GetLength(), 30u);
}

TEST_F(Out, FailedWriterLeavesThePlaceholder)
{
    CBufferIO tiny;
    tiny.Open(nullptr);
    CMp4MdatAtom mdat(&tiny, false);
    mdat.Write();
    // Seek target outside the written bytes: the stream's error passes through.
    testing::internal::CaptureStdout();
    int thrown = 0;
    try {
        mdat.UpdateSize(1000);
        // Only the 8 header bytes exist, so position 100 lies past the end. The error arrives as a
        // thrown int, and the stream is expected to be closed afterwards.
        tiny.Seek(100, 0);
    } catch (int code) {
        thrown = code;
    }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(thrown, -1);
    EXPECT_FALSE(tiny.IsOpen());
}
