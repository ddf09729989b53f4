#include "engine/query_processor.h"

#include "engine/accel_loader.h"
#include "engine/query_chunk_queue.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <thread>

namespace ov {

namespace {

// The parallel loop writes its answers in pieces of this size: the main
// thread writes while the workers answer, and the last piece, written once
// they are done, is short (a whole 1 MB buffer took about 0.6 ms).
constexpr size_t kAnswerPieceBytes = 65536;

// The progress line on standard error: queries answered, queries per second
// and the time left, estimated from how much of the query file has been
// parsed. The clock is read every kCheckEvery queries and the line redrawn
// (over itself, with a carriage return) at most every kRedraw.
class ProgressLine {
  public:
    ProgressLine(bool on, Console& console, const BatchReader& reader)
        : on(on), console(console), reader(reader), start(Clock::now()) {}
    ~ProgressLine() { clear(); }

    // done: queries answered; parsed: queries read from the file so far.
    void update(int64_t done, int64_t parsed) {
        if (!on || done - lastCheck < kCheckEvery) return;
        lastCheck = done;
        const Clock::time_point now = Clock::now();
        if (width > 0 && now - lastDraw < kRedraw) return;
        lastDraw = now;
        const double secs = std::chrono::duration<double>(now - start).count();
        const double rate = secs > 0 ? static_cast<double>(done) / secs : 0;
        char line[160];
        int len = snprintf(line, sizeof line, "%lld queries, %.0f queries/s",
                           static_cast<long long>(done), rate);
        const int64_t size = reader.fileSize(), read = reader.bytesParsed();
        if (size > 0 && read > 0 && rate > 0) {
            const double total =
                static_cast<double>(parsed) * static_cast<double>(size) / static_cast<double>(read);
            const long left = std::max(0L, std::lround((total - static_cast<double>(done)) / rate));
            len += snprintf(line + len, sizeof line - static_cast<size_t>(len),
                            ", about %ld:%02ld left", left / 60, left % 60);
        }
        console.note("\r%-*s", width, line);
        width = std::max(width, len);
    }

    // Blanks the line, so that what follows starts on a clean line.
    void clear() {
        if (width == 0) return;
        console.note("\r%*s\r", width, "");
        width = 0;
    }

  private:
    using Clock = std::chrono::steady_clock;
    static constexpr int64_t kCheckEvery = 8;
    static constexpr std::chrono::milliseconds kRedraw{250};

    bool on;
    Console& console;
    const BatchReader& reader;
    Clock::time_point start, lastDraw;
    int64_t lastCheck = 0;
    int width = 0; // of the longest line drawn, 0 while none is shown
};

} // namespace

QueryProcessor::QueryProcessor()
    : ioBuffer(checkedMalloc(kIoBufferBytes)), loadedIndex(std::make_unique<LoadedIndex>()) {}

QueryProcessor::~QueryProcessor() {
    free(ioBuffer);
}

bool QueryProcessor::loadIndex(const char* idxPath, const char* idbPath) {
    failed = loadedIndex->load(idxPath, idbPath);
    scratchPool.rewind();
    if (failed) return false;
    try {
        work.prepare(loadedIndex->prepared());
    } catch (const ErrorException& e) {
        failed = e.error; // the heap exhausted
        return false;
    }
    return true;
}

bool QueryProcessor::loadAccel(const char* path) {
    loadedIndex->dropAccel(); // a failed load leaves none, not a half-made one
    std::vector<int32_t> values;
    failed = readAccelValues(path, values,
                             loadedIndex->isLoaded() ? loadedIndex->index().databaseSize : -1);
    if (!failed) failed = loadedIndex->loadAccel(values, path);
    return !failed;
}

void QueryProcessor::answerQuery(const GraphRecord& query) {
    answerIds.clear();
    work.answer(prepared(), query, options, totals, answerIds);
    answers.beginRecord(queryId);
    for (int32_t g : answerIds)
        answers.addGraph(g);
    answers.endRecord();
    reportUndecided(queryId, work.undecided);
    ++queryId;
}

void QueryProcessor::reportUndecided(int32_t query, const std::vector<UndecidedPair>& pairs) {
    for (const UndecidedPair& u : pairs)
        console.note("%s: query %d, graph %d: undecided after %llu steps (--max-steps); written as "
                     "not contained\n",
                     batchReader.path().c_str(), query, u.graph,
                     static_cast<unsigned long long>(u.steps));
    undecidedNum += static_cast<int64_t>(pairs.size());
}

void QueryProcessor::reportSkipped(const Error& err) {
    console.note("%s; skipped\n", err.message().c_str());
    ++skippedNum;
    ++queryId;
}

void QueryProcessor::openAnswers(const char* answerPath) {
    answers.attach(ioBuffer);
    answers.open(answerPath);
    queryId = 0;
    undecidedNum = skippedNum = 0;
}

void QueryProcessor::closeAnswers() {
    answers.finish();
}

bool QueryProcessor::openFiles(const char* queryPath, const char* answerPath) {
    failed = batchReader.open(queryPath);
    if (failed) return false;
    openAnswers(answerPath);
    return true;
}

bool QueryProcessor::closeFiles(BatchReader::Status status) {
    batchReader.close();
    closeAnswers();
    if (status == BatchReader::Status::bad) {
        failed = batchReader.error();
        return false;
    }
    console.print("\n QGnodeNum=%d, totalQedge=%d, totalQCommonEdge=%d, totalQGedge=%d\n",
                  QGnodeNum, totalQedge, totalQCommonEdge, totalQGedge);
    return true;
}

bool QueryProcessor::runQueries(const char* queryPath, const char* answerPath, int32_t batchSize) {
    try {
        return queryLoop(queryPath, answerPath, batchSize);
    } catch (const ErrorException& e) {
        failed = e.error; // the answer file cannot be written, or the heap is exhausted
        return false;
    }
}

bool QueryProcessor::runQueriesParallel(const char* queryPath, const char* answerPath,
                                        int32_t threads) {
    try {
        return parallelLoop(queryPath, answerPath, threads);
    } catch (const ErrorException& e) {
        failed = e.error;
        return false;
    }
}

bool QueryProcessor::queryLoop(const char* queryPath, const char* answerPath, int32_t batchSize) {
    batchTable.assign(static_cast<size_t>(batchSize), nullptr);
    if (!openFiles(queryPath, answerPath)) return false;
    BatchReader::Status status;
    {
        ProgressLine progress(showProgress, console, batchReader);
        do {
            status =
                batchReader.readBatch(batchSize, batchTable.data(), batchNum, queries, scratchPool);
            scratchPool.rewind();
            for (int32_t i = 0; i < batchNum; ++i) {
                answerQuery(*batchTable[static_cast<size_t>(i)]);
                progress.update(queryId, queryId);
            }
            if (status == BatchReader::Status::bad && keepGoing) {
                progress.clear();
                const Error bad = *batchReader.error();
                if (batchReader.skipBadGraph()) {
                    reportSkipped(bad);
                    status = BatchReader::Status::more;
                }
            }
        } while (status == BatchReader::Status::more);
    }
    return closeFiles(status);
}

// The main thread reads the query file in chunks of queries, hands them to
// the workers through the chunk queue and writes the answers of the chunks in
// file order as they are done.
bool QueryProcessor::parallelLoop(const char* queryPath, const char* answerPath, int32_t threads) {
    threads = std::max(1, threads);
    QueryChunkQueue queue(4 * static_cast<size_t>(threads));
    std::vector<QueryStats> workerStats(static_cast<size_t>(threads));
    failed = batchReader.open(queryPath);
    if (failed) return false;
    std::vector<std::thread> workers;
    try {
        for (QueryStats& st : workerStats)
            workers.emplace_back([this, &queue, &st] { st = workerLoop(queue); });
    } catch (...) {
        // A thread that cannot be started (a process or memory limit): the
        // ones started end before the failure goes on to the caller, the
        // answer file made as by a run that fails later.
        endWorkers(queue, workers);
        batchReader.close();
        openAnswers(answerPath);
        throw;
    }

    BatchReader::Status status = BatchReader::Status::more;
    bool answersOpen = false;
    MaybeError mainFailure; // the answer file cannot be written, or the heap is exhausted
    try {
        try {
            writeInOrder(queue, status, answerPath, answersOpen);
        } catch (const ErrorException& e) {
            mainFailure = e.error;
        }
        if (!answersOpen) {
            // The reading failed first: the answer file is made all the same,
            // and a failure to make it is the one reported, as it comes first.
            try {
                openAnswers(answerPath);
            } catch (const ErrorException& e) {
                mainFailure = e.error;
            }
        }
    } catch (...) {
        // Anything else (the heap exhausted in a container): the workers
        // end before it goes on to the caller, never left running.
        endWorkers(queue, workers);
        batchReader.close();
        throw;
    }
    endWorkers(queue, workers);
    for (const QueryStats& st : workerStats)
        totals += st;
    const MaybeError workerFailure = queue.failure();
    if (mainFailure || workerFailure) {
        failed = mainFailure ? mainFailure : workerFailure;
        batchReader.close();
        return false;
    }
    return closeFiles(status);
}

void QueryProcessor::endWorkers(QueryChunkQueue& queue, std::vector<std::thread>& workers) {
    queue.close();
    for (std::thread& t : workers)
        t.join();
}

// Keeps the queue full while the file has queries and writes the chunks
// back in order, until none is in flight or a worker has failed. The answer
// file is opened once the workers have their first chunks: emptying an old
// one takes about a millisecond, which they spend answering.
void QueryProcessor::writeInOrder(QueryChunkQueue& queue, BatchReader::Status& status,
                                  const char* answerPath, bool& answersOpen) {
    ProgressLine progress(showProgress, console, batchReader);
    int64_t parsed = 0;
    readChunks(queue, status, parsed);
    answersOpen = true; // tried: a failure to open is not tried again
    openAnswers(answerPath);
    for (;;) {
        QueryChunk* c = queue.waitOldest();
        if (c == nullptr) break;
        writeChunk(*c);
        answers.flushOver(kAnswerPieceBytes);
        if (c->skippedAfter) {
            progress.clear();
            reportSkipped(*c->skippedAfter);
        }
        progress.update(queryId, parsed);
        queue.release(c);
        readChunks(queue, status, parsed);
    }
}

void QueryProcessor::readChunks(QueryChunkQueue& queue, BatchReader::Status& status,
                                int64_t& parsed) {
    while (status == BatchReader::Status::more) {
        QueryChunk* c = queue.acquire();
        if (c == nullptr) break;
        status = readChunk(*c, chunkSize(parsed, queue.maxChunks()));
        parsed += c->num;
        queue.submit(c);
        if (status != BatchReader::Status::more) queue.endSubmissions();
    }
}

int32_t QueryProcessor::chunkSize(int64_t parsed, size_t chunks) const {
    // The queries left, estimated from the mean size of those read so far.
    const int64_t size = batchReader.fileSize(), read = batchReader.bytesParsed();
    if (size < 0 || read <= 0 || parsed <= 0) return QueryChunk::kQueries;
    const double left =
        static_cast<double>(size - read) * static_cast<double>(parsed) / static_cast<double>(read);
    return left < 2.0 * static_cast<double>(chunks) ? 1 : QueryChunk::kQueries;
}

BatchReader::Status QueryProcessor::readChunk(QueryChunk& c, int32_t size) {
    BatchReader::Status status =
        batchReader.readBatch(size, c.table.data(), c.num, c.pool, scratchPool);
    scratchPool.rewind();
    c.skippedAfter.reset();
    if (status == BatchReader::Status::bad && keepGoing) {
        // Reported when the chunk's records are written, in query order.
        const Error bad = *batchReader.error();
        if (batchReader.skipBadGraph()) {
            c.skippedAfter = bad;
            status = BatchReader::Status::more;
        }
    }
    return status;
}

void QueryProcessor::writeChunk(const QueryChunk& c) {
    size_t from = 0;
    for (int32_t i = 0; i < c.num; ++i) {
        answers.beginRecord(queryId);
        for (; from < c.ends[static_cast<size_t>(i)]; ++from)
            answers.addGraph(c.ids[from]);
        answers.endRecord();
        reportUndecided(queryId++, c.undecided[static_cast<size_t>(i)]);
    }
}

// A worker that fails (the heap exhausted) marks its chunks done without
// answers; the main thread stops at the first such chunk.
QueryStats QueryProcessor::workerLoop(QueryChunkQueue& queue) const {
    std::optional<QueryWorkspace> ws; // its pools allocate: made inside the guard
    QueryStats st;
    bool broken = false;
    // Runs work; a failure goes to the queue and ends this worker's answers.
    auto guarded = [&](auto work) {
        try {
            work();
        } catch (const ErrorException& e) {
            queue.fail(e.error);
            broken = true;
        } catch (const std::bad_alloc&) {
            queue.fail(formatError("query thread", "", -1, 0, "out of memory"));
            broken = true;
        }
    };
    guarded([&] {
        ws.emplace();
        ws->prepare(prepared());
    });
    while (QueryChunk* c = queue.take()) {
        c->clearAnswers();
        if (!broken) guarded([&] { answerChunk(*ws, *c, st); });
        queue.markDone(c);
    }
    return st;
}

void QueryProcessor::answerChunk(QueryWorkspace& ws, QueryChunk& c, QueryStats& st) const {
    for (int32_t i = 0; i < c.num; ++i) {
        ws.answer(prepared(), *c.table[static_cast<size_t>(i)], options, st, c.ids);
        c.ends.push_back(c.ids.size());
        c.undecided[static_cast<size_t>(i)] = ws.undecided;
    }
}

} // namespace ov
