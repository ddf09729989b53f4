#include "common/edge_type_table.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace ov {
namespace {

using Type = std::array<int32_t, 3>;

TEST(EdgeTypeTable, BucketFormula) {
    struct Case {
        Type t;
        int32_t bucket;
    } cases[] = {
        {{0, 0, 0}, 0},
        {{1, 0, 0}, 11},
        {{0, 1, 0}, 41},
        {{0, 0, 1}, 311},
        {{1, 1, 1}, 363},
        {{1, 2, 3}, 1026},
        {{6, 1, 6}, 1973},
        // 11*7 + 41*7 + 311*12 = 4096 and 311*4096: multiples of 4,096 share bucket 0.
        {{7, 7, 12}, 0},
        {{3, 46, 7}, 0},
        {{0, 0, 4096}, 0},
        // 32-bit wrap-around before the low 12 bits are kept.
        {{2147483647, 0, 0}, 4085},
        {{2147483647, 2147483647, 2147483647}, 3733},
    };
    for (const Case& c : cases)
        EXPECT_EQ(bucketOf(c.t[0], c.t[1], c.t[2]), c.bucket)
            << c.t[0] << " " << c.t[1] << " " << c.t[2];
}

// New types are appended to their chain; a known type only counts one more graph.
TEST(EdgeTypeTable, ChainsKeepInsertionOrderAndCountRepeats) {
    ChunkPool pool(ChunkPool::Mode::growing, 4);
    EdgeTypeTable table;
    const Type order[] = {{7, 7, 12}, {0, 0, 0},  {1, 0, 0},  {0, 0, 4096},
                          {0, 0, 0},  {3, 46, 7}, {7, 7, 12}, {0, 0, 0}};
    for (const Type& t : order)
        table.addGraphType(pool, t[0], t[1], t[2]);

    EXPECT_EQ(table.unikEdgeNum, 5);
    EXPECT_EQ(test::chainTypes(table, 0),
              (std::vector<Type>{{7, 7, 12}, {0, 0, 0}, {0, 0, 4096}, {3, 46, 7}}));
    EXPECT_EQ(test::chainTypes(table, 11), (std::vector<Type>{{1, 0, 0}}));
    EXPECT_EQ(test::chainTypes(table, 1), std::vector<Type>{});

    struct Count {
        Type t;
        int32_t graphCnt;
    } counts[] = {
        {{7, 7, 12}, 2}, {{0, 0, 0}, 3}, {{1, 0, 0}, 1}, {{0, 0, 4096}, 1}, {{3, 46, 7}, 1}};
    for (const Count& c : counts) {
        EdgeTypeEntry* e = table.find(c.t[0], c.t[1], c.t[2]);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->graphCnt, c.graphCnt);
        EXPECT_EQ(e->maxOVedgeWei, 0);
        EXPECT_EQ(e->postingAr, nullptr);
    }
    // Absent types, in a used bucket and in an empty one.
    EXPECT_EQ(table.find(0, 4096, 0), nullptr);
    EXPECT_EQ(table.find(12, 7, 7), nullptr);
    EXPECT_EQ(table.find(0, 0, 1), nullptr);
}

// The table makes a posting list at its full length for the first graph and
// fills it in posting order; graphCnt keeps the count of the loading pass.
// The long list is on the heap and the table frees it (the sanitizer build
// sees a leak otherwise).
TEST(EdgeTypeTable, PostingListsAreFilledInOrderAndOwnedByTheTable) {
    ChunkPool pool(ChunkPool::Mode::growing, 16);
    EdgeTypeTable types;
    for (int g = 0; g < 1500; ++g)
        types.addGraphType(pool, 1, 2, 3);
    types.addGraphType(pool, 4, 5, 6);
    for (int32_t g = 0; g < 1500; ++g)
        ASSERT_EQ(types.post(pool, g, 1, 2, 3), types.find(1, 2, 3));
    EdgeTypeEntry* single = types.post(pool, 1500, 4, 5, 6);
    EdgeTypeEntry* big = types.find(1, 2, 3);
    ASSERT_EQ(big->graphCnt, 1500);
    EXPECT_EQ(big->postedNum, 1500);
    ASSERT_TRUE(isHeapList(big->graphCnt));
    for (int32_t g = 0; g < 1500; ++g)
        ASSERT_EQ(big->postingAr[g], g);
    EXPECT_EQ(single->graphCnt, 1);
    EXPECT_EQ(single->postedNum, 1);
    EXPECT_EQ(single->postingAr[0], 1500);
    types.releasePosting(*big);
    EXPECT_EQ(big->postingAr, nullptr);
    types.releasePosting(*single); // a pool list stays
    EXPECT_EQ(single->postingAr[0], 1500);
}

} // namespace
} // namespace ov
