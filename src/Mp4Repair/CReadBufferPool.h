// Reference-counted memory blocks lent by a pool, for the variable-length
// fields that repair reads from the journal. A block lives until its packet
// has been replayed and then goes back to the pool, so a few blocks serve
// the whole journal. Single-threaded: nothing here takes a lock.
#pragma once

#include <cstdint>
#include <list>

class CReadBuffer;

// Takes back a buffer whose reference count has reached zero.
class IRefBufferSink
{
public:
    virtual void Recycle(CReadBuffer* buffer) = 0;

protected:
    // Not virtual: a sink is never destroyed through this interface.
    ~IRefBufferSink() = default;
};

// A growable block with a reference count; handed back to its owner at zero.
class CReadBuffer
{
public:
    explicit CReadBuffer(IRefBufferSink* owner);
    ~CReadBuffer();
    CReadBuffer(const CReadBuffer&) = delete;
    CReadBuffer& operator=(const CReadBuffer&) = delete;

    // Returns the new count.
    int32_t AddRef();
    // Gives up one reference; at zero the buffer goes back to its owner.
    // A buffer whose count is already zero stays at zero and is not
    // returned again.
    void Release();
    // Makes the block hold at least size bytes; it never shrinks. Throws 33
    // when the block cannot be grown, after dropping it (capacity 0).
    void Reserve(uint32_t size);
    // The block; null while the capacity is 0.
    uint8_t* GetData() const { return m_data; }
    uint32_t GetCapacity() const { return m_capacity; }

private:
    int32_t m_refCount = 0;
    IRefBufferSink* m_owner;     // not owned
    uint8_t* m_data = nullptr;   // owned, grown with realloc
    uint32_t m_capacity = 0;
};

// Lends buffers and takes them back. Owns every buffer it created, lent or
// free; buffers still lent when the pool is destroyed are reported as a leak
// and left alone.
class CReadBufferPool : public IRefBufferSink
{
public:
    CReadBufferPool() = default;
    ~CReadBufferPool();
    CReadBufferPool(const CReadBufferPool&) = delete;
    CReadBufferPool& operator=(const CReadBufferPool&) = delete;

    // A buffer with count 1 whose block holds at least size bytes: the
    // oldest free one, or a new one. Throws 83 when a new buffer cannot be
    // allocated and 33 when its block cannot be grown (the buffer then stays
    // in the pool).
    CReadBuffer* GetBuffer(uint32_t size);
    // Appends the buffer to the back of the free list.
    void Recycle(CReadBuffer* buffer) override;

    // Buffers created and not yet destroyed, lent or free.
    int32_t GetCreatedCount() const { return m_createdCount; }

private:
    std::list<CReadBuffer*> m_freeList;   // taken from the front, returned to the back
    int32_t m_createdCount = 0;
};
