#include "engine/containment.h"

#include "query_test_support.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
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

// What a test through a plan tells: its answer, whether it ran out of steps,
// the steps it took and, when contained, the query vertex of each step.
struct Outcome {
    bool contained = false, undecided = false;
    uint64_t steps = 0;
    std::vector<int32_t> image;
    bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& o, std::ostream* os) {
    *os << (o.contained   ? "contained"
            : o.undecided ? "undecided"
                          : "not contained")
        << " after " << o.steps << " steps, image";
    for (int32_t z : o.image)
        *os << ' ' << z;
}

class BitSetFixture : public ContainmentFixture {
  protected:
    // p's plan (components first at the labels that come first) on the target.
    Outcome outcome(const Graph& p) {
        GraphRecord* rec = buildGraphRecord(p.labels, p.edges, records);
        if (!test.countsFit(*rec)) return {};
        std::vector<int64_t> rarity(static_cast<size_t>(rec->lbGroupNum));
        for (size_t g = 0; g < rarity.size(); ++g)
            rarity[g] = static_cast<int64_t>(g);
        std::vector<int32_t> plan;
        builder.build(*rec, rarity.data(), plan);
        Outcome o;
        o.contained = test.containsPlanned(plan.data(), scratch);
        o.undecided = test.undecided();
        o.steps = test.lastSteps();
        if (o.contained && test.lastImage())
            o.image.assign(test.lastImage(), test.lastImage() + plan[plan::kStepNum]);
        scratch.restore(mark);
        return o;
    }
    // The outcome of p on q with the bit sets allowed or not.
    Outcome outcome(const Graph& p, const Graph& q, bool bitSets) {
        test.setBitSets(bitSets);
        setQuery(q);
        const Outcome o = outcome(p);
        test.setBitSets(true);
        return o;
    }
};

struct BitSetCase {
    const char* name;
    ov::test::RandomShape query, pattern;
    int32_t queries, patternsPerQuery;
    // Steps a test may take (0: no limit): on wide targets, refuting a
    // perturbed large cut-out can take very long.
    uint64_t stepCap = 0;
};

void PrintTo(const BitSetCase& c, std::ostream* os) {
    *os << c.name;
}

class BitSetsAgree : public BitSetFixture, public ::testing::WithParamInterface<BitSetCase> {};

// Against the general search on the same target, the bit sets give the same
// answer in the same steps with the same image, and a budget short of the
// steps a test needs (or the case's cap) stops both at the same step.
TEST_P(BitSetsAgree, WithTheGeneralSearchAtEveryBudget) {
    const BitSetCase& c = GetParam();
    std::mt19937 rng(20261225u);
    int32_t yes = 0, stopped = 0, pairs = 0;
    for (int32_t qi = 0; qi < c.queries; ++qi) {
        const Graph q = ov::test::randomGraph(rng, c.query);
        setQuery(q);
        ASSERT_TRUE(test.bitSetsInUse()) << ov::test::graphText({q});
        for (int32_t pi = 0; pi < c.patternsPerQuery; ++pi) {
            const Graph p = pi % 2 == 0 ? ov::test::randomSubgraph(rng, q, pi % 4 == 0)
                                        : ov::test::randomGraph(rng, c.pattern);
            test.setStepBudget(c.stepCap);
            const Outcome whole = outcome(p, q, false);
            test.setStepBudget(0);
            ASSERT_TRUE(c.stepCap > 0 || !whole.undecided);
            for (const uint64_t budget :
                 {c.stepCap, uint64_t{1}, whole.steps / 2, whole.steps - 1, whole.steps}) {
                test.setStepBudget(budget);
                const Outcome general = outcome(p, q, false), bitSets = outcome(p, q, true);
                test.setStepBudget(0);
                ASSERT_EQ(bitSets, general) << "budget " << budget << ", query " << qi << ":\n"
                                            << ov::test::graphText({q}) << "pattern " << pi << ":\n"
                                            << ov::test::graphText({p});
                stopped += general.undecided;
            }
            yes += whole.contained;
            ++pairs;
        }
    }
    // Both outcomes and stopped searches must be well represented.
    EXPECT_GT(yes, pairs / 10);
    EXPECT_LT(yes, pairs - pairs / 10);
    EXPECT_GT(stopped, pairs / 4);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, BitSetsAgree,
    ::testing::Values(
        BitSetCase{"Small", {2, 12, 6, 3, 2, true, true}, {2, 6, 3, 3, 2, true, true}, 200, 20},
        // Both sides of each step in the words per mask (1, 2, 4) up to
        // the largest target.
        BitSetCase{
            "Near64Vertices", {56, 72, 30, 3, 3, true, true}, {3, 9, 3, 3, 3, true, true}, 60, 20},
        BitSetCase{"Near128Vertices",
                   {120, 136, 60, 3, 3, true, true},
                   {3, 9, 3, 3, 3, true, true},
                   30,
                   20,
                   70000},
        BitSetCase{"Near256Vertices",
                   {240, 256, 120, 3, 3, true, true},
                   {3, 9, 3, 3, 3, true, true},
                   16,
                   16,
                   70000},
        // Many candidates per step: long searches with much backtracking.
        BitSetCase{
            "DenseOneLabel", {12, 30, 60, 1, 1, true, true}, {4, 10, 8, 1, 1, true, true}, 40, 20},
        BitSetCase{
            "Disconnected", {4, 40, 20, 3, 2, true, false}, {2, 8, 4, 3, 2, true, false}, 80, 20}),
    [](const auto& info) { return std::string(info.param.name); });

// A plan whose bound passes every number a double holds (a path of 500
// vertices, then a vertex with seven more neighbours, which leaves no
// candidate past the sixth on a target of degree 7) has no bound, and no
// budget is surely enough for it.
TEST_F(ContainmentFixture, StepBoundOfAHugePlanIsUnknown) {
    Graph huge;
    huge.labels.assign(508, 1);
    for (int32_t v = 0; v + 1 < 500; ++v)
        huge.edge(v, v + 1, 1);
    for (int32_t leaf = 500; leaf < 508; ++leaf)
        huge.edge(499, leaf, 1);
    Graph target;
    target.labels.assign(8, 1);
    for (int32_t leaf = 1; leaf < 8; ++leaf)
        target.edge(0, leaf, 1);
    setQuery(target);
    GraphRecord* rec = buildGraphRecord(huge.labels, huge.edges, records);
    const std::vector<int64_t> rarity(static_cast<size_t>(rec->lbGroupNum), 0);
    std::vector<int32_t> plan;
    builder.build(*rec, rarity.data(), plan);
    EXPECT_EQ(test.stepBound(plan.data()), UINT64_MAX);
    test.setStepBudget(UINT64_MAX);
    EXPECT_FALSE(test.endsWithinBudget(plan.data()));
    test.setStepBudget(0);
    EXPECT_TRUE(test.endsWithinBudget(plan.data()));
}

class StepBound : public ContainmentFixture, public ::testing::WithParamInterface<RandomCase> {};

// The step bound of a plan holds for every search, contained or not, with
// bit sets and with the general search (targets with self-loops or parallel
// edges), and a budget above it never leaves a pair undecided. Small
// patterns get bounds that are of use.
TEST_P(StepBound, HoldsForEverySearch) {
    const RandomCase& c = GetParam();
    std::mt19937 rng(20270103u);
    int32_t pairs = 0, bounded = 0;
    for (int32_t qi = 0; qi < c.queries; ++qi) {
        const Graph q = ov::test::randomGraph(rng, c.query);
        setQuery(q);
        for (int32_t pi = 0; pi < c.patternsPerQuery; ++pi) {
            const Graph p = pi % 2 == 0 ? ov::test::randomSubgraph(rng, q, pi % 4 == 0)
                                        : ov::test::randomGraph(rng, c.pattern);
            GraphRecord* rec = buildGraphRecord(p.labels, p.edges, records);
            if (!test.countsFit(*rec)) continue;
            std::vector<int64_t> rarity(static_cast<size_t>(rec->lbGroupNum));
            for (size_t g = 0; g < rarity.size(); ++g)
                rarity[g] = static_cast<int64_t>(rng() % 4);
            std::vector<int32_t> plan;
            builder.build(*rec, rarity.data(), plan);
            test.setStepBudget(0);
            test.containsPlanned(plan.data(), scratch);
            scratch.restore(mark);
            const uint64_t steps = test.lastSteps(), bound = test.stepBound(plan.data());
            ASSERT_LE(steps, bound) << ov::test::graphText({q}) << "pattern:\n"
                                    << ov::test::graphText({p});
            ++pairs;
            if (bound == UINT64_MAX) continue;
            ++bounded;
            for (const uint64_t budget : {bound, bound + 1, bound * 2}) {
                test.setStepBudget(budget);
                if (!test.endsWithinBudget(plan.data())) continue;
                test.containsPlanned(plan.data(), scratch);
                scratch.restore(mark);
                ASSERT_FALSE(test.undecided()) << "budget " << budget;
            }
            test.setStepBudget(steps);
            EXPECT_FALSE(steps > 0 && test.endsWithinBudget(plan.data()))
                << "a budget of the steps the search takes, " << steps << ", is not surely enough";
        }
    }
    test.setStepBudget(0);
    EXPECT_GT(bounded, pairs / 2);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, StepBound,
    ::testing::Values(
        RandomCase{
            "ConnectedSimple", {3, 12, 4, 3, 2, true, true}, {2, 8, 2, 3, 2, true, true}, 100, 30},
        RandomCase{
            "OneLabelDense", {6, 14, 30, 1, 1, true, true}, {2, 7, 6, 1, 1, true, true}, 60, 20},
        RandomCase{"ParallelEdgesAndLoops",
                   {2, 9, 6, 2, 2, false, true},
                   {1, 6, 4, 2, 2, false, true},
                   100,
                   30},
        RandomCase{"Disconnected",
                   {3, 12, 6, 2, 2, false, false},
                   {2, 7, 3, 2, 2, false, false},
                   100,
                   30}),
    [](const auto& info) { return std::string(info.param.name); });

// Which targets the bit sets take: at most 256 vertices, no self-loop, no
// parallel edges of one label, vertex labels within a span of 4096 and edge
// labels within 64. Each target still decides its patterns as the general
// search does, including those that need its last vertex (the only one of
// the largest label, so the last of the record: the top bit of the last
// word at 64, 128 and 256 vertices, the first bit of a word at 65 and 129).
struct WidthCase {
    const char* name;
    Graph query;
    bool bitSets;
};

void PrintTo(const WidthCase& c, std::ostream* os) {
    *os << c.name;
}

// A path of n vertices, labels 1 and 2 alternating, edge labels 1 and 2
// alternating, but the last vertex of label 9.
Graph pathEndingAtNine(int32_t n) {
    Graph g;
    for (int32_t v = 0; v < n; ++v)
        g.labels.push_back(v == n - 1 ? 9 : 1 + v % 2);
    for (int32_t v = 0; v + 1 < n; ++v)
        g.edge(v, v + 1, 1 + v % 2);
    return g;
}

std::vector<WidthCase> widthCases() {
    auto with = [](Graph g, std::vector<std::array<int32_t, 3>> extra) {
        for (const auto& e : extra)
            g.edge(e[0], e[1], e[2]);
        return g;
    };
    auto relabel = [](Graph g, int32_t v, int32_t lb) {
        g.labels[static_cast<size_t>(v)] = lb;
        return g;
    };
    const Graph ten = pathEndingAtNine(10);
    return {
        {"Vertices63", pathEndingAtNine(63), true},
        {"Vertices64", pathEndingAtNine(64), true},
        {"Vertices65", pathEndingAtNine(65), true},
        {"Vertices127", pathEndingAtNine(127), true},
        {"Vertices128", pathEndingAtNine(128), true},
        {"Vertices129", pathEndingAtNine(129), true},
        {"Vertices255", pathEndingAtNine(255), true},
        {"Vertices256", pathEndingAtNine(256), true},
        {"Vertices257", pathEndingAtNine(257), false},
        {"Vertices64WithChords", with(pathEndingAtNine(64), {{63, 0, 1}, {63, 31, 2}, {0, 62, 3}}),
         true},
        // Chords across the words (bits 0, 63, 64, 127 of two), none of them a
        // second way to the last vertex for the patterns below.
        {"Vertices128WithChords",
         with(pathEndingAtNine(128), {{127, 0, 1}, {127, 63, 2}, {64, 127, 3}, {0, 64, 3}}), true},
        {"Vertices256WithChords",
         with(pathEndingAtNine(256), {{255, 0, 1}, {255, 191, 2}, {128, 255, 3}, {64, 192, 3}}),
         true},
        {"SelfLoop", with(ten, {{4, 4, 1}}), false},
        {"ParallelEdgesOfOneLabel", with(ten, {{3, 4, 2}}), false},
        {"ParallelEdgesOfTwoLabels", with(ten, {{3, 4, 1}}), true},
        {"VertexLabelsSpan4096", relabel(ten, 0, 4096), true},
        {"VertexLabelsSpan4097", relabel(ten, 0, 4097), false},
        {"EdgeLabelsSpan64", with(ten, {{0, 2, 64}}), true},
        {"EdgeLabelsSpan65", with(ten, {{0, 2, 65}}), false},
    };
}

class BitSetWidth : public BitSetFixture, public ::testing::WithParamInterface<WidthCase> {};

TEST_P(BitSetWidth, TakenOnlyWhereTheyFitAndDecideAsTheGeneralSearch) {
    const WidthCase& c = GetParam();
    const Graph& q = c.query;
    const int32_t n = q.nodeNum();
    setQuery(q);
    EXPECT_EQ(test.bitSetsInUse(), c.bitSets);
    test.setBitSets(false);
    setQuery(q);
    EXPECT_FALSE(test.bitSetsInUse());
    test.setBitSets(true);

    // The last vertex with its edge, the whole target, the edge of the
    // wrong label, and a star at the last vertex's neighbour that needs one
    // more of its other neighbours.
    const int32_t lastEdge = 1 + (n - 2) % 2, inner = q.labels[static_cast<size_t>(n - 3)];
    const Graph tail = makeGraph({q.labels[static_cast<size_t>(n - 2)], 9}, {{0, 1, lastEdge}});
    Graph wrongTail = tail;
    wrongTail.edges[2] = 3 - lastEdge;
    Graph star = tail;
    star.labels.insert(star.labels.end(), {inner, inner});
    star.edge(0, 2, 3 - lastEdge).edge(0, 3, 3 - lastEdge);
    const std::vector<std::pair<Graph, bool>> patterns = {
        {tail, true}, {q, true}, {wrongTail, false}, {star, false}};
    for (size_t i = 0; i < patterns.size(); ++i) {
        const auto& [p, expected] = patterns[i];
        const Outcome general = outcome(p, q, false), bitSets = outcome(p, q, true);
        EXPECT_EQ(bitSets.contained, expected) << "pattern " << i;
        EXPECT_EQ(bitSets, general) << "pattern " << i;
        setQuery(q);
        EXPECT_EQ(contains(p), expected) << "pattern " << i << " with its own plan";
    }
    // Cut-outs that keep the last vertex or lose it, within a budget: on a
    // long path some take long to refute.
    std::mt19937 rng(64u);
    test.setStepBudget(20000);
    for (int32_t i = 0; i < 40; ++i) {
        const Graph p = ov::test::randomSubgraph(rng, q, i % 3 == 0);
        ASSERT_EQ(outcome(p, q, true), outcome(p, q, false)) << ov::test::graphText({p});
    }
    test.setStepBudget(0);
}

INSTANTIATE_TEST_SUITE_P(Targets, BitSetWidth, ::testing::ValuesIn(widthCases()),
                         [](const auto& info) { return std::string(info.param.name); });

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
// a pair that fits. A set cancel flag ends the test at its first check.
// Both with the target's bit sets and with the general search.
class BudgetAndCancel : public ContainmentFixture, public ::testing::WithParamInterface<bool> {
  protected:
    void SetUp() override {
        cycle.labels.assign(9, 1);
        for (int32_t v = 0; v < 9; ++v)
            cycle.edge(v, (v + 1) % 9, 1);
        k55.labels.assign(10, 1);
        for (int32_t a = 0; a < 10; a += 2)
            for (int32_t b = 1; b < 10; b += 2)
                k55.edge(a, b, 1);
        test.setBitSets(GetParam());
        setQuery(k55);
        ASSERT_EQ(test.bitSetsInUse(), GetParam());
    }
    Graph cycle, k55;
    const Graph path = makeGraph({1, 1, 1, 1}, {{0, 1, 1}, {1, 2, 1}, {2, 3, 1}});
};

TEST_P(BudgetAndCancel, StepBudgetEndsTheTestAtItsStep) {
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

TEST_P(BudgetAndCancel, CancelEndsTheTestAtItsNextCheck) {
    std::atomic<bool> cancel{false};
    test.setCancel(&cancel);
    EXPECT_FALSE(contains(cycle));
    EXPECT_FALSE(test.undecided());
    const uint64_t unlimited = test.lastSteps();
    ASSERT_GT(unlimited, ContainmentTest::kCancelEvery);
    cancel = true;
    EXPECT_FALSE(contains(cycle));
    EXPECT_TRUE(test.undecided());
    EXPECT_EQ(test.lastSteps(), ContainmentTest::kCancelEvery);
    // A shorter test meets no check.
    EXPECT_TRUE(contains(path));
    EXPECT_FALSE(test.undecided());
    // A budget short of the first check stops the test first.
    test.setStepBudget(ContainmentTest::kCancelEvery - 7);
    EXPECT_FALSE(contains(cycle));
    EXPECT_EQ(test.lastSteps(), ContainmentTest::kCancelEvery - 7);
    test.setCancel(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Searches, BudgetAndCancel, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "BitSets" : "General"; });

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

// Plans of up to 64 vertices order their steps with bit sets, larger ones
// with a heap: both must give the same order. A graph padded with isolated
// vertices of a new, largest label past 64 vertices takes the heap and keeps
// the numbers of its other vertices, so its steps and back edges must be
// those of the graph as it is. Rarities with ties test every tie-break.
TEST(PlanOrder, BitSetsOrderAsTheHeapDoes) {
    std::mt19937 rng(6464u);
    const std::vector<ov::test::RandomShape> shapes = {
        {2, 12, 8, 3, 2, false, true},   // loops and parallel edges
        {30, 64, 20, 4, 3, true, true},  // up to the last vertex a set holds
        {10, 64, 30, 2, 2, true, false}, // components, isolated vertices
    };
    ChunkPool pool(ChunkPool::Mode::growing, 64);
    PlanBuilder builder;
    int32_t compared = 0;
    for (const auto& shape : shapes)
        for (int32_t i = 0; i < 150; ++i) {
            const Graph g = ov::test::randomGraph(rng, shape);
            Graph padded = g;
            padded.labels.resize(65 + static_cast<size_t>(i % 3), 99);
            const GraphRecord* r = buildGraphRecord(g.labels, g.edges, pool);
            const GraphRecord* pr = buildGraphRecord(padded.labels, padded.edges, pool);
            std::vector<int64_t> rarity;
            for (int32_t k = 0; k < r->lbGroupNum; ++k)
                rarity.push_back(static_cast<int64_t>(rng() % 3));
            std::vector<int32_t> plan, paddedPlan;
            builder.build(*r, rarity.data(), plan);
            rarity.push_back(0);
            builder.build(*pr, rarity.data(), paddedPlan);
            const int32_t* steps = plan::steps(plan.data());
            const int32_t* paddedSteps = plan::steps(paddedPlan.data());
            const size_t tail = static_cast<size_t>(plan.data() + plan.size() - steps);
            ASSERT_EQ(paddedPlan.data() + paddedPlan.size() - paddedSteps,
                      static_cast<std::ptrdiff_t>(tail));
            ASSERT_TRUE(std::equal(steps, steps + tail, paddedSteps)) << ov::test::graphText({g});
            compared += plan[plan::kStepNum] > 1;
        }
    EXPECT_GT(compared, 300);
}

} // namespace
} // namespace ov
