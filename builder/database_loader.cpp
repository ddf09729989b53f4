/*
 * Fills the builder's graph table and edge-type table from a database text, given as a file or a
 * string; both entry points open a source and hand it to one shared reading loop. Each graph is
 * parsed, checked to be simple, appended with its position as its id, and has its types
 * registered. The graph count is compared only after the last graph, so a failed load can leave
 * the graphs read so far in the builder.
 */
#include "builder/database_loader.h"

#include "common/graph_source.h"

#include <algorithm>
#include <cstdio>

namespace ov {

namespace {

// Index of the first edge (input order) that is a self-loop or repeats an
// earlier vertex pair, or -1 when the graph is simple.
int32_t firstNonSimpleEdge(const std::vector<int32_t>& raw) {
    const size_t m = raw.size() / 3;
    std::vector<std::pair<int64_t, int32_t>> keys;
    keys.reserve(m);
    int32_t worst = -1;
    for (size_t e = 0; e < m; ++e) {
        int64_t u = raw[3 * e], v = raw[3 * e + 1];
        // A self-loop ends the scan, since only an edge before it can still be the first offender;
        // the sort below looks for a repeat among those.
        if (u == v) {
            worst = static_cast<int32_t>(e);
            break;
        }
        // Smaller vertex in the high half, larger in the low half, so 0-1 and 1-0 give one key.
        keys.push_back({std::min(u, v) << 32 | std::max(u, v), static_cast<int32_t>(e)});
    }
    // Equal keys end up adjacent in input order, so in a run of them every entry but the first is
    // a repeat. Edges 0-1, 2-3, 1-0 sort as indices 0, 2, 1, and 2 is returned.
    std::sort(keys.begin(), keys.end());
    for (size_t i = 1; i < keys.size(); ++i)
        if (keys[i].first == keys[i - 1].first && (worst < 0 || keys[i].second < worst))
            worst = keys[i].second;
    return worst;
}

MaybeError readDatabase(IndexBuilder& b, int32_t databaseSize, GraphSource& source,
                        const GraphVisitor& eachGraph) {
    if (source.exhausted())
        return source.faultAt(ErrorKind::format, 0, 1, "the database file is empty");

    b.maxDBgraphSz = 0;
    GraphParser parser(kDatabaseLimits);
    // Header line of the first graph beyond databaseSize, for the message.
    const int32_t firstSurplus = std::max(databaseSize, 0);
    int64_t surplusLine = 0;
    for (int32_t d = 0;; ++d) {
        if (b.cancelled()) return interruptedError();
        const int64_t headerLine = source.line();
        if (d == firstSurplus) surplusLine = headerLine;
        GraphRecord* rec = source.next(parser, b.mainPool);
        if (!rec) {
            if (source.error()) return source.error();
            break;
        }
        const int32_t bad = firstNonSimpleEdge(parser.lastRawEdges());
        if (bad >= 0) {
            const int32_t* e = &parser.lastRawEdges()[3 * static_cast<size_t>(bad)];
            return source.faultAt(
                ErrorKind::format, d, headerLine + 1 + rec->nodeNum + bad,
                "graph is not simple: edge " + std::to_string(e[0]) + " " + std::to_string(e[1]) +
                    (e[0] == e[1] ? " is a self-loop" : " repeats an earlier vertex pair"));
        }
        b.graphTable.push_back(rec);
        if (eachGraph) eachGraph(parser);
        b.maxDBgraphSz = std::max(b.maxDBgraphSz, rec->edgeNum);
        for (int32_t t = 0; t < rec->edgeTypeNum; ++t)
            b.types.addGraphType(b.mainPool, rec->edgeTypeAr[3 * t], rec->edgeTypeAr[3 * t + 1],
                                 rec->edgeTypeAr[3 * t + 2]);
        b.scratchPool.rewind();
    }
    source.close();

    const int32_t graphsRead = static_cast<int32_t>(b.graphTable.size());
    if (graphsRead != databaseSize) {
        // Name the first graph too many, or the end of the file when graphs are missing.
        const bool surplus = graphsRead > databaseSize;
        // With databaseSize 3, a file of five graphs is reported at graph 3 and its header line, a
        // file of two at graph 2.
        return source.faultAt(ErrorKind::format, surplus ? firstSurplus : graphsRead,
                              surplus ? surplusLine : source.line(),
                              "the file holds " + std::to_string(graphsRead) +
                                  " graphs but databaseSize is " + std::to_string(databaseSize));
    }
    b.databaseSize = databaseSize;
    b.console.print("Total # of Graphs read: %d\n", graphsRead);
    b.console.print("maxDBgraphSz: %d\n", b.maxDBgraphSz);
    b.console.print("unikEdgeNum: %d\n", b.types.unikEdgeNum);
    return std::nullopt;
}

} // namespace

MaybeError loadDatabase(IndexBuilder& b, int32_t databaseSize, const char* path) {
    GraphSource source(kDatabaseText);
    if (MaybeError e = source.open(path)) return e;
    return readDatabase(b, databaseSize, source, {});
}

MaybeError loadDatabaseText(IndexBuilder& b, int32_t databaseSize, std::string text,
                            const char* name, const GraphVisitor& eachGraph) {
    GraphSource source(kDatabaseText);
    if (MaybeError e = source.openText(std::move(text), name)) return e;
    return readDatabase(b, databaseSize, source, eachGraph);
}

} // namespace ov
