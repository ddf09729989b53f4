// Builds the containment order of the database graphs for the acceleration
// file, with the query engine itself: the graphs are taken in ascending size,
// and each one is searched, as a query, over the order of the smaller graphs
// built so far, so that what containment already decides through the graphs
// found before is never tested again.
#pragma once

#include "engine/accel_hierarchy.h"
#include "engine/loaded_index.h"

#include <atomic>
#include <cstdint>

namespace ov {

struct AccelBuildStats {
    int64_t classes = 0; // graphs up to isomorphism
    int64_t tests = 0;   // containment tests run
    int64_t pairs = 0;   // (graph, smaller graph contained in it) pairs found
};

// Fills h (reset here) with the order of the graphs of px; threads: how many
// threads share the work (at least 1). Throws ErrorException when a graph has
// more children than AccelSearch::kMaxChildren.
// Setting *cancel stops the build between classes of graphs: it then throws
// ErrorException(interruptedError()).
void buildAccelHierarchy(const PreparedIndex& px, int32_t threads, AccelHierarchy& h,
                         AccelBuildStats& stats, const std::atomic<bool>* cancel = nullptr);

} // namespace ov
