// The overlay graph store: per-node arrays in one allocation, adjacency rows
// kept in row order (edge label, neighbour label ascending, weight
// descending, arrival order), blocks of capacity 2, 4, 8, 16, 24, 32, ...
#pragma once

#include "common/chunk_pool.h"

#include <cstdint>

namespace ov {

inline constexpr int32_t kNodeGrowth = 4096;

// A growable stack of block pointers, grown by 1024 entries at a time.
struct PtrStack {
    void** items = nullptr;
    int32_t count = 0;
    int32_t cap = 0;

    void push(void* p);
    void* pop() { return count > 0 ? items[--count] : nullptr; }
    void release();
};

// Capacity of the adjacency block of a node with d entries.
inline int32_t adjCapacity(int32_t d) {
    if (d <= 2) return 2;
    if (d <= 4) return 4;
    if (d <= 8) return 8;
    if (d <= 16) return 16;
    return (d + 7) / 8 * 8;
}

struct OverlayGraph {
    int32_t OVnodeNum = 0;
    int32_t OVnodeCap = 0;
    int32_t* OVnodeDegAr = nullptr;
    int32_t** OVtoEdgeLbAar = nullptr; // also the start of each node's block
    int32_t* OVnodeLbAr = nullptr;
    int32_t** OVtoNodeAar = nullptr;
    int32_t** OVtoEdgeWeiAar = nullptr;
    int32_t** OVtoEdgeFreqAar = nullptr;
    int32_t*** OVtoEdgeGidAar = nullptr;
    int32_t* OVcolorAr = nullptr; // per node: its colour in the mapping search under way, else 0
    PtrStack freeAdj2Ar, freeAdj4Ar, freeAdj8Ar;
    int32_t totalE = 0;    // edges of all graphs laid onto the overlay graph
    int32_t totalComE = 0; // graph edges mapped onto existing overlay edges

    OverlayGraph() = default;
    ~OverlayGraph();
    OverlayGraph(const OverlayGraph&) = delete;
    OverlayGraph& operator=(const OverlayGraph&) = delete;

    void initialise();
    // A new node of the label with one entry: the edge of label edgeLb to
    // neighbour, its weight and frequency and its graph-id list gids.
    // Returns the node.
    int32_t createNode(ChunkPool& pool, int32_t label, int32_t edgeLb, int32_t neighbour,
                       int32_t weight, int32_t freq, int32_t* gids);
    // Adds that entry to node's row, last of the entries with its edge label
    // and neighbour label (neighbourLb).
    void insertEntry(ChunkPool& pool, int32_t node, int32_t edgeLb, int32_t neighbour,
                     int32_t neighbourLb, int32_t weight, int32_t freq, int32_t* gids);
    // Adds k to the weight of entry i of node n and moves it ahead of the
    // lighter entries of its group; returns its new position.
    int32_t raiseEntry(int32_t n, int32_t i, int32_t k);

    int32_t nbLb(int32_t n, int32_t i) const { return OVnodeLbAr[OVtoNodeAar[n][i]]; }
    // First position q >= s of n's row with (edge label, neighbour label) >= (L, l).
    int32_t lowerBound(int32_t n, int32_t s, int32_t L, int32_t l) const;
    // Number of entries of n's row with (edge label, neighbour label) <= (L, l).
    int32_t upperBound(int32_t n, int32_t L, int32_t l) const;

    // Frees the heap blocks of nodes with more than 8 entries.
    void releaseHeapBlocks();
    void release();

  private:
    void growNodes();
    void* arena = nullptr;
    bool heapBlocksReleased = false;
    void* takeBlock(ChunkPool& pool, int32_t cap);
    void disposeBlock(void* block, int32_t cap);
    void pointRows(int32_t n, void* block, int32_t cap);
};

} // namespace ov
