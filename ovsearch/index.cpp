/*
 * Builds, loads, saves and queries an index, all through Index::State. Building runs the engine's
 * builder into two in-memory byte strings and then loads those, so built and loaded indexes answer
 * through the same path, and save can write the held bytes unchanged. Queries share the loaded
 * index and lease a Worker for their scratch state, which is what lets several threads query at
 * once. Built indexes also keep each graph's input vertex order, used to translate record
 * positions back to the caller's numbering. Cancel flags are polled between steps, and engine
 * errors leave as the API's Error.
 */
#include "builder/accel_builder.h"
#include "builder/accel_writer.h"
#include "builder/database_loader.h"
#include "builder/index_builder.h"
#include "builder/index_writer.h"
#include "builder/integration.h"
#include "common/accel_format.h"
#include "common/file_io.h"
#include "common/file_roles.h"
#include "common/parallel_parts.h"
#include "common/staged_outputs.h"
#include "engine/accel_loader.h"
#include "engine/batch_reader.h"
#include "engine/loaded_index.h"
#include "engine/query_workspace.h"
#include "ovsearch/graph_input.h"
#include "ovsearch/ovsearch.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>

namespace ovsearch {

namespace {

// For each graph of a built index, the input vertex of each record position,
// all graphs in one array.
struct VertexOrders {
    std::vector<int32_t> vertex;
    std::vector<size_t> start{0}; // graph g's positions: [start[g], start[g + 1])

    // Graphs must be added in id order, since a graph's id is its place in start. Orders of 3 and
    // then 2 vertices give start 0, 3, 5, so of(1) points at vertex[3].
    void add(const std::vector<int32_t>& order) {
        vertex.insert(vertex.end(), order.begin(), order.end());
        start.push_back(vertex.size());
    }
    size_t graphs() const { return start.size() - 1; }
    const int32_t* of(size_t g) const { return vertex.data() + start[g]; }
};

// What one thread answers in: its workspace, and the pool and parser that
// turn its queries into records.
struct Worker {
    // Holds the last answer's mappings, undecided pairs and cancelled flag, so a worker serves one
    // query at a time and its results are read before the next.
    ov::QueryWorkspace ws;
    ov::ChunkPool pool{ov::ChunkPool::Mode::rewinding, 64};
    ov::GraphParser parser{ov::kQueryPoolLimits};
};

// Workers kept for the next calls; the lock is held only to take or give
// one back, never across a query.
class WorkerPool {
  public:
    std::unique_ptr<Worker> take() {
        {
            std::lock_guard<std::mutex> hold(lock);
            if (!idle.empty()) {
                // The worker given back last goes out first.
                std::unique_ptr<Worker> w = std::move(idle.back());
                idle.pop_back();
                return w;
            }
        }
        // Made after the lock is released, so building a workspace does not hold up other threads.
        return std::make_unique<Worker>();
    }
    void give(std::unique_ptr<Worker> w) {
        std::lock_guard<std::mutex> hold(lock);
        // Workers are kept until the pool is destroyed, so their number follows the highest count
        // leased at the same time.
        idle.push_back(std::move(w));
    }

  private:
    std::mutex lock;
    std::vector<std::unique_ptr<Worker>> idle;
};

// A worker taken from the pool for one scope.
class Lease {
  public:
    explicit Lease(WorkerPool& p) : pool(p), w(p.take()) {}
    // Runs on exceptions too, so a worker may come back in the middle of a failed query; answerOn
    // therefore rewinds the pool before using it.
    ~Lease() {
        if (w) pool.give(std::move(w));
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Worker& operator*() { return *w; }
    Worker* operator->() { return w.get(); }

  private:
    WorkerPool& pool;
    std::unique_ptr<Worker> w;
};

// The whole of a file or stream (a pipe, a FIFO) read once; messages name path.
std::string readWhole(const std::string& path) {
    ov::InputFile in;
    if (ov::MaybeError e = in.open(path.c_str())) detail::raise(*e);
    std::string bytes;
    if (!in.readRest(bytes)) detail::raise(*in.failure());
    return bytes;
}

// The number of lines of the text that begin with 't' (graph headers).
int32_t countHeaders(const std::string& text) {
    int64_t n = 0;
    // Starting as if after a newline lets a 't' in the very first byte count. The text "t # 0\nv 0
    // 5\nt # 1\n" gives 2.
    char before = '\n';
    for (char c : text) {
        n += before == '\n' && c == 't';
        before = c;
    }
    return static_cast<int32_t>(std::min<int64_t>(n, INT32_MAX));
}

// Sizes and labels as the database loader will see them, with the message
// naming the graph's position.
void checkDatabase(const std::vector<Graph>& graphs) {
    // Graph ids are 32-bit in the results, and build narrows this count to 32 bits for the loader.
    if (graphs.size() > static_cast<size_t>(INT32_MAX))
        throw Error("more than " + std::to_string(INT32_MAX) + " graphs", ErrorKind::limit);
    for (size_t i = 0; i < graphs.size(); ++i)
        detail::checkGraph(graphs[i], ov::kDatabaseLimits, "graph " + std::to_string(i));
}

bool stopped(const std::atomic<bool>* cancel) {
    // A null flag means the call cannot be cancelled. Relaxed order is enough because the flag
    // publishes no other data.
    return cancel && cancel->load(std::memory_order_relaxed);
}

ov::Error saveInterrupted() {
    // Of io kind, so a cancelled save is reported as an output failure.
    return ov::formatError("save", "", -1, 0, "interrupted", ov::ErrorKind::io);
}

int threadsFor(int threads) {
    // Zero or less asks for one thread per core; hardware_concurrency may return 0 when it cannot
    // tell, hence the floor of 1.
    return threads > 0 ? threads
                       : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

} // namespace

struct Index::State {
    ov::LoadedIndex loaded;           // immutable once made: shared by every query
    std::string idbBytes, idxBytes;   // the two index files as OVindex writes them
    std::vector<int32_t> accelValues; // the acceleration file's values
    bool withAccel = false;           // whether accelValues holds an order
    std::vector<Graph> graphs;        // built from graphs: the database graphs as given
    VertexOrders order;               // built: the input order of each graph's vertices
    bool built = false;
    std::string idbPath, idxPath, accelPath; // loaded: the files it came from
    // Mutable because const queries lease from it; it has its own lock, while the other members
    // stay unchanged once the index is made.
    mutable WorkerPool workers;

    // The loaded index from the bytes held, then the order from its values.
    void loadHeld(const std::string& idbName, const std::string& idxName,
                  const std::string& accelName) {
        if (ov::MaybeError e = loaded.load({&idxBytes, idxName}, {&idbBytes, idbName}))
            detail::raise(*e);
        // load sets withAccel before coming here, so both parts load in one go; build comes with
        // it still false and loads the order itself once it is computed.
        if (withAccel) {
            if (ov::MaybeError e = loaded.loadAccel(accelValues, accelName.c_str()))
                detail::raise(*e);
        }
    }

    // What OVindex runs, into memory, the database read by load; with
    // options.accel also the containment order of OVindex --accel.
    template <class Load> void build(const Load& load, const BuildOptions& options) {
        {
            // The builder lives only in this block, so its memory is released before the index is
            // loaded from the bytes.
            ov::IndexBuilder builder;
            builder.console.on = false;
            builder.cancel = options.cancel;
            if (ov::MaybeError e = load(builder)) detail::raise(*e);
            ov::runIntegration(builder);
            // runIntegration returns no status, so the flag is checked here to keep an interrupted
            // run from being written out as an index.
            if (stopped(options.cancel)) detail::raise(ov::interruptedError());
            if (ov::MaybeError e = ov::writeIndexToMemory(builder, idbBytes, idxBytes))
                detail::raise(*e);
        }
        // From here on, answers and graph() translate record positions through order, which the
        // load callback has filled.
        built = true;
        const int threads = threadsFor(options.threads);
        loadHeld("database.idb", "database.idx", "");
        if (!options.accel) return;
        const ov::QueryIndex& index = loaded.index();
        ov::AccelHierarchy h;
        ov::AccelBuildStats stats;
        // Works on the prepared form of the loaded index, which is why loadHeld has to come first.
        ov::buildAccelHierarchy(loaded.prepared(), threads, h, stats, options.maxSteps,
                                options.cancel);
        // The acceleration values are 32-bit, so a larger count of pairs is refused before the
        // conversion.
        if (h.childNum > INT32_MAX)
            throw Error("acceleration file: more containment pairs than a 32-bit count holds",
                        ErrorKind::limit);
        accelValues = ov::accelFileValues(h, index.unikEdgeNum,
                                          ov::accel::graphTableDigest(index.graphTable));
        // Lets save write the order.
        withAccel = true;
        if (ov::MaybeError e = loaded.loadAccel(accelValues, "accel")) detail::raise(*e);
    }

    // The answer of q on worker w into r; every failure as Error.
    void answer(Worker& w, const Graph& q, const QueryOptions& options, QueryResult& r) const {
        try {
            // Only the engine's exception is converted; an Error raised inside answerOn passes
            // through as it is.
            answerOn(w, q, options, r);
        } catch (const ov::ErrorException& e) {
            detail::raise(e.error); // the heap exhausted
        }
    }

    void answerOn(Worker& w, const Graph& q, const QueryOptions& options, QueryResult& r) const {
        // Discards the previous query's record, so nothing from an earlier answer on this worker
        // may still point into the pool.
        w.pool.rewind();
        const ov::GraphRecord* rec = detail::toRecord(q, w.parser, w.pool);
        ov::QueryOptions o;
        o.maxSteps = options.maxSteps;
        o.mappings = options.mapping;
        o.cancel = options.cancel;
        ov::QueryStats stats;
        r.ids.clear();
        w.ws.answer(loaded.prepared(), *rec, o, stats, r.ids);
        // Checked before anything else is read from the workspace: the ids of a cancelled query
        // may be incomplete and must not be returned as an answer.
        if (w.ws.cancelled()) detail::raise(ov::interruptedError());
        r.undecided.clear();
        for (const ov::UndecidedPair& u : w.ws.undecided)
            r.undecided.push_back(u.graph);
        r.matches.clear();
        if (!options.mapping) return;
        // Still the query's order, as toRecord was the last to use this parser.
        const std::vector<int32_t>& queryOrder = w.parser.lastOrder();
        for (size_t k = 0; k < r.ids.size(); ++k) {
            const int32_t g = r.ids[k];
            const ov::GraphRecord& p = *loaded.index().graphTable[static_cast<size_t>(g)];
            // Indexed by the place in r.ids, not by graph id, so r.ids must keep the order in
            // which answer filled it.
            const int32_t* map = w.ws.mappingOf(k);
            Match m{g, std::vector<int32_t>(static_cast<size_t>(p.nodeNum))};
            for (int32_t v = 0; v < p.nodeNum; ++v) {
                // Both ends are translated from record positions to input vertices. If the graph's
                // order is 2, 0, 1, map[0] is 4 and queryOrder[4] is 7, then mapping[2] becomes 7.
                // A loaded index has no input order, so there v itself is the database vertex.
                const int32_t dbVertex = built ? order.of(static_cast<size_t>(g))[v] : v;
                m.mapping[static_cast<size_t>(dbVertex)] = queryOrder[static_cast<size_t>(map[v])];
            }
            r.matches.push_back(std::move(m));
        }
    }
};

Index::Index(std::unique_ptr<State> s) : state(std::move(s)) {}
Index::Index(Index&&) noexcept = default;
Index& Index::operator=(Index&&) noexcept = default;
// Defined, like the moves, where State is complete, as unique_ptr needs to delete it.
Index::~Index() = default;

Index Index::build(const std::vector<Graph>& graphs, const BuildOptions& options) {
    checkDatabase(graphs);
    auto s = std::make_unique<State>();
    try {
        s->build(
            [&](ov::IndexBuilder& b) {
                // The graphs go through the text loader as a file would, numbered by position, so
                // both ways of building share one path and the callback records each parsed
                // graph's vertex order.
                std::string text;
                for (size_t i = 0; i < graphs.size(); ++i)
                    text += graphs[i].toText(static_cast<int64_t>(i));
                return ov::loadDatabaseText(
                    b, static_cast<int32_t>(graphs.size()), std::move(text), "graphs",
                    [&](const ov::GraphParser& p) { s->order.add(p.lastOrder()); });
            },
            options);
    } catch (const ov::ErrorException& e) {
        detail::raise(e.error); // the heap exhausted, or cancelled
    }
    // Kept so that graph() can return exactly what the caller passed, edge order included.
    s->graphs = graphs;
    return Index(std::move(s));
}

Index Index::build(const std::string& graphTextPath, const BuildOptions& options) {
    auto s = std::make_unique<State>();
    std::string text = readWhole(graphTextPath);
    try {
        s->build(
            [&](ov::IndexBuilder& b) {
                // Counted in a statement of its own because text is moved in the call below, and
                // the order in which arguments are evaluated is not fixed.
                const int32_t n = countHeaders(text);
                return ov::loadDatabaseText(
                    b, n, std::move(text), graphTextPath.c_str(),
                    [&](const ov::GraphParser& p) { s->order.add(p.lastOrder()); });
            },
            options);
    } catch (const ov::ErrorException& e) {
        detail::raise(e.error);
    }
    return Index(std::move(s));
}

Index Index::load(const std::string& idbPath, const std::string& idxPath,
                  const std::string& accelPath, const std::atomic<bool>* cancel) {
    auto s = std::make_unique<State>();
    // The overlay file goes first: it holds the number of graph blocks.
    s->idxBytes = readWhole(idxPath);
    // The flag is polled between the slow steps, so a cancel takes effect once the current read or
    // load is done.
    if (stopped(cancel)) detail::raise(ov::interruptedError());
    s->idbBytes = readWhole(idbPath);
    if (stopped(cancel)) detail::raise(ov::interruptedError());
    if (!accelPath.empty()) {
        if (ov::MaybeError e = ov::readAccelValues(accelPath.c_str(), s->accelValues))
            detail::raise(*e);
        s->withAccel = true;
    }
    s->loadHeld(idbPath, idxPath, accelPath);
    if (stopped(cancel)) detail::raise(ov::interruptedError());
    // Remembered so that save can compare its outputs with the files this index came from.
    s->idbPath = idbPath;
    s->idxPath = idxPath;
    s->accelPath = accelPath;
    return Index(std::move(s));
}

void Index::save(const std::string& idbPath, const std::string& idxPath,
                 const std::string& accelPath, const std::atomic<bool>* cancel) const {
    // Refused before any staging, so a wrong argument leaves the outputs untouched.
    if (!accelPath.empty() && !state->withAccel)
        throw Error(accelPath + ": the index has no containment order to save (build it with "
                                "accel, or load it with its acceleration file)",
                    ErrorKind::argument);
    // The index's own files are listed beside the outputs, so a save that would land on one of
    // them is caught as a conflict, as are two outputs naming the same file. A built index has
    // empty paths in the first three entries.
    std::vector<ov::FileRole> roles = {{state->idbPath, "index's own .idb", false},
                                       {state->idxPath, "index's own .idx", false},
                                       {state->accelPath, "index's own acceleration file", false},
                                       {idbPath, "database.idb", true},
                                       {idxPath, "database.idx", true}};
    if (!accelPath.empty()) roles.push_back({accelPath, "--accel", true});
    const std::string conflict = ov::sameFileConflict(roles);
    if (!conflict.empty()) throw Error(conflict, ErrorKind::argument);
    ov::StagedOutputs outputs(false);
    std::string reason;
    // The staging order sets the slot numbers that write uses: 0 for the graph file, 1 for the
    // overlay, 2 for the acceleration file.
    if (!outputs.stage(idbPath, reason)) detail::raiseOutputFailure(idbPath, reason, 0);
    if (!outputs.stage(idxPath, reason)) detail::raiseOutputFailure(idxPath, reason, 0);
    if (!accelPath.empty() && !outputs.stage(accelPath, reason))
        detail::raiseOutputFailure(accelPath, reason, 0);
    // Each file in pieces, so that a cancel stops the save soon; the staged
    // temporaries then go.
    auto write = [&](int slot, const std::string& bytes, const std::string& name) {
        FILE* f = fopen(outputs.writePath(slot), "wb");
        if (!f) detail::raise(ov::outputOpenError(name, errno));
        // 4 MiB, so a 10 MiB file goes out in pieces of 4, 4 and 2 with the flag checked before
        // each.
        constexpr size_t kPiece = size_t{4} << 20;
        bool wrote = true;
        int err = 0;
        for (size_t at = 0; wrote && at < bytes.size() && !stopped(cancel); at += kPiece) {
            const size_t n = std::min(kPiece, bytes.size() - at);
            wrote = fwrite(bytes.data() + at, 1, n, f) == n;
            // Saved at once because fclose may change errno; it is used only when the write itself
            // failed.
            err = errno;
        }
        if (fclose(f) != 0 || !wrote) detail::raise(ov::writeError(name, wrote ? errno : err));
        // A cancel ends the loop early without an error and leaves a short file, so it has to be
        // raised before the file can count as written.
        if (stopped(cancel)) detail::raise(saveInterrupted());
    };
    write(0, state->idbBytes, idbPath);
    write(1, state->idxBytes, idxPath);
    if (!accelPath.empty()) {
        std::string bytes(state->accelValues.size() * 4, '\0');
        for (size_t i = 0; i < state->accelValues.size(); ++i) {
            // Written low byte first whatever the host's byte order: 258 becomes the bytes 2, 1,
            // 0, 0. Going through unsigned keeps the shifts well defined for negative values.
            const auto u = static_cast<uint32_t>(state->accelValues[i]);
            for (int b = 0; b < 4; ++b)
                bytes[4 * i + static_cast<size_t>(b)] = static_cast<char>(u >> (8 * b));
        }
        write(2, bytes, accelPath);
    }
    // The last point at which a cancel is honoured; once commit starts, the flag is no longer
    // looked at.
    if (stopped(cancel)) detail::raise(saveInterrupted());
    // No path is given because the commit covers all the outputs together.
    if (!outputs.commit(reason)) detail::raiseOutputFailure("", reason, 0);
}

size_t Index::size() const {
    return state->loaded.index().graphTable.size();
}

bool Index::hasAccel() const {
    return state->loaded.hasAccel();
}

Graph Index::graph(size_t i) const {
    if (i >= size())
        throw Error("graph " + std::to_string(i) + " is not in the index of " +
                        std::to_string(size()) + " graphs",
                    ErrorKind::argument);
    // Graphs given to build come back as they were. An index built from a text file has only
    // records, so the vertices return to input order while the edges keep record order; a loaded
    // index yields plain record order.
    if (!state->graphs.empty()) return state->graphs[i];
    const ov::GraphRecord& rec = *state->loaded.index().graphTable[i];
    if (!state->built) return detail::fromRecord(rec);
    return detail::fromRecord(rec, state->order.of(i));
}

QueryResult Index::query(const Graph& q, const QueryOptions& options) const {
    // Checked before a worker is leased; toRecord relies on it.
    detail::checkGraph(q, ov::kQueryPoolLimits, "query");
    QueryResult r;
    Lease w(state->workers);
    state->answer(*w, q, options, r);
    return r;
}

std::vector<int32_t> Index::query(const Graph& q) const {
    QueryOptions o;
    // 0 means no step limit, which matters here because the ids are returned without the undecided
    // list.
    o.maxSteps = 0;
    return query(q, o).ids;
}

std::vector<Match> Index::queryWithMappings(const Graph& q) const {
    QueryOptions o;
    o.maxSteps = 0;
    o.mapping = true;
    return query(q, o).matches;
}

std::vector<QueryResult> Index::queryMany(const std::vector<Graph>& queries, int threads,
                                          const QueryOptions& options) const {
    // Every query is checked before a thread starts, so one bad graph fails the call before any
    // work is done, and the message gives its position.
    for (size_t i = 0; i < queries.size(); ++i)
        detail::checkGraph(queries[i], ov::kQueryPoolLimits, "query " + std::to_string(i));
    // No more threads than queries, but at least one: 8 threads for 3 queries become 3, and an
    // empty list still gets 1.
    threads = static_cast<int>(std::min<size_t>(static_cast<size_t>(threadsFor(threads)),
                                                std::max<size_t>(1, queries.size())));
    // Sized up front so that each thread writes its own elements without a lock.
    std::vector<QueryResult> answers(queries.size());
    std::atomic<size_t> next{0};
    std::mutex failureLock;
    std::exception_ptr failure;
    auto work = [&] {
        try {
            // One lease serves all the queries this thread takes.
            Lease w(state->workers);
            // fetch_add hands each index to exactly one thread, so uneven queries balance
            // themselves.
            for (size_t i; (i = next.fetch_add(1)) < queries.size();)
                state->answer(*w, queries[i], options, answers[i]);
        } catch (...) {
            // Exceptions are caught here and carried to the calling thread. The rethrow serves
            // only to find the type: an engine exception is replaced by the API's Error, and
            // others stay as caught.
            std::exception_ptr e = std::current_exception();
            try {
                std::rethrow_exception(e);
            } catch (const ov::ErrorException& internal) {
                // A workspace that cannot be had: the library's own error.
                try {
                    detail::raise(internal.error);
                } catch (...) {
                    e = std::current_exception();
                }
            } catch (...) {
            }
            std::lock_guard<std::mutex> hold(failureLock);
            if (!failure) failure = e; // the heap exhausted, or cancelled
            // Moves the counter to the end, so the other threads finish their current query and
            // take no more.
            next = queries.size();
        }
    };
    ov::runInParallel(static_cast<size_t>(threads), [&](size_t) { work(); });
    // The failure recorded first is raised, which need not be that of the lowest query, and the
    // finished answers are dropped.
    if (failure) std::rethrow_exception(failure);
    return answers;
}

std::vector<std::vector<int32_t>> Index::queryMany(const std::vector<Graph>& queries,
                                                   int threads) const {
    QueryOptions o;
    o.maxSteps = 0;
    std::vector<QueryResult> all = queryMany(queries, threads, o);
    std::vector<std::vector<int32_t>> out;
    out.reserve(all.size());
    for (QueryResult& r : all)
        out.push_back(std::move(r.ids));
    return out;
}

} // namespace ovsearch
