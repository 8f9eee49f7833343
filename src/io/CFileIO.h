// C runtime file streams opened by wide-character path.
#pragma once

#include <cstdio>

#include "io/IBaseIO.h"

class IFileIOBase : public IFileIO
{
public:
    ~IFileIOBase() override;

    bool Close() override;
    int64_t Tell() override;
    void Seek(int64_t offset, int origin) override;
    void Flush() override;
    bool Control(void* data, int code) override;
    void Read(void* dst, uint32_t count) override;
    void Write(const void* src, uint32_t count) override;

protected:
    bool OpenWithMode(const wchar_t* path, const char* mode);

    FILE* m_file = nullptr;
};

// Creates the file, or empties an existing one.
class CFileWriter : public IFileIOBase
{
public:
    bool Open(const wchar_t* path, int param1, int param2) override;
};

// Opens an existing file for reading and rewriting in place.
class CAppendFileWriter : public IFileIOBase
{
public:
    bool Open(const wchar_t* path, int param1, int param2) override;
};
