// Lists of graph ids in one shared array: growing in place and by moving,
// the lists laid out at once, and their inverse.
#include "engine/graph_lists.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

std::vector<int32_t> listOf(const ov::GraphLists& l, size_t i) {
    return {l[i].begin(), l[i].end()};
}

void expectLists(const ov::GraphLists& l, const std::vector<std::vector<int32_t>>& want,
                 const std::string& when) {
    ASSERT_EQ(l.listNum(), want.size()) << when;
    size_t total = 0;
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(listOf(l, i), want[i]) << when << ", list " << i;
        EXPECT_EQ(l.size(i), want[i].size()) << when << ", list " << i;
        EXPECT_EQ(l.empty(i), want[i].empty()) << when << ", list " << i;
        total += want[i].size();
    }
    EXPECT_EQ(l.total(), total) << when;
}

// A list that outgrows its room moves to the end, or grows where it is when
// it is the last one; either way the other lists keep their ids.
TEST(GraphLists, GrowingAListLeavesItsNeighboursAlone) {
    ov::GraphLists l;
    l.reset(3);
    const int32_t a[] = {4, 5}, b[] = {6};
    l.set(0, a, 2);
    l.set(1, b, 1);
    l.push(0, 7); // not the last: moves behind list 1
    expectLists(l, {{4, 5, 7}, {6}, {}}, "list 0 moved");
    l.push(0, 8); // now the last, with room left
    l.push(0, 9);
    l.push(0, 10); // the last without room: grows in place
    l.push(1, 11);
    l.push(2, 12);
    expectLists(l, {{4, 5, 7, 8, 9, 10}, {6, 11}, {12}}, "after pushes to every list");
    l.set(0, b, 1); // shorter: stays where it is
    l.reserve(2, 40);
    expectLists(l, {{6}, {6, 11}, {12}}, "after set and reserve");
}

// Random sets, pushes and reserves against a vector per list, enough of them
// that the stale copies are dropped many times over.
TEST(GraphLists, RandomGrowthMatchesAVectorPerList) {
    std::mt19937 rng(11);
    constexpr size_t kLists = 300;
    ov::GraphLists l;
    l.reset(kLists);
    std::vector<std::vector<int32_t>> want(kLists);
    for (int step = 0; step < 40000; ++step) {
        const size_t i = rng() % kLists;
        const uint32_t op = rng() % 20;
        if (op == 0) {
            std::vector<int32_t> ids(rng() % 9);
            for (int32_t& id : ids)
                id = static_cast<int32_t>(rng() % 1000);
            l.set(i, ids.data(), ids.size());
            want[i] = ids;
        } else if (op == 1) {
            l.reserve(i, want[i].size() + rng() % 16);
        } else {
            const int32_t id = static_cast<int32_t>(rng() % 1000);
            l.push(i, id);
            want[i].push_back(id);
        }
        if (step % 997 == 0) expectLists(l, want, "step " + std::to_string(step));
    }
    expectLists(l, want, "at the end");
}

// The lists laid out at once from their counts, and the inverse of that
// layout: ascending, ids outside the lists ignored, empty lists kept.
TEST(GraphLists, LayoutAndItsInverse) {
    struct Case {
        const char* name;
        std::vector<int32_t> counts, ids;
        size_t inverseNum;
        std::vector<std::vector<int32_t>> lists, inverse;
    };
    const std::vector<Case> cases = {
        {"no lists", {}, {}, 0, {}, {}},
        {"empty lists", {0, 0}, {}, 3, {{}, {}}, {{}, {}, {}}},
        {"a containment order",
         {0, 1, 2, 0, 3},
         {0, 0, 1, 0, 1, 2},
         5,
         {{}, {0}, {0, 1}, {}, {0, 1, 2}},
         {{1, 2, 4}, {2, 4}, {4}, {}, {}}},
        {"ids outside the inverse", {2, 1}, {-1, 1, 7}, 2, {{-1, 1}, {7}}, {{}, {0}}},
        {"one id many times",
         {1, 1, 1, 1},
         {2, 2, 2, 2},
         3,
         {{2}, {2}, {2}, {2}},
         {{}, {}, {0, 1, 2, 3}}},
    };
    for (const Case& c : cases) {
        ov::GraphLists lists, inverse;
        lists.assign(c.counts.data(), c.counts.size(), c.ids.data());
        expectLists(lists, c.lists, c.name);
        inverse.assignInverse(c.counts.data(), c.counts.size(), c.ids.data(), c.inverseNum);
        expectLists(inverse, c.inverse, std::string(c.name) + ", inverse");
        // Laid out at once, a list still grows without touching the others.
        if (c.inverseNum == 0) continue;
        inverse.push(0, 99);
        std::vector<std::vector<int32_t>> grown = c.inverse;
        grown[0].push_back(99);
        expectLists(inverse, grown, std::string(c.name) + ", inverse grown");
    }
}

} // namespace
