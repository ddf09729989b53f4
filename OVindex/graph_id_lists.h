// Posting lists of edge types (allocated once at their final size) and the
// graph-id lists of overlay edges (capacity ladder 4, 8, 12, 16, 32, ...).
#pragma once

#include "OVindex/overlay_graph.h"
#include "common/chunk_pool.h"
#include "common/edge_type_table.h"

#include <cstdint>

namespace ov {

// Capacity of an overlay edge list of length n (n >= 1).
int64_t gidListCapacity(int32_t n);

struct GraphIdLists {
    PtrStack freeGid4Ar, freeGid8Ar, freeGid12Ar;

    ~GraphIdLists() { reset(); }
    void reset();

    // Appends graph g to the posting list of the type and returns its entry.
    static EdgeTypeEntry* postGraph(EdgeTypeTable& types, ChunkPool& pool, int32_t g, int32_t frLb,
                                    int32_t edgeLb, int32_t toLb);
    // A list of length 1 holding g.
    int32_t* newList(ChunkPool& pool, int32_t g);
    // Appends g to list p of length n; returns the list, which may have moved.
    int32_t* append(ChunkPool& pool, int32_t* p, int32_t n, int32_t g);
};

} // namespace ov
