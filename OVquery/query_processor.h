// The query context of OVquery: owns the pools, the loaded index, the query
// reader, the answer file and the per-query state, and runs the query loop,
// on the calling thread or on worker threads that share the loaded index.
#pragma once

#include "OVquery/answer_file.h"
#include "OVquery/batch_reader.h"
#include "OVquery/candidate_filter.h"
#include "OVquery/containment.h"
#include "OVquery/index_loader.h"
#include "common/chunk_pool.h"
#include "common/file_io.h"
#include "common/graph_record.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ov {

// Stages that can be switched off to measure what they save (benchmarks);
// the answers do not depend on them.
struct QueryOptions {
    bool edgeTypeFilter = true;
    bool featureFilter = true;
};

// What the query stages read besides the index itself, made once after
// loading and then only read, by any number of threads.
struct PreparedIndex {
    const QueryIndex* index = nullptr;
    CandidateIndex candidates;
    PatternPlans plans;

    // threads: how many threads may share the work.
    void build(const QueryIndex& ix, int32_t threads = 1);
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
    // ascending order.
    void answer(const PreparedIndex& px, const GraphRecord& query, const QueryOptions& options,
                QueryStats& stats, std::vector<int32_t>& ids);

    ChunkPool scratchPool{ChunkPool::Mode::rewinding, 512};
    ContainmentTest containment;
    std::vector<int32_t> candAr;

  private:
    void testGroup(const PreparedIndex& px, int32_t group, const ChunkPool::Mark& mark,
                   bool excluding, QueryStats& stats, std::vector<int32_t>& ids);

    std::vector<int32_t> qTypeCntAr; // per typeIdx: the query's edges of the type, 0 if none
    std::vector<int32_t> heldTypes;
    std::vector<int32_t> failedFeatures;
};

class QueryProcessor {
  public:
    QueryProcessor();
    ~QueryProcessor();
    QueryProcessor(const QueryProcessor&) = delete;
    QueryProcessor& operator=(const QueryProcessor&) = delete;

    // Loads the overlay file, then the graph file, and prepares them for the
    // query stages. False on a damaged file, with the message in error().
    bool loadIndex(const char* idxPath, const char* idbPath);

    // Answers every query of the query file into the answer file and prints
    // the statistics line. False when a query breaks the format: the queries
    // before it are answered and the answer file is complete up to them.
    bool runQueries(const char* queryPath, const char* answerPath, int32_t batchSize);

    // The same on threads worker threads (at least 1), each with its own
    // workspace; the answer file and the result are those of runQueries.
    bool runQueriesParallel(const char* queryPath, const char* answerPath, int32_t threads);

    // One query: filters, verification and its answer record.
    void answerQuery(const GraphRecord& query);

    const std::string& error() const { return errorText; }

    ChunkPool indexPool{ChunkPool::Mode::growing, 512};
    ChunkPool queryPool{ChunkPool::Mode::rewinding, 1024};
    QueryWorkspace work; // of the calling thread
    ChunkPool& scratchPool = work.scratchPool;
    ContainmentTest& containment = work.containment;
    std::vector<int32_t>& candAr = work.candAr;

    void* ioBuffer; // 1 MB: the index reader's, then the answer writer's
    IndexFileReader indexReader;
    QueryIndex index;
    PreparedIndex prepared;

    BatchReader batchReader;
    std::vector<GraphRecord*> batchTable;
    int32_t batchNum = 0;
    AnswerFile answers;
    int32_t queryId = 0;

    QueryOptions options;
    QueryStats stats;
    // Show the progress of the query loop on standard error.
    bool showProgress = false;
    // Threads that loadIndex may use to prepare the index (for -j).
    int32_t prepareThreads = 1;
    // Reported in the closing statistics line; no stage changes them.
    int32_t QGnodeNum = 0, totalQedge = 0, totalQCommonEdge = 0, totalQGedge = 0;

  private:
    void openFiles(const char* queryPath, const char* answerPath);
    bool closeFiles(const char* queryPath, BatchReader::Status status);

    std::string errorText;
    std::vector<int32_t> answerIds;
};

} // namespace ov
