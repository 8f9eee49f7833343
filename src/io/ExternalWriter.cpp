#include "io/ExternalWriter.h"

bool ExternalWriter::Open(const wchar_t* path, int param1, int param2)
{
    if (!m_table || !m_table->open)
        return false;
    if (!m_table->open(&m_handle, path, uint32_t(param1), uint32_t(param2)))
        return false;
    m_state = kOpen;
    return true;
}

bool ExternalWriter::Close()
{
    m_state = kClosed;
    if (!m_table)
        return false;
    if (m_table->close)
        m_table->close(m_handle);
    m_handle = nullptr;
    m_table = nullptr;
    return true;
}

int64_t ExternalWriter::Tell()
{
    if (!m_table)
        return 0;
    // Every position the library records comes from here: one it cannot
    // know fails the stream like a write would.
    const int64_t position = m_table->tell ? m_table->tell(m_handle) : -1;
    if (position < 0)
        KVMP4_WRITE_ERROR();
    return position;
}

void ExternalWriter::Seek(int64_t offset, int origin)
{
    if (!m_table)
        return;
    // A target that cannot seek (or ignores it) would take the next write at
    // the wrong place, so the position that follows must be the target. The
    // library seeks from the start only, the one origin whose target is
    // known without asking first.
    if (!m_table->seek || m_table->seek(m_handle, offset, origin) < 0)
        KVMP4_SEEK_ERROR();
    const int64_t position = m_table->tell ? m_table->tell(m_handle) : -1;
    if (position < 0 || (origin == 0 && position != offset))
        KVMP4_SEEK_ERROR();
}

void ExternalWriter::Flush()
{
    if (m_table && m_table->flush && m_table->flush(m_handle) < 0)
        KVMP4_WRITE_ERROR();
}

bool ExternalWriter::Control(void*, int)
{
    return false;
}

void ExternalWriter::Read(void* dst, uint32_t count)
{
    if (!m_table)
        return;
    if (!m_table->read || m_table->read(m_handle, dst, count) != 1)
        KVMP4_READ_EOF();
}

void ExternalWriter::Write(const void* src, uint32_t count)
{
    if (!m_table)
        return;
    if (!m_table->write || m_table->write(m_handle, src, count) != 1)
        KVMP4_WRITE_ERROR();
}
