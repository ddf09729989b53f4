// The database integration pass: lays every database graph onto the overlay
// graph in file order, raising the overlay edges it maps onto and adding the
// rest as new structure, and fills the posting lists.
#pragma once

#include "OVindex/index_builder.h"
#include "OVindex/mapping_search.h"

namespace ov {

void runIntegration(IndexBuilder& b);

// The pieces of one graph's integration, exposed for tests.
void applyMapping(IndexBuilder& b, MappingSearch& s, int32_t g);
void addEdge(IndexBuilder& b, int32_t s, int32_t bigger, int32_t L, int32_t g,
             const GraphRecord& gr, int32_t* map);
void addUnmatchedEdges(IndexBuilder& b, MappingSearch& s, const GraphRecord& gr, int32_t g);
void addWholeGraph(IndexBuilder& b, const GraphRecord& gr, int32_t g);
void integrateGraph(IndexBuilder& b, int32_t g);

} // namespace ov
