#include "builder/database_loader.h"
#include "builder/index_builder.h"
#include "builder/index_writer.h"
#include "builder/integration.h"
#include "common/file_roles.h"
#include "common/graph_source.h"
#include "common/staged_outputs.h"
#include "engine/query_processor.h"
#include "ovsearch/embedding.h"
#include "ovsearch/graph_input.h"
#include "ovsearch/ovsearch.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace ovsearch {

namespace fs = std::filesystem;

namespace {

// A directory of its own for the files of one build, removed with it.
class ScratchDir {
  public:
    ScratchDir() {
        std::string tmpl = (fs::temp_directory_path() / "ovsearch-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) detail::raise(ov::outputOpenError(tmpl, errno));
        dir = tmpl;
    }
    ~ScratchDir() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    std::string path(const char* name) const { return (dir / name).string(); }

  private:
    fs::path dir;
};

// For each graph of a built index, the input vertex of each record position,
// all graphs in one array.
struct VertexOrders {
    std::vector<int32_t> vertex;
    std::vector<size_t> start{0}; // graph g's positions: [start[g], start[g + 1])

    void add(const std::vector<int32_t>& order) {
        vertex.insert(vertex.end(), order.begin(), order.end());
        start.push_back(vertex.size());
    }
    size_t graphs() const { return start.size() - 1; }
    size_t size(size_t g) const { return start[g + 1] - start[g]; }
    const int32_t* of(size_t g) const { return vertex.data() + start[g]; }
};

} // namespace

struct Index::State {
    ov::QueryProcessor processor; // the loaded index, its prepared stages, one workspace
    std::mutex lock;              // the processor's workspace and query pool: one query at a time
    ov::GraphParser parser{ov::kQueryPoolLimits};
    std::vector<Graph> graphs;         // built from graphs: the database graphs as given
    VertexOrders order;                // built: the input order of each graph's vertices
    std::unique_ptr<ScratchDir> files; // built: where the index files are kept for save()
    std::string idbPath, idxPath;      // the index files it was loaded from

    void load(const std::string& idb, const std::string& idx) {
        // The overlay file goes first: it holds the number of graph blocks.
        if (!processor.loadIndex(idx.c_str(), idb.c_str())) detail::raise(*processor.failure());
        idbPath = idb;
        idxPath = idx;
    }
    bool built() const { return files != nullptr; }

    // The query as a record in the query pool and its answers; the caller
    // holds lock, and the record stays valid until the next call.
    const ov::GraphRecord* answer(const Graph& q, std::vector<int32_t>& ids) {
        ov::ChunkPool& pool = processor.queryPool();
        pool.rewind();
        const ov::GraphRecord* rec = detail::toRecord(q, parser, pool);
        ov::QueryStats stats;
        processor.workspace().answer(processor.prepared(), *rec, ov::QueryOptions{}, stats, ids);
        return rec;
    }
};

namespace {

// Runs what OVindex runs into the two files, quietly, the database read by
// load from the builder's pools.
void writeIndexFiles(const std::function<ov::MaybeError(ov::IndexBuilder&)>& load,
                     const std::string& idb, const std::string& idx) {
    ov::IndexBuilder builder;
    builder.console.on = false;
    try {
        if (ov::MaybeError e = load(builder)) detail::raise(*e);
        ov::runIntegration(builder);
        if (ov::MaybeError e = ov::writeIndex(builder, idb.c_str(), idx.c_str())) detail::raise(*e);
    } catch (const ov::ErrorException& e) {
        detail::raise(e.error); // the heap exhausted
    }
}

// The number of lines of the file that begin with 't' (graph headers), or 0
// when it cannot be read: the database loader then reports why.
int32_t countHeaders(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> block(ov::kIoBufferBytes);
    int64_t n = 0;
    char before = '\n';
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        const auto got = static_cast<size_t>(in.gcount());
        for (size_t i = 0; i < got; ++i) {
            n += before == '\n' && block[i] == 't';
            before = block[i];
        }
    }
    return static_cast<int32_t>(std::min<int64_t>(n, INT32_MAX));
}

// The vertex orders of the graphs of a database file, as the builder's parser
// makes them; stops at the first fault (the loader reports it).
void readVertexOrders(const std::string& path, VertexOrders& out) {
    ov::GraphSource source(ov::kDatabaseText);
    if (source.open(path.c_str())) return;
    ov::GraphParser parser(ov::kDatabaseLimits);
    ov::ChunkPool pool(ov::ChunkPool::Mode::rewinding, 64);
    for (pool.rewind(); source.next(parser, pool); pool.rewind())
        out.add(parser.lastOrder());
}

// Sizes and labels as the database loader will see them, with the message
// naming the graph's position.
void checkDatabase(const std::vector<Graph>& graphs) {
    if (graphs.size() > static_cast<size_t>(INT32_MAX))
        throw Error("more than " + std::to_string(INT32_MAX) + " graphs", ErrorKind::limit);
    for (size_t i = 0; i < graphs.size(); ++i)
        detail::checkGraph(graphs[i], ov::kDatabaseLimits, "graph " + std::to_string(i));
}

// Copies the file at from to the path to, in blocks; messages name the
// output as name.
void copyFile(const std::string& from, const char* to, const std::string& name) {
    std::ifstream in(from, std::ios::binary);
    if (!in) detail::raise(ov::inputOpenError(from, errno));
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    if (!out) detail::raise(ov::outputOpenError(name, errno));
    std::vector<char> block(ov::kIoBufferBytes);
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        out.write(block.data(), in.gcount());
        if (!out) detail::raise(ov::writeError(name, errno));
    }
    if (in.bad()) detail::raise(ov::readError(from, errno));
    out.close();
    if (!out) detail::raise(ov::writeError(name, errno));
}

} // namespace

Index::Index(std::unique_ptr<State> s) : state(std::move(s)) {}
Index::Index(Index&&) noexcept = default;
Index& Index::operator=(Index&&) noexcept = default;
Index::~Index() = default;

Index Index::build(const std::vector<Graph>& graphs) {
    checkDatabase(graphs);
    auto s = std::make_unique<State>();
    s->files = std::make_unique<ScratchDir>();
    const std::string idb = s->files->path("db.idb"), idx = s->files->path("db.idx");
    writeIndexFiles(
        [&](ov::IndexBuilder& b) {
            std::string text;
            for (size_t i = 0; i < graphs.size(); ++i)
                text += graphs[i].toText(static_cast<int64_t>(i));
            return ov::loadDatabaseText(b, static_cast<int32_t>(graphs.size()), std::move(text),
                                        "graphs");
        },
        idb, idx);
    s->load(idb, idx);
    s->graphs = graphs;
    ov::GraphParser parser(ov::kDatabaseLimits);
    ov::ChunkPool pool(ov::ChunkPool::Mode::rewinding, 4);
    for (const Graph& g : graphs) {
        pool.rewind();
        detail::toRecord(g, parser, pool);
        s->order.add(parser.lastOrder());
    }
    return Index(std::move(s));
}

Index Index::build(const std::string& graphTextPath) {
    auto s = std::make_unique<State>();
    s->files = std::make_unique<ScratchDir>();
    const std::string idb = s->files->path("db.idb"), idx = s->files->path("db.idx");
    // The vertex orders come from a second reader of the file beside the build.
    std::thread orders(readVertexOrders, std::cref(graphTextPath), std::ref(s->order));
    try {
        writeIndexFiles(
            [&](ov::IndexBuilder& b) {
                return ov::loadDatabase(b, countHeaders(graphTextPath), graphTextPath.c_str());
            },
            idb, idx);
    } catch (...) {
        orders.join();
        throw;
    }
    orders.join();
    s->load(idb, idx);
    const auto& table = s->processor.index().graphTable;
    bool same = s->order.graphs() == table.size();
    for (size_t g = 0; same && g < table.size(); ++g)
        same = s->order.size(g) == static_cast<size_t>(table[g]->nodeNum);
    if (!same) {
        Error e(graphTextPath + ": the file changed while the index was built", ErrorKind::io);
        e.file = graphTextPath;
        e.reason = "the file changed while the index was built";
        throw e;
    }
    return Index(std::move(s));
}

Index Index::load(const std::string& idbPath, const std::string& idxPath) {
    auto s = std::make_unique<State>();
    s->load(idbPath, idxPath);
    return Index(std::move(s));
}

void Index::save(const std::string& idbPath, const std::string& idxPath) const {
    // Saving over the files the index reads from would destroy it.
    const std::string conflict = ov::sameFileConflict({{state->idbPath, "index's own .idb", false},
                                                       {state->idxPath, "index's own .idx", false},
                                                       {idbPath, "database.idb", true},
                                                       {idxPath, "database.idx", true}});
    if (!conflict.empty()) throw Error(conflict, ErrorKind::argument);
    ov::StagedOutputs outputs(false);
    std::string reason;
    if (!outputs.stage(idbPath, reason)) detail::raiseOutputFailure(idbPath, reason, 0);
    if (!outputs.stage(idxPath, reason)) detail::raiseOutputFailure(idxPath, reason, 0);
    copyFile(state->idbPath, outputs.writePath(0), idbPath);
    copyFile(state->idxPath, outputs.writePath(1), idxPath);
    if (!outputs.commit(reason)) detail::raiseOutputFailure("", reason, 0);
}

size_t Index::size() const {
    return state->processor.index().graphTable.size();
}

Graph Index::graph(size_t i) const {
    if (i >= size())
        throw Error("graph " + std::to_string(i) + " is not in the index of " +
                        std::to_string(size()) + " graphs",
                    ErrorKind::argument);
    if (!state->graphs.empty()) return state->graphs[i];
    const ov::GraphRecord& rec = *state->processor.index().graphTable[i];
    if (!state->built()) return detail::fromRecord(rec);
    return detail::fromRecord(rec, state->order.of(i));
}

std::vector<int32_t> Index::query(const Graph& q) const {
    detail::checkGraph(q, ov::kQueryPoolLimits, "query");
    std::lock_guard<std::mutex> hold(state->lock);
    std::vector<int32_t> ids;
    try {
        state->answer(q, ids);
    } catch (const ov::ErrorException& e) {
        detail::raise(e.error);
    }
    return ids;
}

std::vector<Match> Index::queryWithMappings(const Graph& q) const {
    detail::checkGraph(q, ov::kQueryPoolLimits, "query");
    std::lock_guard<std::mutex> hold(state->lock);
    std::vector<Match> out;
    try {
        std::vector<int32_t> ids;
        const ov::GraphRecord* rec = state->answer(q, ids);
        const std::vector<int32_t> queryOrder = state->parser.lastOrder();
        std::vector<int32_t> map;
        for (int32_t g : ids) {
            const ov::GraphRecord& p = *state->processor.index().graphTable[static_cast<size_t>(g)];
            if (!detail::findEmbedding(p, *rec, map))
                throw Error("bug: graph " + std::to_string(g) +
                                ": no embedding found for an answer",
                            ErrorKind::internal);
            Match m{g, std::vector<int32_t>(static_cast<size_t>(p.nodeNum))};
            for (int32_t v = 0; v < p.nodeNum; ++v) {
                const int32_t dbVertex =
                    state->built() ? state->order.of(static_cast<size_t>(g))[v] : v;
                m.mapping[static_cast<size_t>(dbVertex)] =
                    queryOrder[static_cast<size_t>(map[static_cast<size_t>(v)])];
            }
            out.push_back(std::move(m));
        }
    } catch (const ov::ErrorException& e) {
        detail::raise(e.error);
    }
    return out;
}

std::vector<std::vector<int32_t>> Index::queryMany(const std::vector<Graph>& queries,
                                                   int threads) const {
    for (size_t i = 0; i < queries.size(); ++i)
        detail::checkGraph(queries[i], ov::kQueryPoolLimits, "query " + std::to_string(i));
    if (threads <= 0) threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    threads = static_cast<int>(
        std::min<size_t>(static_cast<size_t>(threads), std::max<size_t>(1, queries.size())));
    std::vector<std::vector<int32_t>> answers(queries.size());
    std::atomic<size_t> next{0};
    std::mutex failureLock;
    std::optional<ov::Error> failure;
    const ov::PreparedIndex& prepared = state->processor.prepared();
    auto work = [&] {
        try {
            ov::QueryWorkspace ws;
            ov::ChunkPool pool(ov::ChunkPool::Mode::rewinding, 64);
            ov::GraphParser parser(ov::kQueryPoolLimits);
            ov::QueryStats stats;
            ws.prepare(prepared);
            for (size_t i; (i = next.fetch_add(1)) < queries.size();) {
                pool.rewind();
                const ov::GraphRecord* rec = detail::toRecord(queries[i], parser, pool);
                ws.answer(prepared, *rec, ov::QueryOptions{}, stats, answers[i]);
            }
        } catch (const ov::ErrorException& e) {
            std::lock_guard<std::mutex> hold(failureLock);
            if (!failure) failure = e.error; // the heap exhausted
            next = queries.size();
        }
    };
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; ++t)
        pool.emplace_back(work);
    work();
    for (std::thread& t : pool)
        t.join();
    if (failure) detail::raise(*failure);
    return answers;
}

} // namespace ovsearch
