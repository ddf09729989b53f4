// The leaves of a containment order as the accelerated search screens them:
// by candidate group, and within a group by key, the rarest (held by the
// fewest graphs) of a leaf's edge types other than the group's own. A
// target holds every type of a leaf that fits it, so it reads only the
// leaves whose group and key it holds, and the work of a query does not
// grow with the leaves of the types it lacks. A leaf of no other type has
// key -1 and is read with its group.
#pragma once

#include "engine/candidate_filter.h"

#include <cstdint>
#include <vector>

namespace ov {

// One bit per edge type over 96 bits (typeIdx modulo 96): 64 in lo, 32 in hi.
struct WideTypeMask {
    uint64_t lo = 0;
    uint32_t hi = 0;
    void add(int32_t typeIdx) {
        const uint32_t b = static_cast<uint32_t>(typeIdx) % 96;
        const uint64_t bit = uint64_t{1} << (b & 63), high = 0 - uint64_t{b >> 6};
        lo |= bit & ~high;
        hi |= static_cast<uint32_t>(bit & high);
    }
};

// A leaf as the search first looks at it, in 16 bytes: the mask of its edge
// types, and where its candidate-index entry lies (in words from the first
// entry). A list is read in memory order, the entry of a leaf only once its
// mask fits the target, its block only once its entry does. The leaves of
// one key lie in the order of their entries.
struct LeafEntry {
    uint64_t lo;
    uint32_t hi;
    uint32_t entry;
    // Whether every bit of the leaf's mask is in held.
    bool within(const WideTypeMask& held) const { return ((lo & ~held.lo) | (hi & ~held.hi)) == 0; }
};

class LeafLists {
  public:
    // A run of the leaves of one key: from start up to the start of the next.
    struct Key {
        int32_t type; // typeIdx, -1 for the leaves of no other type
        uint32_t start;
    };

    // Lists over the graphs of candidates (which must outlive them), none a
    // leaf yet; typeGraphs: per typeIdx the graphs that hold it.
    void reset(const CandidateIndex& candidates, int32_t graphNum,
               const std::vector<int32_t>& typeGraphs);

    // Adds graph g, whose candidate entry is at entry, as a leaf of group t:
    // to the group's tail, read whole by the search until lay() sorts it in.
    void add(int32_t t, int32_t g, const int32_t* entry);

    // Lays every leaf out by group and key, in the candidate index's order.
    void lay();

    int32_t groupNum() const { return static_cast<int32_t>(tails.size()); }
    // Where the entries of the leaves of group t's tail lie (see entryAt).
    const std::vector<uint32_t>& tail(int32_t t) const { return tails[static_cast<size_t>(t)]; }
    // The keys of group t, ascending: keys()[i] for i from keyStart(t) up to
    // keyStart(t + 1); the leaves of key i lie from keys()[i].start up to
    // keys()[i + 1].start in leaves() (the last key of all is followed by
    // one that ends the list).
    uint32_t keyStart(int32_t t) const { return groupKeys[static_cast<size_t>(t)]; }
    const Key* keys() const { return keyed.data(); }
    const LeafEntry* leaves() const { return laid.data(); }
    const int32_t* entryOf(const LeafEntry& l) const { return entryAt(l.entry); }
    const int32_t* entryAt(uint32_t words) const { return firstEntry + words; }
    size_t laidNum() const { return laid.size(); }

  private:
    uint32_t wordsTo(const int32_t* entry) const;
    void layGroup(int32_t t);

    const CandidateIndex* candidates = nullptr;
    const int32_t* firstEntry = nullptr; // of the candidate index, in memory
    std::vector<uint32_t> rank;          // per typeIdx: its place by graphs, then typeIdx
    std::vector<int32_t> byRank;         // per place: its typeIdx
    std::vector<bool> isLeaf;            // per graph
    size_t leafNum = 0;
    std::vector<std::vector<uint32_t>> tails;
    std::vector<uint32_t> groupKeys; // groupNum + 1 values
    std::vector<Key> keyed;
    std::vector<LeafEntry> laid;
    // Scratch of layGroup: per key + 1 its place among the group's keys
    // (-1 between groups), the keys present, each leaf's key + 1.
    std::vector<int32_t> slot, present, keyOfLeaf;
    std::vector<uint32_t> place;
    std::vector<LeafEntry> group;
};

} // namespace ov
