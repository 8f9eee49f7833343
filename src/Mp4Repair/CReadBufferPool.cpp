#include "Mp4Repair/CReadBufferPool.h"

#include <cstdio>
#include <cstdlib>
#include <new>

CReadBuffer::CReadBuffer(IRefBufferSink* owner) : m_owner(owner) {}

CReadBuffer::~CReadBuffer()
{
    free(m_data);
}

int32_t CReadBuffer::AddRef()
{
    return ++m_refCount;
}

void CReadBuffer::Release()
{
    if (m_refCount <= 0) {
        m_refCount = 0;
        return;
    }
    if (--m_refCount == 0 && m_owner)
        m_owner->Recycle(this);
}

void CReadBuffer::Reserve(uint32_t size)
{
    if (m_capacity >= size)
        return;
    void* grown = realloc(m_data, size);
    if (!grown) {
        // realloc leaves the old block in place on failure; free it so that
        // dropping the block does not lose it.
        free(m_data);
        m_data = nullptr;
        m_capacity = 0;
        throw 33;
    }
    m_data = static_cast<uint8_t*>(grown);
    m_capacity = size;
}

CReadBufferPool::~CReadBufferPool()
{
    while (!m_freeList.empty()) {
        delete m_freeList.front();
        m_freeList.pop_front();
        --m_createdCount;
    }
    if (m_createdCount != 0) {
        printf("\n!!! Memory LEAK in CReadBufferPool !\n\n");
        fflush(stdout);
    }
}

CReadBuffer* CReadBufferPool::GetBuffer(uint32_t size)
{
    CReadBuffer* buffer;
    if (m_freeList.empty()) {
        buffer = new (std::nothrow) CReadBuffer(this);
        if (!buffer)
            throw 83;
        ++m_createdCount;
    } else {
        buffer = m_freeList.front();
        m_freeList.pop_front();
    }
    try {
        buffer->Reserve(size);
    } catch (...) {
        // Nobody holds the buffer yet: keep it in the pool so it is neither
        // lost nor reported as a leak.
        m_freeList.push_back(buffer);
        throw;
    }
    buffer->AddRef();
    return buffer;
}

void CReadBufferPool::Recycle(CReadBuffer* buffer)
{
    m_freeList.push_back(buffer);
}
