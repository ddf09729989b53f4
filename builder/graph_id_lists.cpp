/*
 * Allocates, grows and frees the arrays of graph ids held by overlay edges. The caller tracks the
 * length, and append infers from it alone whether the array is full, so n must be exact. A growing
 * list can move, so both entries of the edge must take the pointer that append returns.
 */
#include "builder/graph_id_lists.h"

#include <cstdlib>
#include <cstring>

namespace ov {

namespace {
bool isPowerOfTwo(int32_t v) {
    return v > 0 && (v & (v - 1)) == 0;
}
} // namespace

int64_t gidListCapacity(int32_t n) {
    // Rounds up to a multiple of 4: 5 gives 8, 13 gives 16.
    if (n <= 16) return (n + 3) / 4 * 4;
    // Doubling from 16 on; the exact capacity beyond 512 is internal only.
    int64_t c = 32;
    while (c < n)
        c *= 2;
    return c;
}

void GraphIdLists::reset() {
    freeGid4Ar.release();
    freeGid8Ar.release();
    freeGid12Ar.release();
}

int32_t* GraphIdLists::newList(ChunkPool& pool, int32_t g) {
    auto* p = static_cast<int32_t*>(freeGid4Ar.pop());
    if (!p) p = pool.takeInts(4);
    p[0] = g;
    return p;
}

int32_t* GraphIdLists::append(ChunkPool& pool, int32_t* p, int32_t n, int32_t g) {
    // A list is full at 4, 8, 12 and 16 ids; later multiples of 4, such as 20, still have room
    // unless they are powers of two.
    if (n % 4 == 0) {
        if (n == 4 || n == 8) {
            PtrStack& from = n == 4 ? freeGid8Ar : freeGid12Ar;
            auto* q = static_cast<int32_t*>(from.pop());
            if (!q) q = pool.takeInts(static_cast<size_t>(n) + 4);
            memcpy(q, p, static_cast<size_t>(n) * 4);
            (n == 4 ? freeGid4Ar : freeGid8Ar).push(p);
            p = q;
        } else if (n == kPoolListMax) {
            auto* q = static_cast<int32_t*>(checkedMalloc(16 * 4));
            memcpy(q, p, 12 * 4);
            freeGid12Ar.push(p);
            p = q;
        } else if (n >= 16 && isPowerOfTwo(n)) {
            // Capacity doubles at every power of two; lists grow in amortised
            // constant time however many graphs share an overlay edge.
            p = static_cast<int32_t*>(checkedRealloc(p, static_cast<size_t>(n) * 2 * 4));
        }
    }
    p[n] = g;
    return p;
}

void GraphIdLists::releaseHeapLists(OverlayGraph& ov) {
    if (released) return;
    released = true;
    for (int32_t n = 0; n < ov.OVnodeNum; ++n)
        for (int32_t i = 0; i < ov.OVnodeDegAr[n]; ++i)
            if (onHeap(ov.OVtoEdgeFreqAar[n][i]) && ov.OVtoNodeAar[n][i] > n) {
                // Both entries of an edge share one list, so it is freed from one end only.
                free(ov.OVtoEdgeGidAar[n][i]);
                ov.OVtoEdgeGidAar[n][i] = nullptr;
            }
}

} // namespace ov
