// Read-buffer pool: lending, reuse order, reference counts, block growth and
// the leak notice.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "Mp4Repair/CReadBufferPool.h"

namespace {

// Destroys the pool with stdout captured and returns what it printed.
std::string DestroyCapturingStdout(std::unique_ptr<CReadBufferPool>& pool)
{
    ::testing::internal::CaptureStdout();
    pool.reset();
    return ::testing::internal::GetCapturedStdout();
}

TEST(ReadBufferPoolTest, ReleasedBufferIsReusedAndKeepsItsLargestBlock)
{
    CReadBufferPool pool;
    CReadBuffer* first = pool.GetBuffer(10);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(pool.GetCreatedCount(), 1);
    EXPECT_EQ(first->GetCapacity(), 10u);
    ASSERT_NE(first->GetData(), nullptr);
    memset(first->GetData(), 0xAB, 10);
    EXPECT_EQ(first->AddRef(), 2);   // lent with count 1
    first->Release();
    first->Release();

    CReadBuffer* again = pool.GetBuffer(4);
    EXPECT_EQ(again, first);
    EXPECT_EQ(pool.GetCreatedCount(), 1);
    EXPECT_EQ(again->GetCapacity(), 10u);   // never shrinks
    EXPECT_EQ(again->AddRef(), 2);
    again->Release();
    again->Release();

    // A larger request grows the reused block to exactly that size.
    CReadBuffer* grown = pool.GetBuffer(5000);
    EXPECT_EQ(grown, first);
    EXPECT_EQ(grown->GetCapacity(), 5000u);
    memset(grown->GetData(), 0xCD, 5000);
    grown->Release();
}

TEST(ReadBufferPoolTest, ReserveGrowsOnlyAndKeepsContents)
{
    CReadBufferPool pool;
    CReadBuffer* buffer = pool.GetBuffer(3);
    memcpy(buffer->GetData(), "abc", 3);
    uint8_t* before = buffer->GetData();

    buffer->Reserve(2);
    EXPECT_EQ(buffer->GetData(), before);
    EXPECT_EQ(buffer->GetCapacity(), 3u);

    buffer->Reserve(1 << 20);
    EXPECT_EQ(buffer->GetCapacity(), uint32_t(1 << 20));
    EXPECT_EQ(memcmp(buffer->GetData(), "abc", 3), 0);
    buffer->GetData()[(1 << 20) - 1] = 1;
    buffer->Release();
}

TEST(ReadBufferPoolTest, ZeroByteRequestLendsABuffer)
{
    CReadBufferPool pool;
    CReadBuffer* buffer = pool.GetBuffer(0);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->GetCapacity(), 0u);
    EXPECT_EQ(pool.GetCreatedCount(), 1);
    EXPECT_EQ(buffer->AddRef(), 2);
    buffer->Release();
    buffer->Release();
    EXPECT_EQ(pool.GetBuffer(0), buffer);
    buffer->Release();
}

TEST(ReadBufferPoolTest, FreeBuffersComeBackInTheOrderTheyWereReleased)
{
    CReadBufferPool pool;
    CReadBuffer* a = pool.GetBuffer(8);
    CReadBuffer* b = pool.GetBuffer(8);
    ASSERT_NE(a, b);
    a->Release();
    b->Release();

    EXPECT_EQ(pool.GetBuffer(1), a);
    EXPECT_EQ(pool.GetBuffer(1), b);
    // Both are lent again, so a third request creates a new buffer.
    CReadBuffer* c = pool.GetBuffer(1);
    EXPECT_NE(c, a);
    EXPECT_NE(c, b);
    EXPECT_EQ(pool.GetCreatedCount(), 3);
    a->Release();
    b->Release();
    c->Release();
}

TEST(ReadBufferPoolTest, BufferReturnsOnlyWhenTheLastReferenceGoes)
{
    CReadBufferPool pool;
    CReadBuffer* buffer = pool.GetBuffer(4);
    EXPECT_EQ(buffer->AddRef(), 2);
    EXPECT_EQ(buffer->AddRef(), 3);
    buffer->Release();
    buffer->Release();

    // Still lent (count 1): the pool must create another one.
    CReadBuffer* other = pool.GetBuffer(4);
    EXPECT_NE(other, buffer);
    other->Release();

    buffer->Release();   // count 0: back to the pool, behind `other`
    EXPECT_EQ(pool.GetBuffer(4), other);
    EXPECT_EQ(pool.GetBuffer(4), buffer);
    EXPECT_EQ(pool.GetCreatedCount(), 2);
    other->Release();
    buffer->Release();
}

TEST(ReadBufferPoolTest, ReleaseAtZeroDoesNotReturnTheBufferTwice)
{
    CReadBufferPool pool;
    CReadBuffer* buffer = pool.GetBuffer(4);
    buffer->Release();
    buffer->Release();   // already 0: ignored

    // Returned once: two requests give two different buffers.
    CReadBuffer* x = pool.GetBuffer(4);
    CReadBuffer* y = pool.GetBuffer(4);
    EXPECT_EQ(x, buffer);
    EXPECT_NE(y, buffer);
    // The count stayed at 0, so lending it again made it 1.
    EXPECT_EQ(x->AddRef(), 2);
    x->Release();
    x->Release();
    y->Release();
}

TEST(ReadBufferPoolTest, DestroyingThePoolReportsBuffersStillLent)
{
    // Everything given back: no notice.
    auto pool = std::make_unique<CReadBufferPool>();
    pool->GetBuffer(16)->Release();
    pool->GetBuffer(0)->Release();
    EXPECT_EQ(DestroyCapturingStdout(pool), "");

    // One buffer lent, one free: the notice once; the lent buffer is left
    // to its holder.
    pool = std::make_unique<CReadBufferPool>();
    CReadBuffer* lent = pool->GetBuffer(16);
    pool->GetBuffer(16)->Release();
    memset(lent->GetData(), 1, 16);
    EXPECT_EQ(DestroyCapturingStdout(pool), "\n!!! Memory LEAK in CReadBufferPool !\n\n");
    EXPECT_EQ(lent->GetData()[15], 1);   // not freed by the pool
    delete lent;
}

}  // namespace
