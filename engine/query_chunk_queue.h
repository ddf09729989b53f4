// The hand-over between OVquery's main thread and its worker threads (-j):
// the main thread reads queries into chunks and submits them; workers take
// them, answer them and mark them done; the main thread then takes the
// chunks back oldest first, so that answers are written in query order. A
// bounded set of chunks circulates.
#pragma once

#include "common/chunk_pool.h"
#include "common/error.h"
#include "common/graph_record.h"
#include "engine/query_processor.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace ov {

// A few consecutive queries of the query file and, once a worker is done
// with them, their answers.
struct QueryChunk {
    static constexpr int32_t kQueries = 4;

    ChunkPool pool{ChunkPool::Mode::rewinding, 64}; // the chunk's query records
    std::vector<GraphRecord*> table = std::vector<GraphRecord*>(kQueries);
    int32_t num = 0;
    std::vector<int32_t> ids;                          // the answers of its queries, back to back
    std::vector<size_t> ends;                          // per query: the end of its answers in ids
    std::vector<std::vector<UndecidedPair>> undecided; // per query
    MaybeError skippedAfter; // keep-going: the bad query graph that follows the chunk's
    bool done = false;       // guarded by the queue's mutex

    // Empties the answers before a worker fills them.
    void clearAnswers();
};

class QueryChunkQueue {
  public:
    // capacity: how many chunks may exist at once.
    explicit QueryChunkQueue(size_t capacity) : capacity(capacity) {}
    size_t maxChunks() const { return capacity; }

    // Main thread. acquire: a free chunk, or nullptr when all are in flight.
    // submit hands a filled chunk to the workers. waitOldest waits until the
    // oldest chunk in flight is done and returns it; nullptr when none is in
    // flight or a worker has failed. release gives a written chunk back.
    QueryChunk* acquire();
    void submit(QueryChunk* c);
    QueryChunk* waitOldest();
    void release(QueryChunk* c) { idle.push_back(c); }
    // Drops the chunks not yet taken and lets the workers' take return nullptr.
    void close();
    // No chunk follows the ones submitted: take returns nullptr once they are
    // taken, so that idle workers end (and free their memory) while the last
    // chunks are answered and written.
    void endSubmissions();

    // Workers. take waits for a chunk to answer; nullptr once closed, or once
    // every chunk submitted before endSubmissions is taken. fail
    // records a worker's error (the first one is kept) before its chunk is
    // marked done.
    QueryChunk* take();
    void markDone(QueryChunk* c);
    void fail(const Error& err);

    // The first worker's error, if any.
    MaybeError failure();

  private:
    const size_t capacity;
    std::vector<std::unique_ptr<QueryChunk>> chunks;
    std::vector<QueryChunk*> idle;    // main thread only
    std::deque<QueryChunk*> inFlight; // main thread only, in submission order
    std::mutex m;
    std::condition_variable wake, finished;
    std::deque<QueryChunk*> todo; // guarded by m, as are the flags, awaited and workerFailure
    bool closing = false;
    bool ended = false;
    QueryChunk* awaited = nullptr; // the chunk waitOldest sleeps on, if any
    MaybeError workerFailure;
};

} // namespace ov
