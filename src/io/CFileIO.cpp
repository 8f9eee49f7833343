#include "io/CFileIO.h"

#include <new>

#include "platform/Platform.h"

IFileIOBase::~IFileIOBase()
{
    IFileIOBase::Close();
}

bool IFileIOBase::OpenWithMode(const wchar_t* path, const char* mode, size_t bufferSize)
{
    FILE* file = platform::OpenFile(path, mode);
    if (!file)
        return false;
    IFileIOBase::Close();
    // The runtime sizes its own buffer (4 KiB) whatever size setvbuf asks for
    // unless it is handed a block; without one it keeps its default.
    if (bufferSize) {
        m_buffer.reset(new (std::nothrow) char[bufferSize]);
        if (m_buffer)
            setvbuf(file, m_buffer.get(), _IOFBF, bufferSize);
    }
    m_file = file;
    m_blockSize = m_buffer ? bufferSize : 0;
    m_position = 0;
    m_state = kOpen;
    return true;
}

// False when the bytes still buffered could not be written out.
bool IFileIOBase::Close()
{
    bool written = true;
    if (m_file) {
        written = fclose(m_file) == 0;
        m_file = nullptr;
    }
    m_buffer.reset();
    m_blockSize = 0;
    m_state = kClosed;
    return written;
}

// The runtime's position query costs a system call whenever it has not
// cached the offset, and safe mode asks before every sample: the stream counts
// its position itself.
int64_t IFileIOBase::Tell()
{
    return m_file ? m_position : -1;
}

void IFileIOBase::Seek(int64_t offset, int origin)
{
    if (!m_file || platform::Seek64(m_file, offset, origin) != 0)
        KVMP4_SEEK_ERROR();
    m_position = origin == SEEK_SET ? offset
               : origin == SEEK_CUR ? m_position + offset
                                    : platform::Tell64(m_file);
}

void IFileIOBase::Flush()
{
    if (!m_file || fflush(m_file) != 0)
        KVMP4_WRITE_ERROR();
}

bool IFileIOBase::Control(void*, int)
{
    return true;
}

void IFileIOBase::Read(void* dst, uint32_t count)
{
    if (!m_file || fread(dst, count, 1, m_file) != 1)
        KVMP4_READ_EOF();
    m_position += count;
}

void IFileIOBase::Write(const void* src, uint32_t count)
{
    if (!m_file)
        KVMP4_WRITE_ERROR();
    // A stream with a block of its own passes its bytes on at the multiples
    // of the block size in the file, whatever seek or flush came before: a
    // write to the page cache that starts and ends inside pages costs about
    // twice as much.
    const auto* bytes = static_cast<const uint8_t*>(src);
    bool passedOn = false;
    if (m_blockSize) {
        // Bytes up to the next multiple of the block size.
        for (uint64_t room = m_blockSize - uint64_t(m_position) % m_blockSize; count >= room; room = m_blockSize) {
            if (fwrite(bytes, size_t(room), 1, m_file) != 1 || fflush(m_file) != 0)
                KVMP4_WRITE_ERROR();
            bytes += room;
            count -= uint32_t(room);
            m_position += int64_t(room);
            passedOn = true;
        }
    }
    if ((count || !passedOn) && fwrite(bytes, count, 1, m_file) != 1)
        KVMP4_WRITE_ERROR();
    m_position += count;
}

bool CFileWriter::Open(const wchar_t* path, int, int)
{
    return OpenWithMode(path, "wb", kBufferSize);
}

bool CAppendFileWriter::Open(const wchar_t* path, int, int)
{
    return OpenWithMode(path, "rb+", 0);
}
