// Sorting the tail of a list of distinct graph ids, by insertion or by counting.
#include "engine/id_sorter.h"

#include "common/invariant.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace {

// Both ways of sorting (a few ids by insertion, more by one or more
// counting passes, with ids far from 0 and spread up to the largest id);
// the head before the tail stays as it is.
TEST(IdSorter, SortsOnlyTheTailWhicheverWayItTakes) {
    struct Case {
        std::string name;
        std::vector<int32_t> tail;
    };
    std::mt19937 rng(7);
    // n distinct ids: i * step modulo limit (step and limit coprime), from.. on.
    auto shuffled = [&](int32_t from, int32_t limit, int32_t n, int32_t step) {
        std::vector<int32_t> ids(static_cast<size_t>(n));
        for (int32_t i = 0; i < n; ++i)
            ids[static_cast<size_t>(i)] = from + static_cast<int32_t>((int64_t{i} * step) % limit);
        std::shuffle(ids.begin(), ids.end(), rng);
        return ids;
    };
    const std::vector<Case> cases = {
        {"empty", {}},
        {"one", {42}},
        {"few", {9, 3, 64, 63, 0}},
        {"one pass, close together", shuffled(40000, 64, 40, 5)},
        {"two passes", shuffled(0, 1000, 1000, 1)},
        {"spread over 20 bits", shuffled(0, 1 << 20, 40, 26209)},
        {"spread over 31 bits", shuffled(0, INT32_MAX, 300, 7158278)},
        {"the largest id",
         {INT32_MAX, 0, 7, INT32_MAX - 1, 1 << 30, 5, 6, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18}},
    };
    ov::IdSorter sorter; // one sorter for all: nothing may carry over
    for (const Case& c : cases) {
        std::vector<int32_t> ids = {7, 5, 99}; // a head out of order, left alone
        ids.insert(ids.end(), c.tail.begin(), c.tail.end());
        sorter.sortTail(ids, 3);
        std::vector<int32_t> want = c.tail;
        std::sort(want.begin(), want.end());
        want.insert(want.begin(), {7, 5, 99});
        EXPECT_EQ(ids, want) << c.name;
    }
}

// A repeated id is a fault of the caller (the answers would list a graph
// twice): reported, not passed on.
TEST(IdSorter, RepeatedIdIsABug) {
    ov::IdSorter sorter;
    std::vector<int32_t> ids(40);
    std::iota(ids.begin(), ids.end(), 0);
    ids[39] = 3;
    try {
        sorter.sortTail(ids, 0);
        FAIL() << "a repeated id was sorted";
    } catch (const ov::ErrorException& e) {
        EXPECT_EQ(e.error.kind, ov::ErrorKind::internal) << e.what();
    }
}

} // namespace
