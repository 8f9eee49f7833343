// A growable memory stream. Boxes assemble their bytes or keep their tables
// in one and push the contents into the sink (the output stream).
#pragma once

#include <cstddef>

#include "io/IBaseIO.h"

class CBufferIO : public IBaseIO
{
public:
    // Largest size a buffer may reach.
    static constexpr uint64_t kMaxSize = 0x80000000ull;

    CBufferIO() = default;
    // A copy takes over every field; only buffers without a block are copied.
    CBufferIO(const CBufferIO&) = default;
    CBufferIO& operator=(const CBufferIO&) = default;
    ~CBufferIO() override;

    bool Close() override;
    int64_t Tell() override;
    void Seek(int64_t offset, int origin) override;
    // Writes the data into the sink and empties the buffer (block kept).
    void Flush() override;
    bool Control(void* data, int code) override;
    void Read(void* dst, uint32_t count) override;
    void Write(const void* src, uint32_t count) override;
    // Makes room for count more bytes at the position: writes of that many
    // bytes there cannot fail afterwards. On failure the data stays as it was
    // and the buffer takes the error state (its plain Write still works).
    virtual void EnsureCapacity(uint32_t count);

    // The function that grows every buffer's block (realloc when null): lets
    // tests refuse growth at a chosen moment. Returns the previous one.
    using GrowFn = void* (*)(void* block, size_t size);
    static GrowFn SetGrowFunction(GrowFn grow);

    // Attaches the sink and opens the buffer.
    void Open(IBaseIO* sink);
    // Writes the data into the sink and keeps it.
    void FlushKeep();

    uint8_t* GetData() { return m_data; }
    const uint8_t* GetData() const { return m_data; }
    uint64_t GetLength() const { return m_length; }

private:
    uint8_t* m_data = nullptr;
    uint64_t m_capacity = 0;
    uint64_t m_length = 0;
    uint64_t m_position = 0;
    IBaseIO* m_sink = nullptr;
};
