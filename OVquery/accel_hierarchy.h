// The containment order of the database graphs as the accelerated search
// walks it: isomorphic graphs folded onto one representative, and per
// representative its children (the graphs it covers) and its parents (the
// graphs that cover it). Representatives without children are the leaves,
// kept by candidate group so that a query only looks at those that can fit.
#pragma once

#include "OVquery/candidate_filter.h"

#include <cstdint>
#include <vector>

namespace ov {

class AccelHierarchy {
  public:
    // An order over graphNum graphs that holds none of them yet; the filter
    // data of each graph comes from candidates, which must outlive it.
    void reset(const CandidateIndex& candidates, int32_t graphNum);

    // Adds representative g with its children (ascending, all added before).
    void addRep(int32_t g, const std::vector<int32_t>& kids);
    // Adds g as isomorphic to the representative rep (added before).
    void addTwin(int32_t g, int32_t rep);

    // Makes the flat form below from what has been added; called again after
    // further additions.
    void finish();

    int32_t graphNum() const { return static_cast<int32_t>(rep.size()); }
    // The candidate-index entry of g: its counts and edge types.
    CandidateEntry entry(int32_t g) const {
        return CandidateEntry(entryOf[static_cast<size_t>(g)]);
    }
    int32_t groupOf(int32_t g) const { return group[static_cast<size_t>(g)]; }

    std::vector<int32_t> rep;      // per graph: its representative
    std::vector<int32_t> nextTwin; // per graph: the next graph of its class, -1 after the last
    std::vector<std::vector<int32_t>> children, parents;
    std::vector<std::vector<int32_t>> leafGroups; // per candidate group: its leaves
    int64_t childNum = 0;

    // The flat form the search walks: per graph its child count and its
    // parents in runs of one candidate group, (group, parents in the run)
    // pairs in runs from runStart[g], the parents from parentStart[g].
    std::vector<int32_t> childCnt;
    std::vector<size_t> runStart, parentStart; // graphNum + 1 values each
    std::vector<int32_t> runs, parentAr;

  private:
    std::vector<const int32_t*> entryOf;
    std::vector<int32_t> group;
    std::vector<int32_t> lastTwin; // per representative: the last graph of its class
};

} // namespace ov
