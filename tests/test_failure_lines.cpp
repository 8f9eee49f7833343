// Every refusal through the exports logs a line that says why: the metadata
// items the box cannot take, repairs of files that cannot be opened, and
// creations of files that cannot be made.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "kvmp4.h"
#include "muxer_fixture.h"

namespace {

namespace fs = std::filesystem;
using muxertest::LogCapture;

class FailureLines : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_dir = fs::temp_directory_path() /
                ("kvmp4_failure_lines_" + std::to_string(getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(m_dir);
        // The first creation switches the library's logger; done before the
        // capture so that the capture stays the default.
        void* handle = nullptr;
        ASSERT_EQ(mp4_create_file_ex(Path("first.mp4").c_str(), 0, &handle), MP4_SUCCESS);
        ASSERT_EQ(mp4_close_file(handle), MP4_SUCCESS);
        m_log.emplace();
    }
    void TearDown() override
    {
        m_log.reset();
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }
    std::string Path(const std::string& name) const { return (m_dir / name).string(); }

    fs::path m_dir;
    std::optional<LogCapture> m_log;
};

struct MetadataCase {
    const char* name;
    const char* key;
    const void* value;
    uint32_t length;
    int32_t type;
    const char* keyNamespace;
    const char* line;
};

const int32_t kWord = 5;
const uint16_t kHalf = 5;

const MetadataCase kMetadataCases[] = {
    {"UnknownKey", "rating", "5", 0, MP4_DATA_UTF8, nullptr, "error unknown metadata key \"rating\""},
    {"KeyedWithoutValue", "com.example.empty", nullptr, 0, MP4_DATA_UTF8, nullptr,
     "error metadata key \"com.example.empty\" has no value"},
    {"Int32OfTwoBytes", "com.example.count", &kHalf, 2, MP4_DATA_INT32, nullptr,
     "error metadata key \"com.example.count\": a 32-bit integer takes 4 bytes, not 2"},
    {"ShortNamespace", "com.example.count", &kWord, 4, MP4_DATA_INT32, "ab",
     "error metadata key \"com.example.count\": namespace \"ab\" is shorter than four bytes"},
};

void PrintTo(const MetadataCase& c, std::ostream* os)
{
    *os << c.name;
}

class FailureLinesMetadata : public FailureLines, public ::testing::WithParamInterface<MetadataCase>
{
};

TEST_P(FailureLinesMetadata, RefusedItemSaysWhy)
{
    const MetadataCase& c = GetParam();
    void* handle = nullptr;
    ASSERT_EQ(mp4_create_file_ex(Path("meta.mp4").c_str(), 0, &handle), MP4_SUCCESS);
    m_log->Clear();
    EXPECT_EQ(mp4_set_metadata_ex(handle, c.key, c.value, c.length, c.type, c.keyNamespace), MP4_FAILED);
    EXPECT_EQ(m_log->Text(), std::string(c.line) + "\n");
    // The recording goes on: a good item after the refusal is taken.
    EXPECT_EQ(mp4_set_metadata(handle, "title", "t"), MP4_SUCCESS);
    EXPECT_EQ(mp4_close_file(handle), MP4_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Items, FailureLinesMetadata, ::testing::ValuesIn(kMetadataCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FailureLines, RepairOfAMissingFileNamesTheFile)
{
    // Neither file: the journal is looked for first.
    const std::string media = Path("gone.mp4");
    EXPECT_EQ(mp4_repair_file_ex(media.c_str(), false), MP4_FAILED);
    EXPECT_TRUE(m_log->Has("error cannot open " + media + ".info: No such file or directory, repair refused"))
        << m_log->Text();

    // A journal without its media file.
    std::ofstream(media + ".info") << "x";
    m_log->Clear();
    EXPECT_EQ(mp4_repair_file_ex(media.c_str(), false), MP4_FAILED);
    EXPECT_TRUE(m_log->Has("error cannot open " + media + ": No such file or directory, repair refused"))
        << m_log->Text();
    EXPECT_FALSE(fs::exists(media));
}

TEST_F(FailureLines, RepairOfAPathThatIsNotUtf8)
{
    EXPECT_EQ(mp4_repair_file_ex((Path("bad") + "\xff\xfe.mp4").c_str(), false), MP4_FAILED);
    EXPECT_TRUE(m_log->Has("error repair refused: the path is not valid UTF-8")) << m_log->Text();
}

TEST_F(FailureLines, CreationNamesThePathAndTheReason)
{
    const struct {
        uint8_t flags;
        std::string file;  // the file that cannot be made
    } cases[] = {{0, "no/such/dir.mp4"}, {MP4_FLAG_INFO_FILE, "no/such/dir.mp4.info"}};
    for (const auto& c : cases) {
        m_log->Clear();
        void* handle = nullptr;
        EXPECT_EQ(mp4_create_file_ex(Path("no/such/dir.mp4").c_str(), c.flags, &handle), MP4_INVALID_HANDLE);
        EXPECT_TRUE(m_log->Has("error cannot create " + Path(c.file) + ": No such file or directory"))
            << m_log->Text();
    }
    // A directory where the file should be.
    fs::create_directories(Path("taken.mp4"));
    m_log->Clear();
    void* handle = nullptr;
    EXPECT_EQ(mp4_create_file_ex(Path("taken.mp4").c_str(), 0, &handle), MP4_INVALID_HANDLE);
    EXPECT_TRUE(m_log->Has("error init CFileWriter writer failed")) << m_log->Text();
    EXPECT_TRUE(m_log->Has("error cannot create " + Path("taken.mp4") + ": Is a directory")) << m_log->Text();
    // An empty directory where the journal should be: refused, and left
    // where it stands (the failed creation removes only a journal file).
    fs::create_directories(Path("dir.mp4.info"));
    EXPECT_EQ(mp4_create_file_ex(Path("dir.mp4").c_str(), MP4_FLAG_INFO_FILE, &handle), MP4_INVALID_HANDLE);
    EXPECT_TRUE(fs::is_directory(Path("dir.mp4.info")));
}

}  // namespace
