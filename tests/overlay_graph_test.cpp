/*
 * Exercises the overlay graph's per-node rows and the growing graph-id lists at the exact sizes
 * where their storage moves. The fixture builds small graphs by creating nodes and inserting
 * entries; the tests then compare row pointers to see whether a block moved, and read the parallel
 * arrays to see what it holds. Rows are sorted by edge label, then neighbour label. Insertion
 * keeps that order without looking at weights, while raising an entry may move it forward inside
 * its group. The id lists do not track their own length, so the caller passes it to each append.
 */
#include "builder/graph_id_lists.h"
#include "builder/overlay_graph.h"

#include <gtest/gtest.h>

#include <vector>

namespace ov {
namespace {

class OverlayStore : public ::testing::Test {
  protected:
    void SetUp() override { ov.initialise(); }
    // A node of label 0 whose first entry (1, label 0) leads to a second node.
    int32_t hub() {
        // Names the second node before it exists: ids count up from OVnodeNum, so the next call
        // creates n + 1, whose own first entry points back to n.
        const int32_t n = ov.createNode(pool, 0, 1, ov.OVnodeNum + 1, 1, 1, nullptr);
        ov.createNode(pool, 0, 1, n, 1, 1, nullptr);
        return n;
    }
    void insert(int32_t n, int32_t L, int32_t nl, int32_t w) {
        // The new node is born with the reverse entry to n, so only n's side is left to insert. It
        // has to come first because insertEntry needs its id.
        int32_t m = ov.createNode(pool, nl, L, n, w, w, nullptr);
        ov.insertEntry(pool, n, L, m, nl, w, w, nullptr);
    }
    std::vector<int32_t> weights(int32_t n) {
        return std::vector<int32_t>(ov.OVtoEdgeWeiAar[n], ov.OVtoEdgeWeiAar[n] + ov.OVnodeDegAr[n]);
    }
    std::vector<int32_t> neighbours(int32_t n) {
        return std::vector<int32_t>(ov.OVtoNodeAar[n], ov.OVtoNodeAar[n] + ov.OVnodeDegAr[n]);
    }
    ChunkPool pool{ChunkPool::Mode::growing, 16};
    OverlayGraph ov;
};

TEST_F(OverlayStore, GrowsNodeArraysAtNode4096KeepingEverything) {
    // i ^ 1 pairs nodes 0-1, 2-3 and so on, so 4096 nodes fill the arrays exactly and refer to no
    // id beyond them.
    for (int32_t i = 0; i < 4096; ++i)
        ov.createNode(pool, i % 7, 3, i ^ 1, i, i, nullptr);
    EXPECT_EQ(ov.OVnodeCap, 4096);
    int32_t* row100 = ov.OVtoEdgeLbAar[100];
    ov.createNode(pool, 9, 3, 0, 1, 1, nullptr);
    EXPECT_EQ(ov.OVnodeCap, 8192);
    EXPECT_EQ(ov.OVnodeNum, 4097);
    // Growth replaces the arrays indexed by node, not the rows they point to, so row pointers
    // taken earlier stay valid.
    EXPECT_EQ(ov.OVtoEdgeLbAar[100], row100);
    for (int32_t i = 0; i < 4097; ++i) {
        ASSERT_EQ(ov.OVnodeDegAr[i], 1);
        ASSERT_EQ(ov.OVnodeLbAr[i], i < 4096 ? i % 7 : 9);
        ASSERT_EQ(ov.OVtoEdgeWeiAar[i][0], i < 4096 ? i : 1);
    }
    // Runs to the new capacity, not the node count: colours of slots that no node uses yet must be
    // zero too.
    for (int32_t i = 0; i < 8192; ++i)
        ASSERT_EQ(ov.OVcolorAr[i], 0);
}

TEST_F(OverlayStore, RowMovesToALargerBlockExactlyWhenFull) {
    const int32_t n = hub();
    std::vector<int32_t> moves;
    for (int32_t d = 1; d <= 40; ++d) {
        int32_t* before = ov.OVtoEdgeLbAar[n];
        insert(n, 1, 1, 1);
        if (ov.OVtoEdgeLbAar[n] != before) moves.push_back(d);
    }
    // The row starts with one entry, so step d inserts into a row of d entries. Moves at 2, 4, 8
    // and 16 show the capacity doubling; from 16 on it grows by 8.
    EXPECT_EQ(moves, (std::vector<int32_t>{2, 4, 8, 16, 24, 32, 40}));
    for (int32_t d = 0; d < 41; ++d)
        ASSERT_EQ(ov.OVtoNodeAar[n][d], d + 1) << d;
}

TEST_F(OverlayStore, OutgrownSmallBlockIsReusedByTheNextNode) {
    const int32_t a = hub();
    insert(a, 1, 1, 1);
    int32_t* small = ov.OVtoEdgeLbAar[a];
    insert(a, 1, 1, 1); // third entry: the capacity-2 block is given up
    EXPECT_NE(ov.OVtoEdgeLbAar[a], small);
    const int32_t next = ov.createNode(pool, 4, 1, a, 1, 1, nullptr);
    EXPECT_EQ(ov.OVtoEdgeLbAar[next], small);
}

TEST_F(OverlayStore, InsertionGoesBehindItsWholeGroup) {
    const int32_t n = hub(); // entry 0: (1, label 0)
    insert(n, 2, 5, 3);
    insert(n, 2, 5, 1);
    insert(n, 2, 7, 2);
    insert(n, 2, 5, 10); // heavier, yet behind the (2, 5) group
    insert(n, 9, 0, 1);  // larger label: appended
    insert(n, 1, 3, 4);  // between (1, 0) and (2, 5)
    std::vector<int32_t> lbs(ov.OVtoEdgeLbAar[n], ov.OVtoEdgeLbAar[n] + 7);
    EXPECT_EQ(lbs, (std::vector<int32_t>{1, 1, 2, 2, 2, 2, 9}));
    EXPECT_EQ(weights(n), (std::vector<int32_t>{1, 4, 3, 1, 10, 2, 1}));
}

TEST_F(OverlayStore, RaisePassesOnlyStrictlyLighterEntriesOfItsGroup) {
    const int32_t n = hub(); // (1, label 0), weight 1
    insert(n, 2, 5, 2);
    insert(n, 2, 5, 2);
    insert(n, 2, 5, 2);
    const std::vector<int32_t> order = neighbours(n);
    // Equal to its predecessor: stays.
    EXPECT_EQ(ov.raiseEntry(n, 3, 0), 3);
    // Last of three equal weights raised by one: moves to the group's front,
    // but not past the lighter entry of the other group before it.
    EXPECT_EQ(ov.raiseEntry(n, 3, 1), 1);
    EXPECT_EQ(weights(n), (std::vector<int32_t>{1, 3, 2, 2}));
    // The passed entries shift back by one and keep their order (1, 2); a plain swap of first and
    // last would have given 3, 2, 1.
    EXPECT_EQ(neighbours(n), (std::vector<int32_t>{order[0], order[3], order[1], order[2]}));
    // Raised to equal the front: stays behind it.
    EXPECT_EQ(ov.raiseEntry(n, 3, 1), 2);
    EXPECT_EQ(weights(n), (std::vector<int32_t>{1, 3, 3, 2}));
}

TEST_F(OverlayStore, BoundsAgreeWithALinearScan) {
    const int32_t n = hub();
    for (int32_t k = 0; k < 40; ++k)
        insert(n, k % 3, (k * 7) % 5, 1);
    const int32_t d = ov.OVnodeDegAr[n];
    for (int32_t L = 0; L < 4; ++L)
        for (int32_t l = 0; l < 6; ++l)
            for (int32_t s = 0; s <= d; s += 7) {
                // A search from s never returns less than s, even when the group lies before it.
                int32_t lin = s;
                while (lin < d && std::make_pair(ov.OVtoEdgeLbAar[n][lin], ov.nbLb(n, lin)) <
                                      std::make_pair(L, l))
                    ++lin;
                ASSERT_EQ(ov.lowerBound(n, s, L, l), lin);
            }
}

TEST(GraphIdLists, AppendKeepsIdsAcrossEveryMove) {
    ChunkPool pool(ChunkPool::Mode::growing, 16);
    GraphIdLists lists;
    int32_t* p = lists.newList(pool, 0);
    std::vector<int32_t> moves;
    for (int32_t n = 1; n < 1200; ++n) {
        // The third argument is the number of ids already held, which is also the index the new id
        // gets; the list may move, so the returned pointer replaces p.
        int32_t* q = lists.append(pool, p, n, 3 * n);
        if (n <= 13 && q != p) moves.push_back(n);
        p = q;
        if (n % 97 == 0 || n == 1199) {
            for (int32_t k = 0; k <= n; ++k)
                ASSERT_EQ(p[k], 3 * k) << n;
        }
    }
    EXPECT_EQ(moves, (std::vector<int32_t>{4, 8, 12}));
    // By now the list must be a heap block of its own, as free accepts nothing else.
    free(p);
}

TEST(GraphIdLists, GivenUpBlocksServeTheNextListsOfTheirSize) {
    ChunkPool pool(ChunkPool::Mode::growing, 16);
    GraphIdLists lists;
    int32_t* a = lists.newList(pool, 0);
    for (int32_t n = 1; n < 4; ++n)
        a = lists.append(pool, a, n, n);
    int32_t* four = a;
    a = lists.append(pool, a, 4, 4); // 5th id: moves to an 8-block
    EXPECT_EQ(lists.newList(pool, 9), four);
    for (int32_t n = 5; n < 8; ++n)
        a = lists.append(pool, a, n, n);
    int32_t* eight = a;
    a = lists.append(pool, a, 8, 8); // 9th id: moves to a 12-block
    // The next list to reach five ids takes the given-up 8-block.
    int32_t* b = lists.newList(pool, 0);
    for (int32_t n = 1; n < 5; ++n)
        b = lists.append(pool, b, n, n);
    EXPECT_EQ(b, eight);
}

} // namespace
} // namespace ov
