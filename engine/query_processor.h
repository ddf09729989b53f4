// The query context of OVquery: owns the loaded index, the query reader,
// the answer file and the calling thread's workspace, and runs the query loop
// over a query file, on the calling thread or on worker threads that share
// the loaded index.
#pragma once

#include "common/chunk_pool.h"
#include "common/console.h"
#include "common/file_io.h"
#include "common/graph_record.h"
#include "engine/answer_file.h"
#include "engine/batch_reader.h"
#include "engine/loaded_index.h"
#include "engine/query_workspace.h"

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace ov {

struct QueryChunk;
class QueryChunkQueue;

// The query context of OVquery: loads the index and answers query files, or
// single queries into an answer file opened for them.
class QueryProcessor {
  public:
    QueryProcessor();
    ~QueryProcessor();
    QueryProcessor(const QueryProcessor&) = delete;
    QueryProcessor& operator=(const QueryProcessor&) = delete;

    // Loads the overlay file, then the graph file, and prepares them for the
    // query stages; an index loaded before is dropped first. False on a
    // damaged file, with the message in error().
    bool loadIndex(const char* idxPath, const char* idbPath);

    // Loads the acceleration file of the loaded index (OVindex --accel); the
    // queries then walk its containment order. False on a damaged or foreign
    // file, with the message in error().
    bool loadAccel(const char* path);
    // Queries without the order again.
    void dropAccel() { loadedIndex->dropAccel(); }

    // Answers every query of the query file into the answer file and prints
    // the statistics line. False when a file cannot be opened, read or
    // written, or when a query breaks the format (see failure()): the queries
    // before it are answered and the answer file is complete up to them.
    bool runQueries(const char* queryPath, const char* answerPath, int32_t batchSize);

    // The same on threads worker threads (at least 1), each with its own
    // workspace; the answer file and the result are those of runQueries.
    bool runQueriesParallel(const char* queryPath, const char* answerPath, int32_t threads);

    // answerQuery writes the answer record of one query (filters and
    // verification) to the answer file opened by openAnswers, numbering the
    // records from 0; closeAnswers flushes and closes it. A file that cannot
    // be opened or written throws ErrorException.
    void openAnswers(const char* answerPath);
    void answerQuery(const GraphRecord& query);
    void closeAnswers();

    // The failure of the last loadIndex or run; error() is its message.
    const MaybeError& failure() const { return failed; }
    std::string error() const { return failed ? failed->message() : std::string(); }
    const QueryIndex& index() const { return loadedIndex->index(); }
    const PreparedIndex& prepared() const { return loadedIndex->prepared(); }
    const LoadedIndex& loaded() const { return *loadedIndex; }
    const QueryStats& stats() const { return totals; }
    void resetStats() { totals = {}; }

    // Where the run's statistics line, notes and progress line go (on in
    // OVquery; off: the loop prints nothing).
    Console console;

    void setOptions(const QueryOptions& o) { options = o; }
    // Show the progress of the query loop on standard error.
    void setShowProgress(bool on) { showProgress = on; }
    // A query graph that breaks the format is reported on standard error and
    // skipped (its number gets no record) instead of ending the run.
    void setKeepGoing(bool on) { keepGoing = on; }

    // Pairs left undecided by the step budget and query graphs skipped
    // (keep-going) by the last run; each was reported on standard error.
    int64_t undecidedPairs() const { return undecidedNum; }
    int64_t skippedQueries() const { return skippedNum; }

    // The calling thread's workspace (scratch pool, containment test), for
    // benchmarks and tests that run one stage on its own, and a pool that
    // holds their query records until they rewind it.
    QueryWorkspace& workspace() { return work; }
    ChunkPool& queryPool() { return queries; }

  private:
    bool openFiles(const char* queryPath, const char* answerPath);
    bool closeFiles(BatchReader::Status status);
    bool queryLoop(const char* queryPath, const char* answerPath, int32_t batchSize);
    bool parallelLoop(const char* queryPath, const char* answerPath, int32_t threads);
    // The steps of parallelLoop: the main thread's reading and writing, and
    // the worker threads' answering (see query_chunk_queue.h).
    void writeInOrder(QueryChunkQueue& queue, BatchReader::Status& status, const char* answerPath,
                      bool& answersOpen);
    // Closes the queue and joins every worker.
    static void endWorkers(QueryChunkQueue& queue, std::vector<std::thread>& workers);
    // Fills the free chunks and submits them; parsed counts the queries read.
    void readChunks(QueryChunkQueue& queue, BatchReader::Status& status, int64_t& parsed);
    // The queries of the next chunk: QueryChunk::kQueries, and 1 once the
    // rest of the file holds fewer than two per chunk that circulates, so
    // that the workers run out of queries at about the same time.
    int32_t chunkSize(int64_t parsed, size_t chunks) const;
    BatchReader::Status readChunk(QueryChunk& c, int32_t size);
    void writeChunk(const QueryChunk& c);
    QueryStats workerLoop(QueryChunkQueue& queue) const;
    void answerChunk(QueryWorkspace& ws, QueryChunk& c, QueryStats& st) const;
    void reportUndecided(int32_t query, const std::vector<UndecidedPair>& pairs);
    // Keep-going: one line for the bad query graph at queryId, whose number
    // then gets no record.
    void reportSkipped(const Error& err);

    ChunkPool queries{ChunkPool::Mode::rewinding, 1024};
    QueryWorkspace work; // of the calling thread
    ChunkPool& scratchPool = work.scratchPool;

    void* ioBuffer; // 1 MB: the answer writer's
    std::unique_ptr<LoadedIndex> loadedIndex;

    BatchReader batchReader;
    std::vector<GraphRecord*> batchTable;
    int32_t batchNum = 0;
    AnswerFile answers;
    int32_t queryId = 0;

    QueryOptions options;
    QueryStats totals;
    bool showProgress = false;
    bool keepGoing = false;
    int64_t undecidedNum = 0, skippedNum = 0;
    // Printed in the closing statistics line, always 0: no stage counts them.
    int32_t QGnodeNum = 0, totalQedge = 0, totalQCommonEdge = 0, totalQGedge = 0;

    MaybeError failed;
    std::vector<int32_t> answerIds;
};

} // namespace ov
