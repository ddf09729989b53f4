#include "engine/containment.h"
#include "engine/count_mask.h"

#include "query_test_support.h"

#include <gtest/gtest.h>

#include <random>

namespace ov {
namespace {

using ov::test::Graph;
using ov::test::makeGraph;

class CountMaskTest : public ::testing::Test {
  protected:
    CountMask maskOf(const Graph& g, bool neighbours = true) {
        CountMask m;
        maker.build(*buildGraphRecord(g.labels, g.edges, pool), m.w.data(), neighbours);
        return m;
    }
    // The query's mask as the loop makes it under a step budget: the
    // neighbour part passes everything.
    CountMask degreePartOf(const Graph& g) { return maskOf(g, false); }

    ChunkPool pool{ChunkPool::Mode::growing, 64};
    CountMaskBuilder maker;
};

TEST_F(CountMaskTest, EveryMaskHasBitZeroAndFitsItself) {
    for (const Graph& g : {makeGraph({4}, {}), makeGraph({1, 2}, {{0, 1, 3}}),
                           makeGraph({1, 1}, {{0, 0, 2}, {0, 1, 2}, {0, 1, 2}})}) {
        const CountMask m = maskOf(g);
        EXPECT_EQ(m.w[0] & 1, 1u);
        EXPECT_TRUE(m.within(m.w.data()));
    }
}

// Counts decide, not only kinds: the query below has each vertex and edge
// kind of the pattern, too few times.
TEST_F(CountMaskTest, TooFewVerticesOfAKindAreSeen) {
    struct Case {
        const char* name;
        Graph pattern, query;
        bool degreePartRejects;
    };
    const Case cases[] = {
        {"two vertices of a label", makeGraph({1, 1}, {}), makeGraph({1, 2}, {{0, 1, 1}}), true},
        {"a vertex of degree 2", makeGraph({1, 1, 1}, {{0, 1, 1}, {1, 2, 1}}),
         makeGraph({1, 1, 1, 1}, {{0, 1, 1}, {2, 3, 1}}), true},
        // Degrees fit; one vertex with two neighbours of label 2 is missing.
        {"two neighbours of one class", makeGraph({1, 2, 2}, {{0, 1, 1}, {0, 2, 1}}),
         makeGraph({1, 2, 2, 3}, {{0, 1, 1}, {0, 3, 1}, {2, 3, 1}}), false},
        // A parallel edge counts as two ends.
        {"a parallel edge", makeGraph({1, 2}, {{0, 1, 1}, {0, 1, 1}}),
         makeGraph({1, 2, 2, 3}, {{0, 1, 1}, {0, 2, 1}, {1, 3, 1}}), false},
    };
    for (const Case& c : cases) {
        ASSERT_FALSE(ov::test::bruteContains(c.pattern, c.query)) << c.name;
        const CountMask p = maskOf(c.pattern);
        EXPECT_FALSE(p.within(maskOf(c.query).w.data())) << c.name;
        EXPECT_EQ(!p.within(degreePartOf(c.query).w.data()), c.degreePartRejects) << c.name;
    }
}

// No pattern contained in a query is turned away, whatever its self-loops
// and parallel edges; and the masks do turn many others away.
TEST_F(CountMaskTest, ContainedPatternsAlwaysFit) {
    std::mt19937 rng(11);
    int32_t rejected = 0, notContained = 0;
    for (int i = 0; i < 600; ++i) {
        const Graph q = ov::test::randomGraph(rng, {2, 14, 8, 4, 3, i % 3 == 0, true});
        const Graph p = i % 2 ? ov::test::randomSubgraph(rng, q, i % 4 == 1)
                              : ov::test::randomGraph(rng, {1, 6, 3, 4, 3, i % 3 == 0, true});
        const bool contained = ov::test::bruteContains(p, q);
        const bool fits = maskOf(p).within(maskOf(q).w.data());
        if (contained)
            ASSERT_TRUE(fits) << ov::test::graphText({p, q});
        else
            ++notContained, rejected += !fits;
        pool.rewind();
    }
    EXPECT_GT(rejected, notContained / 3);
}

// What the degree part turns away, the containment test's label check
// rejects before its first step: such a graph is never undecided, whatever
// the step budget.
TEST_F(CountMaskTest, DegreePartRejectsOnlyBeforeAnyStep) {
    std::mt19937 rng(5);
    ChunkPool scratch{ChunkPool::Mode::rewinding, 64};
    ContainmentTest test;
    test.setStepBudget(1);
    int32_t rejected = 0;
    for (int i = 0; i < 800; ++i) {
        const Graph q = ov::test::randomGraph(rng, {2, 10, 6, 3, 2, i % 2 == 0, true});
        const Graph p = ov::test::randomGraph(rng, {1, 7, 4, 3, 2, i % 2 == 0, i % 3 != 0});
        if (maskOf(p).within(degreePartOf(q).w.data())) {
            pool.rewind();
            continue;
        }
        ++rejected;
        scratch.rewind();
        test.setTarget(*buildGraphRecord(q.labels, q.edges, pool), scratch);
        const ChunkPool::Mark mark = scratch.mark();
        EXPECT_FALSE(test.contains(*buildGraphRecord(p.labels, p.edges, pool), scratch))
            << ov::test::graphText({p, q});
        scratch.restore(mark);
        EXPECT_FALSE(test.undecided());
        EXPECT_EQ(test.lastSteps(), 0u) << ov::test::graphText({p, q});
        pool.rewind();
    }
    EXPECT_GT(rejected, 100);
}

} // namespace
} // namespace ov
