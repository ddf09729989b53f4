// Helpers for the tests of the common library and the OVindex loader: graphs
// of given text sizes, parsing whole files and texts, and a printable form of
// a GraphRecord so that two records compare field by field.
#pragma once

#include "common/graph_record.h"
#include "common/graph_source.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace ov::test {

// A simple graph over a few labels, so that equal labels, equal degrees and
// isolated vertices all occur.
inline Graph randomSimpleGraph(std::mt19937& rng, int32_t maxNodes) {
    std::uniform_int_distribution<int32_t> nodeDist(2, maxNodes);
    Graph g;
    const int32_t n = nodeDist(rng);
    std::uniform_int_distribution<int32_t> lbDist(0, 5);
    for (int32_t i = 0; i < n; ++i)
        g.labels.push_back(lbDist(rng) * 3 + 1);
    std::vector<std::array<int32_t, 2>> pairs;
    for (int32_t u = 0; u < n; ++u)
        for (int32_t v = u + 1; v < n; ++v)
            pairs.push_back({u, v});
    std::shuffle(pairs.begin(), pairs.end(), rng);
    std::uniform_int_distribution<size_t> mDist(1, std::min<size_t>(pairs.size(), 2 * n));
    const size_t m = mDist(rng);
    std::uniform_int_distribution<int32_t> elDist(1, 4);
    for (size_t i = 0; i < m; ++i) {
        bool flip = rng() & 1;
        g.edge(pairs[i][flip], pairs[i][!flip], elDist(rng));
    }
    return g;
}

// A graph whose text, written with the given id, is exactly `bytes` long:
// vertices of label 1 are added until one more line would not fit, then
// labels are lengthened digit by digit to close the gap.
inline Graph graphOfTextSize(size_t bytes, int64_t id) {
    Graph g;
    g.labels = {1, 1};
    g.edge(0, 1, 1);
    size_t len = graphText(g, id).size();
    auto lineLen = [](size_t v) { return std::to_string(v).size() + 5; }; // "v <v> 1\n"
    while (len + lineLen(g.labels.size()) <= bytes) {
        len += lineLen(g.labels.size());
        g.labels.push_back(1);
    }
    size_t gap = bytes - len;
    for (size_t v = 0; v < g.labels.size() && gap > 0; ++v) {
        const size_t extra = std::min<size_t>(gap, 9);
        for (size_t d = 0; d < extra; ++d)
            g.labels[v] *= 10;
        gap -= extra;
    }
    EXPECT_EQ(graphText(g, id).size(), bytes);
    return g;
}

// Graphs whose text is exactly `bytes` long, the last one padded to fit.
inline std::vector<Graph> databaseOfTextSize(size_t bytes, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<Graph> graphs;
    size_t len = 0;
    while (true) {
        Graph g = randomSimpleGraph(rng, 12);
        size_t gl = graphText(g, static_cast<int64_t>(graphs.size())).size();
        if (len + gl + 4000 > bytes) break;
        len += gl;
        graphs.push_back(std::move(g));
    }
    graphs.push_back(graphOfTextSize(bytes - len, static_cast<int64_t>(graphs.size())));
    return graphs;
}

// Reads a whole graph file, or a graph text in memory, through GraphSource
// as the programs do.
struct ParsedFile {
    std::vector<GraphRecord*> records;
    int fills = 0;
    MaybeError error;
};

inline ParsedFile parseAll(GraphSource& source, MaybeError opened, ChunkPool& pool,
                           GraphLimits limits) {
    ParsedFile out;
    out.error = std::move(opened);
    GraphParser parser(limits);
    while (!out.error)
        if (GraphRecord* rec = source.next(parser, pool))
            out.records.push_back(rec);
        else
            break;
    if (!out.error) out.error = source.error();
    out.fills = source.fills();
    source.close();
    return out;
}

inline ParsedFile parseGraphFile(const std::string& path, ChunkPool& pool, GraphLimits limits,
                                 const TextRules& rules = kDatabaseText) {
    GraphSource source(rules);
    MaybeError opened = source.open(path.c_str());
    return parseAll(source, std::move(opened), pool, limits);
}

inline ParsedFile parseGraphText(std::string text, ChunkPool& pool, GraphLimits limits,
                                 const TextRules& rules = kDatabaseText) {
    GraphSource source(rules);
    MaybeError opened = source.openText(std::move(text), "text");
    return parseAll(source, std::move(opened), pool, limits);
}

inline std::string ints(const int32_t* p, int64_t n) {
    std::string s;
    for (int64_t i = 0; i < n; ++i) {
        if (i) s += ' ';
        s += std::to_string(p[i]);
    }
    return s;
}

// Every field of a record, one line each, incident-edge lists included.
inline std::string dump(const GraphRecord* r) {
    std::ostringstream s;
    s << "edgeTypeNum " << r->edgeTypeNum << "\n";
    s << "edgeTypeAr " << ints(r->edgeTypeAr, 3 * int64_t{r->edgeTypeNum}) << "\n";
    s << "edgeTypeCntAr " << ints(r->edgeTypeCntAr, r->edgeTypeNum) << "\n";
    s << "lbGroupNum " << r->lbGroupNum << "\n";
    s << "lbGroupLbAr " << ints(r->lbGroupLbAr, r->lbGroupNum) << "\n";
    s << "lbGroupStartAr " << ints(r->lbGroupStartAr, r->lbGroupNum + 1) << "\n";
    s << "nodeNum " << r->nodeNum << "\n";
    s << "nodeLbAr " << ints(r->nodeLbAr, r->nodeNum) << "\n";
    s << "nodeDegAr " << ints(r->nodeDegAr, r->nodeNum) << "\n";
    for (int32_t v = 0; v < r->nodeNum; ++v)
        s << "nodeAdjAr[" << v << "] " << ints(r->nodeAdjAr[v], r->nodeDegAr[v]) << "\n";
    s << "edgeNum " << r->edgeNum << "\n";
    s << "edgeAr " << ints(r->edgeAr, 3 * int64_t{r->edgeNum}) << "\n";
    return s.str();
}

// Every graph read, without a fault, equal to its record built in memory.
inline void expectRecordsOf(const ParsedFile& f, const std::vector<Graph>& graphs) {
    ASSERT_FALSE(f.error) << f.error->message();
    ASSERT_EQ(f.records.size(), graphs.size());
    ChunkPool ref(ChunkPool::Mode::growing, 4);
    for (size_t i = 0; i < graphs.size(); ++i)
        ASSERT_EQ(dump(f.records[i]),
                  dump(buildGraphRecord(graphs[i].labels, graphs[i].edges, ref)))
            << "graph " << i;
}

} // namespace ov::test
