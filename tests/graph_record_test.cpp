#include "common/graph_record.h"

#include <gtest/gtest.h>

#include <vector>

namespace ov {
namespace {

std::vector<int32_t> arr(const int32_t* p, int32_t n) { return std::vector<int32_t>(p, p + n); }

TEST(GraphRecord, WorkedExampleReproducesEveryField) {
    ChunkPool pool(ChunkPool::Mode::growing, 4);
    GraphRecord* r = buildGraphRecord({2, 1, 2, 1}, {0, 1, 5, 1, 2, 5, 2, 3, 7, 0, 2, 5}, pool);
    EXPECT_EQ(r->nodeNum, 4);
    EXPECT_EQ(arr(r->nodeLbAr, 4), (std::vector<int32_t>{1, 1, 2, 2}));
    EXPECT_EQ(arr(r->nodeDegAr, 4), (std::vector<int32_t>{2, 1, 3, 2}));
    EXPECT_EQ(r->lbGroupNum, 2);
    EXPECT_EQ(arr(r->lbGroupLbAr, 2), (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(arr(r->lbGroupStartAr, 3), (std::vector<int32_t>{0, 2, 4}));
    EXPECT_EQ(r->edgeNum, 4);
    EXPECT_EQ(arr(r->edgeAr, 12), (std::vector<int32_t>{5, 2, 0, 5, 3, 0, 7, 2, 1, 5, 3, 2}));
    EXPECT_EQ(arr(r->nodeAdjAr[0], 2), (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(arr(r->nodeAdjAr[1], 1), (std::vector<int32_t>{2}));
    EXPECT_EQ(arr(r->nodeAdjAr[2], 3), (std::vector<int32_t>{0, 2, 3}));
    EXPECT_EQ(arr(r->nodeAdjAr[3], 2), (std::vector<int32_t>{1, 3}));
    EXPECT_EQ(r->edgeTypeNum, 3);
    EXPECT_EQ(arr(r->edgeTypeAr, 9), (std::vector<int32_t>{1, 5, 2, 1, 7, 2, 2, 5, 2}));
    EXPECT_EQ(arr(r->edgeTypeCntAr, 3), (std::vector<int32_t>{2, 1, 1}));
}

} // namespace
} // namespace ov
