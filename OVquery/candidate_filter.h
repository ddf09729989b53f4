// The two filters that exclude database graphs before any containment test:
// by the edge types the query lacks and by the FG features it does not contain.
#pragma once

#include "OVquery/containment.h"
#include "OVquery/index_loader.h"
#include "common/chunk_pool.h"
#include "common/graph_record.h"

#include <cstdint>

namespace ov {

// Sets candAr[g] to 0 for every graph g on the posting list of an index edge
// type that the query does not hold. The query's type indexes go to scratch.
void edgeTypeFilter(const QueryIndex& index, const GraphRecord& query, int32_t* candAr,
                    ChunkPool& scratch);

// Sets candAr[g] to 0 for every graph g on the graph list of an FG feature
// that the query does not contain. test's target must be the query; scratch
// returns to mark after each test.
void featureFilter(const QueryIndex& index, int32_t* candAr, ContainmentTest& test,
                   ChunkPool& scratch, const ChunkPool::Mark& mark, QueryStats& stats);

} // namespace ov
