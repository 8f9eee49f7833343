// Read-only file stream that serves reads from one large window, refilled
// from the file only when a read runs past it.
#pragma once

#include <cstdio>

#include "io/IBaseIO.h"

class CFastFileReader : public IBaseIO
{
public:
    static constexpr uint32_t kDefaultWindow = 0x1800000;

    CFastFileReader() = default;
    CFastFileReader(const CFastFileReader&) = delete;
    CFastFileReader& operator=(const CFastFileReader&) = delete;
    ~CFastFileReader() override;

    bool Close() override;
    int64_t Tell() override;
    void Seek(int64_t offset, int origin) override;
    void Flush() override;
    bool Control(void* data, int code) override;
    void Read(void* dst, uint32_t count) override;
    void Write(const void* src, uint32_t count) override;
    virtual bool Open(const wchar_t* path, int param1, int param2);

    // The length measured at open; -1 when it is 2 GiB or more.
    int64_t GetFileLength() const { return m_fileLength; }

protected:
    uint32_t m_windowSize = kDefaultWindow;

private:
    uint64_t m_position = 0;
    uint64_t m_windowStart = 0;
    uint64_t m_windowEnd = 0;
    int64_t m_fileLength = -1;
    uint8_t* m_window = nullptr;
    FILE* m_file = nullptr;
};
