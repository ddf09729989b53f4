/*
 * Checks the overlay that a build produces from a list of graphs, and the text it prints. The
 * hand-written cases flatten the adjacency arrays of a node into comparable entries and pin exact
 * rows, node numbers, per-type maxima and totals, so they depend on the order in which graphs are
 * given. The random and file-based cases have no expected rows; they rely on checkOverlay
 * returning an empty string and on the output holding no "bug:" text.
 */
#include "builder_fixture.h"
#include "overlay_invariants.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

namespace ov::test {
namespace {

// One overlay entry as (edge label, neighbour, weight, list).
struct Entry {
    int32_t L, m, w;
    std::vector<int32_t> list;
    // Compares the list element by element, so graph ids must match in order as well as in
    // content.
    bool operator==(const Entry&) const = default;
};

// Copies the entries of node n in stored order without sorting, so a changed insertion order fails
// the tests even when the edges are the same. n must be an existing node, which is why callers
// first assert OVnodeNum with a fatal check.
std::vector<Entry> row(const OverlayGraph& ov, int32_t n) {
    std::vector<Entry> r;
    for (int32_t i = 0; i < ov.OVnodeDegAr[n]; ++i) {
        const int32_t* p = ov.OVtoEdgeGidAar[n][i];
        r.push_back({ov.OVtoEdgeLbAar[n][i], ov.OVtoNodeAar[n][i], ov.OVtoEdgeWeiAar[n][i],
                     std::vector<int32_t>(p, p + ov.OVtoEdgeFreqAar[n][i])});
    }
    return r;
}

// Must match the builder's summary line character for character, including the leading newline and
// the space before the last one, because the tests search for it as a substring.
std::string summary(int32_t n, int32_t f0, int32_t e, int32_t c, int32_t nodes, int32_t ovn) {
    char buf[256];
    snprintf(buf, sizeof buf,
             "\n%d graphs processed (maxOVedgeFreq0=%d, totalE=%d, totalComE=%d, totalNode=%d, "
             "OVnode=%d) \n",
             n, f0, e, c, nodes, ovn);
    return buf;
}

const Graph kEdge12{{1, 2}, {{0, 1, 5}}};

TEST(Integration, IdenticalSingleEdgeGraphsShareOneOverlayEdge) {
    Built r = build({kEdge12, kEdge12, kEdge12, kEdge12, kEdge12});
    const OverlayGraph& ov = r.b->ov;
    ASSERT_EQ(ov.OVnodeNum, 2);
    EXPECT_EQ(row(ov, 0), (std::vector<Entry>{{5, 1, 5, {0, 1, 2, 3, 4}}}));
    EXPECT_EQ(row(ov, 1), (std::vector<Entry>{{5, 0, 5, {0, 1, 2, 3, 4}}}));
    // Five graphs of one edge and two vertices give totalE 5 and totalNode 10. The first graph has
    // nothing to share, so totalComE is 4.
    EXPECT_NE(r.out.find(summary(5, 1, 5, 4, 10, 2)), std::string::npos) << r.out;
    EXPECT_EQ(checkOverlay(*r.b), "");
}

TEST(Integration, GraphsWithoutSharedTypesBecomeSeparateComponents) {
    // A path a-b-c gets three consecutive nodes; a later unrelated edge two more.
    Built r = build({{{1, 2, 3}, {{0, 1, 5}, {1, 2, 6}}}, {{7, 8}, {{1, 0, 9}}}});
    const OverlayGraph& ov = r.b->ov;
    ASSERT_EQ(ov.OVnodeNum, 5);
    EXPECT_EQ(row(ov, 0), (std::vector<Entry>{{5, 1, 1, {0}}}));
    EXPECT_EQ(row(ov, 1), (std::vector<Entry>{{5, 0, 1, {0}}, {6, 2, 1, {0}}}));
    EXPECT_EQ(row(ov, 2), (std::vector<Entry>{{6, 1, 1, {0}}}));
    EXPECT_EQ(row(ov, 3), (std::vector<Entry>{{9, 4, 1, {1}}}));
    EXPECT_EQ(row(ov, 4), (std::vector<Entry>{{9, 3, 1, {1}}}));
    // The first graph counts too, as the overlay is still empty when it arrives.
    EXPECT_EQ(r.b->integration.unseededGraphs, 2);
    EXPECT_EQ(r.b->types.find(7, 9, 8)->maxOVedgeFrNode, 3);
    EXPECT_EQ(checkOverlay(*r.b), "");
}

TEST(Integration, UnmatchedEdgeBetweenMappedVerticesAddsNoNode) {
    // Path 1-2-3, then the triangle over the same labels: the walk maps the
    // two path edges; the closing edge 1-3 joins two mapped nodes.
    Built r = build(
        {{{1, 2, 3}, {{0, 1, 5}, {1, 2, 6}}}, {{1, 2, 3}, {{0, 1, 5}, {1, 2, 6}, {0, 2, 7}}}});
    const OverlayGraph& ov = r.b->ov;
    ASSERT_EQ(ov.OVnodeNum, 3);
    EXPECT_EQ(row(ov, 0), (std::vector<Entry>{{5, 1, 2, {0, 1}}, {7, 2, 1, {1}}}));
    EXPECT_EQ(row(ov, 1), (std::vector<Entry>{{5, 0, 2, {0, 1}}, {6, 2, 2, {0, 1}}}));
    EXPECT_EQ(row(ov, 2), (std::vector<Entry>{{6, 1, 2, {0, 1}}, {7, 0, 1, {1}}}));
    // Only the second graph finds edges already present, 1-2 and 2-3; its closing edge is new and
    // keeps weight 1.
    EXPECT_EQ(ov.totalComE, 2);
    {
        EdgeTypeEntry* t = r.b->types.find(1, 7, 3);
        EXPECT_EQ(t->maxOVedgeWei, 1);
        EXPECT_EQ(t->maxOVedgeFrNode, 0);
        EXPECT_EQ(r.b->types.find(2, 6, 3)->maxOVedgeWei, 2);
        EXPECT_EQ(r.b->types.find(2, 6, 3)->maxOVedgeFrNode, 1);
    }
    EXPECT_EQ(checkOverlay(*r.b), "");
}

TEST(Integration, ReversedSeedWinsOnlyWithMoreMatchedEdges) {
    // Graph 0: one 1-1 edge. Graph 1 adds a label-2 neighbour to one end:
    // forward and reversed attempts both map one edge, so forward is kept and
    // the equal-label maximum moves to the neighbour side (node 1). Graph 2:
    // the forward attempt from node 1 maps one edge, the reversed one two.
    const Graph withTail{{1, 1, 2}, {{0, 1, 5}, {0, 2, 6}}};
    Built r = build({{{1, 1}, {{0, 1, 5}}}, withTail, withTail});
    const OverlayGraph& ov = r.b->ov;
    // Keeping the forward attempt for graph 2 would leave its label-2 vertex unmatched at node 1
    // and need a fourth node.
    ASSERT_EQ(ov.OVnodeNum, 3);
    EXPECT_EQ(row(ov, 0), (std::vector<Entry>{{5, 1, 3, {0, 1, 2}}, {6, 2, 2, {1, 2}}}));
    EXPECT_EQ(row(ov, 1), (std::vector<Entry>{{5, 0, 3, {0, 1, 2}}}));
    EXPECT_EQ(row(ov, 2), (std::vector<Entry>{{6, 0, 2, {1, 2}}}));
    // The graphs contribute 0, 1 and 2 matched edges in turn.
    EXPECT_EQ(ov.totalComE, 3);
    EXPECT_EQ(r.b->types.find(1, 5, 1)->maxOVedgeFrNode, 1);
    EXPECT_EQ(r.b->types.find(1, 5, 1)->maxOVedgeWei, 3);
    EXPECT_EQ(r.b->types.find(1, 6, 2)->maxOVedgeFrNode, 0);
    EXPECT_EQ(checkOverlay(*r.b), "");
}

TEST(Integration, PrintsSummaryTwiceAndProgressEveryThousandGraphs) {
    Built r = build(std::vector<Graph>(2500, kEdge12));
    const std::string zero = summary(0, 0, 0, 0, 0, 0);
    const size_t at = r.out.find(zero);
    ASSERT_NE(at, std::string::npos) << r.out;
    // Compares everything after the first summary up to the end of the output, so extra trailing
    // text fails as well. With 2500 graphs the progress numbers stop at 2000.
    EXPECT_EQ(r.out.substr(at + zero.size()),
              "0 1000 2000 " + summary(2500, 1, 2500, 2499, 5000, 2));
}

TEST(Integration, NeverPrintsConsistencyMessages) {
    // The second graph is a four-cycle with one vertex label and one edge label, so each of its
    // edges has the same type and either direction fits.
    Built r = build({kEdge12, {{1, 1, 1, 1}, {{0, 1, 1}, {1, 2, 1}, {2, 3, 1}, {3, 0, 1}}}});
    EXPECT_EQ(r.out.find("bug:"), std::string::npos) << r.out;
}

// Random databases over small alphabets: equal end labels make reversed seeds
// and many equal-weight groups common.
std::vector<Graph> randomDatabase(uint32_t seed, int graphs, int vlabels, int elabels) {
    // The mt19937 sequence is fixed by the standard, and plain remainders avoid the
    // library-dependent distributions, so a seed gives the same database everywhere.
    std::mt19937 rng(seed);
    std::vector<Graph> db;
    for (int g = 0; g < graphs; ++g) {
        Graph t;
        const int n = 2 + static_cast<int>(rng() % 6);
        for (int v = 0; v < n; ++v)
            t.labels.push_back(static_cast<int32_t>(rng() % vlabels));
        // Holds vertex pairs as (smaller, larger), so an edge is recognised in both directions.
        std::set<std::pair<int, int>> used;
        // A random spanning tree, then a few chords.
        for (int v = 1; v < n; ++v) {
            // u is below v, so each vertex joins an earlier one, the graph is connected and the
            // pair is already in order.
            int u = static_cast<int>(rng() % v);
            used.insert({u, v});
            t.edge(v, u, static_cast<int32_t>(rng() % elabels));
        }
        // Makes zero to two attempts. A rejected one still counts, so the loop ends even for two
        // vertices, where no chord is possible.
        for (int k = static_cast<int>(rng() % 3); k > 0; --k) {
            int a = static_cast<int>(rng() % n), c = static_cast<int>(rng() % n);
            if (a == c || used.count({std::min(a, c), std::max(a, c)})) continue;
            used.insert({std::min(a, c), std::max(a, c)});
            t.edge(a, c, static_cast<int32_t>(rng() % elabels));
        }
        db.push_back(t);
    }
    return db;
}

TEST(Integration, RandomDatabasesKeepEveryInvariant) {
    struct Case {
        uint32_t seed;
        int graphs, vlabels, elabels;
    };
    // Small alphabets come first: with one vertex label and one edge label, all edges share a
    // single type, which gives the most candidates to choose from.
    for (Case c : {Case{1, 300, 1, 1}, Case{2, 300, 2, 1}, Case{3, 300, 3, 2}, Case{4, 500, 5, 3},
                   Case{5, 200, 1, 2}, Case{6, 400, 2, 2}}) {
        SCOPED_TRACE("seed " + std::to_string(c.seed));
        Built r = build(randomDatabase(c.seed, c.graphs, c.vlabels, c.elabels));
        EXPECT_EQ(r.out.find("bug:"), std::string::npos);
        EXPECT_EQ(checkOverlay(*r.b), "");
    }
}

TEST(Integration, SharedMoleculeDatabasesKeepEveryInvariant) {
    const std::string dir = std::string(OV_SOURCE_DIR) + "/../shared/data/";
    // GTEST_SKIP returns from the test body, so a missing data file is reported as a skip, not a
    // failure.
    if (!std::filesystem::exists(dir + "frag1k.db.txt"))
        GTEST_SKIP() << "shared data not found beside the repository";
    for (auto [file, n] : {std::pair{"frag1k.db.txt", 1000}, std::pair{"nci_brics.db.txt", 7503}}) {
        SCOPED_TRACE(file);
        Built r = buildFromFile(dir + file, n);
        EXPECT_EQ(r.out.find("bug:"), std::string::npos);
        EXPECT_EQ(checkOverlay(*r.b), "");
    }
}

} // namespace
} // namespace ov::test
