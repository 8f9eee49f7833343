// The Linux stand-ins: path conversion, removal, 64-bit positions, file locks.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/Platform.h"

TEST(Platform, WideAndUtf8RoundTrip)
{
    struct Case {
        const wchar_t* wide;
        const char* utf8;
    };
    const Case cases[] = {
        {L"plain.mp4", "plain.mp4"},
        {L"caf\u00e9", "caf\xc3\xa9"},
        {L"\u65e5\u672c", "\xe6\x97\xa5\xe6\x9c\xac"},
        {L"\U0001F3A5.mov", "\xf0\x9f\x8e\xa5.mov"},
        {L"", ""},
    };
    for (const Case& c : cases) {
        std::string narrow;
        ASSERT_TRUE(platform::WideToUtf8(c.wide, narrow));
        EXPECT_EQ(narrow, c.utf8);
        std::wstring wide;
        ASSERT_TRUE(platform::Utf8ToWide(c.utf8, wide));
        EXPECT_EQ(wide, c.wide);
    }
}

TEST(Platform, InvalidTextIsRefused)
{
    std::string narrow;
    const wchar_t surrogate[] = {L'a', wchar_t(0xD800), 0};
    const wchar_t tooLarge[] = {wchar_t(0x110000), 0};
    EXPECT_FALSE(platform::WideToUtf8(surrogate, narrow));
    EXPECT_FALSE(platform::WideToUtf8(tooLarge, narrow));
    EXPECT_FALSE(platform::WideToUtf8(nullptr, narrow));
    EXPECT_EQ(platform::OpenFile(surrogate, "wb"), nullptr);

    std::wstring wide;
    for (const char* bad : {"\xc3", "\xc0\x80", "\xed\xa0\x80", "\xff", "a\xe6\x97"})
        EXPECT_FALSE(platform::Utf8ToWide(bad, wide)) << bad;
}

TEST(Platform, FilesByWidePath)
{
    // std::filesystem converts wide text through the process locale; the
    // test therefore names files by their UTF-8 bytes.
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / "kvmp4_platform_\xc3\xa9";
    std::filesystem::create_directories(dir);
    const std::filesystem::path file = dir / "f\xc3\xbcr.bin";
    std::wstring path;
    ASSERT_TRUE(platform::Utf8ToWide(file.c_str(), path));

    FILE* f = platform::OpenFile(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const char data[100] = {};
    fwrite(data, 1, sizeof data, f);
    EXPECT_EQ(platform::Tell64(f), 100);
    EXPECT_EQ(platform::Tell32(f), 100);
    // Positions beyond 4 GiB on a sparse file: 64-bit tell sees them, the
    // 32-bit query reports unknown.
    ASSERT_EQ(platform::Seek64(f, int64_t(5) << 30, SEEK_SET), 0);
    EXPECT_EQ(platform::Tell64(f), int64_t(5) << 30);
    EXPECT_EQ(platform::Tell32(f), -1);
    fclose(f);

    {
        platform::FileLock lock;
        ASSERT_EQ(lock.Lock(path.c_str(), false), platform::FileLock::kLocked);
        EXPECT_TRUE(lock.Truncate(40));
    }
    EXPECT_EQ(std::filesystem::file_size(file), 40u);
    EXPECT_EQ(platform::RemoveFile(path.c_str()), 0);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_NE(platform::RemoveFile(path.c_str()), 0);
    std::filesystem::remove_all(dir);
}

// The lock belongs to one open of the file: a second open, in the same
// process too, finds it busy until the holder lets go, and cuts the file
// only through the holder.
TEST(Platform, FileLockIsExclusiveWithoutWaiting)
{
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "kvmp4_platform_lock";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::wstring path;
    ASSERT_TRUE(platform::Utf8ToWide((dir / "locked.bin").c_str(), path));

    platform::FileLock first, second;
    EXPECT_EQ(first.Lock(path.c_str(), false), platform::FileLock::kNoFile) << "no file is made without create";
    EXPECT_FALSE(std::filesystem::exists(dir / "locked.bin"));
    ASSERT_EQ(first.Lock(path.c_str(), true), platform::FileLock::kLocked);
    EXPECT_TRUE(first.IsLocked());
    EXPECT_EQ(second.Lock(path.c_str(), true), platform::FileLock::kBusy);
    EXPECT_FALSE(second.IsLocked());
    EXPECT_FALSE(second.Truncate(0));

    std::filesystem::resize_file(dir / "locked.bin", 100);
    EXPECT_TRUE(first.Truncate(10));
    EXPECT_EQ(std::filesystem::file_size(dir / "locked.bin"), 10u);

    first.Release();
    EXPECT_FALSE(first.IsLocked());
    EXPECT_EQ(second.Lock(path.c_str(), false), platform::FileLock::kLocked);
    EXPECT_EQ(first.Lock(path.c_str(), false), platform::FileLock::kBusy);
    std::filesystem::remove_all(dir);
}
