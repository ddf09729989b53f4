#include "engine/containment.h"

#include "query_test_support.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

namespace ov {
namespace {

using ov::test::Graph;
using ov::test::makeGraph;

// Canonical records of a query and its patterns, tested through one
// ContainmentTest whose target stays set, as in the query loop.
class ContainmentFixture : public ::testing::Test {
  protected:
    void setQuery(const Graph& q) {
        scratch.rewind();
        query = buildGraphRecord(q.labels, q.edges, records);
        test.setTarget(*query, scratch);
        mark = scratch.mark();
    }
    bool contains(const Graph& p) {
        GraphRecord* rec = buildGraphRecord(p.labels, p.edges, records);
        const bool r = test.contains(*rec, scratch);
        scratch.restore(mark);
        return r;
    }
    bool contained(const Graph& p, const Graph& q) {
        setQuery(q);
        return contains(p);
    }
    // The same through a plan whose components start at the labels that come
    // first (or last) in label order, whatever the query holds: the answer
    // must not depend on the matching order.
    bool containsByPlan(const Graph& p, bool lastLabelsFirst) {
        GraphRecord* rec = buildGraphRecord(p.labels, p.edges, records);
        if (!test.countsFit(*rec)) return false;
        std::vector<int64_t> rarity(static_cast<size_t>(rec->lbGroupNum));
        for (size_t g = 0; g < rarity.size(); ++g)
            rarity[g] = lastLabelsFirst ? -static_cast<int64_t>(g) : static_cast<int64_t>(g);
        std::vector<int32_t> plan;
        builder.build(*rec, rarity.data(), plan);
        const bool r = test.containsPlanned(plan.data(), scratch);
        scratch.restore(mark);
        return r;
    }

    ChunkPool records{ChunkPool::Mode::growing, 64};
    ChunkPool scratch{ChunkPool::Mode::rewinding, 64};
    ContainmentTest test;
    PlanBuilder builder;
    GraphRecord* query = nullptr;
    ChunkPool::Mark mark{};
};

struct NamedCase {
    const char* name;
    Graph pattern, query;
    bool contained;
};

// The worked example graph of the canonical form (labels 2 1 2 1).
Graph workedExample() {
    return makeGraph({2, 1, 2, 1}, {{0, 1, 5}, {1, 2, 5}, {2, 3, 7}, {0, 2, 5}});
}

std::vector<NamedCase> namedCases() {
    const Graph oneEdge = makeGraph({1, 2}, {{0, 1, 5}});
    const Graph twoSeparateEdges = makeGraph({1, 2, 1, 2}, {{0, 1, 5}, {2, 3, 5}});
    return {
        {"PatternEqualToQuery", workedExample(), workedExample(), true},
        {"PathInTriangleIsNotInduced", makeGraph({4, 4, 4}, {{0, 1, 3}, {1, 2, 3}}),
         makeGraph({4, 4, 4}, {{0, 1, 3}, {1, 2, 3}, {2, 0, 3}}), true},
        // The label-2 vertex with the label-7 edge comes first (higher degree
        // is not the tie-break here: both have degree 2; input order is), so
        // the first image of the pattern's label-2 vertex is the wrong one.
        {"BacktracksToSecondEdgeAtSameRoot", makeGraph({1, 2, 3}, {{0, 1, 5}, {1, 2, 6}}),
         makeGraph({1, 2, 2, 4, 3}, {{0, 1, 5}, {0, 2, 5}, {1, 3, 7}, {2, 4, 6}}), true},
        {"MoreEdgesOfATypeThanQuery", makeGraph({1, 2, 1}, {{0, 1, 5}, {2, 1, 5}}), oneEdge, false},
        {"ParallelEdgesNeedParallelEdges", makeGraph({1, 2}, {{0, 1, 5}, {0, 1, 5}}),
         makeGraph({1, 2, 1}, {{0, 1, 5}, {2, 1, 5}}), false},
        {"ParallelEdgesInParallelEdges", makeGraph({1, 2}, {{0, 1, 5}, {0, 1, 5}}),
         makeGraph({1, 2}, {{0, 1, 5}, {1, 0, 5}, {0, 1, 6}}), true},
        {"TwoSeparateEdgesAgainstStarAreNotContained", twoSeparateEdges,
         makeGraph({2, 1, 1, 1}, {{0, 1, 5}, {0, 2, 5}, {0, 3, 5}}), false},
        {"TwoSeparateEdgesInTwoSeparateEdges", twoSeparateEdges,
         makeGraph({2, 1, 2, 1}, {{0, 1, 5}, {2, 3, 5}, {0, 3, 6}}), true},
        // Both components fit the same query vertices only: the second
        // component's root must not reuse the label-1 vertex of the first.
        {"SecondComponentNeedsUnusedVertices", twoSeparateEdges,
         makeGraph({2, 1, 2, 9}, {{0, 1, 5}, {1, 2, 5}, {3, 3, 8}}), false},
        // The first component takes the label-2 vertex that the second one
        // needs; only going back into the first component finds the answer.
        {"BacktracksAcrossComponents", makeGraph({1, 2, 2, 3}, {{0, 1, 5}, {2, 3, 6}}),
         makeGraph({1, 2, 3, 2}, {{0, 1, 5}, {1, 2, 6}, {0, 3, 5}}), true},
        {"MoreVerticesThanQueryWithAllTypes", makeGraph({1, 2, 1}, {{0, 1, 5}, {2, 1, 5}}),
         makeGraph({1, 2}, {{0, 1, 5}, {0, 1, 5}}), false},
        {"IsolatedVertexFindsFreeVertex", makeGraph({1, 2, 3}, {{0, 1, 5}}),
         makeGraph({3, 1, 2}, {{1, 2, 5}}), true},
        {"IsolatedVertexLabelMissing", makeGraph({1, 2, 3}, {{0, 1, 5}}),
         makeGraph({1, 2, 2}, {{0, 1, 5}}), false},
        {"IsolatedVertexLabelTakenByEdgePart", makeGraph({1, 2, 1}, {{0, 1, 5}}),
         makeGraph({1, 2, 2}, {{0, 1, 5}}), false},
        {"IsolatedVertexZero", makeGraph({0, 1, 2}, {{1, 2, 5}}),
         makeGraph({1, 2, 0, 0}, {{0, 1, 5}, {2, 3, 4}}), true},
        {"IsolatedVertexZeroMissing", makeGraph({0, 1, 2}, {{1, 2, 5}}),
         makeGraph({1, 2, 3}, {{0, 1, 5}}), false},
        {"OnlyIsolatedVertices", makeGraph({1, 1}, {}), makeGraph({1, 2, 1}, {{0, 1, 5}}), true},
        {"SelfLoopNeedsSelfLoop", makeGraph({1, 2}, {{0, 0, 5}, {0, 1, 6}}),
         makeGraph({1, 1, 2}, {{0, 1, 5}, {1, 2, 6}}), false},
        {"SelfLoopInSelfLoop", makeGraph({1, 2}, {{0, 0, 5}, {0, 1, 6}}),
         makeGraph({1, 1, 2}, {{0, 1, 5}, {1, 1, 5}, {1, 2, 6}}), true},
        {"EdgeLabelMustMatch", oneEdge, makeGraph({1, 2}, {{0, 1, 6}}), false},
    };
}

void PrintTo(const NamedCase& c, std::ostream* os) {
    *os << c.name;
}

class NamedContainment : public ContainmentFixture,
                         public ::testing::WithParamInterface<NamedCase> {};

TEST_P(NamedContainment, AgreesWithExpectationAndBruteForce) {
    const NamedCase& c = GetParam();
    ASSERT_EQ(ov::test::bruteContains(c.pattern, c.query), c.contained) << "case table is wrong";
    EXPECT_EQ(contained(c.pattern, c.query), c.contained);
    EXPECT_EQ(containsByPlan(c.pattern, false), c.contained);
    EXPECT_EQ(containsByPlan(c.pattern, true), c.contained);
}

INSTANTIATE_TEST_SUITE_P(Cases, NamedContainment, ::testing::ValuesIn(namedCases()),
                         [](const auto& info) { return std::string(info.param.name); });

struct RandomCase {
    const char* name;
    ov::test::RandomShape query, pattern;
    int32_t queries, patternsPerQuery;
};

void PrintTo(const RandomCase& c, std::ostream* os) {
    *os << c.name;
}

class RandomContainment : public ContainmentFixture,
                          public ::testing::WithParamInterface<RandomCase> {};

// Many patterns against one target: besides the answers, this catches a test
// that leaves the target's arrays dirty for the next one.
TEST_P(RandomContainment, AgreesWithBruteForce) {
    const RandomCase& c = GetParam();
    std::mt19937 rng(20240601u);
    int32_t yes = 0, no = 0;
    for (int32_t qi = 0; qi < c.queries; ++qi) {
        const Graph q = ov::test::randomGraph(rng, c.query);
        setQuery(q);
        for (int32_t pi = 0; pi < c.patternsPerQuery; ++pi) {
            const int32_t kind = pi % 3;
            const Graph p = kind == 2 ? ov::test::randomGraph(rng, c.pattern)
                                      : ov::test::randomSubgraph(rng, q, kind == 1);
            const bool expected = ov::test::bruteContains(p, q);
            ASSERT_EQ(contains(p), expected)
                << "query " << qi << ":\n"
                << ov::test::graphText({q}) << "pattern " << pi << ":\n"
                << ov::test::graphText({p});
            ASSERT_EQ(containsByPlan(p, qi % 2 == 0), expected)
                << "plan order; query " << qi << ", pattern " << pi;
            (expected ? yes : no)++;
        }
    }
    // Both outcomes must be well represented for the comparison to mean much.
    EXPECT_GT(yes, c.queries * c.patternsPerQuery / 10);
    EXPECT_GT(no, c.queries * c.patternsPerQuery / 10);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, RandomContainment,
    ::testing::Values(
        RandomCase{
            "ConnectedSimple", {3, 8, 4, 3, 2, true, true}, {2, 5, 2, 3, 2, true, true}, 300, 30},
        RandomCase{"OneLabel", {3, 8, 5, 1, 1, true, true}, {2, 5, 3, 1, 1, true, true}, 300, 30},
        RandomCase{"ParallelEdgesAndLoops",
                   {2, 7, 6, 2, 2, false, true},
                   {1, 5, 4, 2, 2, false, true},
                   300,
                   30},
        RandomCase{
            "Disconnected", {3, 9, 6, 2, 2, false, false}, {2, 6, 3, 2, 2, false, false}, 300, 30}),
    [](const auto& info) { return std::string(info.param.name); });

// Targets of up to 64 vertices are searched as bit sets: against the general
// search on the same target, the same answer in the same number of steps,
// up to the 64th vertex and on both sides of the width limit.
TEST_F(ContainmentFixture, BitSetsAgreeWithTheGeneralSearch) {
    std::mt19937 rng(20261225u);
    const ov::test::RandomShape patternShape{3, 9, 3, 3, 3, true, true};
    int32_t yes = 0;
    for (int32_t qi = 0; qi < 60; ++qi) {
        const int32_t n = 58 + qi % 9; // 58 .. 66 vertices
        const Graph q = ov::test::randomGraph(rng, {n, n, n / 2, 3, 3, true, true});
        std::vector<Graph> patterns;
        for (int32_t pi = 0; pi < 30; ++pi)
            patterns.push_back(pi % 2 == 0 ? ov::test::randomSubgraph(rng, q, pi % 4 == 0)
                                           : ov::test::randomGraph(rng, patternShape));
        std::vector<std::pair<bool, uint64_t>> outcome[2];
        for (const bool bitSets : {true, false}) {
            test.setBitSets(bitSets);
            setQuery(q);
            for (const Graph& p : patterns) {
                const bool fit = test.countsFit(*buildGraphRecord(p.labels, p.edges, records));
                const bool r = containsByPlan(p, false);
                outcome[bitSets].push_back({r, fit ? test.lastSteps() : 0});
            }
        }
        test.setBitSets(true);
        for (size_t pi = 0; pi < patterns.size(); ++pi) {
            ASSERT_EQ(outcome[1][pi], outcome[0][pi])
                << "query " << qi << ":\n"
                << ov::test::graphText({q}) << "pattern " << pi << ":\n"
                << ov::test::graphText({patterns[pi]});
            yes += outcome[1][pi].first;
        }
    }
    EXPECT_GT(yes, 60 * 30 / 4);
}

// Patterns whose working arrays exceed one 4 MB pool block: paths with
// distinct labels, so each step has one candidate edge and the search runs
// straight through 150,000 steps (and, when it fails, straight back).
TEST_F(ContainmentFixture, WorkingArraysBeyondOnePoolBlock) {
    constexpr int32_t n = 150000;
    Graph path;
    for (int32_t v = 0; v <= n; ++v)
        path.labels.push_back(v);
    for (int32_t v = 0; v < n; ++v)
        path.edge(v, v + 1, 1);
    ASSERT_GT(7.0 * n + 3.0 * (n + 1), static_cast<double>(kPoolBlockBytes / 4));

    // Query: the path plus a second vertex of label n joined to vertex 0.
    Graph query = path;
    query.labels.push_back(n);
    query.edge(0, n + 1, 1);
    EXPECT_TRUE(contained(path, query));

    // Closing the cycle needs an edge from 0 to the image of vertex n; the
    // query's edge of that type ends at the other vertex of label n.
    Graph cycle = path;
    cycle.edge(n, 0, 1);
    EXPECT_FALSE(contains(cycle));
    EXPECT_TRUE(contains(path)); // the same target, clean after both tests
}

// A step budget, below, at and beyond the step at which the clique bound is
// consulted, ends the test undecided after exactly the budget's steps: a
// nine-cycle in K5,5 (no odd cycle, and two colours, so the bound refutes
// nothing) takes far longer to refute. The same target then still decides
// a pair that fits.
TEST_F(ContainmentFixture, StepBudgetEndsTheTestAtItsStep) {
    Graph cycle, k55;
    cycle.labels.assign(9, 1);
    for (int32_t v = 0; v < 9; ++v)
        cycle.edge(v, (v + 1) % 9, 1);
    k55.labels.assign(10, 1);
    for (int32_t a = 0; a < 10; a += 2)
        for (int32_t b = 1; b < 10; b += 2)
            k55.edge(a, b, 1);
    const Graph path = makeGraph({1, 1, 1, 1}, {{0, 1, 1}, {1, 2, 1}, {2, 3, 1}});
    setQuery(k55);
    EXPECT_FALSE(contains(cycle));
    EXPECT_FALSE(test.undecided());
    const uint64_t unlimited = test.lastSteps();
    const uint64_t bound = ContainmentTest::kRefuteAfterSteps;
    ASSERT_GT(unlimited, bound + 2);
    for (const uint64_t budget : {uint64_t{500}, bound - 1, bound, bound + 1, unlimited}) {
        SCOPED_TRACE(budget);
        test.setStepBudget(budget);
        EXPECT_FALSE(contains(cycle));
        EXPECT_TRUE(test.undecided());
        EXPECT_EQ(test.lastSteps(), budget);
        EXPECT_TRUE(contains(path));
        EXPECT_FALSE(test.undecided());
    }
    test.setStepBudget(unlimited + 1); // outlasts the search
    EXPECT_FALSE(contains(cycle));
    EXPECT_FALSE(test.undecided());
    EXPECT_EQ(test.lastSteps(), unlimited);
}

// Database plans are made on first use by whichever thread asks, or all at
// once in a given layout; either way each is the builder's plan of its graph
// with the database's label rarities.
struct PlanStoreCase {
    const char* name;
    int32_t threads; // asking at once, or laying out
    bool laidOut;
};

class PlanStore : public ::testing::TestWithParam<PlanStoreCase> {};

size_t planWords(const int32_t* pw) {
    return plan::kHeaderWords + plan::kGroupWords * static_cast<size_t>(pw[plan::kGroupNum]) +
           static_cast<size_t>(pw[plan::kNodeNum]) +
           plan::kStepWords * static_cast<size_t>(pw[plan::kStepNum]) +
           plan::kBackWords * static_cast<size_t>(pw[plan::kBackNum]);
}

TEST_P(PlanStore, EveryPlanIsItsGraphsWhoeverMadeIt) {
    const PlanStoreCase& c = GetParam();
    std::mt19937 rng(77u);
    ChunkPool pool(ChunkPool::Mode::growing, 64);
    std::vector<GraphRecord*> graphs;
    const ov::test::RandomShape shape{1, 12, 6, 5, 3, false, false};
    for (int32_t i = 0; i < 3000; ++i) {
        const Graph g = ov::test::randomGraph(rng, shape);
        graphs.push_back(buildGraphRecord(g.labels, g.edges, pool));
    }
    LabelCounts freq;
    for (const GraphRecord* g : graphs)
        freq.add(*g);
    std::vector<std::vector<int32_t>> expected(graphs.size());
    PlanBuilder builder;
    for (size_t i = 0; i < graphs.size(); ++i) {
        std::vector<int64_t> rarity;
        for (int32_t k = 0; k < graphs[i]->lbGroupNum; ++k)
            rarity.push_back(freq.of(graphs[i]->lbGroupLbAr[k]));
        builder.build(*graphs[i], rarity.data(), expected[i]);
    }

    PatternPlans plans;
    plans.prepare(graphs, freq);
    std::vector<int32_t> order(graphs.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = static_cast<int32_t>((i * 7919) % order.size()); // every id once
    std::vector<std::vector<const int32_t*>> seen;                  // per asking thread, per graph
    if (c.laidOut) {
        (void)plans.of(5); // made before, dropped by the layout
        plans.layOut(order, c.threads);
    } else {
        // Every thread asks for every plan, each from another starting point.
        seen.resize(static_cast<size_t>(c.threads));
        std::vector<std::thread> askers;
        for (int32_t t = 0; t < c.threads; ++t)
            askers.emplace_back([&, t] {
                auto& mine = seen[static_cast<size_t>(t)];
                mine.assign(graphs.size(), nullptr);
                for (size_t i = 0; i < graphs.size(); ++i) {
                    const size_t g = (i + static_cast<size_t>(t) * 997) % graphs.size();
                    mine[g] = plans.of(static_cast<int32_t>(g));
                }
            });
        for (std::thread& a : askers)
            a.join();
    }
    for (size_t g = 0; g < graphs.size(); ++g) {
        const int32_t* pw = plans.of(static_cast<int32_t>(g));
        ASSERT_EQ(std::vector<int32_t>(pw, pw + planWords(pw)), expected[g]) << "graph " << g;
        for (const auto& mine : seen)
            ASSERT_EQ(mine[g], pw) << "graph " << g << ": one plan kept, the same for all";
    }
}

INSTANTIATE_TEST_SUITE_P(Makers, PlanStore,
                         ::testing::Values(PlanStoreCase{"OnDemandOneThread", 1, false},
                                           PlanStoreCase{"OnDemandManyThreads", 8, false},
                                           PlanStoreCase{"LaidOutOneThread", 1, true},
                                           PlanStoreCase{"LaidOutInSlices", 3, true}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace ov
