/*
 * Grows a labelled graph node by node and keeps each adjacency row in an order that binary search
 * can use. createNode starts a row with one entry, insertEntry extends it and raiseEntry moves an
 * entry forward as its weight grows, while lowerBound and upperBound delimit a label group. Small
 * row blocks come from the caller's ChunkPool and are recycled through free lists; those above
 * capacity 8 are heap blocks that the graph frees itself. A block's capacity is not stored: it
 * follows from the node's degree.
 */
#include "builder/overlay_graph.h"

#include <cstdlib>
#include <cstring>

namespace ov {

void PtrStack::push(void* p) {
    // After release, items is null, which realloc treats as a fresh allocation, so the first push
    // needs no case of its own.
    if (count % 1024 == 0 && count == cap) {
        cap = count + 1024;
        items =
            static_cast<void**>(checkedRealloc(items, sizeof(void*) * static_cast<size_t>(cap)));
    }
    items[count++] = p;
}

void PtrStack::release() {
    free(items);
    items = nullptr;
    count = cap = 0;
}

OverlayGraph::~OverlayGraph() {
    release();
}

namespace {

// Bytes of the eight per-node arrays for cap nodes, pointer arrays first so
// every array stays naturally aligned.
size_t arenaBytes(int32_t cap) {
    return static_cast<size_t>(cap) * (6 * sizeof(void*) + 3 * 4);
}

} // namespace

void OverlayGraph::release() {
    // Has to come before the arena is freed, because it reads the degrees and row pointers stored
    // there.
    releaseHeapBlocks();
    free(arena);
    arena = nullptr;
    freeAdj2Ar.release();
    freeAdj4Ar.release();
    freeAdj8Ar.release();
    OVnodeNum = OVnodeCap = 0;
}

// With arena null and both counts zero, growNodes takes the minimum capacity and copies nothing.
// Heap rows of an earlier graph are not freed here, so releaseHeapBlocks has to run first.
void OverlayGraph::initialise() {
    free(arena);
    arena = nullptr;
    OVnodeNum = 0;
    OVnodeCap = 0;
    growNodes();
    freeAdj2Ar.release();
    freeAdj4Ar.release();
    freeAdj8Ar.release();
    totalE = totalComE = 0;
    heapBlocksReleased = false;
}

void OverlayGraph::growNodes() {
    // Capacity doubles (in whole steps of 4,096 nodes) so that growing to
    // millions of nodes copies the arrays a logarithmic number of times.
    const int32_t newCap = OVnodeCap < kNodeGrowth ? kNodeGrowth : 2 * OVnodeCap;
    const size_t c = static_cast<size_t>(newCap);
    char* a = static_cast<char*>(checkedMalloc(arenaBytes(newCap)));
    auto* lbRows = reinterpret_cast<int32_t**>(a);
    auto* toRows = lbRows + c;
    auto* weiRows = toRows + c;
    auto* freqRows = weiRows + c;
    auto* gidRows = reinterpret_cast<int32_t***>(freqRows + c);
    auto* deg = reinterpret_cast<int32_t*>(gidRows + c);
    auto* lb = deg + c;
    auto* color = lb + c;
    const size_t used = static_cast<size_t>(OVnodeNum);
    if (arena) {
        memcpy(lbRows, OVtoEdgeLbAar, used * sizeof(void*));
        memcpy(toRows, OVtoNodeAar, used * sizeof(void*));
        memcpy(weiRows, OVtoEdgeWeiAar, used * sizeof(void*));
        memcpy(freqRows, OVtoEdgeFreqAar, used * sizeof(void*));
        memcpy(gidRows, OVtoEdgeGidAar, used * sizeof(void*));
        memcpy(deg, OVnodeDegAr, used * 4);
        memcpy(lb, OVnodeLbAr, used * 4);
    }
    // Colours are zeroed, not copied. This relies on their being 0 between walks, so no node may
    // be added during a walk.
    memset(color, 0, c * 4);
    // The row blocks stay where they are, but copies a caller kept of the per-node array pointers
    // are stale from here on.
    free(arena);
    arena = a;
    OVnodeCap = newCap;
    OVtoEdgeLbAar = lbRows;
    OVtoNodeAar = toRows;
    OVtoEdgeWeiAar = weiRows;
    OVtoEdgeFreqAar = freqRows;
    OVtoEdgeGidAar = gidRows;
    OVnodeDegAr = deg;
    OVnodeLbAr = lb;
    OVcolorAr = color;
}

// Block of capacity cap: four int32 rows of cap values, then cap list pointers.
void* OverlayGraph::takeBlock(ChunkPool& pool, int32_t cap) {
    // With 8-byte pointers a slot takes 24 bytes, so capacity 2 needs 48. The pointers start at
    // byte 16 * cap, which keeps them aligned.
    const size_t bytes = static_cast<size_t>(cap) * (16 + sizeof(int32_t*));
    PtrStack* fl = cap == 2   ? &freeAdj2Ar
                   : cap == 4 ? &freeAdj4Ar
                   : cap == 8 ? &freeAdj8Ar
                              : nullptr;
    if (fl) {
        if (void* b = fl->pop()) return b;
        return pool.takeAligned(bytes);
    }
    return checkedMalloc(bytes);
}

// cap has to be the capacity the block was taken with: it alone decides between free list and
// heap, and pool memory must not reach free().
void OverlayGraph::disposeBlock(void* block, int32_t cap) {
    if (cap == 2)
        freeAdj2Ar.push(block);
    else if (cap == 4)
        freeAdj4Ar.push(block);
    else if (cap == 8)
        freeAdj8Ar.push(block);
    else
        free(block);
}

void OverlayGraph::pointRows(int32_t n, void* block, int32_t cap) {
    auto* rows = static_cast<int32_t*>(block);
    OVtoEdgeLbAar[n] = rows;
    OVtoNodeAar[n] = rows + cap;
    OVtoEdgeWeiAar[n] = rows + 2 * cap;
    OVtoEdgeFreqAar[n] = rows + 3 * cap;
    OVtoEdgeGidAar[n] = reinterpret_cast<int32_t**>(rows + 4 * cap);
}

// The neighbour's label is not read here, so two nodes can refer to each other before both exist.
// The neighbour has to exist before a search or raise in this row calls nbLb.
int32_t OverlayGraph::createNode(ChunkPool& pool, int32_t label, int32_t edgeLb, int32_t neighbour,
                                 int32_t weight, int32_t freq, int32_t* gids) {
    if (OVnodeNum == OVnodeCap) growNodes();
    const int32_t N = OVnodeNum;
    OVnodeDegAr[N] = 1;
    OVnodeLbAr[N] = label;
    pointRows(N, takeBlock(pool, 2), 2);
    OVtoEdgeLbAar[N][0] = edgeLb;
    OVtoNodeAar[N][0] = neighbour;
    OVtoEdgeWeiAar[N][0] = weight;
    OVtoEdgeFreqAar[N][0] = freq;
    OVtoEdgeGidAar[N][0] = gids;
    ++OVnodeNum;
    return N;
}

// Weights play no part in the comparison. For label pairs (1,2) (1,2) (1,5) and the key (1,2),
// this gives 0 from s = 0 and upperBound gives 2, so the group is [0, 2).
int32_t OverlayGraph::lowerBound(int32_t n, int32_t s, int32_t L, int32_t l) const {
    const int32_t* lbRow = OVtoEdgeLbAar[n];
    int32_t lo = s, hi = OVnodeDegAr[n];
    while (lo < hi) {
        int32_t mid = lo + (hi - lo) / 2;
        if (lbRow[mid] < L || (lbRow[mid] == L && nbLb(n, mid) < l))
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

int32_t OverlayGraph::upperBound(int32_t n, int32_t L, int32_t l) const {
    const int32_t* lbRow = OVtoEdgeLbAar[n];
    int32_t lo = 0, hi = OVnodeDegAr[n];
    while (lo < hi) {
        int32_t mid = lo + (hi - lo) / 2;
        if (lbRow[mid] < L || (lbRow[mid] == L && nbLb(n, mid) <= l))
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

void OverlayGraph::insertEntry(ChunkPool& pool, int32_t n, int32_t edgeLb, int32_t neighbour,
                               int32_t neighbourLb, int32_t weight, int32_t freq, int32_t* gids) {
    const int32_t d = OVnodeDegAr[n];
    // The row is full exactly when its degree equals a block capacity: 2, 4, 8, 16, 24 and so on.
    // The growth step below has to produce the same sequence as adjCapacity.
    if (d == adjCapacity(d)) {
        const int32_t newCap = d < 16 ? 2 * d : d + 8;
        void* old = OVtoEdgeLbAar[n];
        int32_t* oldLb = OVtoEdgeLbAar[n];
        int32_t* oldTo = OVtoNodeAar[n];
        int32_t* oldWei = OVtoEdgeWeiAar[n];
        int32_t* oldFreq = OVtoEdgeFreqAar[n];
        int32_t** oldGid = OVtoEdgeGidAar[n];
        pointRows(n, takeBlock(pool, newCap), newCap);
        const size_t k = static_cast<size_t>(d);
        memcpy(OVtoEdgeLbAar[n], oldLb, k * 4);
        memcpy(OVtoNodeAar[n], oldTo, k * 4);
        memcpy(OVtoEdgeWeiAar[n], oldWei, k * 4);
        memcpy(OVtoEdgeFreqAar[n], oldFreq, k * 4);
        memcpy(OVtoEdgeGidAar[n], oldGid, k * sizeof(int32_t*));
        // The old block is given up only after all five rows are copied; d is its capacity, as it
        // was full.
        disposeBlock(old, d);
    }
    // The weight is not compared, so the group stays in descending order only if the new entry is
    // no heavier than its last one.
    const int32_t pos = upperBound(n, edgeLb, neighbourLb);
    const size_t tail = static_cast<size_t>(d - pos);
    memmove(OVtoEdgeLbAar[n] + pos + 1, OVtoEdgeLbAar[n] + pos, tail * 4);
    memmove(OVtoNodeAar[n] + pos + 1, OVtoNodeAar[n] + pos, tail * 4);
    memmove(OVtoEdgeWeiAar[n] + pos + 1, OVtoEdgeWeiAar[n] + pos, tail * 4);
    memmove(OVtoEdgeFreqAar[n] + pos + 1, OVtoEdgeFreqAar[n] + pos, tail * 4);
    memmove(OVtoEdgeGidAar[n] + pos + 1, OVtoEdgeGidAar[n] + pos, tail * sizeof(int32_t*));
    OVtoEdgeLbAar[n][pos] = edgeLb;
    OVtoNodeAar[n][pos] = neighbour;
    OVtoEdgeWeiAar[n][pos] = weight;
    OVtoEdgeFreqAar[n][pos] = freq;
    OVtoEdgeGidAar[n][pos] = gids;
    OVnodeDegAr[n] = d + 1;
}

// Positions matter to callers: the entries passed over each move back by one. In a group with
// weights 5, 3, 3, raising the last by 1 gives 5, 4, 3 and returns the middle position.
int32_t OverlayGraph::raiseEntry(int32_t n, int32_t i, int32_t k) {
    int32_t* lbRow = OVtoEdgeLbAar[n];
    int32_t* to = OVtoNodeAar[n];
    int32_t* wei = OVtoEdgeWeiAar[n];
    int32_t* freq = OVtoEdgeFreqAar[n];
    int32_t** gid = OVtoEdgeGidAar[n];
    const int32_t W = wei[i] + k;
    wei[i] = W;
    const int32_t L = lbRow[i], l = nbLb(n, i);
    int32_t j = i;
    // The strict comparison stops behind an entry of equal weight, so the raised entry does not
    // overtake it. The label row needs no shift, since the whole group shares one edge label.
    while (j > 0 && lbRow[j - 1] == L && nbLb(n, j - 1) == l && wei[j - 1] < W)
        --j;
    if (j == i) return i;
    const int32_t m = to[i], f = freq[i];
    int32_t* p = gid[i];
    const size_t cnt = static_cast<size_t>(i - j);
    memmove(to + j + 1, to + j, cnt * 4);
    memmove(wei + j + 1, wei + j, cnt * 4);
    memmove(freq + j + 1, freq + j, cnt * 4);
    memmove(gid + j + 1, gid + j, cnt * sizeof(int32_t*));
    to[j] = m;
    wei[j] = W;
    freq[j] = f;
    gid[j] = p;
    return j;
}

void OverlayGraph::releaseHeapBlocks() {
    if (heapBlocksReleased || !arena) return;
    // A degree above 8 means a capacity of at least 16, hence a heap block, and the label row is
    // its start. The flag set afterwards prevents a second free, as the row pointers are not
    // cleared.
    for (int32_t n = 0; n < OVnodeNum; ++n)
        if (OVnodeDegAr[n] > 8) free(OVtoEdgeLbAar[n]);
    heapBlocksReleased = true;
}

} // namespace ov
