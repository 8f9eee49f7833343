// The byte-stream interface every box and journal writes through, with its
// big-endian integer writers and readers.
#pragma once

#include <cstdint>

class IBaseIO
{
public:
    // Stream state: 0 closed, -1 open, 1 error. Only -1 counts as open.
    enum : int32_t { kClosed = 0, kOpen = -1, kError = 1 };

    IBaseIO() = default;
    virtual ~IBaseIO() = default;

    virtual bool Close() = 0;
    virtual int64_t Tell() = 0;
    virtual void Seek(int64_t offset, int origin) = 0;
    virtual void Flush() = 0;
    virtual bool Control(void* data, int code) = 0;
    virtual void Read(void* dst, uint32_t count) = 0;
    virtual void Write(const void* src, uint32_t count) = 0;

    bool IsOpen() const { return m_state == kOpen; }
    int32_t State() const { return m_state; }

    // Write/Read through an open stream; false without touching it otherwise.
    // A count of 0 transfers nothing and succeeds.
    bool WriteBytes(const void* src, uint32_t count);
    bool ReadBytes(void* dst, uint32_t count);

    void WriteUInt8(uint8_t value);
    void WriteUInt16(uint16_t value);
    void WriteUInt24(uint32_t value);
    void WriteUInt32(uint32_t value);
    void WriteUInt64(uint64_t value);

    // Values of a stream that is not open read as 0.
    uint8_t ReadUInt8();
    uint16_t ReadUInt16();
    uint32_t ReadUInt32();
    uint64_t ReadUInt64();

protected:
    // Each records the error, prints its line (with the caller's source line)
    // on standard output and throws -1.
    [[noreturn]] void FailWrite(int line);
    [[noreturn]] void FailSeek(int line);
    [[noreturn]] void FailRead(int line);

    int32_t m_state = kClosed;
};

#define KVMP4_WRITE_ERROR() FailWrite(__LINE__)
#define KVMP4_SEEK_ERROR() FailSeek(__LINE__)
#define KVMP4_READ_EOF() FailRead(__LINE__)

// A stream opened by path.
class IFileIO : public IBaseIO
{
public:
    virtual bool Open(const wchar_t* path, int param1, int param2) = 0;
};
