// The accelerated search of one target graph over a containment order: the
// graphs contained in a target form a down-closed set, so the search starts
// at the leaves that fit the target and moves up from a contained graph to a
// parent only once all the parent's children have been found contained. A
// graph that is not contained stops the climb through it; graphs above it
// are never looked at. A test that runs out of steps (undecided) does not
// stop the climb, so that every graph a run without the order would find
// contained is still tested.
#pragma once

#include "OVquery/accel_hierarchy.h"
#include "OVquery/containment.h"
#include "common/chunk_pool.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace ov {

class AccelSearch {
  public:
    // Sizes the per-graph state for graphNum graphs.
    void prepare(int32_t graphNum);

    // What one run counted: graphs whose counts were compared with the
    // target's, and containment tests.
    struct Counts {
        int64_t looked = 0, searched = 0;
    };

    // Appends to found the representatives of h contained in the target of
    // test, each once, in no particular order, and to undecided those whose
    // test ran out of steps (with the steps). qTypeCnt: the target's edges
    // per typeIdx (0 for a type it lacks); heldTypes: the typeIdx it holds.
    // scratch returns to mark after each test.
    void run(const AccelHierarchy& h, const PatternPlans& plans, ContainmentTest& test,
             ChunkPool& scratch, const ChunkPool::Mark& mark, const int32_t* qTypeCnt,
             const std::vector<int32_t>& heldTypes, Counts& counts, std::vector<int32_t>& found,
             std::vector<std::pair<int32_t, uint64_t>>& undecided);

    // After run: whether representative g was found contained.
    bool contained(int32_t g) const {
        const Slot& s = slot[static_cast<size_t>(g)];
        return s.stamp == epoch && s.state == kYes;
    }

  private:
    static constexpr int32_t kYes = -1;
    static constexpr int32_t kNo = -2;

    // Per graph: state is this run's when stamp == epoch: the children not
    // yet found contained, or kYes, kNo.
    struct Slot {
        uint32_t stamp;
        int32_t state;
    };

    std::vector<Slot> slot;
    uint32_t epoch = 0;
    std::vector<uint8_t> held;  // per candidate group: the target holds its type
    std::vector<int32_t> ready; // graphs whose children are all contained
};

} // namespace ov
