/*
 * Turns integer and byte calls into the derived stream's Read and Write, and gives stream failures
 * one way out. Integers pass through a small big-endian buffer to WriteBytes or ReadBytes, which
 * touch the stream only while m_state is kOpen. The Fail methods set kError before they throw -1,
 * so whoever catches it finds the stream no longer open: later writes do nothing and integer reads
 * give 0.
 */
#include "io/IBaseIO.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "io/BigEndian.h"

bool IBaseIO::WriteBytes(const void* src, uint32_t count)
{
    if (!IsOpen())
        return false;
    if (count != 0)
        Write(src, count);
    return true;
}

bool IBaseIO::ReadBytes(void* dst, uint32_t count)
{
    if (!IsOpen())
        return false;
    if (count != 0)
        Read(dst, count);
    return true;
}

void IBaseIO::WriteUInt8(uint8_t value)
{
    WriteBytes(&value, 1);
}

namespace {
void WriteBigEndian(IBaseIO& io, uint64_t value, unsigned count)
{
    // Eight bytes hold the widest value; only the first count bytes are sent, so
    // WriteUInt24(0x012345) writes 01 23 45.
    uint8_t b[8];
    PutBigEndian(b, value, count);
    io.WriteBytes(b, count);
}

uint64_t ReadBigEndian(IBaseIO& io, unsigned count)
{
    uint8_t b[8] = {};
    if (!io.ReadBytes(b, count))
        return 0;
    return GetBigEndian(b, count);
}
}  // namespace

void IBaseIO::WriteUInt16(uint16_t value) { WriteBigEndian(*this, value, 2); }
void IBaseIO::WriteUInt24(uint32_t value) { WriteBigEndian(*this, value, 3); }
void IBaseIO::WriteUInt32(uint32_t value) { WriteBigEndian(*this, value, 4); }
void IBaseIO::WriteUInt64(uint64_t value) { WriteBigEndian(*this, value, 8); }

uint8_t IBaseIO::ReadUInt8() { return uint8_t(ReadBigEndian(*this, 1)); }
uint16_t IBaseIO::ReadUInt16() { return uint16_t(ReadBigEndian(*this, 2)); }
uint32_t IBaseIO::ReadUInt32() { return uint32_t(ReadBigEndian(*this, 4)); }
uint64_t IBaseIO::ReadUInt64() { return ReadBigEndian(*this, 8); }

void IBaseIO::FailWrite(int line)
{
    m_state = kError;
    printf("BaseIO : Error - [line %d] Write error %s !\n\n", line, strerror(errno));
    // Flushed before the throw, so the line is out even if nothing catches the -1 and the process
    // ends.
    fflush(stdout);
    throw -1;
}

void IBaseIO::FailSeek(int line)
{
    m_state = kError;
    printf("BaseIO : Error - [line %d] Seek error %s !\n\n", line, strerror(errno));
    fflush(stdout);
    throw -1;
}

void IBaseIO::FailRead(int line)
{
    m_state = kError;
    printf("[line %d] Read EOF !\n", line);
    fflush(stdout);
    throw -1;
}
