/*
 * Serves forward reads from a window holding the file bytes from m_windowStart up to m_windowEnd,
 * with m_position between them. Open fills the window and Read refills it; seeking, flushing and
 * writing raise errors.
 */
#include "io/CFastFileReader.h"

#include <cstdlib>
#include <cstring>

#include "platform/Platform.h"

CFastFileReader::~CFastFileReader()
{
    free(m_window);
    m_window = nullptr;
    CFastFileReader::Close();
}

bool CFastFileReader::Open(const wchar_t* path, int, int)
{
    FILE* file = platform::OpenFile(path, "rb");
    if (!file)
        return false;
    platform::Seek64(file, 0, SEEK_END);
    const int64_t length = platform::Tell32(file);
    // A file that fits is read whole at open. A length of -1 becomes a huge unsigned value, so the
    // window keeps its size.
    if (uint64_t(length) <= m_windowSize)
        m_windowSize = uint32_t(length);
    platform::Seek64(file, 0, SEEK_SET);
    // At least one byte so that an empty file still gets a block.
    auto* window = static_cast<uint8_t*>(malloc(m_windowSize ? m_windowSize : 1));
    if (!window) {
        fclose(file);
        return false;
    }
    // The previous file and window are released only after the new ones have been obtained.
    if (m_file)
        fclose(m_file);
    free(m_window);
    m_file = file;
    m_window = window;
    m_fileLength = length;
    // The window ends where the data really read ends.
    m_windowEnd = m_windowSize ? fread(m_window, 1, m_windowSize, m_file) : 0;
    m_windowStart = 0;
    m_position = 0;
    m_state = kOpen;
    return true;
}

bool CFastFileReader::Close()
{
    if (m_file) {
        fclose(m_file);
        m_file = nullptr;
    }
    m_state = kClosed;
    return true;
}

int64_t CFastFileReader::Tell()
{
    return int64_t(m_position);
}

void CFastFileReader::Seek(int64_t, int)
{
    KVMP4_SEEK_ERROR();
}

void CFastFileReader::Flush()
{
    KVMP4_WRITE_ERROR();
}

bool CFastFileReader::Control(void*, int)
{
    return true;
}

void CFastFileReader::Read(void* dst, uint32_t count)
{
    if (m_position + count > m_windowEnd) {
        if (!m_file || int64_t(m_windowEnd) == m_fileLength)
            KVMP4_READ_EOF();
        // Unread bytes move to the front before the refill. With a 100-byte window at 0, position
        // 90 and a read of 20, 10 bytes move, up to 90 are read, and the window covers 90 to 190.
        const uint64_t tail = m_windowEnd - m_position;
        memmove(m_window, m_window + (m_position - m_windowStart), tail);
        const size_t got = fread(m_window + tail, 1, m_windowSize - tail, m_file);
        m_windowStart = m_position;
        m_windowEnd = m_position + tail + got;
        // Still short after one refill: the file ended, or the request exceeds the window size.
        if (m_position + count > m_windowEnd)
            KVMP4_READ_EOF();
    }
    if (count != 0)
        memcpy(dst, m_window + (m_position - m_windowStart), count);
    m_position += count;
}

void CFastFileReader::Write(const void*, uint32_t)
{
    KVMP4_WRITE_ERROR();
}
