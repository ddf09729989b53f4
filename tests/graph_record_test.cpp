/*
 * Checks how a labelled graph becomes a canonical record: vertices renumbered by label, degree and
 * input position, edges and edge types sorted to match. Small graphs with known results are
 * compared field by field, once built in memory and otherwise as text that goes through a
 * temporary file and the parser. Large random graphs have no stored result; there the expected
 * arrays are derived again from the raw input and the parser's vertex order. The last tests cover
 * files of many graphs and the size limits. Records are reached through pointers and built with a
 * chunk pool, so each test keeps its pool alive while it reads them.
 */
#include "common/graph_record.h"
#include "io_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace ov {
namespace {

// Copies n values into a vector so that EXPECT_EQ compares and prints contents, not addresses. The
// caller gives the length, since a bare pointer carries none.
std::vector<int32_t> arr(const int32_t* p, int32_t n) {
    return std::vector<int32_t>(p, p + n);
}

// Input degrees are 2, 2, 3, 1. Label 1 holds inputs 1 (degree 2) and 3 (degree 1), label 2 holds
// inputs 2 (degree 3) and 0 (degree 2), so inputs 1, 3, 2, 0 become vertices 0, 1, 2, 3. Every
// expected value below uses these new numbers.
TEST(GraphRecord, WorkedExampleReproducesEveryField) {
    ChunkPool pool(ChunkPool::Mode::growing, 4);
    GraphRecord* r = buildGraphRecord({2, 1, 2, 1}, {0, 1, 5, 1, 2, 5, 2, 3, 7, 0, 2, 5}, pool);
    EXPECT_EQ(r->nodeNum, 4);
    EXPECT_EQ(arr(r->nodeLbAr, 4), (std::vector<int32_t>{1, 1, 2, 2}));
    EXPECT_EQ(arr(r->nodeDegAr, 4), (std::vector<int32_t>{2, 1, 3, 2}));
    EXPECT_EQ(r->lbGroupNum, 2);
    EXPECT_EQ(arr(r->lbGroupLbAr, 2), (std::vector<int32_t>{1, 2}));
    // One entry more than there are groups: group i covers vertices from start i up to, but not
    // including, start i + 1, and the last entry equals nodeNum.
    EXPECT_EQ(arr(r->lbGroupStartAr, 3), (std::vector<int32_t>{0, 2, 4}));
    EXPECT_EQ(r->edgeNum, 4);
    // A row holds label, larger vertex, smaller vertex, but rows are sorted by smaller vertex,
    // then label, then larger vertex. Input edge 0-1 with label 5 joins new vertices 3 and 0 and
    // becomes the row 5 3 0.
    EXPECT_EQ(arr(r->edgeAr, 12), (std::vector<int32_t>{5, 2, 0, 5, 3, 0, 7, 2, 1, 5, 3, 2}));
    // The lists hold edge numbers, that is row positions in edgeAr, not neighbouring vertices.
    // Vertex 2 is an end of rows 0, 2 and 3.
    EXPECT_EQ(arr(r->nodeAdjAr[0], 2), (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(arr(r->nodeAdjAr[1], 1), (std::vector<int32_t>{2}));
    EXPECT_EQ(arr(r->nodeAdjAr[2], 3), (std::vector<int32_t>{0, 2, 3}));
    EXPECT_EQ(arr(r->nodeAdjAr[3], 2), (std::vector<int32_t>{1, 3}));
    EXPECT_EQ(r->edgeTypeNum, 3);
    // A type is the smaller vertex's label, the edge label and the larger vertex's label. Rows 0
    // and 1 of edgeAr are both 1 5 2, hence the first count of 2.
    EXPECT_EQ(arr(r->edgeTypeAr, 9), (std::vector<int32_t>{1, 5, 2, 1, 7, 2, 2, 5, 2}));
    EXPECT_EQ(arr(r->edgeTypeCntAr, 3), (std::vector<int32_t>{2, 1, 1}));
}

// Parses graph text through the file reader, as both programs read their input.
GraphRecord* parseOne(const test::TempDir& dir, const std::string& text, ChunkPool& pool,
                      GraphLimits limits = kDatabaseLimits) {
    // The checks here are EXPECT, because ASSERT cannot be used in a function that returns a
    // value. On failure the result may be null, so callers assert on it before reading the record.
    // The error message is only evaluated when there is an error.
    test::ParsedFile f = test::parseGraphFile(dir.write("g.txt", text), pool, limits);
    EXPECT_FALSE(f.error) << f.error->message();
    EXPECT_EQ(f.records.size(), 1u);
    return f.records.empty() ? nullptr : f.records[0];
}

TEST(GraphRecord, WorkedExampleThroughTheFileParser) {
    test::TempDir dir;
    ChunkPool pool(ChunkPool::Mode::growing, 4);
    // The same graph as in the in-memory example: each e line gives two endpoints and then the
    // label, in the order of the raw triples there.
    const std::string text = "t # 0\nv 0 2\nv 1 1\nv 2 2\nv 3 1\n"
                             "e 0 1 5\ne 1 2 5\ne 2 3 7\ne 0 2 5\n";
    GraphRecord* parsed = parseOne(dir, text, pool);
    ASSERT_NE(parsed, nullptr);
    EXPECT_EQ(test::dump(parsed), "edgeTypeNum 3\n"
                                  "edgeTypeAr 1 5 2 1 7 2 2 5 2\n"
                                  "edgeTypeCntAr 2 1 1\n"
                                  "lbGroupNum 2\n"
                                  "lbGroupLbAr 1 2\n"
                                  "lbGroupStartAr 0 2 4\n"
                                  "nodeNum 4\n"
                                  "nodeLbAr 1 1 2 2\n"
                                  "nodeDegAr 2 1 3 2\n"
                                  "nodeAdjAr[0] 0 1\n"
                                  "nodeAdjAr[1] 2\n"
                                  "nodeAdjAr[2] 0 2 3\n"
                                  "nodeAdjAr[3] 1 3\n"
                                  "edgeNum 4\n"
                                  "edgeAr 5 2 0 5 3 0 7 2 1 5 3 2\n");
}

// The record text is compared whole with the dump, so a change to the dump's field order or
// spacing means changing every case. The name becomes part of the test's name and must be unique
// and made of characters gtest accepts there.
struct CanonicalCase {
    const char* name;
    const char* text;
    const char* record;
};

class CanonicalForm : public ::testing::TestWithParam<CanonicalCase> {};

TEST_P(CanonicalForm, ParsedRecordHasEveryField) {
    test::TempDir dir;
    ChunkPool pool(ChunkPool::Mode::growing, 4);
    GraphRecord* r = parseOne(dir, GetParam().text, pool);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(test::dump(r), GetParam().record);
    // The incident-edge lists lie back to back from the first one on.
    for (int32_t v = 1; v < r->nodeNum; ++v)
        EXPECT_EQ(r->nodeAdjAr[v], r->nodeAdjAr[v - 1] + r->nodeDegAr[v - 1]);
}

// Vertices are numbered by the position of their v line, not by the number written on it: in
// LargestNumbers the edge 1 0 joins the second v line to the first, although these say 0 and
// 2147483647. Parallel edges stay separate rows even when they are equal, and their type counts
// both.
INSTANTIATE_TEST_SUITE_P(
    GraphRecord, CanonicalForm,
    ::testing::Values(
        CanonicalCase{"ParallelEdgesOfOneLabel", "t # 0\nv 0 3\nv 1 3\ne 0 1 2\ne 1 0 2\n",
                      "edgeTypeNum 1\nedgeTypeAr 3 2 3\nedgeTypeCntAr 2\n"
                      "lbGroupNum 1\nlbGroupLbAr 3\nlbGroupStartAr 0 2\n"
                      "nodeNum 2\nnodeLbAr 3 3\nnodeDegAr 2 2\n"
                      "nodeAdjAr[0] 0 1\nnodeAdjAr[1] 0 1\n"
                      "edgeNum 2\nedgeAr 2 1 0 2 1 0\n"},
        CanonicalCase{"ParallelEdgesOfTwoLabels", "t # 0\nv 0 3\nv 1 3\ne 0 1 5\ne 1 0 2\n",
                      "edgeTypeNum 2\nedgeTypeAr 3 2 3 3 5 3\nedgeTypeCntAr 1 1\n"
                      "lbGroupNum 1\nlbGroupLbAr 3\nlbGroupStartAr 0 2\n"
                      "nodeNum 2\nnodeLbAr 3 3\nnodeDegAr 2 2\n"
                      "nodeAdjAr[0] 0 1\nnodeAdjAr[1] 0 1\n"
                      "edgeNum 2\nedgeAr 2 1 0 5 1 0\n"},
        // The loop counts 2 towards the degree and is listed twice.
        CanonicalCase{"SelfLoop", "t # 0\nv 0 4\nv 1 9\ne 0 0 6\ne 0 1 1\n",
                      "edgeTypeNum 2\nedgeTypeAr 4 1 9 4 6 4\nedgeTypeCntAr 1 1\n"
                      "lbGroupNum 2\nlbGroupLbAr 4 9\nlbGroupStartAr 0 1 2\n"
                      "nodeNum 2\nnodeLbAr 4 9\nnodeDegAr 3 1\n"
                      "nodeAdjAr[0] 0 1 1\nnodeAdjAr[1] 0\n"
                      "edgeNum 2\nedgeAr 1 1 0 6 0 0\n"},
        // Input vertex 0 has no edge: it goes last in its label group.
        CanonicalCase{"IsolatedVertex", "t # 0\nv 0 5\nv 1 2\nv 2 5\ne 1 2 3\n",
                      "edgeTypeNum 1\nedgeTypeAr 2 3 5\nedgeTypeCntAr 1\n"
                      "lbGroupNum 2\nlbGroupLbAr 2 5\nlbGroupStartAr 0 1 3\n"
                      "nodeNum 3\nnodeLbAr 2 5 5\nnodeDegAr 1 1 0\n"
                      "nodeAdjAr[0] 0\nnodeAdjAr[1] 0\nnodeAdjAr[2] \n"
                      "edgeNum 1\nedgeAr 3 1 0\n"},
        // Label 0: input 4 (degree 2) before input 1; label 1: inputs 0, 2, 3
        // all of degree 1, in the order of their lines.
        CanonicalCase{"EqualLabelAndDegreeKeepInputOrder",
                      "t # 0\nv 0 1\nv 1 0\nv 2 1\nv 3 1\nv 4 0\ne 0 1 5\ne 2 4 6\ne 3 4 7\n",
                      "edgeTypeNum 3\nedgeTypeAr 0 5 1 0 6 1 0 7 1\nedgeTypeCntAr 1 1 1\n"
                      "lbGroupNum 2\nlbGroupLbAr 0 1\nlbGroupStartAr 0 2 5\n"
                      "nodeNum 5\nnodeLbAr 0 0 1 1 1\nnodeDegAr 2 1 1 1 1\n"
                      "nodeAdjAr[0] 0 1\nnodeAdjAr[1] 2\nnodeAdjAr[2] 2\nnodeAdjAr[3] 0\n"
                      "nodeAdjAr[4] 1\n"
                      "edgeNum 3\nedgeAr 6 3 0 7 4 0 5 2 1\n"},
        // The largest label that fits in 32 signed bits.
        CanonicalCase{"LargestNumbers",
                      "t # 2147483647\nv 2147483647 2147483647\nv 0 0\n"
                      "e 1 0 2147483647\n",
                      "edgeTypeNum 1\nedgeTypeAr 0 2147483647 2147483647\nedgeTypeCntAr 1\n"
                      "lbGroupNum 2\nlbGroupLbAr 0 2147483647\nlbGroupStartAr 0 1 2\n"
                      "nodeNum 2\nnodeLbAr 0 2147483647\nnodeDegAr 1 1\n"
                      "nodeAdjAr[0] 0\nnodeAdjAr[1] 0\n"
                      "edgeNum 1\nedgeAr 2147483647 1 0\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The canonical order whatever the fields span: small and full 32-bit label
// ranges (negative labels through the in-memory builder), and more vertices
// or a higher degree than 16 bits hold. Checked against the order's own
// definition: vertices by (label, degree descending, input position), edges
// by (smaller, label, larger) and the input's edges, distinct types
// ascending with their counts.
TEST(GraphRecord, CanonicalOrderOverEveryFieldRange) {
    struct Range {
        const char* name;
        int32_t nodes, edges, lbLo, lbHi;
        bool star; // every edge at vertex 0
    };
    // 70000 is above 65535, the most 16 bits hold. In the star range vertex 0 is an end of all
    // 70000 edges, so its degree is at least that. Random endpoints also bring in self-loops and
    // parallel edges.
    const Range ranges[] = {{"small labels", 40, 80, 0, 3, false},
                            {"full label range", 40, 80, INT32_MIN, INT32_MAX, false},
                            {"negative labels", 30, 50, -5, 2, false},
                            {"many vertices", 70000, 70010, 0, 2, false},
                            {"high degree", 10, 70000, 0, 3, true}};
    std::mt19937 rng(17);
    // One parser builds every graph, large ones before small ones, so state left over from an
    // earlier build would show up as a mismatch. The query limits are used because these graphs
    // exceed the database limits.
    GraphParser parser(kQueryLimits);
    ChunkPool pool(ChunkPool::Mode::growing, 64);
    for (const Range& r : ranges) {
        for (int rep = 0; rep < 3; ++rep) {
            std::uniform_int_distribution<int32_t> lbOf(r.lbLo, r.lbHi), vOf(0, r.nodes - 1);
            std::vector<int32_t> labels(static_cast<size_t>(r.nodes)), raw;
            for (int32_t& l : labels)
                l = lbOf(rng);
            // A braced list is evaluated from left to right, so the random draws come in a fixed
            // order; as plain function arguments their order would be open.
            for (int32_t e = 0; e < r.edges; ++e)
                raw.insert(raw.end(), {r.star ? 0 : vOf(rng), vOf(rng), lbOf(rng)});
            const GraphRecord* g = parser.build(labels.data(), r.nodes, raw.data(), r.edges, pool);
            // perm[i] is the input vertex that became vertex i. It describes the latest build, so
            // it is used before the next one.
            const std::vector<int32_t>& perm = parser.lastOrder();
            std::vector<int32_t> deg(labels.size()), inv(labels.size());
            // Each end is counted separately, so a self-loop adds 2 to its vertex.
            for (int32_t e = 0; e < r.edges; ++e)
                ++deg[static_cast<size_t>(raw[3 * e])], ++deg[static_cast<size_t>(raw[3 * e + 1])];
            // Fills inv, the way back from input vertex to new number, which the edge check below
            // needs complete.
            for (int32_t i = 0; i < r.nodes; ++i) {
                const int32_t v = perm[static_cast<size_t>(i)];
                inv[static_cast<size_t>(v)] = i;
                ASSERT_EQ(g->nodeLbAr[i], labels[static_cast<size_t>(v)]) << r.name;
                ASSERT_EQ(g->nodeDegAr[i], deg[static_cast<size_t>(v)]) << r.name;
                if (i == 0) continue;
                const int32_t u = perm[static_cast<size_t>(i) - 1];
                // The degree is negated so that higher degrees come first. The input position
                // makes all keys different, so the strict comparison also shows that no input
                // vertex appears twice in perm.
                const auto key = [&](int32_t x) {
                    return std::tuple(labels[static_cast<size_t>(x)], -deg[static_cast<size_t>(x)],
                                      x);
                };
                ASSERT_LT(key(u), key(v)) << r.name << " at vertex " << i;
            }
            std::vector<std::array<int32_t, 3>> want, types;
            for (int32_t e = 0; e < r.edges; ++e) {
                const int32_t a = inv[static_cast<size_t>(raw[3 * e])],
                              b = inv[static_cast<size_t>(raw[3 * e + 1])];
                // Stored as smaller, label, larger, so that the array's own lexicographic order is
                // the canonical edge order.
                want.push_back({std::min(a, b), raw[3 * e + 2], std::max(a, b)});
            }
            std::sort(want.begin(), want.end());
            for (int32_t e = 0; e < r.edges; ++e) {
                // Reorders a row from label, larger, smaller into the layout of want. Comparing
                // row by row checks the order and the set of edges together, repeats included.
                const std::array<int32_t, 3> got = {g->edgeAr[3 * e + 2], g->edgeAr[3 * e],
                                                    g->edgeAr[3 * e + 1]};
                ASSERT_EQ(got, want[static_cast<size_t>(e)]) << r.name << " at edge " << e;
                // No swap of the two labels is needed: vertices ascend by label, so the smaller
                // vertex never has the larger label.
                types.push_back({g->nodeLbAr[got[0]], got[1], g->nodeLbAr[got[2]]});
            }
            std::sort(types.begin(), types.end());
            std::vector<std::array<int32_t, 3>> distinct;
            std::vector<int32_t> counts;
            // Equal types are adjacent after sorting, so each run gives one distinct type and its
            // count: 1 5 2, 1 5 2, 1 7 2 gives two types with counts 2 and 1.
            for (const auto& t : types) {
                if (distinct.empty() || distinct.back() != t)
                    distinct.push_back(t), counts.push_back(0);
                ++counts.back();
            }
            ASSERT_EQ(g->edgeTypeNum, static_cast<int32_t>(distinct.size())) << r.name;
            for (size_t t = 0; t < distinct.size(); ++t) {
                const int32_t* row = g->edgeTypeAr + 3 * t;
                EXPECT_EQ((std::array<int32_t, 3>{row[0], row[1], row[2]}), distinct[t]) << r.name;
                EXPECT_EQ(g->edgeTypeCntAr[t], counts[t]) << r.name;
            }
            // Comes after the last read through g, whose arrays must not be used once the pool is
            // rewound.
            pool.rewind();
        }
    }
}

// Several graphs in one file: each is numbered by position whatever its header
// says, and each equals the record built from the same graph in memory.
TEST(GraphRecord, FileOfManyGraphsMatchesRecordsBuiltInMemory) {
    test::TempDir dir;
    std::mt19937 rng(7);
    std::vector<test::Graph> graphs;
    std::string text;
    for (int i = 0; i < 200; ++i) {
        graphs.push_back(test::randomSimpleGraph(rng, 20));
        // Header ids run 5, 999, 998, 5, 996 and so on, repeating and descending, so a record
        // numbered by its header would not match its position.
        text += test::graphText(graphs.back(), i % 3 == 0 ? 5 : 1000 - i);
    }
    ChunkPool pool(ChunkPool::Mode::growing, 4);
    test::ParsedFile f = test::parseGraphFile(dir.write("db.txt", text), pool, kDatabaseLimits);
    test::expectRecordsOf(f, graphs);
}

// The database limits are inclusive; the query side reads the same text
// without them.
TEST(GraphRecord, DatabaseLimitsAreInclusive) {
    test::TempDir dir;
    auto path = [](int32_t nodes, int32_t edges) {
        // A path through all vertices, then chords from vertex 0, all distinct.
        test::Graph g;
        g.labels.assign(static_cast<size_t>(nodes), 3);
        // With 1026 vertices and 1024 edges the path stops at vertex 1024 and leaves the last
        // vertex isolated, so only the vertex limit is exceeded.
        for (int32_t v = 1; v < nodes && g.edgeNum() < edges; ++v)
            g.edge(v - 1, v, 1);
        // Starts at u + 2 because the path already joins u and u + 1. 50 vertices have 1225 pairs,
        // enough for the 1025 edges asked for.
        for (int32_t u = 0; u < nodes && g.edgeNum() < edges; ++u)
            for (int32_t v = u + 2; v < nodes && g.edgeNum() < edges; ++v)
                g.edge(u, v, 2);
        return test::graphText(g, 0);
    };
    struct Case {
        int32_t nodes, edges;
        bool databaseOk;
        const char* what;
    } cases[] = {
        {1025, 1024, true, ""},
        {1026, 1024, false, "more than 1025 vertices"},
        {50, 1024, true, ""},
        {50, 1025, false, "more than 1024 edges"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.nodes) + " vertices, " + std::to_string(c.edges) + " edges");
        const std::string p = dir.write("g.txt", path(c.nodes, c.edges));
        ChunkPool pool(ChunkPool::Mode::growing, 4);
        test::ParsedFile db = test::parseGraphFile(p, pool, kDatabaseLimits);
        EXPECT_EQ(db.records.size(), c.databaseOk ? 1u : 0u);
        // An accepted file must give no error, which is compared as the empty text in its case.
        EXPECT_EQ(db.error ? db.error->what : "", c.what);
        test::ParsedFile q = test::parseGraphFile(p, pool, kQueryLimits);
        ASSERT_EQ(q.records.size(), 1u);
        EXPECT_EQ(q.records[0]->nodeNum, c.nodes);
        EXPECT_EQ(q.records[0]->edgeNum, c.edges);
    }
}

} // namespace
} // namespace ov
