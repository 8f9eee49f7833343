// C runtime file streams opened by wide-character path.
#pragma once

#include <cstdio>
#include <memory>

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
    // bufferSize 0 keeps the C runtime's own buffer; any other size gives the
    // stream a block of that many bytes that it owns until it closes.
    bool OpenWithMode(const wchar_t* path, const char* mode, size_t bufferSize);

    FILE* m_file = nullptr;
    std::unique_ptr<char[]> m_buffer;  // the stream's buffer, outlives m_file
    size_t m_blockSize = 0;            // m_buffer's size; 0 with the runtime's own
    int64_t m_position = 0;            // where the next byte is read or written
};

// Creates the file, or empties an existing one. Writes collect in a 1 MiB
// buffer and reach the system in blocks that end at multiples of that size in
// the file, or at a flush, seek or close.
class CFileWriter : public IFileIOBase
{
public:
    static constexpr size_t kBufferSize = size_t(1) << 20;

    bool Open(const wchar_t* path, int param1, int param2) override;
};

// Opens an existing file for reading and rewriting in place.
class CAppendFileWriter : public IFileIOBase
{
public:
    bool Open(const wchar_t* path, int param1, int param2) override;
};
