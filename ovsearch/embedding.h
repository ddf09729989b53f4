// One embedding of a pattern graph into a target graph: the "which vertices
// matched" of an answer, found after the containment test said yes.
#pragma once

#include "common/graph_record.h"

#include <cstdint>
#include <vector>

namespace ovsearch::detail {

// A label-preserving map of p's vertices to distinct vertices of q that takes
// every edge of p (with its multiplicity) onto edges of q of its label;
// map[v] is the q vertex of p's vertex v, both in record order. False when
// there is none.
bool findEmbedding(const ov::GraphRecord& p, const ov::GraphRecord& q, std::vector<int32_t>& map);

} // namespace ovsearch::detail
