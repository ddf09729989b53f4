// What excludes database graphs before any search: the edge types the query
// lacks (through the candidate index) and the FG features it does not contain.
#pragma once

#include "common/chunk_pool.h"
#include "common/graph_record.h"
#include "engine/containment.h"
#include "engine/count_mask.h"
#include "engine/index_loader.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace ov {

// One hashed bit per index edge type: a graph with a bit that the query's
// mask lacks has a type the query lacks.
struct TypeMask {
    static constexpr int32_t kBits = 128;
    uint64_t lo = 0, hi = 0;

    static int32_t bitOf(int32_t typeIdx) { return typeIdx & (kBits - 1); }
    void add(int32_t typeIdx) {
        const int32_t b = bitOf(typeIdx);
        (b < 64 ? lo : hi) |= uint64_t{1} << (b & 63);
    }
    // Whether this mask has a bit that held lacks.
    bool lacksIn(const TypeMask& held) const { return ((lo & ~held.lo) | (hi & ~held.hi)) != 0; }
};

// One hashed bit per (index edge type, c) for c = 1 .. the edges of the type
// (at most kMaxCount of them): a graph with a bit the query's mask lacks has
// more edges of some type than the query.
struct TypeCountMask {
    static constexpr int32_t kMaxCount = 32;
    uint64_t bits = 0;

    void add(int32_t typeIdx, int32_t edges) {
        const int32_t top = std::min(edges, kMaxCount);
        for (int32_t c = 1; c <= top; ++c) {
            const uint64_t h = (static_cast<uint64_t>(static_cast<uint32_t>(typeIdx)) << 8 |
                                static_cast<uint64_t>(c)) *
                               0x9E3779B97F4A7C15u;
            bits |= uint64_t{1} << (h >> 58);
        }
    }
};

// One graph of a CandidateIndex with what decides the edge-type filter and
// the count rejections without touching its record: its id, vertex and edge
// counts, and the k index edge types on whose posting lists it is, each with
// the graph's edges of that type. Stored as
//   graph, nodeNum, edgeNum, k, then k x (typeIdx, edges of that type).
class CandidateEntry {
  public:
    static constexpr int32_t kGraph = 0;
    static constexpr int32_t kNodeNum = 1;
    static constexpr int32_t kEdgeNum = 2;
    static constexpr int32_t kTypeNum = 3;
    static constexpr int32_t kHeaderWords = 4; // the types follow
    static constexpr int32_t kTypeWords = 2;   // typeIdx, edges of the type

    static constexpr size_t words(int32_t typeNum) {
        return kHeaderWords + kTypeWords * static_cast<size_t>(typeNum);
    }

    explicit CandidateEntry(const int32_t* at) : at(at) {}

    int32_t graph() const { return at[kGraph]; }
    int32_t nodeNum() const { return at[kNodeNum]; }
    int32_t edgeNum() const { return at[kEdgeNum]; }
    int32_t typeNum() const { return at[kTypeNum]; }
    int32_t typeIdx(int32_t j) const { return at[kHeaderWords + kTypeWords * j]; }
    int32_t edgesOfType(int32_t j) const { return at[kHeaderWords + kTypeWords * j + 1]; }
    const int32_t* next() const { return at + words(typeNum()); }

  private:
    const int32_t* at;
};

// The database graphs grouped by their rarest edge type (the one on the
// shortest posting list), so that a query only looks at the groups of the
// types it holds: a graph whose rarest type the query lacks cannot be
// contained.
class CandidateIndex {
  public:
    // Walks the entries of one group.
    class Iterator {
      public:
        explicit Iterator(const int32_t* at) : at(at) {}
        CandidateEntry operator*() const { return CandidateEntry(at); }
        Iterator& operator++() {
            at = CandidateEntry(at).next();
            return *this;
        }
        bool operator!=(const Iterator& o) const { return at != o.at; }

      private:
        const int32_t* at;
    };
    // A group's entries are slots firstSlot .. lastSlot - 1 of the index,
    // in runs firstRun .. lastRun - 1; its entries lie in id order.
    struct Group {
        Iterator first, last;
        size_t firstSlot, lastSlot;
        size_t firstRun, lastRun;
        Iterator begin() const { return first; }
        Iterator end() const { return last; }
    };

    // From the entries the loader made per graph, which it releases; the
    // graphs' records must outlive the index.
    void build(QueryIndex& index);

    // Groups 0 .. unikEdgeNum - 1 by type; group unikEdgeNum holds the graphs
    // that are on no posting list, which every query has to look at.
    int32_t groupNum() const { return static_cast<int32_t>(groupStart.size()) - 1; }
    Group group(int32_t t) const {
        const size_t i = static_cast<size_t>(t);
        return {Iterator(entries.data() + groupStart[i]),
                Iterator(entries.data() + groupStart[i + 1]),
                groupSlot[i],
                groupSlot[i + 1],
                groupRun[i],
                groupRun[i + 1]};
    }
    // A group's graphs come in runs by their second rarest type (typeNum()
    // for graphs of one type), each run by graph id; run r starts at slot
    // runFirstSlot(r) and ends where run r + 1 starts.
    int32_t runTypeOf(size_t r) const { return runType[r]; }
    size_t runFirstSlot(size_t r) const { return runSlot[r]; }
    // Starts fetching the first type masks of group t.
    void prefetchGroup(int32_t t) const {
        const Slot* at = slots.data() + groupSlot[static_cast<size_t>(t)];
        __builtin_prefetch(at);
        __builtin_prefetch(at + 2);
    }

    // What the scan of a group reads of each graph before its entry, one
    // slot after the other: the masks of its types and of its edge counts
    // per type.
    struct Slot {
        TypeMask types;
        TypeCountMask counts;
    };
    const Slot& slot(size_t s) const { return slots[s]; }
    CandidateEntry entry(size_t s) const { return CandidateEntry(entries.data() + entryAt[s]); }
    // Starts fetching the entry and the count mask of slot s.
    void prefetchEntry(size_t s) const {
        __builtin_prefetch(entries.data() + entryAt[s]);
        __builtin_prefetch(masks.get() + s * CountMask::kWords);
    }
    // With both fetched: starts fetching where the record of slot s's graph
    // lies if its count mask is not made yet.
    void prefetchRecordSlot(size_t s) const {
        if (maskMade(s)) return;
        __builtin_prefetch(graphs->data() + entry(s).graph());
    }
    // With that fetched too: starts fetching the record's first lines.
    void prefetchRecord(size_t s) const {
        if (maskMade(s)) return;
        const char* r =
            reinterpret_cast<const char*>((*graphs)[static_cast<size_t>(entry(s).graph())]);
        for (int line = 0; line < 4; ++line)
            __builtin_prefetch(r + 64 * line);
    }

    // The graph ids in the order of the groups.
    std::vector<int32_t> graphOrder() const;
    // The index edge types.
    int32_t typeNum() const { return types; }

    // Which parts of the count mask of graph g (its entry in mask slot slot)
    // have a bit that query lacks: kDegreeMiss (then the containment test's
    // label check rejects g at once) and kNeighbourMiss (g is not contained
    // either); 0 when g may be contained. A graph's mask is made with maker
    // the first time any thread asks for it; any number of threads may call
    // this at once.
    static constexpr uint32_t kDegreeMiss = 1, kNeighbourMiss = 2;
    uint32_t countMisses(size_t slot, int32_t g, const uint64_t* query,
                         CountMaskBuilder& maker) const;
    // The step bound words of the plan of the graph in mask slot slot
    // (plan::stepBoundBytes), kept by any thread once read from the plan, so
    // that a graph the count masks refute need not have its plan read again;
    // knownStepBound() is false until then.
    bool knownStepBound(size_t slot, uint64_t& boundBytes) const {
        const uint64_t kept =
            std::atomic_ref<uint64_t>(bounds[slot]).load(std::memory_order_relaxed);
        boundBytes = ~kept;
        return kept != 0;
    }
    void keepStepBound(size_t slot, uint64_t boundBytes) const {
        // Kept inverted, so that 0 means unknown; a bound of all ones says
        // nothing and may as well stay unknown.
        std::atomic_ref<uint64_t>(bounds[slot]).store(~boundBytes, std::memory_order_relaxed);
    }

  private:
    bool maskMade(size_t s) const {
        return std::atomic_ref<uint64_t>(masks[s * CountMask::kWords])
                   .load(std::memory_order_relaxed) != 0;
    }
    const uint64_t* maskOf(size_t slot, int32_t g, CountMaskBuilder& maker) const;

    std::vector<size_t> groupStart; // in words, groupNum + 1 values
    std::vector<size_t> groupSlot;  // in entries
    std::vector<size_t> groupRun;   // groupNum + 1 values
    std::vector<int32_t> runType;
    std::vector<size_t> runSlot; // one more than runs
    std::vector<int32_t> entries;
    std::vector<Slot> slots;
    std::vector<uint32_t> entryAt; // per slot: where its entry starts
    const std::vector<GraphRecord*>* graphs = nullptr;
    int32_t types = 0;
    // CountMask::kWords per entry in group order, all zero until made (a
    // made mask never is); written and read through atomic references.
    // Zeroed by calloc: pages of masks never made are never touched.
    struct Free {
        void operator()(uint64_t* p) const { std::free(p); }
    };
    std::unique_ptr<uint64_t[], Free> masks;
    std::unique_ptr<uint64_t[], Free> bounds; // per slot, ~ the step bound words, 0: unknown
};

// The edge-type test of the graphs of a group against one query: a graph
// with a type the query lacks is no candidate, nor one that a feature
// excluded; a candidate whose type, vertex or edge counts exceed the query's,
// or whose count mask is not within the query's, needs no search.
struct GroupTest {
    const int32_t* queryTypeCnt; // per typeIdx: the query's edges of the type, 0 if none
    TypeMask queryTypes;         // of the types the query holds
    TypeCountMask queryTypeCounts;
    const GraphRecord* query;
    const int32_t* candAr; // 0: excluded by a feature; read only when excluding
    bool excluding;
    const uint64_t* queryCounts;   // the query's count mask; nullptr: not compared
    bool neighboursDecide;         // a miss of the neighbour part alone turns a graph away
    const ContainmentTest* test;   // its target the query: says which searches end in the budget
    CountMaskBuilder* maker;       // for the masks not made yet
    std::vector<uint32_t>* passed; // scratch: the slots whose type masks pass
    std::vector<uint32_t>* boundSlots; // the slots of the graphs appended as ~g, in order

    // Appends the graphs of the group that need a search to toSearch. A
    // graph whose count masks show it is not contained (a miss of the
    // neighbour part alone, when that does not decide) is left out if its
    // search would surely end within the step budget and kept if it might run
    // out of steps; while its plan's step bound is unknown it is appended as
    // ~g, its slot to boundSlots, for verify to decide. Returns the number of
    // candidates in the group.
    int64_t run(const CandidateIndex& index, CandidateIndex::Group group,
                std::vector<int32_t>& toSearch) const;
};

// Sets candAr[g] to 0 for every graph g on the graph list of an FG feature
// that the query does not contain, and appends those features to failed;
// returns the number of containment tests run. test's target must be the
// query; scratch returns to mark after each test.
int64_t featureFilter(const QueryIndex& index, int32_t* candAr, ContainmentTest& test,
                      ChunkPool& scratch, const ChunkPool::Mark& mark,
                      std::vector<int32_t>& failed);

// Sets the entries that featureFilter set to 0 for the failed features back to -1.
void clearFeatureExclusions(const QueryIndex& index, int32_t* candAr,
                            const std::vector<int32_t>& failed);

} // namespace ov
