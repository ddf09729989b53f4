// What excludes database graphs before any search: the edge types the query
// lacks (through the candidate index) and the FG features it does not contain.
#pragma once

#include "common/chunk_pool.h"
#include "common/graph_record.h"
#include "engine/containment.h"
#include "engine/index_loader.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ov {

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
    struct Group {
        Iterator first, last;
        Iterator begin() const { return first; }
        Iterator end() const { return last; }
    };

    // From the entries the loader made per graph, which it releases.
    void build(QueryIndex& index);

    // Groups 0 .. unikEdgeNum - 1 by type; group unikEdgeNum holds the graphs
    // that are on no posting list, which every query has to look at.
    int32_t groupNum() const { return static_cast<int32_t>(groupStart.size()) - 1; }
    Group group(int32_t t) const {
        return {Iterator(entries.data() + groupStart[static_cast<size_t>(t)]),
                Iterator(entries.data() + groupStart[static_cast<size_t>(t) + 1])};
    }

    // The graph ids in the order of the groups.
    std::vector<int32_t> graphOrder() const;

  private:
    std::vector<size_t> groupStart;
    std::vector<int32_t> entries;
};

// The edge-type test of the graphs of a group against one query: a graph
// with a type the query lacks is no candidate, nor one that a feature
// excluded; a candidate whose type, vertex or edge counts exceed the query's
// needs no search.
struct GroupTest {
    const int32_t* queryTypeCnt; // per typeIdx: the query's edges of the type, 0 if none
    const GraphRecord* query;
    const int32_t* candAr; // 0: excluded by a feature; read only when excluding
    bool excluding;

    // Appends the graphs of the group that need a search to toSearch;
    // returns the number of candidates in the group.
    int64_t run(CandidateIndex::Group group, std::vector<int32_t>& toSearch) const;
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
