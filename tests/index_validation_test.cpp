// The index loader on damaged index files. Every rule of the layout has a
// case that breaks it alone; files cut anywhere, files with bytes appended and
// every single-byte change of an index written by OVindex are reported with
// one line naming the file and the section, except the few values that no
// rule constrains, which must still load without harm.
#include "engine/index_loader.h"
#include "engine/query_processor.h"
#include "query_test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace ov {
namespace {

using ov::test::Graph;
using ov::test::makeGraph;
using Values = std::vector<int32_t>;

bool startsWith(const std::string& s, const std::string& prefix) {
    return s.rfind(prefix, 0) == 0;
}

// Loads the pair in-process; "" when it loads.
std::string load(const ov::test::TempDir& dir, const Values& idb, const Values& idx,
                 const std::string& idbTail = "", const std::string& idxTail = "") {
    ov::test::writeValues(dir / "db.idb", idb);
    ov::test::writeValues(dir / "db.idx", idx);
    if (!idbTail.empty())
        std::ofstream(dir / "db.idb", std::ios::app | std::ios::binary) << idbTail;
    if (!idxTail.empty())
        std::ofstream(dir / "db.idx", std::ios::app | std::ios::binary) << idxTail;
    QueryProcessor qp;
    if (qp.loadIndex((dir / "db.idx").c_str(), (dir / "db.idb").c_str())) return "";
    EXPECT_FALSE(qp.error().empty());
    EXPECT_EQ(qp.error().find('\n'), std::string::npos) << qp.error();
    return qp.error().empty() ? "(no message)" : qp.error();
}

// Where the sections and the values that a changed bit may leave valid lie in
// an overlay file that follows the layout: the values no rule constrains, and
// the overlay list ids, which are only checked for range and order.
struct OverlayMap {
    std::vector<std::pair<std::string, size_t>> sections; // name, first value
    std::set<size_t> free; // node labels, overlay maxima, featCap, overlay list ids
};

OverlayMap mapFreeValues(const Values& x) {
    const test::OverlayPositions at = test::mapOverlay(x);
    EXPECT_EQ(at.error, "");
    EXPECT_TRUE(at.features.empty()) << "the test expects an index without features";
    OverlayMap m;
    m.sections = at.sections;
    for (size_t n = 0; n < at.rows.size(); ++n)
        m.free.insert(at.labels + n);
    for (size_t k = 0; k < at.edgeLists.size(); ++k)
        for (int32_t i = 0; i < x[at.frequencies + k]; ++i)
            m.free.insert(at.edgeLists[k] + static_cast<size_t>(i));
    m.free.insert(at.featCap);
    for (const auto& chain : at.chains)
        for (int32_t i = 0; i < x[chain.bucket + 1]; ++i) {
            const size_t entry = chain.entries + static_cast<size_t>(i) * kTypeEntryValues;
            m.free.insert(entry + kTypeMaxWei);
            m.free.insert(entry + kTypeMaxFrNode);
        }
    return m;
}

// A small index written by OVindex, with its overlay graph as the builder
// made it.
class WrittenIndex : public ::testing::Test {
  protected:
    void SetUp() override {
        std::mt19937 rng(5);
        for (int i = 0; i < 6; ++i)
            db.push_back(ov::test::randomGraph(rng, {2, 5, 2, 3, 2, true, true}));
        ov::test::writeFile(dir / "src.txt", ov::test::graphText(db));
        const auto built =
            ov::test::runProgram(OVINDEX_BIN,
                                 {std::to_string(db.size()), (dir / "src.txt").string(),
                                  (dir / "src.idb").string(), (dir / "src.idx").string()},
                                 dir);
        ASSERT_EQ(built.status, 0) << built.out << built.err;
        idb = ov::test::readValues(dir / "src.idb");
        idx = ov::test::readValues(dir / "src.idx");
        map = mapFreeValues(idx);
        size_t at = 0;
        for (size_t g = 0; g < db.size(); ++g) {
            blocks.push_back(at);
            at += static_cast<size_t>(graphBlockValues(&idb[at]));
        }
        ASSERT_EQ(at, idb.size());
    }
    std::string idbPath() { return (dir / "db.idb").string(); }
    std::string idxPath() { return (dir / "db.idx").string(); }
    // The section of the overlay file that value position p belongs to.
    std::string sectionAt(size_t p) {
        std::string name;
        for (const auto& [n, start] : map.sections)
            if (start <= p) name = n;
        return name;
    }

    ov::test::TempDir dir;
    std::vector<Graph> db;
    Values idb, idx;
    OverlayMap map;
    std::vector<size_t> blocks; // first value of each graph block
};

TEST_F(WrittenIndex, LoadsIntact) {
    EXPECT_EQ(load(dir, idb, idx), "");
}

// Cut at every section boundary, in the middle of every section and inside
// a value: the message names the section the cut lies in.
TEST_F(WrittenIndex, OverlayFileCutAnywhereNamesTheSection) {
    std::vector<size_t> cuts;
    for (size_t s = 0; s < map.sections.size(); ++s) {
        const size_t start = map.sections[s].second;
        const size_t end = s + 1 < map.sections.size() ? map.sections[s + 1].second : idx.size();
        cuts.insert(cuts.end(), {start, start + 1, (start + end) / 2, end - 1});
    }
    for (size_t cut : cuts)
        for (size_t partial : {0, 2}) {
            SCOPED_TRACE("cut after value " + std::to_string(cut) + " and " +
                         std::to_string(partial) + " bytes");
            Values head(idx.begin(), idx.begin() + static_cast<long>(cut));
            std::string tail;
            if (partial) tail.assign(reinterpret_cast<const char*>(&idx[cut]), partial);
            const std::string err = load(dir, idb, head, "", tail);
            EXPECT_PRED2(startsWith, err,
                         idxPath() + ": " + sectionAt(cut) + ": file ends early (truncated?)");
        }
}

TEST_F(WrittenIndex, GraphFileCutAnywhereNamesTheGraph) {
    for (size_t g = 0; g < blocks.size(); ++g) {
        const size_t end = g + 1 < blocks.size() ? blocks[g + 1] : idb.size();
        for (size_t cut : {blocks[g], blocks[g] + 3, (blocks[g] + end) / 2, end - 1}) {
            SCOPED_TRACE("cut after value " + std::to_string(cut));
            Values head(idb.begin(), idb.begin() + static_cast<long>(cut));
            // Too short for databaseSize blocks at all is seen before any block.
            const std::string where =
                cut < 6 * db.size() ? "graph blocks" : "graph " + std::to_string(g);
            EXPECT_PRED2(startsWith, load(dir, head, idx),
                         idbPath() + ": " + where + ": file ends early (truncated?)");
        }
    }
}

TEST_F(WrittenIndex, BytesAppendedAreReported) {
    for (const std::string& tail :
         std::vector<std::string>{"x", "xyz", "wxyz", std::string(8, '\0')}) {
        SCOPED_TRACE(tail.size());
        EXPECT_EQ(load(dir, idb, idx, tail),
                  idbPath() + ": end of file: data after the last of databaseSize graph blocks");
        EXPECT_EQ(load(dir, idb, idx, "", tail),
                  idxPath() + ": posting lists: data after the last posting list");
    }
}

// Every value of the graph file takes part in a rule (the block formula, the
// canonical record, the posting lists), so no single changed byte goes
// unnoticed.
TEST_F(WrittenIndex, EveryChangedByteOfTheGraphFileIsReported) {
    for (size_t byte = 0; byte < 4 * idb.size(); ++byte) {
        Values bad = idb;
        reinterpret_cast<uint8_t*>(bad.data())[byte] ^= static_cast<uint8_t>(1u << (byte * 3 % 8));
        const std::string err = load(dir, bad, idx);
        EXPECT_FALSE(err.empty()) << "byte " << byte << " of value " << idb[byte / 4];
        EXPECT_TRUE(startsWith(err, idbPath() + ": ") || startsWith(err, idxPath() + ": ")) << err;
    }
}

// In the overlay file only the overlay node labels, the overlay maxima of the
// edge types, featCap and the ids of the overlay edge lists are free of any
// rule; a change there must load without harm, any other is reported.
TEST_F(WrittenIndex, EveryChangedByteOfTheOverlayFileIsReportedUnlessUnconstrained) {
    size_t freeLoaded = 0;
    for (size_t byte = 0; byte < 4 * idx.size(); ++byte) {
        Values bad = idx;
        reinterpret_cast<uint8_t*>(bad.data())[byte] ^= static_cast<uint8_t>(1u << (byte * 3 % 8));
        const std::string err = load(dir, idb, bad);
        if (map.free.count(byte / 4)) {
            freeLoaded += err.empty();
            continue;
        }
        EXPECT_FALSE(err.empty()) << "byte " << byte << " of value " << byte / 4 << " ("
                                  << sectionAt(byte / 4) << ")";
        EXPECT_TRUE(startsWith(err, idxPath() + ": ") || startsWith(err, idbPath() + ": ")) << err;
    }
    EXPECT_GT(freeLoaded, 0u);
}

// Random damage of several bytes at once: a message or a clean load, never
// a crash, a hang or an allocation beyond the file's size.
TEST_F(WrittenIndex, RandomDamageNeverCrashes) {
    std::mt19937 rng(99);
    for (int trial = 0; trial < 400; ++trial) {
        Values a = idb, b = idx;
        Values& v = trial % 2 ? a : b;
        const int flips = 1 + static_cast<int>(rng() % 6);
        for (int f = 0; f < flips; ++f)
            reinterpret_cast<uint8_t*>(v.data())[rng() % (4 * v.size())] =
                static_cast<uint8_t>(rng());
        const std::string err = load(dir, a, b);
        if (!err.empty()) {
            EXPECT_TRUE(startsWith(err, idxPath() + ": ") || startsWith(err, idbPath() + ": "))
                << err;
        }
    }
}

// ---- one rule broken at a time, on index files laid out by the tests ----

class BrokenRule : public ::testing::Test {
  protected:
    void SetUp() override {
        std::mt19937 rng(17);
        for (int i = 0; i < 14; ++i)
            db.push_back(ov::test::randomGraph(rng, {2, 6, 3, 3, 2, true, true}));
        // Two types that share bucket 0: (0,0,0) and then (0,0,4096).
        db.push_back(makeGraph({0, 0}, {{0, 1, 0}}));
        db.push_back(makeGraph({0, 4096}, {{0, 1, 0}}));
        std::vector<ov::test::Feature> features = {{makeGraph({1, 2}, {{0, 1, 1}}), {}}};
        for (size_t g = 0; g < db.size(); ++g)
            if (ov::test::bruteContains(features[0].graph, db[g]))
                features[0].gids.push_back(static_cast<int32_t>(g));
        ASSERT_GE(features[0].gids.size(), 2u);
        im = ov::test::buildIndexImage(db, features, {5, 6});
        ASSERT_EQ(im.idxAt.error, "");
        nodeNum = static_cast<int32_t>(im.idxAt.rows.size());
    }
    int32_t degree(int32_t n) const { return im.idx[im.idxAt.degrees + static_cast<size_t>(n)]; }
    // Position of row r (0 labels, 1 neighbours, 2 weights, 3 numbers),
    // entry i, of node n.
    size_t row(int32_t n, int r, int32_t i) const {
        return im.idxAt.rows[static_cast<size_t>(n)] + static_cast<size_t>(r * degree(n) + i);
    }
    // Position of value v (kTypeFrLb ...) of entry i of the chain of the
    // c-th bucket used.
    size_t typeValue(size_t c, int32_t i, int32_t v) const {
        return im.idxAt.chains[c].entries + static_cast<size_t>(i * kTypeEntryValues + v);
    }
    // First entry of node n (or of any node, n < 0) matching the predicate.
    std::pair<int32_t, int32_t> entry(std::function<bool(int32_t, int32_t)> ok) const {
        for (int32_t n = 0; n < nodeNum; ++n)
            for (int32_t i = 0; i < degree(n); ++i)
                if (ok(n, i)) return {n, i};
        ADD_FAILURE() << "no such entry";
        return {0, 0};
    }
    // Position of the graph id list of the type, and its length.
    std::pair<size_t, int32_t> posting(const std::array<int32_t, 3>& type) const {
        for (size_t t = 0; t < im.types.size(); ++t)
            if (im.types[t] == type)
                return {im.idxAt.postings[t], static_cast<int32_t>(im.postings[t].size())};
        ADD_FAILURE() << "no such type";
        return {0, 0};
    }

    std::vector<Graph> db;
    ov::test::IndexImage im;
    int32_t nodeNum = 0;
    ov::test::TempDir dir;
};

TEST_F(BrokenRule, EachRuleHasItsMessage) {
    const test::OverlayPositions& at = im.idxAt;
    const auto E = static_cast<size_t>(im.idx[at.edgeNum]);
    // A numbered overlay edge seen from its lower and from its higher end.
    const auto low = entry([&](int32_t n, int32_t i) { return im.idx[row(n, 3, i)] >= 0; });
    const auto high = entry([&](int32_t n, int32_t i) {
        return im.idx[row(n, 3, i)] >= 0 && im.idx[row(n, 1, i)] < n;
    });
    // The first overlay edge list of two ids or more.
    size_t list = 0, listLen = 0;
    for (size_t k = 0; k < E; ++k) {
        listLen = static_cast<size_t>(im.idx[at.frequencies + k]);
        list = at.edgeLists[k];
        if (listLen >= 2) break;
    }
    // A type held by one graph only, and another graph that lacks it.
    size_t single = 0;
    while (im.postings[single].size() != 1 || im.postings[single][0] == 0)
        ++single;
    const int32_t holder = im.postings[single][0];
    const size_t singleAt = posting(im.types[single]).first;
    // A type held by several graphs.
    size_t multi = 0;
    while (im.postings[multi].size() < 2)
        ++multi;
    const size_t multiAt = posting(im.types[multi]).first;

    struct Case {
        const char* name;
        std::function<void(Values& idb, Values& idx)> change;
        std::string message; // section and what is wrong
    };
    const std::vector<Case> cases = {
        {"neighbour is the node itself", [&](Values&, Values& x) { x[row(0, 1, 0)] = 0; },
         "overlay adjacency: node 0 entry 0: "
         "neighbour 0 is not another node"},
        {"neighbour beyond OVnodeNum", [&](Values&, Values& x) { x[row(1, 1, 0)] = nodeNum; },
         "overlay adjacency: node 1 entry 0: neighbour " + std::to_string(nodeNum) +
             " is not another node"},
        {"rows out of row order",
         [&](Values&, Values& x) { x[row(0, 0, 0)] = x[row(0, 0, degree(0) - 1)] + 1; },
         "overlay adjacency: node 0 entry 1 out of row order"},
        {"edge number skipped at the lower end",
         [&](Values&, Values& x) { x[row(low.first, 3, low.second)] += 1; },
         "where " + std::to_string(im.idx[row(low.first, 3, low.second)]) + " is next"},
        {"edge number of another edge at the higher end",
         [&](Values&, Values& x) {
             int32_t& v = x[row(high.first, 3, high.second)];
             v = v == 0 ? 1 : 0;
         },
         "does not name this edge"},
        {"weights of the two entries differ",
         [&](Values&, Values& x) { x[row(high.first, 2, high.second)] -= 1; },
         "does not name this edge"},
        {"totalOVedge above the numbered edges", [&](Values&, Values& x) { x[at.edgeNum] += 1; },
         "overlay edge lists: totalOVedge " + std::to_string(E + 1) +
             ", but the adjacency rows "
             "number " +
             std::to_string(E) + " edges"},
        {"frequency differs from the weight",
         [&](Values&, Values& x) {
             const int32_t k = im.idx[row(low.first, 3, low.second)];
             x[at.frequencies + static_cast<size_t>(k)] += 1;
         },
         "does not fit its entries"},
        {"overlay edge list not ascending",
         [&](Values&, Values& x) { std::swap(x[list], x[list + 1]); },
         "graph-id list not ascending"},
        {"overlay edge list with an id repeated",
         [&](Values&, Values& x) { x[list + 1] = x[list]; },
         "graph-id list not ascending: id " + std::to_string(im.idx[list]) + " at position 1"},
        {"overlay edge list id beyond databaseSize",
         [&](Values&, Values& x) { x[list + listLen - 1] = static_cast<int32_t>(db.size()); },
         "graph-id list holds graph id " + std::to_string(db.size())},
        {"featCap below the features", [&](Values&, Values& x) { x[at.featCap] = 0; },
         "FG feature 0: more features than featCap 0"},
        {"feature graph list not ascending",
         [&](Values&, Values& x) {
             const size_t ids = at.features[0].ids;
             std::swap(x[ids], x[ids + 1]);
         },
         "graph list not ascending"},
        {"avgEdgeNum not the average", [&](Values&, Values& x) { x[at.avgEdgeNum] += 1; },
         "FG features: avgEdgeNum"},
        {"bucket record repeating the previous bucket",
         [&](Values&, Values& x) {
             // Bucket 0's chain of two split into two records of bucket 0.
             const size_t bucket = at.chains[0].bucket, length = bucket + 1;
             ASSERT_EQ(x[bucket], 0);
             ASSERT_EQ(x[length], 2);
             x[length] = 1;
             x.insert(x.begin() + static_cast<long>(typeValue(0, 1, 0)), {0, 1});
         },
         "edge-type table: bucket 0 out of range or out of order"},
        {"type listed twice in its chain",
         [&](Values&, Values& x) {
             // Bucket 0 comes first: (0,0,0) then (0,0,4096).
             ASSERT_EQ(x[at.chains[0].bucket], 0);
             x[typeValue(0, 1, kTypeToLb)] = 0;
         },
         "edge-type table: type (0, 0, 0) listed twice"},
        {"overlay maximum at a node of another label",
         [&](Values&, Values& x) {
             x[typeValue(0, 0, kTypeMaxWei)] = 1;
             x[typeValue(0, 0, kTypeMaxFrNode)] = nodeNum;
         },
         "maxOVedgeWei 1 at node " + std::to_string(nodeNum) + " does not fit"},
        {"posting list not ascending",
         [&](Values&, Values& x) { std::swap(x[multiAt], x[multiAt + 1]); },
         "posting lists: posting list not ascending"},
        {"posting list with an id repeated",
         [&](Values&, Values& x) { x[multiAt + 1] = x[multiAt]; },
         "posting lists: posting list not ascending: id " + std::to_string(im.idx[multiAt])},
        {"graph file holding a type the table lacks",
         [&](Values& b, Values&) {
             // Graph 14 is (0, 0) joined by an edge of label 0: relabel the
             // whole graph to 7, consistently.
             const size_t g = im.idbGraph[14] + kBlockHeadValues;
             const BlockArrays a = blockArrays(1, 1, 2, 1);
             for (int64_t v : {a.edgeTypeAr + kTypeFrLb, a.edgeTypeAr + kTypeToLb, a.lbGroupLbAr,
                               a.nodeLbAr, a.nodeLbAr + 1})
                 b[g + static_cast<size_t>(v)] = 7;
         },
         "graph 14: edge type (7, 0, 7) is not in the edge-type table"},
        {"posting names a graph without the type", [&](Values&, Values& x) { x[singleAt] = 0; },
         "posting lists: posting list of type"},
        {"graph missing from a posting list",
         [&](Values&, Values& x) {
             x[at.graphCounts + single] = 0;
             x.erase(x.begin() + static_cast<long>(singleAt));
         },
         "graph " + std::to_string(holder) + ": missing from the posting list of its edge type"},
        {"graph block with a broken record",
         [&](Values& b, Values&) { b[im.idbGraph[3] + kBlockHeadValues] += 4096; }, "graph 3: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Values idb = im.idb, idx = im.idx;
        c.change(idb, idx);
        const std::string err = load(dir, idb, idx);
        EXPECT_NE(err.find(c.message), std::string::npos)
            << (err.empty() ? "the damaged index loads" : err);
    }
}

// An index read through a pipe is read whole first, so its counts are checked
// against what arrived: a graph block longer than what the stream delivered
// is reported before anything is allocated for it.
TEST(PipedIndex, ShortReadPastTheBufferIsReported) {
    Graph chain;
    for (int32_t v = 0; v <= 70000; ++v) {
        chain.labels.push_back(1);
        if (v > 0) chain.edge(v - 1, v, 1);
    }
    const auto im = ov::test::buildIndexImage({makeGraph({1, 1}, {{0, 1, 1}})}, {{chain, {}}});
    const size_t block = im.idxAt.features.at(0).block;
    ASSERT_GT(blockArrayValues(1, 1, 70001, 70000), kDirectReadValues);
    const Values cut(im.idx.begin(), im.idx.begin() + static_cast<long>(block + 300000));

    ov::test::TempDir dir;
    ov::test::writeValues(dir / "db.idb", im.idb);
    const std::string pipe = (dir / "db.idx").string();
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    signal(SIGPIPE, SIG_IGN);
    std::thread writer([&] {
        std::ofstream out(pipe, std::ios::binary);
        out.write(reinterpret_cast<const char*>(cut.data()),
                  static_cast<std::streamsize>(cut.size() * 4));
    });
    QueryProcessor qp;
    EXPECT_FALSE(qp.loadIndex(pipe.c_str(), (dir / "db.idb").c_str()));
    writer.join();
    EXPECT_EQ(qp.error(), pipe + ": FG feature 0: file ends early (truncated?): graph block of " +
                              std::to_string(blockArrayValues(1, 1, 70001, 70000)) + " values");
}

// ---- the canonical-record rules on their own ----

TEST(GraphRecordProblem, EachBrokenInvariantIsNamed) {
    // The worked example with an isolated vertex of a third label: canonical
    // vertices (label, degree) 1:2 1:1 2:3 2:2 3:0.
    const Graph g = makeGraph({2, 1, 2, 1, 3}, {{0, 1, 5}, {1, 2, 5}, {2, 3, 7}, {0, 2, 5}});
    struct Case {
        const char* name;
        std::function<void(GraphRecord&)> change;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"intact", [](GraphRecord&) {}, nullptr},
        {"group starts not ascending", [](GraphRecord& r) { r.lbGroupStartAr[1] = 0; },
         "label group starts not ascending"},
        {"last group ends beyond the vertices", [](GraphRecord& r) { r.lbGroupStartAr[3] = 6; },
         "last label group does not end at nodeNum"},
        {"group labels not ascending",
         [](GraphRecord& r) {
             // Group 1 (vertices 2 and 3) relabelled below group 0, consistently.
             r.lbGroupLbAr[1] = r.nodeLbAr[2] = r.nodeLbAr[3] = 0;
         },
         "label group labels not ascending"},
        {"vertex label off its group", [](GraphRecord& r) { r.nodeLbAr[1] = 0; },
         "vertex label differs from its group"},
        {"degrees rising within a group",
         [](GraphRecord& r) { std::swap(r.nodeDegAr[0], r.nodeDegAr[1]); },
         "vertex degrees not descending within a label group"},
        {"degrees not adding up", [](GraphRecord& r) { r.nodeDegAr[4] = 0, r.nodeDegAr[1] = 0; },
         "degrees do not add up to 2 * edgeNum"},
        {"endpoints swapped", [](GraphRecord& r) { std::swap(r.edgeAr[1], r.edgeAr[2]); },
         "edge endpoint out of range"},
        {"endpoint beyond nodeNum", [](GraphRecord& r) { r.edgeAr[1] = 5; },
         "edge endpoint out of range"},
        {"edges out of order",
         [](GraphRecord& r) {
             // Edges 0 (5,2,0) and 1 (5,3,0) swapped, the lists rebuilt to match.
             for (int k = 0; k < 3; ++k)
                 std::swap(r.edgeAr[k], r.edgeAr[3 + k]);
             r.nodeAdjAr[2][0] = 1;
             r.nodeAdjAr[3][0] = 0;
         },
         "edges not in canonical order"},
        {"incident list out of order",
         [](GraphRecord& r) { std::swap(r.nodeAdjAr[2][0], r.nodeAdjAr[2][1]); },
         "incident-edge lists do not match the edges"},
        {"edge types out of order",
         [](GraphRecord& r) {
             for (int k = 0; k < 3; ++k)
                 std::swap(r.edgeTypeAr[k], r.edgeTypeAr[3 + k]);
         },
         "edge types not ascending"},
        {"edge type frLb above toLb", [](GraphRecord& r) { r.edgeTypeAr[0] = 3; },
         "edge type with frLb above toLb"},
        {"edge type no edge has", [](GraphRecord& r) { r.edgeTypeAr[1] = 6; },
         "an edge's type is missing from the edge types"},
        {"edge type counts shifted",
         [](GraphRecord& r) {
             ++r.edgeTypeCntAr[0];
             --r.edgeTypeCntAr[1];
         },
         "edge type count below 1"},
        {"edge type counts moved between types",
         [](GraphRecord& r) {
             --r.edgeTypeCntAr[0];
             ++r.edgeTypeCntAr[1];
         },
         "edge type counts do not match the edges"},
        {"edge type counts off by one", [](GraphRecord& r) { ++r.edgeTypeCntAr[0]; },
         "edge type counts do not add up to edgeNum"},
    };
    std::vector<int32_t> work;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChunkPool pool(ChunkPool::Mode::growing, 8);
        GraphRecord* r = buildGraphRecord(g.labels, g.edges, pool);
        c.change(*r);
        const char* problem = graphRecordProblem(*r, work);
        if (!c.message)
            EXPECT_EQ(problem, nullptr) << problem;
        else
            EXPECT_STREQ(problem, c.message);
    }
}

} // namespace
} // namespace ov
