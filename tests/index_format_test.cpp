#include "common/index_format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace ov {
namespace {

using Part = OverlayWalker::Part;

// The parts the walker finds in x, each as "part item:values" when it is
// entered, the values taken in pieces of at most `piece`; "!" and the problem
// when it stops on a count, then "end" or "cut".
std::vector<std::string> walk(const std::vector<int32_t>& x, uint64_t piece) {
    static const char* const names[] = {
        "databaseSize",  "nodeNum",     "nodeDegrees",  "nodeLabels",
        "rows",          "edgeNum",     "edgeFreq",     "edgeList",
        "featCap",       "avgEdgeNum",  "featureOrEnd", "featureCounts",
        "featureArrays", "support",     "supportIds",   "typeNum",
        "bucketOrEnd",   "chainLength", "typeEntries",  "graphCounts",
        "postingList",   "end"};
    std::vector<std::string> out;
    OverlayWalker w;
    size_t pos = 0;
    Part last = Part::end;
    int64_t lastItem = -2;
    while (!w.done() && pos < x.size()) {
        if (w.part() != last || w.item() != lastItem)
            out.push_back(std::string(names[static_cast<int>(w.part())]) + " " +
                          std::to_string(w.item()) + ":" + std::to_string(w.valuesLeft()));
        last = w.part();
        lastItem = w.item();
        const uint64_t n = std::min<uint64_t>({piece, w.valuesLeft(), x.size() - pos});
        if (!w.take(x.data() + pos, n)) {
            out.push_back(std::string("!") + w.problem());
            return out;
        }
        pos += n;
    }
    out.push_back(w.done() ? "end" : "cut");
    return out;
}

// Two nodes joined by one edge of frequency 1 and one of frequency 0 (a
// second node pair), one feature, two types in one bucket: every kind of
// part, empty lists passed, items numbered.
const std::vector<int32_t> kSmall = {
    3,        3,          // databaseSize, OVnodeNum
    1,        1, 0,       // degrees (node 2 has none)
    7,        8, 9,       // labels
    5,        1, 1, 0,    // node 0: label, neighbour, weight, number
    5,        0, 1, 0,    // node 1
    2,        1, 0,       // totalOVedge, frequencies (edge 1 empty)
    2,                    // edge 0's list
    128,      1,          // featCap, avgEdgeNum
    36,       1, 1, 2, 1, // a feature block head: blockBytes, T, G, N, E
    1,        2, 3, 1, 1,  0, 2, 1, 1, 1,    1, 0, 0, 2, 0, 1, // its 16 arrays (4T+2G+1+2N+5E)
    2,        0, 2,                                            // support and its ids
    kEndMark,                                                  // no more features
    2,                                                         // unikEdgeNum
    0,        2, 7, 7, 12, 0, 0, 0, 0, 4096, 0, 0,             // bucket 0, chain of 2
    kEndMark,                                                  // no more buckets
    0,        3,    // graphCnt of the two entries (the first empty)
    0,        1, 2, // the second entry's ids
};

TEST(OverlayWalker, FollowsEveryPartAndPassesEmptyOnes) {
    const std::vector<std::string> want = {"databaseSize -1:1",
                                           "nodeNum -1:1",
                                           "nodeDegrees -1:3",
                                           "nodeLabels -1:3",
                                           "rows 0:4",
                                           "rows 1:4",
                                           "edgeNum -1:1",
                                           "edgeFreq -1:2",
                                           "edgeList 0:1",
                                           "featCap -1:1",
                                           "avgEdgeNum -1:1",
                                           "featureOrEnd 0:1",
                                           "featureCounts 0:4",
                                           "featureArrays 0:16",
                                           "support 0:1",
                                           "supportIds 0:2",
                                           "featureOrEnd 1:1",
                                           "typeNum -1:1",
                                           "bucketOrEnd 0:1",
                                           "chainLength 0:1",
                                           "typeEntries 0:10",
                                           "bucketOrEnd 1:1",
                                           "graphCounts -1:2",
                                           "postingList 1:3",
                                           "end"};
    ASSERT_EQ(blockArrayValues(1, 1, 2, 1), 16);
    EXPECT_EQ(walk(kSmall, 1 << 20), want);
    // Taken value by value, the walker sees the same parts.
    EXPECT_EQ(walk(kSmall, 1), want);
    // Cut short, it is left inside the part where the values end.
    const std::vector<int32_t> cut(kSmall.begin(), kSmall.begin() + 10);
    EXPECT_EQ(walk(cut, 3).back(), "cut");
}

TEST(OverlayWalker, PassCrossesPartsThatNeedNoValues) {
    OverlayWalker w;
    const int32_t head[] = {3, 3, 1, 1, 0};
    ASSERT_TRUE(w.take(head, 1));
    ASSERT_TRUE(w.take(head + 1, 1));
    ASSERT_TRUE(w.take(head + 2, 3));
    EXPECT_FALSE(w.needsValues());
    // Labels (3) and the rows of nodes 0 and 1 (4 each), then totalOVedge,
    // which the walker needs: the pass stops there.
    EXPECT_EQ(w.pass(100), 11u);
    EXPECT_EQ(w.part(), Part::edgeNum);
    EXPECT_EQ(w.section(), IndexSection::overlayEdgeLists);
}

TEST(OverlayWalker, NegativeCountsStopIt) {
    struct Case {
        const char* name;
        std::vector<int32_t> values;
    } cases[] = {
        {"node count", {3, -1}},
        {"degree", {3, 2, 1, -1}},
        {"frequency", {3, 0, 2, 1, -5}},
        {"chain length", {3, 0, 0, 128, 0, kEndMark, 1, 0, -2}},
        {"bucket other than the end mark", {3, 0, 0, 128, 0, kEndMark, 1, -7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> parts = walk(c.values, 1);
        ASSERT_GE(parts.size(), 2u);
        EXPECT_EQ(parts.back().substr(0, 9), "!negative");
    }
}

} // namespace
} // namespace ov
