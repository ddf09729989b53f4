#include "builder/database_loader.h"
#include "builder/index_builder.h"
#include "io_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace ov {
namespace {

using Type = std::array<int32_t, 3>;

struct Loaded {
    std::unique_ptr<IndexBuilder> b = std::make_unique<IndexBuilder>();
    std::string out;
};

Loaded load(const std::string& path, int32_t databaseSize) {
    Loaded l;
    ::testing::internal::CaptureStdout();
    loadDatabase(*l.b, databaseSize, path.c_str());
    l.out = ::testing::internal::GetCapturedStdout();
    return l;
}

// The distinct edge types of a graph, worked out from its text form.
std::set<Type> typesOf(const test::Graph& g) {
    std::set<Type> s;
    for (int32_t k = 0; k < g.edgeNum(); ++k) {
        const int32_t* e = &g.edges[3 * static_cast<size_t>(k)];
        int32_t a = g.labels[static_cast<size_t>(e[0])], b = g.labels[static_cast<size_t>(e[1])];
        s.insert({std::min(a, b), e[2], std::max(a, b)});
    }
    return s;
}

// A database of several fills: every record equals the one built from the same
// graph in memory, including the graph cut by the end of the first fill, and
// the statistics and graph counts match the graphs.
TEST(DatabaseLoader, DatabaseOfSeveralFillsEqualsRecordsBuiltInMemory) {
    std::mt19937 rng(11);
    std::vector<test::Graph> graphs;
    std::string text;
    std::vector<size_t> starts;
    while (text.size() < 3 * 1048576) {
        graphs.push_back(test::randomSimpleGraph(rng, 30));
        starts.push_back(text.size());
        // Header ids are not read: repeated, descending and zero.
        text += test::graphText(graphs.back(), graphs.size() % 5 ? 4242 : 0);
    }
    starts.push_back(text.size());
    bool straddles = false;
    for (size_t i = 0; i + 1 < starts.size(); ++i)
        straddles |= starts[i] < 1048575 && starts[i + 1] > 1048575;
    ASSERT_TRUE(straddles);

    test::TempDir dir;
    Loaded l = load(dir.write("db.txt", text), static_cast<int32_t>(graphs.size()));
    ASSERT_EQ(l.b->graphTable.size(), graphs.size());
    EXPECT_EQ(l.b->databaseSize, static_cast<int32_t>(graphs.size()));

    ChunkPool ref(ChunkPool::Mode::growing, 4);
    std::map<Type, int32_t> graphCnt;
    int32_t maxEdges = 0;
    for (size_t i = 0; i < graphs.size(); ++i) {
        ASSERT_EQ(test::dump(l.b->graphTable[i]),
                  test::dump(buildGraphRecord(graphs[i].labels, graphs[i].edges, ref)))
            << "graph " << i;
        for (const Type& t : typesOf(graphs[i]))
            ++graphCnt[t];
        maxEdges = std::max(maxEdges, graphs[i].edgeNum());
    }
    EXPECT_EQ(l.out, "Total # of Graphs read: " + std::to_string(graphs.size()) +
                         "\nmaxDBgraphSz: " + std::to_string(maxEdges) +
                         "\nunikEdgeNum: " + std::to_string(graphCnt.size()) + "\n");
    EXPECT_EQ(l.b->loading.maxGraphEdges, maxEdges);
    EXPECT_EQ(l.b->types.unikEdgeNum, static_cast<int32_t>(graphCnt.size()));
    for (auto& [t, n] : graphCnt) {
        EdgeTypeEntry* e = l.b->types.find(t[0], t[1], t[2]);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->graphCnt, n);
    }
}

// graphCnt counts graphs, not edges; chains hold types in the order the loader
// first met them: graph by graph, and ascending within a graph.
TEST(DatabaseLoader, GraphCountsAndChainOrder) {
    // Label pairs chosen so that (3,46,7), (7,7,12) and (0,0,0) all fall in bucket 0.
    const std::vector<test::Graph> graphs = {
        // 0: a star whose five edges share one type, plus (1,9,1) and (7,7,12), (3,46,7).
        {{2, 1, 1, 1, 1, 1, 1, 12, 7, 3},
         {{0, 1, 4}, {2, 0, 4}, {0, 3, 4}, {0, 4, 4}, {5, 0, 4}, {1, 6, 9}, {7, 8, 7}, {8, 9, 46}}},
        // 1: (1,9,1) and (7,7,12) again; (0,0,0) sorts first here but is new,
        // so it goes after the bucket's earlier types.
        {{1, 1, 0, 0, 12, 7}, {{0, 1, 9}, {2, 3, 0}, {4, 5, 7}}},
        // 2: (1,9,1) once more.
        {{1, 1}, {{1, 0, 9}}},
    };
    test::TempDir dir;
    Loaded l = load(dir.write("db.txt", test::graphText(graphs)), 3);
    const EdgeTypeTable& t = l.b->types;
    EXPECT_EQ(t.unikEdgeNum, 5);
    EXPECT_EQ(l.b->loading.maxGraphEdges, 8);

    struct Count {
        Type type;
        int32_t graphCnt;
    } counts[] = {{{1, 4, 2}, 1}, {{1, 9, 1}, 3}, {{7, 7, 12}, 2}, {{3, 46, 7}, 1}, {{0, 0, 0}, 1}};
    for (const Count& c : counts) {
        EdgeTypeEntry* e = t.find(c.type[0], c.type[1], c.type[2]);
        ASSERT_NE(e, nullptr) << c.type[0] << " " << c.type[1] << " " << c.type[2];
        EXPECT_EQ(e->graphCnt, c.graphCnt) << c.type[0] << " " << c.type[1] << " " << c.type[2];
    }
    EXPECT_EQ(test::chainTypes(t, 0), (std::vector<Type>{{3, 46, 7}, {7, 7, 12}, {0, 0, 0}}));
    // The star's type is counted five times inside its graph's record.
    GraphRecord* star = l.b->graphTable[0];
    ASSERT_EQ(star->edgeTypeNum, 4);
    EXPECT_EQ(test::ints(star->edgeTypeAr, 12), "1 4 2 1 9 1 3 46 7 7 7 12");
    EXPECT_EQ(test::ints(star->edgeTypeCntAr, 4), "5 1 1 1");
}

} // namespace
} // namespace ov
