// The per-thread side of answering queries: the options of a query, what
// the stages count, and the workspace one thread answers its queries in,
// over a loaded index that any number of workspaces share.
#pragma once

#include "common/chunk_pool.h"
#include "common/graph_record.h"
#include "engine/accel_search.h"
#include "engine/containment.h"
#include "engine/count_mask.h"
#include "engine/id_sorter.h"
#include "engine/loaded_index.h"

#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

namespace ov {

// What the query loop counts; benchmarks and tests read it.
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

// How a query is answered. The filters can be switched off to measure what
// they save (benchmarks); the answers do not depend on them.
struct QueryOptions {
    bool edgeTypeFilter = true;
    bool featureFilter = true;
    uint64_t maxSteps = 0; // search steps per containment test, 0: no limit
    // One embedding per answer (see QueryWorkspace::mappingOf).
    bool mappings = false;
    // Set by another thread to stop the query soon; the answer is then void
    // (see QueryWorkspace::cancelled).
    const std::atomic<bool>* cancel = nullptr;
};

// A database graph whose containment test ran out of steps: not in the answer.
struct UndecidedPair {
    int32_t graph;
    uint64_t steps;
};

// The state one thread needs to answer queries: its scratch pool, its
// containment test with the current query as target, its candidate array
// (-1 candidate, 0 excluded by a feature; back at -1 after every query) and
// the query's edge counts per index edge type.
class QueryWorkspace {
  public:
    QueryWorkspace() = default;
    QueryWorkspace(const QueryWorkspace&) = delete;
    QueryWorkspace& operator=(const QueryWorkspace&) = delete;

    // Sizes the arrays for the index; all candidates.
    void prepare(const PreparedIndex& px);

    // Appends the ids of the database graphs contained in query to ids, in
    // ascending order; the graphs left undecided go to undecided.
    void answer(const PreparedIndex& px, const GraphRecord& query, const QueryOptions& options,
                QueryStats& stats, std::vector<int32_t>& ids);

    // After answer with options.mappings: for the k-th id it appended, the
    // query vertex (record order) of each vertex of that database graph
    // (record order).
    const int32_t* mappingOf(size_t k) const { return mapWords.data() + mapStart[k]; }
    // True when the last answer was stopped by options.cancel: its ids are void.
    bool cancelled() const { return stopped; }

    ChunkPool scratchPool{ChunkPool::Mode::rewinding, 512};
    ContainmentTest containment;
    std::vector<int32_t> candAr;
    std::vector<UndecidedPair> undecided; // of the last query, by ascending graph id

  private:
    // Sets qTypeCntAr, heldTypes and their masks to the index edge types the query holds.
    void holdTypes(const QueryIndex& index, const GraphRecord& query);
    // The graphs contained in the query found through the containment order.
    void answerAccelerated(const PreparedIndex& px, const ChunkPool::Mark& mark, QueryStats& stats,
                           std::vector<int32_t>& ids);
    // Appends to toSearch the graphs that the candidate index leaves for the query.
    void collectByTypes(const PreparedIndex& px, const GraphRecord& query, bool excluding,
                        QueryStats& stats);
    // The same without the candidate index: every graph the counts let through.
    void collectAll(const PreparedIndex& px, bool excluding, QueryStats& stats);
    // Searches every graph of toSearch and appends those contained to ids.
    void verify(const PreparedIndex& px, const ChunkPool::Mark& mark, QueryStats& stats,
                std::vector<int32_t>& ids);
    // The embedding of each answer from first on, found by the containment
    // test on the graph's own plan, into mapWords.
    void mapAnswers(const PreparedIndex& px, const ChunkPool::Mark& mark,
                    const std::vector<int32_t>& ids, size_t first);
    bool stopRequested(const QueryOptions& options) {
        if (options.cancel && options.cancel->load(std::memory_order_relaxed)) stopped = true;
        return stopped;
    }

    std::vector<int32_t> qTypeCntAr; // per typeIdx: the query's edges of the type, 0 if none
    std::vector<int32_t> heldTypes;
    TypeMask heldMask;           // of heldTypes
    TypeCountMask heldCounts;    // of heldTypes with the query's edges of each
    CountMask queryCounts;       // of the query, for the candidates' count masks
    CountMaskBuilder countMaker; // the query's mask and those of graphs not made yet
    std::vector<int32_t> failedFeatures;
    std::vector<int32_t> toSearch;
    std::vector<uint32_t> passedSlots;
    std::vector<uint32_t> boundSlots; // of the entries ~g of toSearch, in order
    AccelSearch accelSearch;
    IdSorter sorter; // of the answers of verify()
    std::vector<int32_t> accelFound;
    std::vector<std::pair<int32_t, uint64_t>> accelUndecided;
    const QueryOptions* current = nullptr; // of the answer in progress
    bool stopped = false;
    std::vector<int32_t> mapWords;
    std::vector<size_t> mapStart;
    PlanBuilder mapPlanner;
    std::vector<int32_t> mapPlan;
};

} // namespace ov
