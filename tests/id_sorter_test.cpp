// Sorting the tail of a list of distinct graph ids, by sort or by bits.
#include "engine/id_sorter.h"

#include "common/invariant.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace {

// Both ways of sorting (few ids or ids sparse among many graphs are sorted,
// the others go through the bits), ids on word edges among them; the head
// before the tail stays as it is.
TEST(IdSorter, SortsOnlyTheTailWhicheverWayItTakes) {
    struct Case {
        std::string name;
        int32_t graphNum;
        std::vector<int32_t> tail;
    };
    std::mt19937 rng(7);
    auto shuffled = [&](int32_t graphNum, int32_t n, int32_t step) {
        std::vector<int32_t> ids(static_cast<size_t>(n));
        for (int32_t i = 0; i < n; ++i)
            ids[static_cast<size_t>(i)] = (i * step) % graphNum;
        std::shuffle(ids.begin(), ids.end(), rng);
        return ids;
    };
    const std::vector<Case> cases = {
        {"empty", 100, {}},
        {"one", 100, {42}},
        {"few", 100, {9, 3, 64, 63, 0}},
        {"sparse among many graphs", 1 << 20, shuffled(1 << 20, 40, 26209)},
        {"dense, word edges", 256, {255, 64,  0,  127, 63,  128, 191, 192, 1,   65,
                                    129, 193, 62, 126, 190, 254, 2,   66,  130, 194}},
        {"dense, every graph", 1000, shuffled(1000, 1000, 1)},
        {"dense, in one word far from the start",
         1 << 16,
         {40001, 40000, 40010, 40063, 40020, 40030, 40005, 40006, 40007, 40008, 40009, 40011, 40012,
          40013, 40014, 40015, 40016, 40017}},
    };
    ov::IdSorter sorter; // one sorter for all: its bits must be clean between calls
    for (const Case& c : cases) {
        std::vector<int32_t> ids = {7, 5, 99}; // a head out of order, left alone
        ids.insert(ids.end(), c.tail.begin(), c.tail.end());
        sorter.sortTail(ids, 3, c.graphNum);
        std::vector<int32_t> want = c.tail;
        std::sort(want.begin(), want.end());
        want.insert(want.begin(), {7, 5, 99});
        EXPECT_EQ(ids, want) << c.name;
    }
}

// The bits would fold a repeated id into one: that is a fault of the caller,
// reported rather than answered with a shorter list.
TEST(IdSorter, RepeatedIdIsABug) {
    ov::IdSorter sorter;
    std::vector<int32_t> ids(40);
    std::iota(ids.begin(), ids.end(), 0);
    ids[39] = 3;
    try {
        sorter.sortTail(ids, 0, 64);
        FAIL() << "a repeated id was sorted";
    } catch (const ov::ErrorException& e) {
        EXPECT_EQ(e.error.kind, ov::ErrorKind::internal) << e.what();
    }
}

} // namespace
