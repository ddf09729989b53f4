// The query context of OVquery: owns the pools, the loaded index, the query
// reader, the answer file and the per-query state, and runs the query loop.
#pragma once

#include "OVquery/answer_file.h"
#include "OVquery/batch_reader.h"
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

class QueryProcessor {
  public:
    QueryProcessor();
    ~QueryProcessor();
    QueryProcessor(const QueryProcessor&) = delete;
    QueryProcessor& operator=(const QueryProcessor&) = delete;

    // Loads the overlay file, then the graph file. False on a damaged file,
    // with the message in error().
    bool loadIndex(const char* idxPath, const char* idbPath);

    // Answers every query of the query file into the answer file and prints
    // the statistics line. False when a query breaks the format: the queries
    // before it are answered and the answer file is complete up to them.
    bool runQueries(const char* queryPath, const char* answerPath, int32_t batchSize);

    // One query: filters, verification and its answer record.
    void answerQuery(const GraphRecord& query);

    const std::string& error() const { return errorText; }

    ChunkPool indexPool{ChunkPool::Mode::growing, 512};
    ChunkPool scratchPool{ChunkPool::Mode::rewinding, 512};
    ChunkPool queryPool{ChunkPool::Mode::rewinding, 1024};

    void* ioBuffer; // 1 MB: the index reader's, then the answer writer's
    IndexFileReader indexReader;
    QueryIndex index;

    BatchReader batchReader;
    std::vector<GraphRecord*> batchTable;
    int32_t batchNum = 0;
    AnswerFile answers;

    std::vector<int32_t> candAr; // per database graph: -1 candidate, 0 excluded
    int32_t queryId = 0;
    ContainmentTest containment;

    QueryOptions options;
    QueryStats stats;
    // Reported in the closing statistics line; no stage changes them.
    int32_t QGnodeNum = 0, totalQedge = 0, totalQCommonEdge = 0, totalQGedge = 0;

  private:
    std::string errorText;
};

} // namespace ov
