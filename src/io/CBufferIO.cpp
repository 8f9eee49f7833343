/*
 * Keeps a byte stream in one heap block that grows on demand, with m_position <= m_length <=
 * m_capacity throughout. Writes overwrite at the position and extend the length only when they
 * pass it; flushing hands the contents to the sink.
 */
#include "io/CBufferIO.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {
// Shared by all buffers; null selects realloc.
std::atomic<CBufferIO::GrowFn> g_grow{nullptr};
}

CBufferIO::GrowFn CBufferIO::SetGrowFunction(GrowFn grow)
{
    return g_grow.exchange(grow);
}

CBufferIO::~CBufferIO()
{
    CBufferIO::Close();
}

bool CBufferIO::Close()
{
    free(m_data);
    m_data = nullptr;
    m_capacity = m_length = m_position = 0;
    m_state = kClosed;
    return true;
}

int64_t CBufferIO::Tell()
{
    return int64_t(m_position);
}

void CBufferIO::Seek(int64_t offset, int origin)
{
    const int64_t length = int64_t(m_length);
    int64_t target;
    switch (origin) {
    case 0: target = offset; break;
    case 1: target = int64_t(m_position) + offset; break;
    case 2:
        if (offset > 0)
            KVMP4_SEEK_ERROR();
        target = length + offset;
        break;
    // An unknown origin leaves the position as it was.
    default: return;
    }
    if (target < 0 || target > length)
        KVMP4_SEEK_ERROR();
    m_position = uint64_t(target);
}

void CBufferIO::Flush()
{
    // Without a sink the contents stay in place.
    if (!m_sink)
        return;
    FlushKeep();
    m_length = m_position = 0;
}

void CBufferIO::FlushKeep()
{
    // The length stays below kMaxSize, so it fits 32 bits.
    if (m_sink && m_length != 0)
        m_sink->WriteBytes(m_data, uint32_t(m_length));
}

bool CBufferIO::Control(void*, int)
{
    return true;
}

void CBufferIO::Read(void* dst, uint32_t count)
{
    if (m_position + count > m_length)
        KVMP4_READ_EOF();
    if (count != 0)
        memcpy(dst, m_data + m_position, count);
    m_position += count;
}

void CBufferIO::Write(const void* src, uint32_t count)
{
    EnsureCapacity(count);
    if (count != 0)
        memcpy(m_data + m_position, src, count);
    m_position += count;
    if (m_position > m_length)
        m_length = m_position;
}

void CBufferIO::EnsureCapacity(uint32_t count)
{
    const uint64_t need = m_position + count;
    if (m_capacity >= need)
        return;
    if (need >= kMaxSize)
        KVMP4_WRITE_ERROR();
    // Doubles the need and rounds up to 1 KiB, to keep reallocations rare: 600 bytes give 2048.
    uint64_t capacity = (need * 2 + 1023) & ~uint64_t(1023);
    if (capacity > kMaxSize)
        capacity = kMaxSize;
    const GrowFn grow = g_grow.load(std::memory_order_relaxed);
    auto* data = static_cast<uint8_t*>(grow ? grow(m_data, capacity) : realloc(m_data, capacity));
    if (!data)
        KVMP4_WRITE_ERROR();  // the old block stays valid and owned
    m_data = data;
    m_capacity = capacity;
}

void CBufferIO::Open(IBaseIO* sink)
{
    // Existing contents and position are kept; Close is what empties the buffer.
    m_sink = sink;
    m_state = kOpen;
}
