// The containment order of the database graphs as the accelerated search
// walks it: isomorphic graphs folded onto one representative, and per
// representative its children (the graphs it covers) and its parents (the
// graphs that cover it). Representatives without children are the leaves,
// kept by candidate group so that a query only looks at those that can fit.
#pragma once

#include "engine/candidate_filter.h"
#include "engine/graph_lists.h"
#include "engine/leaf_lists.h"

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace ov {

// One bit per edge type (typeIdx modulo 32): a graph can only fit a target
// whose mask holds every bit of its own.
inline uint32_t typeBit(int32_t typeIdx) {
    return uint32_t{1} << (static_cast<uint32_t>(typeIdx) & 31);
}
uint32_t typeMask(CandidateEntry e);

// The flat record of one representative that the search reads (see
// AccelHierarchy::blocks), in 32-bit words.
namespace block {
inline constexpr int32_t kNodeNum = 0;
inline constexpr int32_t kEdgeNum = 1;
inline constexpr int32_t kTypeNum = 2;
inline constexpr int32_t kParentNum = 3;
inline constexpr int32_t kTwinNum = 4;
inline constexpr int32_t kHeaderWords = 5;
inline constexpr int32_t kTypeWords = 2; // typeIdx, edges of the type
// Per parent: the parent, where its block starts, its child count,
// typeMask of its edge types, its size (edges << 16 | vertices, each at
// most 0xFFFF as the database limits keep them) and its candidate group.
inline constexpr int32_t kParentWords = 6;
inline constexpr int32_t kParent = 0;
inline constexpr int32_t kParentBlock = 1;
inline constexpr int32_t kParentKids = 2;
inline constexpr int32_t kParentMask = 3;
inline constexpr int32_t kParentSize = 4;
inline constexpr int32_t kParentGroup = 5;

inline const int32_t* parents(const int32_t* b) {
    return b + kHeaderWords + kTypeWords * b[kTypeNum];
}
inline const int32_t* twins(const int32_t* b) {
    return parents(b) + kParentWords * b[kParentNum];
}
} // namespace block

class AccelHierarchy {
  public:
    // An order over graphNum graphs that holds none of them yet; the filter
    // data of each graph comes from candidates, which must outlive it.
    void reset(const CandidateIndex& candidates, int32_t graphNum);

    // Adds representative g with its children (ascending, all added before).
    void addRep(int32_t g, std::span<const int32_t> kids) { addRep(g, kids.data(), kids.size()); }
    void addRep(int32_t g, const int32_t* kids, size_t kidNum);
    // Adds g as isomorphic to the representative rep (added before).
    void addTwin(int32_t g, int32_t rep);
    // Sets up, in one step after reset(), the whole order that adding every
    // graph in id order gives, then finish(): per graph its representative
    // (reps), its child count (childCnt, 0 for a twin) and the children of
    // all graphs in id order (children), each list ascending and every
    // value valid as addRep and addTwin require.
    void assign(const int32_t* reps, const int32_t* childCnt, const int32_t* kids);

    // Makes the flat form below from what has been added, laid out in walk
    // order.
    void finish();
    // Brings the flat form up to date after the representatives added
    // (ascending, with their twins) joined an order that finish() or extend()
    // made before: only their blocks and their children's are written again,
    // at the end, and the whole form is laid out afresh once the stale copies
    // exceed a quarter of the live blocks. The builder calls it level by
    // level, where a full finish() each time cost more than the searches.
    void extend(const std::vector<int32_t>& added);

    // Every graph id once, in an order that keeps a graph near the graphs it
    // contains: depth first from the graphs that no other contains, each
    // graph after its children, its twins right after it.
    std::vector<int32_t> walkOrder() const;

    int32_t graphNum() const { return static_cast<int32_t>(rep.size()); }
    // The candidate-index entry of g: its counts and edge types.
    CandidateEntry entry(int32_t g) const {
        return CandidateEntry(entryOf[static_cast<size_t>(g)]);
    }
    // Start fetching, for a g soon to be read, where its entry lies (far
    // ahead), then its entry (near). g outside 0..graphNum()-1 is ignored.
    // (Through the raw arrays: GCC 12 dropped the same prefetches made
    // through the vectors' operator[].)
    void prefetchSlot(int32_t g) const {
        if (static_cast<uint32_t>(g) < static_cast<uint32_t>(graphNum()))
            __builtin_prefetch(entryOf.data() + g);
    }
    void prefetchEntry(int32_t g) const {
        if (static_cast<uint32_t>(g) < static_cast<uint32_t>(graphNum()))
            __builtin_prefetch(entryOf.data()[g]);
    }
    int32_t groupOf(int32_t g) const { return group[static_cast<size_t>(g)]; }

    std::vector<int32_t> rep;      // per graph: its representative
    std::vector<int32_t> nextTwin; // per graph: the next graph of its class, -1 after the last
    GraphLists children, parents;  // per graph, parents ascending where assign() made them
    LeafLists leaves;              // by candidate group
    int64_t childNum = 0;

    // The flat form the search walks: per representative g one block at
    // blocks[blockAt[g]], the blocks in walkOrder() so that a graph lies near
    // the graphs it contains. A block holds the counts of g (vertices,
    // edges, edge types, parents, twins), its edges per type as (typeIdx, edges),
    // block::kParentWords values per parent, and the other graphs of its class in ascending id.
    std::vector<uint32_t> blockAt; // graphNum values
    // Sized without zeroing: finish() writes every word.
    template <class T> struct Unzeroed : std::allocator<T> {
        template <class U> struct rebind { using other = Unzeroed<U>; };
        template <class U> void construct(U* p) { ::new (static_cast<void*>(p)) U; }
        template <class U, class... A> void construct(U* p, A&&... a) {
            ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
        }
    };
    std::vector<int32_t, Unzeroed<int32_t>> blocks;
    const int32_t* blockOf(int32_t g) const {
        return blocks.data() + blockAt[static_cast<size_t>(g)];
    }

  private:
    void chainTwins();
    void keepLastTwins();
    void writeBlock(int32_t g);
    using ParentWords = std::array<int32_t, block::kParentWords>;
    void sizeBlock(size_t g, uint32_t& words, ParentWords* asParent) const;
    void placeBlock(int32_t g, const ParentWords* asParent);
    void linkParents(int32_t g);
    void linkChildrenTo(int32_t g);
    template <class Visit> void walk(Visit visit) const;

    size_t liveWords = 0; // of the blocks in use (the rest are stale copies)
    std::vector<const int32_t*> entryOf;
    std::vector<int32_t> group;
    // Per representative the last graph of its class, made as the first
    // graph is added (left out by assign()).
    std::vector<int32_t> lastTwin;
};

} // namespace ov
