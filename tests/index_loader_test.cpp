/*
 * Lays graph databases out as a graph file and an overlay file, loads the pair through
 * QueryProcessor::loadIndex and checks the outcome. For files that load, the expected records come
 * from running buildGraphRecord on the source graphs, while the expected edge types and posting
 * lists come from an IndexImage. The DamagedIndex fixture builds one intact image, and its tests
 * alter or shorten copies of it, load them and compare the error text. That text starts with the
 * path of the file at fault, then names the section or graph.
 */
#include "engine/query_processor.h"

#include "query_test_support.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace ov {
namespace {

using ov::test::arr;

using ov::test::Graph;
using ov::test::makeGraph;

// Searching backwards from position 0 can match at the very start and nowhere else, so a prefix
// that turns up later in the message does not count.
bool startsWith(const std::string& s, const std::string& prefix) {
    return s.rfind(prefix, 0) == 0;
}

// Types in the order the rebuilt chains give them, bucket by bucket.
std::vector<std::array<int32_t, 3>> chainOrder(const QueryIndex& ix) {
    std::vector<std::array<int32_t, 3>> out;
    // The counter is not reset between buckets: if bucket 0 holds two types they must be numbered
    // 0 and 1, and the first type of the next used bucket 2.
    int32_t expectIdx = 0;
    // A bucket without types has a null head, which the inner loop passes over.
    for (const QueryTypeEntry* head : ix.typeHeads)
        for (const QueryTypeEntry* e = head; e; e = e->nextEntry) {
            EXPECT_EQ(e->typeIdx, expectIdx++) << "typeIdx numbers the entries in file order";
            out.push_back({e->frLb, e->edgeLb, e->toLb});
        }
    return out;
}

// Compares a loaded index with its source piece by piece. The sizes are asserted before the loops
// that index with them; a failed ASSERT leaves this helper but not the calling test.
void expectIndexMatches(const QueryIndex& ix, const std::vector<Graph>& db,
                        const std::vector<ov::test::Feature>& features,
                        const ov::test::IndexImage& im) {
    ChunkPool pool(ChunkPool::Mode::growing, 64);
    ASSERT_EQ(ix.databaseSize, static_cast<int32_t>(db.size()));
    ASSERT_EQ(ix.graphTable.size(), db.size());
    for (size_t g = 0; g < db.size(); ++g)
        ov::test::expectSameRecord(*ix.graphTable[g],
                                   *buildGraphRecord(db[g].labels, db[g].edges, pool),
                                   "graph " + std::to_string(g));
    ASSERT_EQ(ix.FGfeatNum, static_cast<int32_t>(features.size()));
    for (size_t f = 0; f < features.size(); ++f) {
        const Graph& fg = features[f].graph;
        ov::test::expectSameRecord(*ix.FGfeatRecAr[f], *buildGraphRecord(fg.labels, fg.edges, pool),
                                   "feature " + std::to_string(f));
        EXPECT_EQ(arr(ix.FGfeatGidAar[f], ix.FGfeatSupAr[f]), features[f].gids);
    }
    // The order has to match before the posting lists are compared, because the loop below pairs
    // the lists purely by position, which is also the typeIdx that chainOrder checks.
    EXPECT_EQ(chainOrder(ix), im.types);
    ASSERT_EQ(ix.unikEdgeNum, static_cast<int32_t>(im.postings.size()));
    for (size_t t = 0; t < im.postings.size(); ++t)
        EXPECT_EQ(arr(ix.typePostingAar[t], ix.typeGraphCntAr[t]), im.postings[t]) << "type " << t;
}

// Overlay rows and lists far longer than the reader's buffer (a node of
// 70,000 entries, edges numbered -1 among them) must be read exactly.
const ov::test::OverlayFiller kBigOverlay{70000, 50};

TEST(IndexLoader, RebuildsGraphsFeaturesAndTypesPastLongOverlaySections) {
    std::mt19937 rng(7);
    std::vector<Graph> db;
    for (int i = 0; i < 60; ++i)
        db.push_back(ov::test::randomGraph(rng, {2, 9, 4, 4, 3, true, i % 4 != 0}));
    // Two types that share bucket 0, met in this order: (0,0,0) then (0,0,4096).
    db.push_back(makeGraph({0, 0}, {{0, 1, 0}}));
    // The random graphs take ids 0 to 59, so the two added here are 60 and 61; feature 0's list
    // below names graph 60.
    db.push_back(makeGraph({0, 4096}, {{0, 1, 0}}));
    ASSERT_EQ(bucketOf(0, 0, 4096), 0);
    std::vector<ov::test::Feature> features = {
        {db[3], {1, 3, 60}},
        {makeGraph({1, 2, 3}, {{0, 1, 1}, {1, 2, 2}, {2, 0, 1}}), {}},
        {makeGraph({5}, {}), {0, 1, 2, 3, 4, 5}},
    };
    // The feature id lists are simply given, not computed from containment: the loader has to hand
    // back what the file holds. An empty list and a feature without edges are among them.
    const auto im = ov::test::buildIndexImage(db, features, kBigOverlay);
    ov::test::TempDir dir;
    const auto paths = ov::test::writeIndexFiles(dir, im);
    QueryProcessor qp;
    ASSERT_TRUE(qp.loadIndex(paths.idx.c_str(), paths.idb.c_str())) << qp.error();
    expectIndexMatches(qp.index(), db, features, im);
    // The second type of bucket 0 is not the chain's head, so find has to compare the labels and
    // follow nextEntry to reach it.
    EXPECT_EQ(qp.index().find(0, 0, 4096), qp.index().typeHeads[0]->nextEntry);
}

// The files OVindex writes rebuild the same records, chains and posting lists.
TEST(IndexLoader, RebuildsWhatOVindexWrote) {
    std::mt19937 rng(21);
    std::vector<Graph> db;
    for (int i = 0; i < 80; ++i)
        db.push_back(ov::test::randomGraph(rng, {2, 9, 4, 4, 3, true, true}));
    ov::test::TempDir dir;
    ov::test::writeFile(dir / "db.txt", ov::test::graphText(db));
    const ov::test::IndexPaths paths{dir / "db.idb", dir / "db.idx"};
    // The program takes the graph file before the overlay file, while loadIndex takes the overlay
    // file first.
    const auto built = ov::test::runProgram(
        OVINDEX_BIN, {"80", (dir / "db.txt").string(), paths.idb.string(), paths.idx.string()},
        dir);
    ASSERT_EQ(built.status, 0) << built.out << built.err;
    QueryProcessor qp;
    ASSERT_TRUE(qp.loadIndex(paths.idx.c_str(), paths.idb.c_str())) << qp.error();
    // This image is not what was loaded; it only supplies the types and posting lists that the
    // program's files must agree with, including the order of the types.
    expectIndexMatches(qp.index(), db, {}, ov::test::buildIndexImage(db));
}

// Lists around the buffer size: 1,023 and 1,024 ids (pool and heap), and
// 270,000 ids (partly from the buffer, partly straight from the file).
TEST(IndexLoader, ListsOfAnyLength) {
    // Every graph starts with the same edge, so its type has a posting list of all 270,000 ids.
    // The extra edges below create three more types, with lists of 1,023, 1,024 and 1 ids.
    constexpr int32_t D = 270000;
    std::vector<Graph> db(D, makeGraph({1, 2}, {{0, 1, 5}}));
    for (int32_t g = 0; g < 1023; ++g)
        db[static_cast<size_t>(g)].edge(1, 0, 6);
    for (int32_t g = 5000; g < 5000 + 1024; ++g)
        db[static_cast<size_t>(g)].edge(1, 0, 7);
    // A self-loop on node 0, in the last graph only. That graph then has two edges, and the loop
    // is a type of its own because both ends have label 1.
    db.back().edge(0, 0, 9);
    std::vector<int32_t> all(D);
    for (int32_t g = 0; g < D; ++g)
        all[static_cast<size_t>(g)] = g;
    std::vector<ov::test::Feature> features = {{makeGraph({1, 2}, {{0, 1, 5}}), all},
                                               {makeGraph({1}, {{0, 0, 9}}), {D - 1}}};
    const auto im = ov::test::buildIndexImage(db, features, kBigOverlay);
    ov::test::TempDir dir;
    const auto paths = ov::test::writeIndexFiles(dir, im);
    QueryProcessor qp;
    ASSERT_TRUE(qp.loadIndex(paths.idx.c_str(), paths.idb.c_str())) << qp.error();
    ASSERT_EQ(qp.index().FGfeatNum, 2);
    EXPECT_EQ(arr(qp.index().FGfeatGidAar[0], qp.index().FGfeatSupAr[0]), all);
    EXPECT_EQ(arr(qp.index().FGfeatGidAar[1], qp.index().FGfeatSupAr[1]),
              std::vector<int32_t>{D - 1});
    // The self-loop feature has one vertex and must still count as one edge.
    EXPECT_EQ(qp.index().FGfeatRecAr[1]->edgeNum, 1);
    ASSERT_EQ(qp.index().unikEdgeNum, 4);
    std::vector<size_t> lengths;
    for (size_t t = 0; t < im.postings.size(); ++t) {
        EXPECT_EQ(arr(qp.index().typePostingAar[t], qp.index().typeGraphCntAr[t]), im.postings[t]);
        lengths.push_back(im.postings[t].size());
    }
    // Types are stored in bucket order, not in the order they were added, so the lengths are
    // sorted before comparison.
    std::sort(lengths.begin(), lengths.end());
    EXPECT_EQ(lengths, (std::vector<size_t>{1, 1023, 1024, D}));
    EXPECT_EQ(qp.index().graphTable.back()->edgeNum, 2);
}

// Holds an intact index of 12 graphs and one feature. Tests copy im.idb and im.idx before changing
// them, so the positions recorded in im stay right for the next case.
class DamagedIndex : public ::testing::Test {
  protected:
    void SetUp() override {
        std::mt19937 rng(11);
        for (int i = 0; i < 12; ++i)
            db.push_back(ov::test::randomGraph(rng, {2, 6, 3, 3, 2, true, true}));
        im = ov::test::buildIndexImage(db, {{db[0], {0, 4}}}, {3, 4});
    }
    // Loads the files as given; returns the error text ("" when loaded).
    std::string load(const std::vector<int32_t>& idb, const std::vector<int32_t>& idx,
                     const std::string& idxTail = "") {
        ov::test::writeValues(dir / "db.idb", idb);
        ov::test::writeValues(dir / "db.idx", idx);
        // The tail is appended as raw bytes, so the file length need not be a multiple of a
        // value's four bytes.
        if (!idxTail.empty()) std::ofstream(dir / "db.idx", std::ios::app) << idxTail;
        // A new processor for each load keeps the outcome of one case from reaching the next.
        QueryProcessor qp;
        if (qp.loadIndex((dir / "db.idx").c_str(), (dir / "db.idb").c_str())) return "";
        return qp.error();
    }
    // The first n values of v; n must not exceed v.size().
    std::vector<int32_t> cut(const std::vector<int32_t>& v, size_t n) {
        return std::vector<int32_t>(v.begin(), v.begin() + static_cast<long>(n));
    }
    std::string idxPath() { return (dir / "db.idx").string(); }
    std::string idbPath() { return (dir / "db.idb").string(); }

    std::vector<Graph> db;
    ov::test::IndexImage im;
    ov::test::TempDir dir;
};

TEST_F(DamagedIndex, IntactFilesLoad) {
    EXPECT_EQ(load(im.idb, im.idx), "");
}

TEST_F(DamagedIndex, TruncatedOverlayFileNamesTheSection) {
    const std::string ends = ": file ends early (truncated?)";
    const auto& at = im.idxSection;
    struct Cut {
        size_t values;
        std::string section;
    };
    // Each number is how many values are kept, so the first lost value decides the section. In FG
    // features, keeping 1 loses avgEdgeNum and keeping 2 loses the value that tells a feature from
    // the end mark, both still in the section itself. Keeping 9 leaves those two, the five head
    // values of the feature and two of its array values, so feature 0 is named.
    const std::vector<Cut> cuts = {
        {0, "header"},
        {3, "header"},
        {at.at("overlay adjacency") + 7, "overlay adjacency"},
        {at.at("overlay edge lists") + 2, "overlay edge lists"},
        {at.at("FG features") + 1, "FG features"},
        {at.at("FG features") + 2, "FG features"},
        {at.at("FG features") + 9, "FG feature 0"},
        {at.at("edge-type table") + 4, "edge-type table"},
        {at.at("posting lists") - 1, "edge-type table"},
        {at.at("posting lists") + 2, "posting lists"},
        {im.idx.size() - 1, "posting lists"},
    };
    for (const Cut& c : cuts)
        EXPECT_PRED2(startsWith, load(im.idb, cut(im.idx, c.values)),
                     idxPath() + ": " + c.section + ends)
            << "cut at value " << c.values;
}

TEST_F(DamagedIndex, TruncatedGraphFileNamesTheGraph) {
    const std::string ends = ": file ends early (truncated?)";
    // Too short for databaseSize blocks at all: caught before any block is read.
    EXPECT_PRED2(startsWith, load({}, im.idx), idbPath() + ": graph blocks" + ends);
    // A block takes at least six values, five for its head and one for its arrays, so 12 graphs
    // need 72 and three values fail the check made up front.
    EXPECT_PRED2(startsWith, load(cut(im.idb, 3), im.idx), idbPath() + ": graph blocks" + ends);
    // These two cuts must keep at least those 72 values, or the up-front check would answer
    // instead. The first ends inside graph 5's arrays, the second just before graph 11's head.
    EXPECT_PRED2(startsWith, load(cut(im.idb, im.idbGraph[5] + 8), im.idx),
                 idbPath() + ": graph 5" + ends);
    EXPECT_PRED2(startsWith, load(cut(im.idb, im.idbGraph[11]), im.idx),
                 idbPath() + ": graph 11" + ends);
}

TEST_F(DamagedIndex, DataAfterTheEndIsReported) {
    auto idb = im.idb;
    idb.push_back(0);
    EXPECT_EQ(load(idb, im.idx),
              idbPath() + ": end of file: data after the last of databaseSize graph blocks");
    // Two bytes are less than one value, yet must be noticed too.
    EXPECT_EQ(load(im.idb, im.idx, "xy"),
              idxPath() + ": posting lists: data after the last posting list");
}

// Values the query stages index with: a wrong one must be a message, not a
// stray write into candAr or a read outside a record.
TEST_F(DamagedIndex, ValuesOutOfRangeAreReported) {
    struct Change {
        bool inIdx;
        size_t at;
        int32_t value;
        std::string message;
    };
    const test::OverlayPositions& at = im.idxAt;
    // The positions below mean something only if the intact overlay file could be mapped to its
    // end.
    ASSERT_EQ(at.error, "");
    const int32_t typeNum = im.idx[at.typeNum];
    const size_t bucket = at.chains[0].bucket, length = bucket + 1;
    const size_t lastId = im.idx.size() - 1;
    // Graph 3's block: blockBytes, then T, G, N, E.
    const size_t g3 = im.idbGraph[3], g3Edges = g3 + 4;
    // Values sit just past their limits where there is one: with 12 graphs, id 12 is the first
    // outside 0..11 and 13 the first list length that is too long. Raising E by one makes the
    // arrays, 4T+2G+1+2N+5E values, five longer while blockBytes stays as it was, so the two
    // disagree.
    const std::vector<Change> changes = {
        {true, 0, -2, "header: negative databaseSize -2"},
        {true, at.degrees, -1, "header: negative node degree -1"},
        {true, lastId, 12, "posting lists: posting list holds graph id 12, outside 0..11"},
        {true, at.graphCounts, 13,
         "posting lists: posting list of 13 ids, more than databaseSize 12"},
        {true, bucket, 4096, "edge-type table: bucket 4096 out of range or out of order"},
        {true, length, typeNum + 1,
         "edge-type table: bucket " + std::to_string(im.idx[bucket]) + ": chain length " +
             std::to_string(typeNum + 1) + " does not fit unikEdgeNum " + std::to_string(typeNum)},
        {true, at.chains[0].entries + kTypeFrLb, im.idx[at.chains[0].entries + kTypeFrLb] + 1,
         "does not belong in bucket"},
        {false, g3, im.idb[g3] + 4, "graph 3: blockBytes"},
        {false, g3Edges, im.idb[g3Edges] + 1, "graph 3: blockBytes"},
    };
    for (const Change& c : changes) {
        auto idb = im.idb, idx = im.idx;
        (c.inIdx ? idx : idb)[c.at] = c.value;
        const std::string err = load(idb, idx);
        // Some expected texts are only the middle of a message, so this looks for them anywhere;
        // the next check ties the message to the damaged file.
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_EQ(err.rfind(c.inIdx ? idxPath() : idbPath(), 0), 0u) << err;
    }
}

// A databaseSize far beyond what the graph file holds is caught before the
// graph table is allocated for it.
TEST_F(DamagedIndex, DatabaseSizeBeyondTheGraphFile) {
    auto idx = im.idx;
    idx[0] = INT32_MAX;
    // Six values for each of 2,147,483,647 graphs make 12,884,901,882, which does not fit in 32
    // bits, so the exact text also shows that the product did not wrap.
    EXPECT_EQ(load(im.idb, idx), idbPath() + ": graph blocks: file ends early (truncated?): "
                                             "databaseSize blocks of 12884901882 values (the "
                                             "two files come from different OVindex runs, or "
                                             "are swapped)");
}

TEST_F(DamagedIndex, RecordIndexesOutOfRangeAreReported) {
    // Graph 2's last value is the smaller endpoint of its last edge.
    auto idb = im.idb;
    // The blocks follow one another without gaps, so the value before graph 3's start is the last
    // of graph 2.
    idb[im.idbGraph[3] - 1] = 99;
    EXPECT_EQ(load(idb, im.idx), idbPath() + ": graph 2: edge endpoint out of range");
    // Its degrees come just before the incident-edge lists.
    idb = im.idb;
    const size_t g = im.idbGraph[2];
    // The head gives T, G, N and E in the four values after blockBytes, and blockArrays turns them
    // into offsets counted from the end of the head.
    const BlockArrays a = blockArrays(idb[g + 1], idb[g + 2], idb[g + 3], idb[g + 4]);
    // Raises the degree of vertex 0, the first of its label group, so degrees still descend within
    // the group and the sum, now 2 * edgeNum + 1, is what fails.
    idb[g + kBlockHeadValues + static_cast<size_t>(a.nodeDegAr)] += 1;
    EXPECT_EQ(load(idb, im.idx), idbPath() + ": graph 2: degrees do not add up to 2 * edgeNum");
}

} // namespace
} // namespace ov
