#include "common/chunk_pool.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace ov {
namespace {

constexpr size_t kBlock = kPoolBlockBytes;

bool inBlock(const void* p, const char* blockStart) {
    const char* c = static_cast<const char*>(p);
    return c >= blockStart && c < blockStart + kBlock;
}

// A request that fits the rest of the block exactly is served there; four
// bytes more abandon the rest and open the next block.
TEST(ChunkPool, RequestAtTheEndOfABlock) {
    struct Case {
        ChunkPool::Mode mode;
        size_t used, request;
        bool sameBlock;
    } cases[] = {
        {ChunkPool::Mode::growing, kBlock - 64, 64, true},
        {ChunkPool::Mode::growing, kBlock - 64, 68, false},
        {ChunkPool::Mode::growing, 0, kBlock, true},
        {ChunkPool::Mode::rewinding, kBlock - 4, 4, true},
        {ChunkPool::Mode::rewinding, kBlock - 4, 8, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.used) + " used, " + std::to_string(c.request) + " asked");
        ChunkPool pool(c.mode, 4);
        char* block0 = pool.current();
        if (c.used) pool.take(c.used);
        char* p = static_cast<char*>(pool.take(c.request));
        if (c.sameBlock) {
            EXPECT_EQ(p, block0 + c.used);
            EXPECT_EQ(pool.lastBlockIndex(), 0);
            EXPECT_EQ(pool.bytesLeft(), kBlock - c.used - c.request);
        } else {
            EXPECT_FALSE(inBlock(p, block0));
            EXPECT_EQ(pool.lastBlockIndex(), 1);
            EXPECT_EQ(pool.curBlockIndex(), 1);
            EXPECT_EQ(pool.bytesLeft(), kBlock - c.request);
        }
        // The whole request is usable.
        for (size_t i = 0; i < c.request; ++i)
            p[i] = 1;
    }
}

TEST(ChunkPool, MakeRoomKeepsTheCursorWhenThereIsRoom) {
    ChunkPool pool(ChunkPool::Mode::growing, 4);
    pool.take(kBlock - 0x3000);
    char* at = pool.current();
    pool.makeRoom(0x3000);
    EXPECT_EQ(pool.current(), at);
    pool.makeRoom(0x3004);
    EXPECT_NE(pool.current(), at);
    EXPECT_EQ(pool.bytesLeft(), kBlock);
}

// After a rewind the existing blocks are used again in order before a new one
// is allocated.
TEST(ChunkPool, RewindWalksTheExistingBlocksFirst) {
    ChunkPool pool(ChunkPool::Mode::rewinding, 2); // the block table grows past 2
    std::vector<char*> starts;
    for (int b = 0; b < 3; ++b)
        starts.push_back(static_cast<char*>(pool.take(kBlock)));
    EXPECT_EQ(pool.lastBlockIndex(), 2);

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        pool.rewind();
        EXPECT_EQ(pool.curBlockIndex(), 0);
        EXPECT_EQ(pool.current(), starts[0]);
        for (int b = 0; b < 3; ++b) {
            char* p = static_cast<char*>(pool.take(kBlock - 8));
            EXPECT_EQ(p, starts[b]);
            EXPECT_EQ(pool.curBlockIndex(), b);
            EXPECT_EQ(pool.lastBlockIndex(), 2);
        }
    }
    char* fourth = static_cast<char*>(pool.take(16));
    EXPECT_EQ(pool.lastBlockIndex(), 3);
    for (char* s : starts)
        EXPECT_FALSE(inBlock(fourth, s));
    pool.rewind();
    EXPECT_EQ(pool.current(), starts[0]);
}

TEST(ChunkPool, AlignedRequestsAreAlignedEvenAtTheEndOfABlock) {
    ChunkPool pool(ChunkPool::Mode::growing, 4);
    pool.take(4);
    void* rec = pool.takeAligned(48);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(rec) % 8, 0u);
    int32_t** ptrs = pool.takePtrs<int32_t>(3);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(ptrs) % alignof(int32_t*), 0u);

    // Four bytes left and misaligned: the alignment uses them up and the
    // record comes from the next block.
    ChunkPool tight(ChunkPool::Mode::growing, 4);
    char* block0 = tight.current();
    tight.take(kBlock - 4);
    void* late = tight.takeAligned(8);
    EXPECT_FALSE(inBlock(late, block0));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(late) % 8, 0u);
}

// Lists of 1,024 values or more take their own heap block and leave the pool
// alone; shorter ones come from the pool.
TEST(ChunkPool, LargeArrayRule) {
    ChunkPool pool(ChunkPool::Mode::growing, 4);
    char* at = pool.current();
    int32_t* small = takeListArray(pool, 1023);
    EXPECT_EQ(reinterpret_cast<char*>(small), at);
    EXPECT_EQ(pool.current(), at + 1023 * 4);
    EXPECT_FALSE(isHeapList(1023));

    at = pool.current();
    int32_t* large = takeListArray(pool, 1024);
    EXPECT_EQ(pool.current(), at);
    EXPECT_TRUE(isHeapList(1024));
    for (int i = 0; i < 1024; ++i)
        large[i] = i;
    free(large); // a pool address here would be caught by the sanitizer build
}

TEST(ChunkPool, ReleaseAllThenDestructionFreesEachBlockOnce) {
    ChunkPool pool(ChunkPool::Mode::growing, 4);
    pool.take(kBlock);
    pool.take(kBlock);
    pool.releaseAll();
    EXPECT_EQ(pool.lastBlockIndex(), -1);
}

// Requests beyond one block get storage of their own, usable in full, and
// leave the block in use untouched; rewinding or restoring a mark taken
// before them frees them (the sanitizer build checks for leaks and reuse).
TEST(ChunkPool, RequestsLargerThanABlockGetTheirOwnStorage) {
    for (ChunkPool::Mode mode : {ChunkPool::Mode::growing, ChunkPool::Mode::rewinding}) {
        ChunkPool pool(mode, 4);
        pool.take(64);
        char* at = pool.current();
        const size_t big = kBlock + 4096;
        auto* p = static_cast<char*>(pool.take(big));
        for (size_t i = 0; i < big; i += 1024)
            p[i] = 1;
        p[big - 1] = 2;
        EXPECT_EQ(pool.current(), at);
        EXPECT_EQ(pool.lastBlockIndex(), 0);
        if (mode == ChunkPool::Mode::rewinding) {
            ChunkPool::Mark m = pool.mark();
            pool.take(2 * kBlock);
            pool.restore(m);
            pool.rewind();
        }
        pool.take(3 * kBlock); // left to the destructor
    }
}

} // namespace
} // namespace ov
