// What excludes database graphs before any search: the edge types the query
// lacks and the FG features it does not contain.
#pragma once

#include "OVquery/containment.h"
#include "OVquery/index_loader.h"
#include "common/chunk_pool.h"
#include "common/graph_record.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ov {

struct QueryStats {
    int64_t queries = 0;
    int64_t featureTests = 0;     // containment tests of FG features
    int64_t candidatesTested = 0; // database graphs that no filter excluded
    int64_t searches = 0;         // of those, the ones whose counts let the search run
    int64_t answers = 0;

    QueryStats& operator+=(const QueryStats& o) {
        queries += o.queries;
        featureTests += o.featureTests;
        candidatesTested += o.candidatesTested;
        searches += o.searches;
        answers += o.answers;
        return *this;
    }
};

// The database graphs grouped by their rarest edge type (the one on the
// shortest posting list), so that a query only looks at the groups of the
// types it holds: a graph whose rarest type the query lacks cannot be
// contained. Each graph comes with what decides the edge-type filter and the
// count rejections without touching its record:
//   graph id, nodeNum, edgeNum, k, then k x (typeIdx, edges of that type)
// for the k types on whose posting lists the graph is.
class CandidateIndex {
  public:
    void build(const QueryIndex& index);

    // Groups 0 .. unikEdgeNum - 1 by type; group unikEdgeNum holds the graphs
    // that are on no posting list, which every query has to look at.
    int32_t groupNum() const { return static_cast<int32_t>(groupStart.size()) - 1; }
    const int32_t* groupBegin(int32_t t) const {
        return entries.data() + groupStart[static_cast<size_t>(t)];
    }
    const int32_t* groupEnd(int32_t t) const {
        return entries.data() + groupStart[static_cast<size_t>(t) + 1];
    }

    // The graph ids in the order of the groups.
    std::vector<int32_t> graphOrder() const;

  private:
    std::vector<size_t> groupStart;
    std::vector<int32_t> entries;
};

// Sets candAr[g] to 0 for every graph g on the posting list of an index edge
// type that the query does not hold. The query's type indexes go to scratch.
// (The query loop reaches the same graphs through a CandidateIndex.)
void edgeTypeFilter(const QueryIndex& index, const GraphRecord& query, int32_t* candAr,
                    ChunkPool& scratch);

// Sets candAr[g] to 0 for every graph g on the graph list of an FG feature
// that the query does not contain, and appends those features to failed.
// test's target must be the query; scratch returns to mark after each test.
void featureFilter(const QueryIndex& index, int32_t* candAr, ContainmentTest& test,
                   ChunkPool& scratch, const ChunkPool::Mark& mark, QueryStats& stats,
                   std::vector<int32_t>& failed);

// Sets the entries that featureFilter set to 0 for the failed features back to -1.
void clearFeatureExclusions(const QueryIndex& index, int32_t* candAr,
                            const std::vector<int32_t>& failed);

} // namespace ov
