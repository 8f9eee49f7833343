#include "io/IBaseIO.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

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

void IBaseIO::WriteUInt16(uint16_t value)
{
    const uint8_t b[2] = {uint8_t(value >> 8), uint8_t(value)};
    WriteBytes(b, 2);
}

void IBaseIO::WriteUInt24(uint32_t value)
{
    const uint8_t b[3] = {uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)};
    WriteBytes(b, 3);
}

void IBaseIO::WriteUInt32(uint32_t value)
{
    const uint8_t b[4] = {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8),
                          uint8_t(value)};
    WriteBytes(b, 4);
}

void IBaseIO::WriteUInt64(uint64_t value)
{
    uint8_t b[8];
    for (int i = 0; i < 8; ++i)
        b[i] = uint8_t(value >> (56 - 8 * i));
    WriteBytes(b, 8);
}

namespace {
uint64_t ReadBigEndian(IBaseIO& io, uint32_t count)
{
    uint8_t b[8] = {};
    if (!io.ReadBytes(b, count))
        return 0;
    uint64_t value = 0;
    for (uint32_t i = 0; i < count; ++i)
        value = (value << 8) | b[i];
    return value;
}
}  // namespace

uint8_t IBaseIO::ReadUInt8() { return uint8_t(ReadBigEndian(*this, 1)); }
uint16_t IBaseIO::ReadUInt16() { return uint16_t(ReadBigEndian(*this, 2)); }
uint32_t IBaseIO::ReadUInt32() { return uint32_t(ReadBigEndian(*this, 4)); }
uint64_t IBaseIO::ReadUInt64() { return ReadBigEndian(*this, 8); }

void IBaseIO::FailWrite(int line)
{
    m_state = kError;
    printf("BaseIO : Error - [line %d] Write error %s !\n\n", line, strerror(errno));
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
