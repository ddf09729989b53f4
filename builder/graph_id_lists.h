// The graph-id lists of overlay edges, which grow one graph at a time:
// capacities 4, 8 and 12 come from the pool and are recycled through free
// stacks as their lists outgrow them; a list of more than kPoolListMax ids is
// on the heap and doubles its capacity at every power of two from 16. This is
// the one owner of those lists: it makes and grows them, and frees the heap
// ones. (Posting lists of edge types belong to the EdgeTypeTable.)
#pragma once

#include "builder/overlay_graph.h"
#include "common/chunk_pool.h"

#include <cstdint>

namespace ov {

// Capacity of an overlay edge list of length n (n >= 1).
int64_t gidListCapacity(int32_t n);

class GraphIdLists {
  public:
    static constexpr int32_t kPoolListMax = 12;
    // Whether a list of n ids lives on the heap.
    static bool onHeap(int32_t n) { return n > kPoolListMax; }

    ~GraphIdLists() { reset(); }
    // Empties the free stacks (the pool's lists go with the pool).
    void reset();

    // A list of length 1 holding g.
    int32_t* newList(ChunkPool& pool, int32_t g);
    // Appends g to list p of length n; returns the list, which may have moved.
    int32_t* append(ChunkPool& pool, int32_t* p, int32_t n, int32_t g);

    // Frees the heap lists of every edge of ov (found at the edge's lower
    // end, where its frequency is the list's length). Only the first call
    // does anything: the writer makes it once the lists are written, the
    // builder's end for a run that wrote none.
    void releaseHeapLists(OverlayGraph& ov);

  private:
    PtrStack freeGid4Ar, freeGid8Ar, freeGid12Ar;
    bool released = false;
};

} // namespace ov
