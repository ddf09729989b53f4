/*
 * Serves memory by bumping cur through fixed-size blocks, with nextBlock moving on when the space
 * left is too small. Requests beyond a block are tracked separately, so that rewind, restore or
 * releaseAll can free them.
 */
#include "common/chunk_pool.h"

#include "common/error.h"

#include <cstdlib>
#include <sys/mman.h>

namespace ov {

namespace {
constexpr uintptr_t kHugePageBytes = 2097152;
}

void adviseHugePages(void* p, size_t bytes) {
#ifdef MADV_HUGEPAGE
    // The start rounds up and the end down: 6 MB from address 3 MB covers only 4 MB to 8 MB.
    const uintptr_t from =
        (reinterpret_cast<uintptr_t>(p) + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
    const uintptr_t to = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(kHugePageBytes - 1);
    if (from < to) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#else
    (void)p;
    (void)bytes;
#endif
}

void* checkedMalloc(size_t bytes) {
    // Asking for at least one byte makes a null result mean failure, even for size 0.
    void* p = malloc(bytes ? bytes : 1);
    if (!p) throw ErrorException(outOfMemory(bytes));
    return p;
}

void* checkedRealloc(void* p, size_t bytes) {
    void* q = realloc(p, bytes ? bytes : 1);
    // On failure the old block p is still allocated and still belongs to the caller.
    if (!q) throw ErrorException(outOfMemory(bytes));
    return q;
}

ChunkPool::ChunkPool(Mode m, int32_t blockTableCap, bool hugePages)
    : mode(m), huge(hugePages), cap(blockTableCap) {
    blocks = static_cast<char**>(checkedMalloc(sizeof(char*) * static_cast<size_t>(cap)));
    blocks[0] = newBlock();
    cur = blocks[0];
    end = cur + kPoolBlockBytes;
}

ChunkPool::~ChunkPool() {
    releaseAll();
    free(blocks);
}

void ChunkPool::nextBlock() {
    // Blocks past curBlock exist after a rewind or restore; their old contents are overwritten.
    if (mode == Mode::rewinding && curBlock < lastBlock) {
        ++curBlock;
    } else {
        if (lastBlock + 1 >= cap) {
            // The table only bounds the pool on 32-bit hosts; here it grows.
            cap *= 2;
            blocks = static_cast<char**>(
                checkedRealloc(blocks, sizeof(char*) * static_cast<size_t>(cap)));
        }
        ++lastBlock;
        blocks[lastBlock] = newBlock();
        curBlock = lastBlock;
    }
    cur = blocks[curBlock];
    end = cur + kPoolBlockBytes;
}

// Both ways of allocating give memory that free() accepts, so releaseAll need not tell them apart.
char* ChunkPool::newBlock() {
#ifdef MADV_HUGEPAGE
    if (huge) {
        // Aligned to a huge page, so that the block is exactly two of them.
        void* p = aligned_alloc(kHugePageBytes, kPoolBlockBytes);
        if (!p) throw ErrorException(outOfMemory(kPoolBlockBytes));
        madvise(p, kPoolBlockBytes, MADV_HUGEPAGE); // a hint: refused, the block still works
        return static_cast<char*>(p);
    }
#endif
    return static_cast<char*>(checkedMalloc(kPoolBlockBytes));
}

void* ChunkPool::takeOversized(size_t n) {
    if (oversizedNum == oversizedCap) {
        oversizedCap = oversizedCap ? 2 * oversizedCap : 16;
        oversized = static_cast<void**>(checkedRealloc(oversized, sizeof(void*) * oversizedCap));
    }
    void* p = checkedMalloc(n);
    oversized[oversizedNum++] = p;
    return p;
}

// Frees the newest first, so the allocations made before a Mark survive its restore.
void ChunkPool::freeOversized(size_t keep) {
    while (oversizedNum > keep)
        free(oversized[--oversizedNum]);
}

// A growing pool keeps its oversized allocations until releaseAll.
void ChunkPool::rewind() {
    if (mode == Mode::rewinding) freeOversized(0);
    curBlock = 0;
    cur = blocks[0];
    end = cur + kPoolBlockBytes;
}

void ChunkPool::releaseAll() {
    freeOversized(0);
    free(oversized);
    oversized = nullptr;
    oversizedCap = 0;
    // lastBlock is -1 once released, so the destructor can call this again. The blocks table
    // itself stays, and a later take starts again at index 0.
    if (lastBlock < 0) return;
    for (int32_t i = 0; i <= lastBlock; ++i)
        free(blocks[i]);
    lastBlock = -1;
    curBlock = -1;
    cur = end = nullptr;
}

// 1,023 values come from the pool, 1,024 from the heap. The pool does not track the heap array:
// its owner frees it, testing isHeapList with the same n.
int32_t* takeListArray(ChunkPool& pool, int32_t n) {
    if (isHeapList(n)) return static_cast<int32_t*>(checkedMalloc(static_cast<size_t>(n) * 4));
    return pool.takeInts(static_cast<size_t>(n));
}

} // namespace ov
