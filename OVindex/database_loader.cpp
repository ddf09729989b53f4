/*
 * Fills the builder's graph table and edge type table from a graph text file. Text passes through
 * the builder's reader in buffer loads, each graph is parsed into a record in the main pool, and
 * its raw edge list is checked for self-loops and repeated pairs before the record is kept. The
 * number of graphs is compared with the caller's figure only after the whole file has been read,
 * so a bad graph beyond that figure is reported first.
 */
#include "OVindex/database_loader.h"

#include <algorithm>
#include <cstdio>

namespace ov {

namespace {

// Has to follow each refill, before the buffer is parsed; graphPos is the graph the new text
// should start with.
void checkRefill(const GraphFileReader& r, int32_t graphPos, int64_t lineNo) {
    if (r.problem == GraphFileReader::RefillProblem::graphTooLarge)
        fatalMessage("%s: graph %d (line %lld): graph text does not fit in the 1 MB buffer", r.path,
                     graphPos, static_cast<long long>(lineNo));
    if (r.problem == GraphFileReader::RefillProblem::noHeader)
        fatalMessage("%s: graph %d (line %lld): no graph header 't # id' found (not a graph file?)",
                     r.path, graphPos, static_cast<long long>(lineNo));
}

// Index of the first edge (input order) that is a self-loop or repeats an
// earlier vertex pair, or -1 when the graph is simple.
int32_t firstNonSimpleEdge(const std::vector<int32_t>& raw) {
    const size_t m = raw.size() / 3;
    std::vector<std::pair<int64_t, int32_t>> keys;
    keys.reserve(m);
    int32_t worst = -1;
    for (size_t e = 0; e < m; ++e) {
        int64_t u = raw[3 * e], v = raw[3 * e + 1];
        if (u == v) {
            // Stopping here is enough: the keys hold only edges before e, so a repeat found below
            // has a smaller index and replaces this one.
            worst = static_cast<int32_t>(e);
            break;
        }
        // The smaller vertex goes in the high half, so edges 2 5 and 5 2 both give 2 << 32 | 5.
        // The 64-bit operands keep the shift from overflowing.
        keys.push_back({std::min(u, v) << 32 | std::max(u, v), static_cast<int32_t>(e)});
    }
    std::sort(keys.begin(), keys.end());
    // Equal pairs are now neighbours in input order, so a key equal to its predecessor is a repeat
    // and not the first occurrence. The smallest such index wins, as the sort has lost the input
    // order between different pairs.
    for (size_t i = 1; i < keys.size(); ++i)
        if (keys[i].first == keys[i - 1].first && (worst < 0 || keys[i].second < worst))
            worst = keys[i].second;
    return worst;
}

} // namespace

void loadDatabase(IndexBuilder& b, int32_t databaseSize, const char* path) {
    GraphFileReader& r = b.reader;
    r.attach(b.ioBuffer);
    r.open(path);
    r.refill();
    int64_t lineNo = 1;
    checkRefill(r, 0, lineNo);
    if (r.cursor >= r.limit && r.atEnd)
        fatalMessage("%s: graph 0 (line 1): the database file is empty", path);

    b.maxDBgraphSz = 0;
    GraphParser parser(kDatabaseLimits);
    ParseError err;
    // Header line of the first graph beyond databaseSize, for the message.
    const int32_t firstSurplus = std::max(databaseSize, 0);
    int64_t surplusLine = 0;
    for (int32_t d = 0;; ++d) {
        // Taken before the parse, since the messages below need the line where this graph starts.
        int64_t headerLine = lineNo;
        if (d == firstSurplus) surplusLine = headerLine;
        GraphRecord* rec = parser.parse(r, b.mainPool, lineNo, err);
        if (!rec)
            fatalMessage("%s: graph %d (line %lld): %s", path, d, static_cast<long long>(err.line),
                         err.what.c_str());
        int32_t bad = firstNonSimpleEdge(parser.lastRawEdges());
        if (bad >= 0) {
            const int32_t* e = &parser.lastRawEdges()[3 * static_cast<size_t>(bad)];
            fatalMessage("%s: graph %d (line %lld): graph is not simple: edge %d %d %s", path, d,
                         static_cast<long long>(headerLine + 1 + rec->nodeNum + bad), e[0], e[1],
                         e[0] == e[1] ? "is a self-loop" : "repeats an earlier vertex pair");
        }
        b.graphTable.push_back(rec);
        // The size is measured in edges, not vertices.
        b.maxDBgraphSz = std::max(b.maxDBgraphSz, rec->edgeNum);
        for (int32_t t = 0; t < rec->edgeTypeNum; ++t)
            b.types.addGraphType(b.mainPool, rec->edgeTypeAr[3 * t], rec->edgeTypeAr[3 * t + 1],
                                 rec->edgeTypeAr[3 * t + 2]);
        b.scratchPool.rewind();
        // Refills happen only between graphs, once the buffered text is used up, and the loop ends
        // only when the reader is also at the end of the file.
        if (r.cursor >= r.limit) {
            if (r.atEnd) break;
            r.refill();
            checkRefill(r, d + 1, lineNo);
        }
    }
    r.close();

    const int32_t graphsRead = static_cast<int32_t>(b.graphTable.size());
    // With databaseSize 3, a file of 5 graphs is reported at graph 3 and its header line, a file
    // of 2 at graph 2 and the last line number reached.
    if (graphsRead != databaseSize) {
        // Name the first graph too many, or the end of the file when graphs are missing.
        const bool surplus = graphsRead > databaseSize;
        fatalMessage("%s: graph %d (line %lld): the file holds %d graphs but databaseSize is %d",
                     path, surplus ? firstSurplus : graphsRead,
                     static_cast<long long>(surplus ? surplusLine : lineNo), graphsRead,
                     databaseSize);
    }
    b.databaseSize = databaseSize;
    printf("Total # of Graphs read: %d\n", graphsRead);
    printf("maxDBgraphSz: %d\n", b.maxDBgraphSz);
    printf("unikEdgeNum: %d\n", b.types.unikEdgeNum);
}

} // namespace ov
