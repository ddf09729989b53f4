// Builds the containment order of the database graphs for the acceleration
// file, with the query engine itself: the graphs are taken in ascending size,
// and each one is searched, as a query, over the order of the smaller graphs
// built so far, so that what containment already decides through the graphs
// found before is never tested again.
#pragma once

#include "common/step_budget.h"
#include "engine/accel_hierarchy.h"
#include "engine/loaded_index.h"

#include <atomic>
#include <cstdint>

namespace ov {

struct AccelBuildStats {
    int64_t classes = 0;   // graphs up to isomorphism
    int64_t tests = 0;     // containment tests run
    int64_t pairs = 0;     // (graph, smaller graph contained in it) pairs found
    int64_t undecided = 0; // tests that ran out of steps: pairs left out of the order
};

// Fills h (reset here) with the order of the graphs of px; threads: how many
// threads share the work (at least 1). maxSteps bounds each containment test
// (0: no bound); a pair whose test runs out is left out of the order: two
// isomorphic graphs stay two classes, a contained graph is not made a child,
// so the query tests the larger graph itself and stays exact. Setting *cancel
// stops the build between classes of graphs and its running tests: it then
// throws ErrorException(interruptedError()). Throws ErrorException too when a
// graph has more children than AccelSearch::kMaxChildren or an internal check
// fails.
void buildAccelHierarchy(const PreparedIndex& px, int32_t threads, AccelHierarchy& h,
                         AccelBuildStats& stats, uint64_t maxSteps = kDefaultMaxSteps,
                         const std::atomic<bool>* cancel = nullptr);

} // namespace ov
