#include "OVindex/database_loader.h"
#include "OVindex/index_builder.h"
#include "OVindex/index_writer.h"
#include "OVindex/integration.h"
#include "OVquery/query_processor.h"
#include "ovsearch/embedding.h"
#include "ovsearch/graph_input.h"
#include "ovsearch/ovsearch.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

namespace ovsearch {

namespace fs = std::filesystem;

struct Index::State {
    ov::QueryProcessor processor; // the loaded index, its prepared stages, one workspace
    std::mutex lock;              // the processor's workspace and query pool: one query at a time
    ov::GraphParser parser{ov::kQueryPoolLimits};
    std::vector<Graph> graphs;               // built: the database graphs as given
    std::vector<std::vector<int32_t>> order; // built: per graph, the input vertex of each position
    std::string idbBytes, idxBytes;          // built: the two index files
    std::string idbPath, idxPath;            // loaded: where from

    void load(const std::string& idb, const std::string& idx) {
        // The overlay file goes first: it holds the number of graph blocks.
        if (!processor.loadIndex(idx.c_str(), idb.c_str())) detail::raise(*processor.failure());
    }
};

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

std::string readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) detail::raise(ov::inputOpenError(path, errno));
    std::ostringstream s;
    s << in.rdbuf();
    if (in.bad()) detail::raise(ov::readError(path, errno));
    return s.str();
}

void writeBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) detail::raise(ov::outputOpenError(path, errno));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) detail::raise(ov::writeError(path, errno));
}

// Runs what OVindex runs on the graphs, quietly, into two files of dir.
void writeIndexFiles(const std::vector<Graph>& graphs, const std::string& name,
                     const std::string& idb, const std::string& idx) {
    std::string text;
    for (size_t i = 0; i < graphs.size(); ++i)
        text += graphs[i].toText(static_cast<int64_t>(i));
    ov::IndexBuilder builder;
    builder.console.on = false;
    const auto n = static_cast<int32_t>(graphs.size());
    try {
        if (ov::MaybeError e = ov::loadDatabaseText(builder, n, std::move(text), name.c_str()))
            detail::raise(*e);
        ov::runIntegration(builder);
        if (ov::MaybeError e = ov::writeIndex(builder, idb.c_str(), idx.c_str())) detail::raise(*e);
    } catch (const ov::ErrorException& e) {
        detail::raise(e.error); // the heap exhausted
    }
}

// Sizes and labels as the database loader will see them, with the message
// naming the graph's position.
void checkDatabase(const std::vector<Graph>& graphs) {
    if (graphs.size() > static_cast<size_t>(INT32_MAX))
        throw Error("more than " + std::to_string(INT32_MAX) + " graphs");
    for (size_t i = 0; i < graphs.size(); ++i)
        detail::checkGraph(graphs[i], ov::kDatabaseLimits, "graph " + std::to_string(i));
}

} // namespace

Index::Index(std::unique_ptr<State> s) : state(std::move(s)) {}
Index::Index(Index&&) noexcept = default;
Index& Index::operator=(Index&&) noexcept = default;
Index::~Index() = default;

Index Index::build(const std::vector<Graph>& graphs) {
    checkDatabase(graphs);
    return buildNamed(graphs, "graphs");
}

Index Index::buildNamed(const std::vector<Graph>& graphs, const std::string& name) {
    auto s = std::make_unique<State>();
    ScratchDir dir;
    const std::string idb = dir.path("db.idb"), idx = dir.path("db.idx");
    writeIndexFiles(graphs, name, idb, idx);
    s->idbBytes = readBytes(idb);
    s->idxBytes = readBytes(idx);
    s->load(idb, idx);
    s->graphs = graphs;
    // The record order of each graph, as the builder made it.
    ov::GraphParser parser(ov::kDatabaseLimits);
    ov::ChunkPool pool(ov::ChunkPool::Mode::rewinding, 4);
    s->order.reserve(graphs.size());
    for (const Graph& g : graphs) {
        pool.rewind();
        detail::toRecord(g, parser, pool);
        s->order.push_back(parser.lastOrder());
    }
    return Index(std::move(s));
}

Index Index::build(const std::string& graphTextPath) {
    // Read as OVindex reads it, so that its faults carry OVindex's messages.
    return buildNamed(readGraphs(graphTextPath, true), graphTextPath);
}

Index Index::load(const std::string& idbPath, const std::string& idxPath) {
    auto s = std::make_unique<State>();
    s->load(idbPath, idxPath);
    s->idbPath = idbPath;
    s->idxPath = idxPath;
    return Index(std::move(s));
}

void Index::save(const std::string& idbPath, const std::string& idxPath) const {
    if (state->idbPath.empty()) {
        writeBytes(idbPath, state->idbBytes);
        writeBytes(idxPath, state->idxBytes);
        return;
    }
    const std::string idb = readBytes(state->idbPath), idx = readBytes(state->idxPath);
    writeBytes(idbPath, idb);
    writeBytes(idxPath, idx);
}

size_t Index::size() const {
    return state->processor.index().graphTable.size();
}

Graph Index::graph(size_t i) const {
    if (i >= size())
        throw Error("graph " + std::to_string(i) + " is not in the index of " +
                    std::to_string(size()) + " graphs");
    if (!state->graphs.empty()) return state->graphs[i];
    return detail::fromRecord(*state->processor.index().graphTable[i]);
}

std::vector<int32_t> Index::query(const Graph& q) const {
    detail::checkGraph(q, ov::kQueryPoolLimits, "query");
    std::lock_guard<std::mutex> hold(state->lock);
    ov::ChunkPool& pool = state->processor.queryPool();
    pool.rewind();
    std::vector<int32_t> ids;
    try {
        const ov::GraphRecord* rec = detail::toRecord(q, state->parser, pool);
        ov::QueryStats stats;
        state->processor.workspace().answer(state->processor.prepared(), *rec, ov::QueryOptions{},
                                            stats, ids);
    } catch (const ov::ErrorException& e) {
        detail::raise(e.error);
    }
    return ids;
}

std::vector<Match> Index::queryWithMappings(const Graph& q) const {
    const std::vector<int32_t> ids = query(q);
    std::lock_guard<std::mutex> hold(state->lock);
    ov::ChunkPool& pool = state->processor.queryPool();
    pool.rewind();
    std::vector<Match> out;
    try {
        const ov::GraphRecord* rec = detail::toRecord(q, state->parser, pool);
        const std::vector<int32_t> queryOrder = state->parser.lastOrder();
        std::vector<int32_t> map;
        for (int32_t g : ids) {
            const ov::GraphRecord& p = *state->processor.index().graphTable[static_cast<size_t>(g)];
            if (!detail::findEmbedding(p, *rec, map))
                throw Error("graph " + std::to_string(g) + ": no embedding found for an answer");
            Match m{g, std::vector<int32_t>(static_cast<size_t>(p.nodeNum))};
            for (int32_t v = 0; v < p.nodeNum; ++v) {
                const int32_t dbVertex =
                    state->order.empty() ? v : state->order[static_cast<size_t>(g)][v];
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
