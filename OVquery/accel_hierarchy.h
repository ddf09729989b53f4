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

// One bit per edge type (typeIdx modulo 32): a graph can only fit a target
// whose mask holds every bit of its own.
inline uint32_t typeBit(int32_t typeIdx) {
    return uint32_t{1} << (static_cast<uint32_t>(typeIdx) & 31);
}
uint32_t typeMask(CandidateEntry e);

inline constexpr int32_t kUpWords = 4;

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

    // Every graph id once, in an order that keeps a graph near the graphs it
    // contains: depth first from the graphs that no other contains, each
    // graph after its children, its twins right after it.
    std::vector<int32_t> walkOrder() const;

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

    // The flat form the search walks, one sequence per graph from
    // upStart[g] to upStart[g + 1] in up: its parents in runs of one
    // candidate group, each run (group, parents in the run) followed by
    // kUpWords values per parent: the parent, its child count, typeMask of
    // its edge types and its size (edges << 16 | vertices, each at most
    // 0xFFFF as the database limits keep them).
    std::vector<uint32_t> upStart; // graphNum + 1 values
    std::vector<int32_t> up;

  private:
    std::vector<const int32_t*> entryOf;
    std::vector<int32_t> group;
    std::vector<int32_t> lastTwin; // per representative: the last graph of its class
};

} // namespace ov
