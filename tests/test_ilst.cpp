// Metadata boxes (udta, meta, keys, ilst), byte for byte.
#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ilst/CMp4UdtaAtom.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Ascii(const char* s)
{
    return Bytes(s, s + strlen(s));
}

Bytes Be32(uint32_t v)
{
    return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes Written(const CBufferIO& io)
{
    return Bytes(io.GetData(), io.GetData() + io.GetLength());
}

// An item box of "ilst" as laid out in the file: type (code bytes or key
// index), then a "data" box with data type, locale 0 and the value.
Bytes Item(const Bytes& type, uint32_t dataType, const Bytes& value)
{
    const auto n = uint32_t(value.size());
    return Cat({Be32(n + 24), type, Be32(n + 16), Ascii("data"), Be32(dataType), Be32(0), value});
}

Bytes Hdlr(const char* handler)
{
    return Cat({Be32(33), Ascii("hdlr"), Be32(0), Be32(0), Ascii(handler), Ascii("appl"), Be32(0),
                Be32(0), {0}});
}

Bytes Box(const char* type, const Bytes& payload)
{
    return Cat({Be32(uint32_t(payload.size() + 8)), Ascii(type), payload});
}

// The whole user data box around a key list (empty: none) and item list.
Bytes Udta(const Bytes& keys, const Bytes& items)
{
    const char* handler = keys.empty() ? "mdir" : "mdta";
    return Box("udta", Box("meta", Cat({Be32(0), Hdlr(handler), keys, Box("ilst", items)})));
}

// One "keys" box from (namespace, key) pairs.
Bytes Keys(std::initializer_list<std::pair<const char*, const char*>> entries)
{
    Bytes payload = Cat({Be32(0), Be32(uint32_t(entries.size()))});
    for (const auto& e : entries)
        payload = Cat({payload, Be32(uint32_t(8 + strlen(e.second))), Ascii(e.first), Ascii(e.second)});
    return Box("keys", payload);
}

// Writes the box at the stream's position and returns its bytes; GetSize
// must equal the bytes written.
Bytes WriteBox(CMp4Atom& box, CBufferIO& out)
{
    const int64_t from = out.Tell();
    const uint32_t expected = box.GetSize();
    box.Write();
    const int64_t to = out.Tell();
    EXPECT_EQ(uint64_t(to - from), expected);
    return Bytes(out.GetData() + from, out.GetData() + to);
}

class IlstTree : public testing::Test
{
protected:
    void SetUp() override { out.Open(nullptr); }
    Bytes Write() { return WriteBox(udta, out); }
    bool Set(const char* key, const void* value, uint32_t length = 0, int32_t type = 1,
             const char* ns = nullptr)
    {
        return udta.GetMeta().SetMetaData(key, value, length, type, ns);
    }

    CBufferIO out;
    CMp4UdtaAtom udta{&out};
};

// Captures the default logger's lines while alive.
class LogCapture
{
public:
    LogCapture() : m_previous(spdlog::default_logger())
    {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(m_stream);
        sink->set_pattern("%l %v");
        spdlog::set_default_logger(std::make_shared<spdlog::logger>("ilst_capture", sink));
        spdlog::set_level(spdlog::level::trace);
    }
    ~LogCapture() { spdlog::set_default_logger(m_previous); }
    std::string Text() const { return m_stream.str(); }

private:
    std::shared_ptr<spdlog::logger> m_previous;
    std::ostringstream m_stream;
};

// A stream whose writes can be made to fail once, as a full disk would.
class FlakySink : public CBufferIO
{
public:
    void Write(const void* src, uint32_t count) override
    {
        if (failNext) {
            failNext = false;
            throw -1;
        }
        CBufferIO::Write(src, count);
    }
    bool failNext = false;
};

const struct
{
    const char* name;
    Bytes code;
} kNamed[] = {
    {"title", {0xA9, 'n', 'a', 'm'}},        {"artist", {0xA9, 'A', 'R', 'T'}},
    {"album_artist", {0x07, 'A', 'R', 'T'}}, {"composer", {0xA9, 'w', 'r', 't'}},
    {"album", {0xA9, 'a', 'l', 'b'}},        {"date", {0xA9, 'd', 'a', 'y'}},
    {"encoding_tool", {0xA9, 't', 'o', 'o'}}, {"comment", {0xA9, 'c', 'm', 't'}},
    {"genre", {0xA9, 'g', 'e', 'n'}},        {"copyright", {0xA9, 'c', 'p', 'y'}},
    {"grouping", {0xA9, 'g', 'r', 'p'}},     {"lyrics", {0xA9, 'l', 'y', 'r'}},
    {"description", Ascii("desc")},          {"synopsis", Ascii("ldes")},
    {"show", Ascii("tvsh")},                 {"episode_id", Ascii("tven")},
    {"network", Ascii("tvnn")},
};

std::string CodeKey(const Bytes& code)
{
    return std::string(code.begin(), code.end());
}

}  // namespace

TEST_F(IlstTree, EmptyUserDataIs61Bytes)
{
    const Bytes expected = Cat({Be32(61), Ascii("udta"), Be32(53), Ascii("meta"), Be32(0),
                                Hdlr("mdir"), Be32(8), Ascii("ilst")});
    EXPECT_EQ(Write(), expected);
    EXPECT_EQ(Udta({}, {}), expected);  // the helpers agree with the literal layout
}

TEST_F(IlstTree, TitleItemBytes)
{
    EXPECT_TRUE(Set("title", "abc"));
    const Bytes item = {0x00, 0x00, 0x00, 0x1B, 0xA9, 0x6E, 0x61, 0x6D, 0x00, 0x00, 0x00, 0x13,
                        'd',  'a',  't',  'a',  0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
                        'a',  'b',  'c'};
    const Bytes written = Write();
    EXPECT_EQ(written, Udta({}, item));
    EXPECT_EQ(Bytes(written.begin() + 53, written.begin() + 57), Be32(35));  // ilst size
}

TEST_F(IlstTree, NamedEntriesAreWrittenInTableOrder)
{
    // Set in reverse order, half by name and half by code bytes.
    for (size_t i = std::size(kNamed); i-- > 0;) {
        const std::string key = i % 2 ? kNamed[i].name : CodeKey(kNamed[i].code);
        EXPECT_TRUE(Set(key.c_str(), kNamed[i].name)) << kNamed[i].name;
    }
    Bytes items;
    for (const auto& entry : kNamed)
        items = Cat({items, Item(entry.code, 1, Ascii(entry.name))});
    EXPECT_EQ(Write(), Udta({}, items));
}

TEST_F(IlstTree, CodeAndNameSetTheSameEntry)
{
    for (const auto& entry : kNamed) {
        CBufferIO o;
        o.Open(nullptr);
        CMp4UdtaAtom u(&o);
        CMp4MetaAtom& meta = u.GetMeta();
        EXPECT_TRUE(meta.SetMetaData(entry.name, "first", 0, 1, nullptr));
        EXPECT_TRUE(meta.SetMetaData(CodeKey(entry.code).c_str(), "second", 0, 1, nullptr));
        EXPECT_EQ(WriteBox(u, o), Udta({}, Item(entry.code, 1, Ascii("second")))) << entry.name;
    }
}

TEST_F(IlstTree, UnknownNamedKeysChangeNothing)
{
    const Bytes utf8Title = {0xC2, 0xA9, 0x6E, 0x61, 0x6D, 0};
    const char* keys[] = {reinterpret_cast<const char*>(utf8Title.data()),
                          "Title", "titl", "title ", "", "\xA9" "na", "foo"};
    for (const char* key : keys) {
        LogCapture log;
        EXPECT_FALSE(Set(key, "x")) << key;
        EXPECT_EQ(log.Text(), "error unknown metadata key \"" + std::string(key) + "\"\n");
    }
    EXPECT_FALSE(Set("foo", nullptr));
    EXPECT_FALSE(Set(nullptr, "x"));
    EXPECT_FALSE(Set(nullptr, nullptr));
    EXPECT_EQ(Write(), Udta({}, {}));
}

TEST_F(IlstTree, ReplaceAndClearANamedEntry)
{
    EXPECT_TRUE(Set("genre", nullptr));  // clearing an empty entry
    EXPECT_TRUE(Set("title", "one"));
    EXPECT_TRUE(Set("title", "two"));
    EXPECT_TRUE(Set("comment", "c"));
    EXPECT_EQ(Write(), Udta({}, Cat({Item(kNamed[0].code, 1, Ascii("two")),
                                     Item(kNamed[7].code, 1, Ascii("c"))})));
    EXPECT_TRUE(Set("title", nullptr));
    out.Seek(0, 0);
    EXPECT_EQ(Write(), Udta({}, Item(kNamed[7].code, 1, Ascii("c"))));
    EXPECT_TRUE(Set("\xA9" "nam", "back"));
    out.Seek(0, 0);
    EXPECT_EQ(Write(), Udta({}, Cat({Item(kNamed[0].code, 1, Ascii("back")),
                                     Item(kNamed[7].code, 1, Ascii("c"))})));
}

TEST_F(IlstTree, NamedKeyTakesItsValueAsText)
{
    // Length, data type and namespace are not used for a named key.
    const char value[] = {'a', 'b', 0, 'c', 'd'};
    EXPECT_TRUE(Set("artist", value, 5, 0, nullptr));
    EXPECT_TRUE(Set("album", "xyz", 1, 21, "ns"));
    EXPECT_EQ(Write(), Udta({}, Cat({Item(kNamed[1].code, 1, Ascii("ab")),
                                     Item(kNamed[4].code, 1, Ascii("xyz"))})));
}

TEST_F(IlstTree, KeyedIntegerStoredBigEndian)
{
    const int32_t five = 5;
    EXPECT_TRUE(Set("com.a", &five, 4, 21));
    const Bytes keys = {0, 0, 0, 29, 'k', 'e', 'y', 's', 0, 0, 0, 0, 0, 0, 0, 1,
                        0, 0, 0, 0x0D, 'm', 'd', 't', 'a', 'c', 'o', 'm', '.', 'a'};
    const Bytes item = {0x00, 0x00, 0x00, 0x1C, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
                        0x00, 0x14, 'd',  'a',  't',  'a',  0x00, 0x00, 0x00, 0x15,
                        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05};
    EXPECT_EQ(Write(), Udta(keys, item));
    EXPECT_EQ(keys, Keys({{"mdta", "com.a"}}));

    // Whatever the machine's order, the file holds the value big-endian.
    CBufferIO o;
    o.Open(nullptr);
    CMp4UdtaAtom u(&o);
    const int32_t values[] = {0x01020304, -2};
    for (const int32_t& v : values)
        EXPECT_TRUE(u.GetMeta().SetMetaData("com.v", &v, 4, 21, nullptr));
    EXPECT_EQ(WriteBox(u, o),
              Udta(Keys({{"mdta", "com.v"}, {"mdta", "com.v"}}),
                   Cat({Item(Be32(1), 21, {1, 2, 3, 4}), Item(Be32(2), 21, {0xFF, 0xFF, 0xFF, 0xFE})})));
}

TEST_F(IlstTree, KeyedRawBytesAndText)
{
    const uint8_t raw[] = {0x00, 0xFF};
    EXPECT_TRUE(Set("com.raw", raw, 2, 0));
    EXPECT_TRUE(Set("com.empty", raw, 0, 0));        // zero length: an empty value
    EXPECT_TRUE(Set("com.text", "hi", 99, 1));       // the length is ignored for text
    EXPECT_TRUE(Set("com.ns", "v", 0, 1, "abcdef"));  // only four namespace bytes are written
    const Bytes written = Write();
    EXPECT_EQ(written, Udta(Keys({{"mdta", "com.raw"}, {"mdta", "com.empty"}, {"mdta", "com.text"},
                                  {"abcd", "com.ns"}}),
                            Cat({Item(Be32(1), 0, {0x00, 0xFF}), Item(Be32(2), 0, {}),
                                 Item(Be32(3), 1, Ascii("hi")), Item(Be32(4), 1, Ascii("v"))})));
}

TEST_F(IlstTree, KeyedAndNamedItemsTogether)
{
    // Named entries come first, keyed items follow in the order added; the
    // same key set twice gets two entries and two items.
    EXPECT_TRUE(Set("com.x", "1"));
    EXPECT_TRUE(Set("network", "n"));
    EXPECT_TRUE(Set("com.x", "2"));
    EXPECT_TRUE(Set("com.y", "3", 0, 1, "abcd"));
    EXPECT_EQ(Write(), Udta(Keys({{"mdta", "com.x"}, {"mdta", "com.x"}, {"abcd", "com.y"}}),
                            Cat({Item(kNamed[16].code, 1, Ascii("n")), Item(Be32(1), 1, Ascii("1")),
                                 Item(Be32(2), 1, Ascii("2")), Item(Be32(3), 1, Ascii("3"))})));
}

TEST_F(IlstTree, PrefixIsCaseSensitive)
{
    EXPECT_FALSE(Set("COM.x", "v"));
    EXPECT_FALSE(Set("com", "v"));
    EXPECT_EQ(Write(), Udta({}, {}));
}

TEST_F(IlstTree, RefusedKeyedItems)
{
    // Exact-size copies so that a read past the caller's value shows under
    // the address sanitizer.
    auto two = std::make_unique<uint8_t[]>(2);
    two[0] = 'a';
    two[1] = 'b';
    const int32_t word = 7;
    const int64_t wide = 7;

    LogCapture log;
    // A null value: the key stays listed without an item.
    EXPECT_FALSE(Set("com.null", nullptr, 4, 0));
    // An integer whose length is not 4: refused like a null value.
    EXPECT_FALSE(Set("com.short", two.get(), 2, 21));
    EXPECT_FALSE(Set("com.long", &wide, 8, 21));
    // A length the box cannot hold: refused before anything is copied.
    EXPECT_FALSE(Set("com.huge", two.get(), 0xFFFFFFF0u, 0));
    // A namespace shorter than four bytes: nothing is added at all.
    EXPECT_FALSE(Set("com.ns", &word, 4, 21, "ab"));
    EXPECT_FALSE(Set("com.ns", &word, 4, 21, ""));
    EXPECT_EQ(log.Text(), "error metadata key \"com.null\" has no value\n"
                          "error metadata key \"com.short\": a 32-bit integer takes 4 bytes, not 2\n"
                          "error metadata key \"com.long\": a 32-bit integer takes 4 bytes, not 8\n"
                          "error metadata key \"com.huge\": the item does not fit in the metadata box\n"
                          "error metadata key \"com.ns\": namespace \"ab\" is shorter than four bytes\n"
                          "error metadata key \"com.ns\": namespace \"\" is shorter than four bytes\n");

    EXPECT_EQ(Write(), Udta(Keys({{"mdta", "com.null"}, {"mdta", "com.short"}, {"mdta", "com.long"},
                                  {"mdta", "com.huge"}}),
                            {}));
}

TEST_F(IlstTree, ShortNamespaceAloneLeavesTheHandlerAlone)
{
    const int32_t word = 7;
    EXPECT_FALSE(Set("com.ns", &word, 4, 21, "abc"));
    EXPECT_EQ(Write(), Udta({}, {}));
}

TEST_F(IlstTree, UnknownDataTypeIsStoredButNeverWritten)
{
    // Two bytes without a NUL: the value is not read as text.
    auto two = std::make_unique<uint8_t[]>(2);
    two[0] = 'a';
    two[1] = 'b';
    EXPECT_TRUE(Set("com.odd", two.get(), 2, 7));
    const int32_t one = 1;
    EXPECT_TRUE(Set("com.int", &one, 4, 21));

    LogCapture log;
    const Bytes expected = Udta(Keys({{"mdta", "com.odd"}, {"mdta", "com.int"}}),
                                Item(Be32(2), 21, {0, 0, 0, 1}));
    EXPECT_EQ(Write(), expected);
    EXPECT_NE(log.Text().find("error unknown meta data type:7"), std::string::npos) << log.Text();
    out.Seek(0, 0);
    EXPECT_EQ(Write(), expected);  // logged again on every write
    const std::string text = log.Text();
    EXPECT_NE(text.find("unknown meta data type:7", text.find("type:7") + 1), std::string::npos);
}

TEST_F(IlstTree, SizesMatchTheBytesOfEveryBox)
{
    const uint8_t raw[] = {1, 2, 3};
    const int32_t word = -1;
    // Each step changes the items; after each, every box's size is checked
    // against its write, and writing twice gives the same bytes.
    const std::vector<std::function<void(CMp4MetaAtom&)>> steps = {
        [](CMp4MetaAtom&) {},
        [](CMp4MetaAtom& m) { m.SetMetaData("title", "a title", 0, 1, nullptr); },
        [](CMp4MetaAtom& m) { m.SetMetaData("lyrics", "", 0, 1, nullptr); },
        [&](CMp4MetaAtom& m) { m.SetMetaData("com.raw", raw, 3, 0, nullptr); },
        [&](CMp4MetaAtom& m) { m.SetMetaData("com.int", &word, 4, 21, "abcd"); },
        [](CMp4MetaAtom& m) { m.SetMetaData("com.text", "text", 0, 1, nullptr); },
        [](CMp4MetaAtom& m) { m.SetMetaData("com.odd", "x", 1, 3, nullptr); },
        [](CMp4MetaAtom& m) { m.SetMetaData("com.null", nullptr, 0, 1, nullptr); },
        [](CMp4MetaAtom& m) { m.SetMetaData("title", nullptr, 0, 1, nullptr); },
    };
    LogCapture quiet;  // the unknown type logs on every write
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        steps[i](udta.GetMeta());
        out.Seek(0, 0);
        const Bytes first = WriteBox(udta, out);
        out.Seek(0, 0);
        const Bytes second = WriteBox(udta, out);
        EXPECT_EQ(first, second);
        const Bytes meta = WriteBox(udta.GetMeta(), out);
        EXPECT_EQ(Bytes(first.begin() + 8, first.end()), meta);
    }
}

TEST(IlstParts, KeysAndIlstAloneSizeWhatTheyWrite)
{
    CBufferIO out;
    out.Open(nullptr);
    CMp4KeysAtom keys(&out);
    CMp4IlstAtom ilst(&out);
    EXPECT_EQ(WriteBox(keys, out), Keys({}));
    EXPECT_EQ(WriteBox(ilst, out), Box("ilst", {}));

    EXPECT_EQ(keys.AddKey("com.a", nullptr), 1u);
    EXPECT_EQ(keys.AddKey("com.bb", "udta"), 2u);
    EXPECT_EQ(keys.AddKey("com.c", "xy"), 0u);  // refused, no index used
    EXPECT_EQ(keys.AddKey(nullptr, nullptr), 0u);
    EXPECT_EQ(keys.AddKey("com.a", nullptr), 3u);
    EXPECT_EQ(WriteBox(keys, out),
              Keys({{"mdta", "com.a"}, {"udta", "com.bb"}, {"mdta", "com.a"}}));

    const uint8_t raw[] = {9, 8, 7};
    const int32_t word = 0x7F000001;
    EXPECT_TRUE(ilst.AddKeyedItem(3, raw, 3, 0));
    EXPECT_TRUE(ilst.AddKeyedItem(1, &word, 4, 21));
    EXPECT_TRUE(ilst.AddKeyedItem(2, "t", 0, 1));
    EXPECT_FALSE(ilst.AddKeyedItem(2, nullptr, 0, 1));
    EXPECT_FALSE(ilst.AddKeyedItem(2, raw, 3, 21));
    EXPECT_TRUE(ilst.SetNamedItem("show", "s"));
    EXPECT_FALSE(ilst.SetNamedItem(nullptr, "s"));
    EXPECT_EQ(WriteBox(ilst, out),
              Box("ilst", Cat({Item(Ascii("tvsh"), 1, Ascii("s")), Item(Be32(3), 0, {9, 8, 7}),
                               Item(Be32(1), 21, {0x7F, 0, 0, 1}), Item(Be32(2), 1, Ascii("t"))})));
}

TEST(IlstParts, ItemListIsRebuiltAfterAFailedWrite)
{
    FlakySink sink;
    sink.Open(nullptr);
    CMp4IlstAtom ilst(&sink);
    EXPECT_TRUE(ilst.SetNamedItem("title", "abc"));
    sink.failNext = true;  // the flush of the assembled box into the stream fails
    EXPECT_THROW(ilst.Write(), int);
    EXPECT_EQ(sink.GetLength(), 0u);
    ilst.Write();
    EXPECT_EQ(Written(sink), Box("ilst", Item(kNamed[0].code, 1, Ascii("abc"))));
}
