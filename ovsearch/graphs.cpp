/*
 * Converts graphs between the API's label and edge lists, graph text and the engine's records, and
 * turns engine errors into the API's exception. A graph goes through checkGraph before toRecord,
 * whose parser then holds the vertex order that fromRecord can undo. GraphReader pulls graphs one
 * at a time through the source, parser and pool in its State, and readGraphs and parseGraphs drain
 * it into a vector. writeGraphs goes the other way, passing its text through the same reader
 * before it replaces the file.
 */
#include "common/graph_source.h"
#include "common/staged_outputs.h"
#include "engine/batch_reader.h"
#include "ovsearch/graph_input.h"
#include "ovsearch/ovsearch.h"

#include <cerrno>
#include <cstdio>

namespace ovsearch {

namespace detail {

namespace {

ErrorKind publicKind(ov::ErrorKind k) {
    switch (k) {
    case ov::ErrorKind::format:
        return ErrorKind::format;
    case ov::ErrorKind::limit:
        return ErrorKind::limit;
    case ov::ErrorKind::truncated:
        return ErrorKind::truncated;
    case ov::ErrorKind::io:
        return ErrorKind::io;
    case ov::ErrorKind::memory:
        return ErrorKind::memory;
    case ov::ErrorKind::internal:
        return ErrorKind::internal;
    }
    return ErrorKind::internal;
}

} // namespace

void raise(const ov::Error& e) {
    // The exception's text is the engine's composed message; reason keeps the bare what text, so a
    // caller can word its own message from the fields.
    Error out(e.message(), publicKind(e.kind));
    out.file = e.file;
    out.unit = e.unit;
    out.position = e.position;
    out.line = e.line;
    out.sysError = e.sysError;
    out.reason = e.what;
    throw out;
}

void raiseOutputFailure(const std::string& path, const std::string& reason, int sysError) {
    Error out(reason, ErrorKind::io);
    out.file = path;
    out.sysError = sysError;
    out.reason = reason;
    throw out;
}

void checkGraph(const Graph& g, const ov::GraphLimits& limits, const std::string& what) {
    // Only the exception's text names the graph: for "graph 3" it reads "graph 3: graph has no
    // edge", while reason is "graph has no edge".
    auto fail = [&](const std::string& text, ErrorKind kind = ErrorKind::format) {
        Error e(what + ": " + text, kind);
        e.reason = text;
        throw e;
    };
    // Sizes are compared in 64 bits and before the loops, so an oversized graph is refused without
    // walking it.
    const auto n = static_cast<int64_t>(g.labels.size());
    if (n == 0) fail("graph has no vertex");
    if (g.edges.empty()) fail("graph has no edge");
    if (n > limits.maxNodes)
        fail("more than " + std::to_string(limits.maxNodes) + " vertices", ErrorKind::limit);
    if (static_cast<int64_t>(g.edges.size()) > limits.maxEdges)
        fail("more than " + std::to_string(limits.maxEdges) + " edges", ErrorKind::limit);
    for (size_t v = 0; v < g.labels.size(); ++v)
        if (g.labels[v] < 0)
            fail("vertex " + std::to_string(v) + ": negative label " + std::to_string(g.labels[v]));
    for (size_t e = 0; e < g.edges.size(); ++e) {
        const Edge& x = g.edges[e];
        const std::string at = "edge " + std::to_string(e) + ": ";
        // The message names u if u is out of range, otherwise v: with 3 vertices, an edge from 1
        // to 5 reports endpoint 5 against 0..2.
        if (x.u < 0 || x.v < 0 || x.u >= n || x.v >= n)
            fail(at + "endpoint " + std::to_string(x.u < 0 || x.u >= n ? x.u : x.v) +
                 " is not a vertex of 0.." + std::to_string(n - 1));
        if (x.label < 0) fail(at + "negative label " + std::to_string(x.label));
    }
}

ov::GraphRecord* toRecord(const Graph& g, ov::GraphParser& parser, ov::ChunkPool& pool) {
    // Flattened to u, v, label triples; build takes the number of edges, not of values, so 2 edges
    // pass 6 values and a count of 2.
    std::vector<int32_t> raw;
    raw.reserve(3 * g.edges.size());
    for (const Edge& e : g.edges) {
        raw.push_back(e.u);
        raw.push_back(e.v);
        raw.push_back(e.label);
    }
    return parser.build(g.labels.data(), static_cast<int32_t>(g.labels.size()), raw.data(),
                        static_cast<int32_t>(g.edges.size()), pool);
}

Graph fromRecord(const ov::GraphRecord& r) {
    Graph g;
    g.labels.assign(r.nodeLbAr, r.nodeLbAr + r.nodeNum);
    g.edges.reserve(static_cast<size_t>(r.edgeNum));
    for (int32_t e = 0; e < r.edgeNum; ++e) {
        const int32_t* t = r.edgeAr + 3 * e; // label, larger, smaller
        // Reversed into u, v, label: the triple 7, 4, 1 becomes the edge from 1 to 4 with label 7.
        g.edges.push_back({t[2], t[1], t[0]});
    }
    return g;
}

Graph fromRecord(const ov::GraphRecord& r, const int32_t* order) {
    // order must be a permutation of the vertex positions, since labels are written to the slots
    // it names. With order 2, 0, 1 the label at position 0 goes to vertex 2 and an edge 0, 1
    // becomes 2, 0, so u may exceed v; the edges stay in record order.
    Graph g = fromRecord(r);
    for (int32_t p = 0; p < r.nodeNum; ++p)
        g.labels[static_cast<size_t>(order[p])] = r.nodeLbAr[p];
    for (Edge& e : g.edges) {
        e.u = order[e.u];
        e.v = order[e.v];
    }
    return g;
}

} // namespace detail

const char* kindName(ErrorKind kind) {
    switch (kind) {
    case ErrorKind::format:
        return "format";
    case ErrorKind::limit:
        return "limit";
    case ErrorKind::truncated:
        return "truncated";
    case ErrorKind::io:
        return "io";
    case ErrorKind::memory:
        return "memory";
    case ErrorKind::internal:
        return "internal";
    case ErrorKind::argument:
        return "argument";
    }
    return "internal";
}

std::string Graph::toText(int64_t id) const {
    std::string s = "t # " + std::to_string(id) + "\n";
    for (size_t v = 0; v < labels.size(); ++v)
        s.append("v ")
            .append(std::to_string(v))
            .append(" ")
            .append(std::to_string(labels[v]))
            .append("\n");
    for (const Edge& e : edges)
        s.append("e ")
            .append(std::to_string(e.u))
            .append(" ")
            .append(std::to_string(e.v))
            .append(" ")
            .append(std::to_string(e.label))
            .append("\n");
    return s;
}

struct GraphReader::State {
    explicit State(bool database)
        : source(database ? ov::kDatabaseText : ov::kQueryText),
          parser(database ? ov::kDatabaseLimits : ov::kQueryPoolLimits) {}

    ov::GraphSource source;
    ov::GraphParser parser;
    // Backs the current graph's record only: next rewinds it, so a long input does not pile up
    // records.
    ov::ChunkPool pool{ov::ChunkPool::Mode::rewinding, 64};
};

GraphReader::GraphReader(const std::string& path, bool database)
    : state(std::make_unique<State>(database)) {
    if (ov::MaybeError e = state->source.open(path.c_str())) detail::raise(*e);
}

GraphReader::GraphReader(GraphText text, bool database) : state(std::make_unique<State>(database)) {
    if (ov::MaybeError e = state->source.openText(std::move(text.text), text.name.c_str()))
        detail::raise(*e);
}

// Defined here because destroying the state needs the complete State type.
GraphReader::~GraphReader() = default;

bool GraphReader::next(Graph& g) {
    state->pool.rewind();
    if (!state->source.next(state->parser, state->pool)) {
        // The source returns nothing both at the end and on failure; only its error tells them
        // apart.
        if (state->source.error()) detail::raise(*state->source.error());
        return false;
    }
    // The parser's labels and raw edges are in input order, unlike the record's, so g comes out
    // numbered as the text has it.
    g.labels = state->parser.lastLabels();
    const std::vector<int32_t>& raw = state->parser.lastRawEdges();
    g.edges.clear();
    for (size_t e = 0; e + 2 < raw.size(); e += 3)
        g.edges.push_back({raw[e], raw[e + 1], raw[e + 2]});
    return true;
}

std::vector<Graph> readGraphs(const std::string& path, bool database) {
    GraphReader reader(path, database);
    std::vector<Graph> out;
    Graph g;
    while (reader.next(g))
        out.push_back(g);
    return out;
}

std::vector<Graph> parseGraphs(GraphText text, bool database) {
    GraphReader reader(std::move(text), database);
    std::vector<Graph> out;
    Graph g;
    while (reader.next(g))
        out.push_back(g);
    return out;
}

void writeGraphs(const std::string& path, const std::vector<Graph>& graphs) {
    std::string text;
    for (size_t i = 0; i < graphs.size(); ++i)
        text += graphs[i].toText(static_cast<int64_t>(i));
    // The text is read back as readGraphs reads the file, with the reader's
    // own checks, before anything is written: what it would refuse is not written.
    try {
        // The reader consumes its text, so it gets a copy and the original stays for fwrite; path
        // as the name makes messages point at the destination.
        GraphReader reader(GraphText{text, path});
        Graph g;
        while (reader.next(g)) {
        }
    } catch (const Error& e) {
        throw Error(std::string(e.what()) + "; nothing written");
    }
    // Staged like every output: the text goes to a temporary beside path and
    // replaces it only once whole, so a failed write leaves the old file.
    ov::StagedOutputs output(false);
    std::string reason;
    if (!output.stage(path, reason)) detail::raiseOutputFailure(path, reason, 0);
    FILE* f = fopen(output.writePath(0), "wb");
    if (!f) detail::raise(ov::outputOpenError(path, errno));
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose stands first so that the file is closed even after a short write, and a failed flush
    // on closing counts as a failed write.
    ok = fclose(f) == 0 && ok;
    if (!ok) detail::raise(ov::writeError(path, errno));
    if (!output.commit(reason)) detail::raiseOutputFailure(path, reason, 0);
}

} // namespace ovsearch
