// The clique-and-colouring refutation: the greedy colour count of a target,
// the greedy clique of a plan, and containment tests that run long enough to
// consult them, where a bound that refutes too eagerly loses a contained pair.
#include "engine/clique_bound.h"
#include "engine/containment.h"

#include "query_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ov {
namespace {

using ov::test::Graph;

// One label; an edge between a and b wherever joined(a, b).
template <typename Joined> Graph oneLabel(int32_t n, Joined joined) {
    Graph g;
    g.labels.assign(static_cast<size_t>(n), 1);
    for (int32_t a = 0; a < n; ++a)
        for (int32_t b = a + 1; b < n; ++b)
            if (joined(a, b)) g.edge(a, b, 1);
    return g;
}

Graph complete(int32_t n) {
    return oneLabel(n, [](int32_t, int32_t) { return true; });
}

// K6 without the matching {0,1}, {2,3}, {4,5}: 4-regular, largest clique 3.
Graph octahedron() {
    return oneLabel(6, [](int32_t a, int32_t b) { return a / 2 != b / 2; });
}

Graph octahedronMinusEdge() {
    Graph g = octahedron();
    g.edges.resize(g.edges.size() - 3);
    return g;
}

// A triangle 0 1 2 with vertex 3 hanging from 2.
Graph triangleWithPendant() {
    return oneLabel(4, [](int32_t a, int32_t b) { return b < 3 || (a == 2 && b == 3); });
}

// K4 with a fifth vertex hanging from vertex 0.
Graph k4WithPendant() {
    Graph g = complete(4);
    g.labels.push_back(1);
    return g.edge(0, 4, 1);
}

// The disjoint union of copies of g, then last.
Graph copiesThen(const Graph& g, int32_t copies, const Graph& last) {
    Graph u;
    auto add = [&](const Graph& h) {
        const int32_t base = u.nodeNum();
        u.labels.insert(u.labels.end(), h.labels.begin(), h.labels.end());
        for (int32_t e = 0; e < h.edgeNum(); ++e)
            u.edge(base + h.edges[3 * e], base + h.edges[3 * e + 1], h.edges[3 * e + 2]);
    };
    for (int32_t i = 0; i < copies; ++i)
        add(g);
    add(last);
    return u;
}

// greedyColourCount of g's neighbour lists, vertices in g's own numbering.
int32_t colours(const Graph& g) {
    std::vector<std::vector<int32_t>> nbrs(static_cast<size_t>(g.nodeNum()));
    for (int32_t e = 0; e < g.edgeNum(); ++e) {
        const int32_t a = g.edges[3 * e], b = g.edges[3 * e + 1];
        nbrs[static_cast<size_t>(a)].push_back(b);
        if (a != b) nbrs[static_cast<size_t>(b)].push_back(a);
    }
    std::vector<int32_t> start{0}, flat;
    for (const auto& n : nbrs) {
        flat.insert(flat.end(), n.begin(), n.end());
        start.push_back(static_cast<int32_t>(flat.size()));
    }
    return greedyColourCount(g.nodeNum(), start, flat);
}

TEST(GreedyColourCount, SmallGraphs) {
    struct Case {
        const char* name;
        Graph g;
        int32_t colours;
    };
    Graph loopAndRepeat = oneLabel(3, [](int32_t a, int32_t b) { return b == a + 1; });
    loopAndRepeat.edge(1, 1, 1).edge(0, 1, 2); // a self-loop and a second edge 0-1
    const std::vector<Case> cases = {
        {"no vertex", Graph(), 0},
        {"one vertex", Graph({1}, {}), 1},
        {"one edge", complete(2), 2},
        {"triangle with a pendant vertex", triangleWithPendant(), 3},
        {"octahedron", octahedron(), 3},
        {"K5", complete(5), 5},
        {"even cycle", oneLabel(6, [](int32_t a, int32_t b) { return b == a + 1 || b - a == 5; }),
         2},
        {"odd cycle", oneLabel(5, [](int32_t a, int32_t b) { return b == a + 1 || b - a == 4; }),
         3},
        {"path with a self-loop and a repeated edge", loopAndRepeat, 2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(colours(c.g), c.colours) << c.name;
}

TEST(PlanClique, LargestCliqueFoundGreedily) {
    // A hub (the highest degree: the plan's first step) joined to four
    // leaves and to a K4 whose vertices come later in the plan.
    Graph hubAndK4 = complete(4);
    hubAndK4.labels.insert(hubAndK4.labels.end(), 5, 1);
    for (int32_t leaf = 5; leaf < 9; ++leaf)
        hubAndK4.edge(4, leaf, 1);
    hubAndK4.edge(4, 0, 1);
    struct Case {
        const char* name;
        Graph pattern;
        int32_t clique; // the largest
    };
    const std::vector<Case> cases = {
        {"one edge", complete(2), 2},
        {"triangle with a pendant vertex", triangleWithPendant(), 3},
        {"octahedron", octahedron(), 3},
        {"K4 with a pendant vertex", k4WithPendant(), 4},
        {"K6", complete(6), 6},
        {"hub first, K4 beside it", hubAndK4, 4},
    };
    ChunkPool pool(ChunkPool::Mode::growing, 16);
    PlanBuilder builder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const GraphRecord* rec = buildGraphRecord(c.pattern.labels, c.pattern.edges, pool);
        const std::vector<int64_t> rarity(static_cast<size_t>(rec->lbGroupNum), 0);
        std::vector<int32_t> plan;
        builder.build(*rec, rarity.data(), plan);
        for (int32_t k = 1; k <= c.clique + 1; ++k)
            EXPECT_EQ(planHasCliqueAbove(plan.data(), k), k < c.clique) << "k " << k;
    }
}

// Pairs whose search passes the step at which the bound is consulted. In
// each the pattern's largest clique equals the target's colour count, so a
// bound that refutes at equality, or counts a colour too few, answers wrong.
class LongSearch : public ::testing::Test {
  protected:
    void setTarget(const Graph& q) {
        scratch.rewind();
        target = buildGraphRecord(q.labels, q.edges, records);
        test.setTarget(*target, scratch);
        mark = scratch.mark();
    }
    bool contains(const Graph& p) {
        const GraphRecord* rec = buildGraphRecord(p.labels, p.edges, records);
        const bool r = test.contains(*rec, scratch);
        scratch.restore(mark);
        return r;
    }

    ChunkPool records{ChunkPool::Mode::growing, 64};
    ChunkPool scratch{ChunkPool::Mode::rewinding, 64};
    ContainmentTest test;
    const GraphRecord* target = nullptr;
    ChunkPool::Mark mark{};
};

TEST_F(LongSearch, ContainedPairsPastTheBoundStayContained) {
    struct Case {
        const char* name;
        Graph pattern, target;
        int32_t colours; // of the target
    };
    const std::vector<Case> cases = {
        {"octahedron after 2000 octahedra minus an edge", octahedron(),
         copiesThen(octahedronMinusEdge(), 2000, octahedron()), 3},
        {"K4 after 600 octahedra", complete(4), copiesThen(octahedron(), 600, k4WithPendant()), 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(colours(c.target), c.colours);
        setTarget(c.target);
        EXPECT_TRUE(contains(c.pattern));
        EXPECT_FALSE(test.undecided());
        EXPECT_GT(test.lastSteps(), ContainmentTest::kRefuteAfterSteps)
            << "the search ends before the bound is consulted";
    }
}

// The colour count belongs to its target: a target with fewer colours before
// must not refute a pattern in the next one.
TEST_F(LongSearch, ColoursAreCountedForEachTarget) {
    const Graph k4 = complete(4);
    const Graph octahedra = copiesThen(octahedron(), 600, octahedron());
    setTarget(octahedra);
    EXPECT_FALSE(contains(k4));
    EXPECT_FALSE(test.undecided()) << "refuted by the colouring, not left undecided";
    setTarget(copiesThen(octahedron(), 600, k4WithPendant()));
    EXPECT_TRUE(contains(k4));
    // And with a step budget beyond the bound's step: the same answers.
    test.setStepBudget(4 * ContainmentTest::kRefuteAfterSteps);
    EXPECT_TRUE(contains(k4));
    setTarget(octahedra);
    EXPECT_FALSE(contains(k4));
    EXPECT_FALSE(test.undecided());
}

} // namespace
} // namespace ov
