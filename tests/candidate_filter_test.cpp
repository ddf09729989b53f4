#include "engine/candidate_filter.h"
#include "engine/query_processor.h"

#include "posting_list_filter.h"
#include "query_test_support.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

namespace ov {
namespace {

using ov::test::Graph;
using ov::test::makeGraph;
using Type = std::array<int32_t, 3>;

std::set<Type> typesOf(const Graph& g) {
    std::set<Type> out;
    for (int32_t e = 0; e < g.edgeNum(); ++e) {
        int32_t a = g.labels[static_cast<size_t>(g.edges[3 * e])];
        int32_t b = g.labels[static_cast<size_t>(g.edges[3 * e + 1])];
        out.insert({std::min(a, b), g.edges[3 * e + 2], std::max(a, b)});
    }
    return out;
}

// A loaded index and the filters run on it for one query at a time.
class FilterFixture : public ::testing::Test {
  protected:
    void load(const std::vector<Graph>& graphs,
              const std::vector<ov::test::Feature>& features = {}) {
        db = graphs;
        image = ov::test::buildIndexImage(db, features);
        const auto paths = ov::test::writeIndexFiles(dir, image);
        ASSERT_TRUE(qp.loadIndex(paths.idx.c_str(), paths.idb.c_str())) << qp.error();
    }
    GraphRecord* record(const Graph& g) {
        return buildGraphRecord(g.labels, g.edges, qp.queryPool());
    }
    // The graphs left at -1 after the chosen filters: the posting lists of
    // the types the query lacks, the graph lists of the features it lacks.
    std::vector<int32_t> candidates(const Graph& query, bool byTypes, bool byFeatures) {
        ChunkPool& scratch = qp.workspace().scratchPool;
        ContainmentTest& test = qp.workspace().containment;
        qp.queryPool().rewind();
        scratch.rewind();
        GraphRecord* q = record(query);
        std::vector<int32_t> cand(db.size(), -1);
        if (byTypes) ov::test::postingListFilter(qp.index(), *q, cand.data(), scratch);
        test.setTarget(*q, scratch);
        std::vector<int32_t> failed;
        if (byFeatures)
            featureTests +=
                featureFilter(qp.index(), cand.data(), test, scratch, scratch.mark(), failed);
        std::vector<int32_t> out;
        for (size_t g = 0; g < cand.size(); ++g) {
            EXPECT_TRUE(cand[g] == -1 || cand[g] == 0);
            if (cand[g] == -1) out.push_back(static_cast<int32_t>(g));
        }
        return out;
    }
    // How many candidates the query loop finds for the query, reaching them
    // through the candidate index instead of the filters above.
    int64_t loopCandidates(const Graph& query) {
        qp.queryPool().rewind();
        GraphRecord* q = record(query);
        QueryStats st;
        std::vector<int32_t> ids;
        QueryWorkspace& work = qp.workspace();
        work.answer(qp.prepared(), *q, QueryOptions{}, st, ids);
        EXPECT_TRUE(std::all_of(work.candAr.begin(), work.candAr.end(), [](int32_t v) {
            return v == -1;
        })) << "feature exclusions left behind";
        return st.candidatesTested;
    }
    // What the edge-type filter must leave: the graphs whose edge types all
    // occur in the query.
    std::vector<int32_t> typeSubsets(const Graph& query) {
        const std::set<Type> held = typesOf(query);
        std::vector<int32_t> out;
        for (size_t g = 0; g < db.size(); ++g) {
            const std::set<Type> t = typesOf(db[g]);
            if (std::includes(held.begin(), held.end(), t.begin(), t.end()))
                out.push_back(static_cast<int32_t>(g));
        }
        return out;
    }

    ov::test::TempDir dir;
    QueryProcessor qp;
    int64_t featureTests = 0; // run by candidates()
    std::vector<Graph> db;
    ov::test::IndexImage image;
};

const std::vector<Graph> kTypeDb = {
    makeGraph({1, 2}, {{0, 1, 5}}),                             // A
    makeGraph({1, 2, 3}, {{0, 1, 5}, {1, 2, 6}}),               // A B
    makeGraph({2, 3}, {{0, 1, 6}}),                             // B
    makeGraph({3, 3}, {{0, 1, 7}}),                             // C
    makeGraph({1, 2, 1}, {{0, 1, 5}, {2, 1, 5}}),               // A twice
    makeGraph({4, 4, 1}, {{0, 1, 8}, {1, 2, 8}}),               // D E
    makeGraph({3, 3, 2, 1}, {{0, 1, 7}, {1, 2, 6}, {2, 3, 5}}), // C B A
};

struct TypeCase {
    const char* name;
    Graph query;
    std::vector<int32_t> expected;
};

void PrintTo(const TypeCase& c, std::ostream* os) {
    *os << c.name;
}

class EdgeTypeFilter : public FilterFixture, public ::testing::WithParamInterface<TypeCase> {};

TEST_P(EdgeTypeFilter, LeavesTheGraphsWhoseTypesTheQueryHolds) {
    ASSERT_NO_FATAL_FAILURE(load(kTypeDb));
    const TypeCase& c = GetParam();
    ASSERT_EQ(typeSubsets(c.query), c.expected) << "case table is wrong";
    EXPECT_EQ(candidates(c.query, true, false), c.expected);
    EXPECT_EQ(loopCandidates(c.query), static_cast<int64_t>(c.expected.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EdgeTypeFilter,
    ::testing::Values(TypeCase{"HoldsEveryType",
                               makeGraph({1, 2, 3, 3, 4, 4},
                                         {{0, 1, 5}, {1, 2, 6}, {2, 3, 7}, {4, 5, 8}, {5, 0, 8}}),
                               {0, 1, 2, 3, 4, 5, 6}},
                      TypeCase{"HoldsNoTypeOfTheIndex", makeGraph({9, 9}, {{0, 1, 9}}), {}},
                      // The query has one edge of type A; the filter does not count.
                      TypeCase{"CountsAreNotLookedAt", makeGraph({1, 2}, {{0, 1, 5}}), {0, 4}},
                      TypeCase{
                          "UnknownTypesAndOrderDoNotMatter",
                          makeGraph({3, 9, 2, 1}, {{0, 2, 6}, {1, 1, 9}, {3, 2, 5}, {1, 3, 4}}),
                          {0, 1, 2, 4}},
                      TypeCase{"OnlyCAndB", makeGraph({3, 3, 2}, {{0, 1, 7}, {1, 2, 6}}), {2, 3}}),
    [](const auto& info) { return std::string(info.param.name); });

// The first and the last type index, alone and together: the walk over the
// type indexes must apply every list before, between and after them, and
// none of a type the query holds. Every type also has a graph of its own.
TEST_F(FilterFixture, FirstAndLastTypeIndex) {
    auto edgeOf = [](const Type& t) { return makeGraph({t[0], t[2]}, {{0, 1, t[1]}}); };
    std::vector<Graph> graphs = kTypeDb;
    std::set<Type> all;
    for (const Graph& g : kTypeDb)
        for (const Type& t : typesOf(g))
            all.insert(t);
    for (const Type& t : all)
        graphs.push_back(edgeOf(t));
    ASSERT_NO_FATAL_FAILURE(load(graphs));
    const Graph first = edgeOf(image.types.front()), last = edgeOf(image.types.back());
    EXPECT_EQ(candidates(first, true, false), typeSubsets(first));
    EXPECT_EQ(candidates(last, true, false), typeSubsets(last));
    Graph both = first;
    both.labels.insert(both.labels.end(), last.labels.begin(), last.labels.end());
    both.edge(2, 3, last.edges[2]);
    EXPECT_EQ(candidates(both, true, false), typeSubsets(both));
    EXPECT_GE(typeSubsets(both).size(), 2u);
}

TEST_F(FilterFixture, RandomQueriesAgreeWithTheSubsetRule) {
    std::mt19937 rng(3);
    std::vector<Graph> graphs;
    for (int i = 0; i < 80; ++i)
        graphs.push_back(ov::test::randomGraph(rng, {2, 5, 2, 4, 3, true, true}));
    ASSERT_NO_FATAL_FAILURE(load(graphs));
    int32_t nonTrivial = 0;
    for (int i = 0; i < 300; ++i) {
        const Graph q = ov::test::randomGraph(rng, {3, 12, 8, 4, 3, false, i % 2 == 0});
        const auto expected = typeSubsets(q);
        ASSERT_EQ(candidates(q, true, false), expected) << ov::test::graphText({q});
        ASSERT_EQ(loopCandidates(q), static_cast<int64_t>(expected.size()))
            << ov::test::graphText({q});
        nonTrivial += !expected.empty() && expected.size() < db.size();
    }
    EXPECT_GT(nonTrivial, 100);
}

// More index edge types than the type mask has bits: graphs whose types
// share a bit with a type the query holds are turned away by their types.
TEST_F(FilterFixture, TypesBeyondTheMaskBitsAreCheckedExactly) {
    std::vector<Graph> graphs;
    for (int32_t e = 1; e <= 300; ++e)
        graphs.push_back(makeGraph({1, 2}, {{0, 1, e}}));
    graphs.push_back(makeGraph({1, 2, 2}, {{0, 1, 1}, {0, 2, 129}}));
    ASSERT_NO_FATAL_FAILURE(load(graphs));
    ASSERT_GT(image.types.size(), 256u);
    for (const Graph& q : {makeGraph({1, 2}, {{0, 1, 129}}), makeGraph({1, 2}, {{0, 1, 257}}),
                           makeGraph({1, 2, 2}, {{0, 1, 1}, {0, 2, 129}}),
                           makeGraph({1, 2, 2, 2}, {{0, 1, 2}, {0, 2, 130}, {0, 3, 258}})}) {
        const auto expected = typeSubsets(q);
        EXPECT_EQ(loopCandidates(q), static_cast<int64_t>(expected.size()))
            << ov::test::graphText({q});
    }
}

// The count masks in the query loop leave every answer and, under a step
// budget, every undecided pair as the search of every graph finds them.
TEST_F(FilterFixture, CountMasksKeepAnswersAndUndecidedPairs) {
    std::mt19937 rng(8);
    std::vector<Graph> graphs;
    for (int i = 0; i < 150; ++i)
        graphs.push_back(ov::test::randomGraph(rng, {2, 7, 4, 3, 2, i % 2 == 0, true}));
    ASSERT_NO_FATAL_FAILURE(load(graphs));
    QueryWorkspace& work = qp.workspace();
    auto run = [&](const GraphRecord& q, bool filtered, uint64_t steps, QueryStats& st) {
        QueryOptions o;
        o.edgeTypeFilter = filtered;
        o.maxSteps = steps;
        std::vector<int32_t> ids;
        work.answer(qp.prepared(), q, o, st, ids);
        std::vector<std::pair<int32_t, uint64_t>> undecided;
        for (const UndecidedPair& u : work.undecided)
            undecided.push_back({u.graph, u.steps});
        return std::pair(ids, undecided);
    };
    QueryStats filteredStats, allStats;
    int64_t undecidedNum = 0;
    for (int i = 0; i < 120; ++i) {
        const Graph query = ov::test::randomGraph(rng, {4, 14, 10, 3, 2, i % 3 == 0, true});
        qp.queryPool().rewind();
        const GraphRecord* q = record(query);
        for (uint64_t steps :
             {uint64_t{0}, uint64_t{1}, uint64_t{3}, uint64_t{40}, uint64_t{1000}}) {
            const auto filtered = run(*q, true, steps, filteredStats);
            ASSERT_EQ(filtered, run(*q, false, steps, allStats)) << ov::test::graphText({query});
            undecidedNum += static_cast<int64_t>(filtered.second.size());
        }
    }
    EXPECT_GT(undecidedNum, 50);
    EXPECT_LT(filteredStats.searches, allStats.searches);
}

// The feature filter excludes what a feature's graph list names whenever the
// query does not contain the feature, whatever the graphs themselves hold.
TEST_F(FilterFixture, FeatureNotContainedExcludesItsGraphList) {
    ASSERT_NO_FATAL_FAILURE(
        load(kTypeDb, {{makeGraph({1, 2}, {{0, 1, 5}}), {0, 1, 4}},
                       {makeGraph({2, 3, 3}, {{0, 1, 6}, {1, 2, 7}}), {2, 3}}}));
    // Holds A only: feature 0 is contained, feature 1 is not.
    EXPECT_EQ(candidates(makeGraph({1, 2}, {{0, 1, 5}}), false, true),
              (std::vector<int32_t>{0, 1, 4, 5, 6}));
    // Holds B and C apart, not the path: graphs 2 and 3 go although each of
    // them is contained in the query.
    const Graph apart = makeGraph({2, 3, 3, 3}, {{0, 1, 6}, {2, 3, 7}});
    EXPECT_EQ(candidates(apart, false, true), (std::vector<int32_t>{5, 6}));
    EXPECT_EQ(candidates(apart, true, true), std::vector<int32_t>{});
    // Holds both features.
    EXPECT_EQ(candidates(makeGraph({1, 2, 3, 3}, {{0, 1, 5}, {1, 2, 6}, {2, 3, 7}}), false, true),
              (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(featureTests, 8);

    // The query loop excludes the same graphs: here graphs 2 and 3 by
    // feature 1 although the query holds their types.
    EXPECT_EQ(loopCandidates(apart), 0);
    const Graph typesApart = makeGraph({1, 2, 3, 3, 3}, {{0, 1, 5}, {1, 2, 6}, {3, 4, 7}});
    ASSERT_EQ(candidates(typesApart, true, true), (std::vector<int32_t>{0, 1, 4, 6}));
    EXPECT_EQ(loopCandidates(typesApart), 4);
}

// A failed internal check inside the engine ends the call with an error of
// kind internal, the process goes on: here an index whose loader never made
// the graphs' candidate entries.
TEST(CandidateIndexCheck, IndexWithoutEntriesThrowsAnInternalError) {
    QueryIndex damaged;
    damaged.databaseSize = 2;
    CandidateIndex candidates;
    try {
        candidates.build(damaged);
        ADD_FAILURE() << "no error";
    } catch (const ErrorException& e) {
        EXPECT_EQ(e.error.kind, ErrorKind::internal);
        EXPECT_EQ(e.error.message(), "bug: candidate index built without the graphs' entries");
    }
}

} // namespace
} // namespace ov
