// Linux stand-ins for the few operating-system services the library needs:
// wide-path file streams, 64-bit positions, file locks and the UTF-8 locale.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace platform {

// Converts a wide (UTF-32) string to UTF-8 independently of the process
// locale. False for a code point that is not a Unicode scalar value.
bool WideToUtf8(const wchar_t* text, std::string& out);

// Converts a UTF-8 string to wide characters independently of the process
// locale. False for an invalid or truncated sequence.
bool Utf8ToWide(const char* text, std::wstring& out);

// fopen by wide path; null when the path cannot be converted or opened.
FILE* OpenFile(const wchar_t* path, const char* mode);

// "<path>: <reason>" for the line that reports a file that could not be
// opened, the reason read from errno at once.
std::string DescribeOpenFailure(const wchar_t* path);

// Removes the file (never a directory) at the wide path; 0 on success.
int RemoveFile(const wchar_t* path);

// 64-bit seek and tell on a C stream (fseeko/ftello).
int Seek64(FILE* file, int64_t offset, int origin);
int64_t Tell64(FILE* file);

// The position as a 32-bit query would report it: -1 from 2^31 on.
int64_t Tell32(FILE* file);

// An exclusive advisory lock (flock) on a file, taken without waiting and
// held until Release or destruction. The lock belongs to this object's own
// open of the file: any other open of it, in this process or another, cannot
// take the lock meanwhile.
class FileLock
{
public:
    enum Result { kLocked, kBusy, kNoFile };

    FileLock() = default;
    ~FileLock() { Release(); }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // Opens the file (creating it when create is set) and takes the lock.
    // kBusy when another open holds it; kNoFile when it cannot be opened.
    Result Lock(const wchar_t* path, bool create);
    void Release();
    bool IsLocked() const { return m_fd >= 0; }
    // Cuts the locked file at size.
    bool Truncate(int64_t size);

private:
    int m_fd = -1;
};

// Sets every locale category to "en_US.utf8", falling back to "C.UTF-8"
// when that locale is not installed.
void SetUtf8Locale();

}  // namespace platform
