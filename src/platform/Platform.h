// Linux stand-ins for the few operating-system services the library needs:
// wide-path file streams, 64-bit positions, truncation and the UTF-8 locale.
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

// remove by wide path; 0 on success.
int RemoveFile(const wchar_t* path);

// 64-bit seek and tell on a C stream (fseeko/ftello).
int Seek64(FILE* file, int64_t offset, int origin);
int64_t Tell64(FILE* file);

// The position as a 32-bit query would report it: -1 from 2^31 on.
int64_t Tell32(FILE* file);

// Cuts the file at size; the file must not be held exclusively elsewhere.
bool TruncateFile(const wchar_t* path, int64_t size);

// Sets every locale category to "en_US.utf8", falling back to "C.UTF-8"
// when that locale is not installed.
void SetUtf8Locale();

}  // namespace platform
