// Chunked memory pool: many small arrays served from 4 MB blocks by bumping a
// pointer, released all at once. Growing pools only append blocks; rewinding
// pools reuse their blocks after a rewind.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ov {

inline constexpr size_t kPoolBlockBytes = 4194304;
inline constexpr int32_t kLargeArrayValues = 1024; // from here an array takes its own heap block

// Asks for the whole huge pages within [p, p + bytes) to be backed by huge
// pages where the system offers them (a hint, for large arrays about to be
// filled: fewer page faults); nothing else changes.
void adviseHugePages(void* p, size_t bytes);

// malloc/realloc that throw ErrorException (kind memory) when the heap is exhausted.
void* checkedMalloc(size_t bytes);
void* checkedRealloc(void* p, size_t bytes);

class ChunkPool {
  public:
    enum class Mode { growing, rewinding };

    // hugePages: the blocks are asked to be backed by huge pages where the
    // system offers them (fewer page faults for a pool that fills many blocks).
    ChunkPool(Mode mode, int32_t blockTableCap, bool hugePages = false);
    ~ChunkPool();
    ChunkPool(const ChunkPool&) = delete;
    ChunkPool& operator=(const ChunkPool&) = delete;

    // Ensures n bytes are free in the block in use.
    void makeRoom(size_t n) {
        if (static_cast<size_t>(end - cur) < n) nextBlock();
    }
    // Returns n bytes (a multiple of 4) and advances. A request larger than a
    // block gets a heap allocation of its own that lives as long as the pool's
    // blocks would (until the rewind or release that discards it).
    void* take(size_t n) {
        if (n > kPoolBlockBytes) return takeOversized(n);
        makeRoom(n);
        char* p = cur;
        cur += n;
        return p;
    }
    int32_t* takeInts(size_t n) { return static_cast<int32_t*>(take(n * 4)); }
    // Pointer arrays are kept at their natural alignment.
    template <typename T> T** takePtrs(size_t n) {
        alignCur();
        return static_cast<T**>(take(n * sizeof(T*)));
    }
    void* takeAligned(size_t n) {
        alignCur();
        return take(n);
    }
    char* current() const { return cur; }

    struct Mark {
        int32_t block;
        char* cur;
        char* end;
        size_t oversized;
    };
    Mark mark() const { return {curBlock, cur, end, oversizedNum}; }
    void restore(const Mark& m) {
        curBlock = m.block;
        cur = m.cur;
        end = m.end;
        freeOversized(m.oversized);
    }

    void rewind();
    void releaseAll();

    int32_t lastBlockIndex() const { return lastBlock; }
    int32_t curBlockIndex() const { return curBlock; }
    size_t bytesLeft() const { return static_cast<size_t>(end - cur); }

  private:
    void nextBlock();
    char* newBlock();
    void* takeOversized(size_t n);
    void freeOversized(size_t keep);
    void alignCur() {
        size_t mis = reinterpret_cast<uintptr_t>(cur) & 7u;
        if (mis) {
            if (static_cast<size_t>(end - cur) < 8 - mis)
                nextBlock();
            else
                cur += 8 - mis;
        }
    }

    Mode mode;
    bool huge;
    int32_t cap;
    char** blocks;
    int32_t lastBlock = 0;
    int32_t curBlock = 0;
    char* cur = nullptr;
    char* end = nullptr;
    void** oversized = nullptr; // heap allocations of requests beyond a block
    size_t oversizedNum = 0;
    size_t oversizedCap = 0;
};

// Arrays under the large-array rule: from the pool below 1,024 values, own heap
// block from 1,024 on. Only heap arrays are ever freed.
int32_t* takeListArray(ChunkPool& pool, int32_t n);
inline bool isHeapList(int32_t n) {
    return n >= kLargeArrayValues;
}

} // namespace ov
