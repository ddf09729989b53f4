// The index writer: both index files read back with the decoder and compared
// with the builder's in-memory structures, the statistics it prints, what it
// releases, and how a run ends when an index file cannot be written.
#include "builder_fixture.h"
#include "index_decoder.h"
#include "io_test_support.h"

#include "builder/database_loader.h"
#include "builder/index_builder.h"
#include "builder/index_writer.h"
#include "builder/integration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <tuple>
#include <vector>

namespace ov::test {
namespace {

// ---- databases held in memory ----

Graph singleEdge(int32_t a, int32_t L, int32_t b) {
    // Vertex 0 gets label a and vertex 1 gets label b. An edge is written as (vertex, vertex, edge
    // label), so singleEdge(6, 2, 8) joins labels 6 and 8 by an edge with label 2.
    return {{a, b}, {{0, 1, L}}};
}

// The copies sit next to each other, so their graph ids form one unbroken range. Tests that
// compare id lists, such as 0 to f - 1 in the histogram test, depend on that.
void append(std::vector<Graph>& db, const Graph& g, int32_t copies) {
    for (int32_t i = 0; i < copies; ++i)
        db.push_back(g);
}

// Connected graphs over few labels, so that edge types recur in many graphs,
// overlay edges grow long lists and some overlay nodes get many entries.
std::vector<Graph> randomDatabase(int32_t count, uint32_t seed) {
    // A fixed seed repeats the same database from run to run, but the standard leaves the
    // algorithm of uniform_int_distribution to the library. Another standard library may therefore
    // produce other graphs, so tests should assert the properties they need and not rely on
    // particular graphs.
    std::mt19937 rng(seed);
    std::vector<Graph> db;
    for (int32_t k = 0; k < count; ++k) {
        Graph g;
        const int32_t n = std::uniform_int_distribution<int32_t>(2, 9)(rng);
        // Three vertex labels and two edge labels allow at most 3 * 2 * 3 = 18 label triples, so a
        // few hundred graphs are enough to make every type recur often.
        std::uniform_int_distribution<int32_t> lb(1, 3), el(1, 2);
        for (int32_t v = 0; v < n; ++v)
            g.labels.push_back(lb(rng));
        std::vector<std::pair<int32_t, int32_t>> pairs;
        // Each vertex from 1 on is tied to a vertex with a smaller number. These n - 1 edges form
        // a spanning tree, which is what makes the graph connected.
        for (int32_t v = 1; v < n; ++v)
            pairs.push_back({std::uniform_int_distribution<int32_t>(0, v - 1)(rng), v});
        // This is the number of attempts, not of edges added: self loops and repeated pairs are
        // dropped below. With n = 2 the single possible attempt can never add an edge.
        const int32_t extra = std::uniform_int_distribution<int32_t>(0, n / 2)(rng);
        for (int32_t t = 0; t < extra; ++t) {
            int32_t u = std::uniform_int_distribution<int32_t>(0, n - 1)(rng);
            int32_t v = std::uniform_int_distribution<int32_t>(0, n - 1)(rng);
            if (u == v) continue;
            // The pair is put in ascending order before the comparison, because (u, v) and (v, u)
            // are the same undirected edge. Without this the graph could hold two edges between
            // one pair of vertices.
            auto key = std::make_pair(std::min(u, v), std::max(u, v));
            bool seen = false;
            for (auto& [a, b] : pairs)
                seen = seen || (std::min(a, b) == key.first && std::max(a, b) == key.second);
            if (!seen) pairs.push_back({u, v});
        }
        for (auto& [u, v] : pairs)
            g.edge(u, v, el(rng));
        db.push_back(std::move(g));
    }
    return db;
}

// ---- files and runs ----

using test::TempDir;

// A file that cannot be opened yields an empty string, not an error, so callers see it as a
// mismatch in the text they expect.
std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Loading and integration print to the console as well. Their output is captured and dropped here,
// and the capture is closed before returning, because gtest allows only one stdout capture at a
// time and writeCaptured opens its own.
std::unique_ptr<IndexBuilder> loadAndIntegrate(const std::string& dbPath, int32_t n) {
    auto b = std::make_unique<IndexBuilder>();
    testing::internal::CaptureStdout();
    loadDatabase(*b, n, dbPath.c_str());
    runIntegration(*b);
    testing::internal::GetCapturedStdout();
    return b;
}

// Console output of the writer alone.
std::string writeCaptured(IndexBuilder& b, const std::string& idb, const std::string& idx) {
    testing::internal::CaptureStdout();
    writeIndex(b, idb.c_str(), idx.c_str());
    return testing::internal::GetCapturedStdout();
}

// Trailing blanks survive, and the expected strings rely on them. A final newline does not produce
// an extra empty line, so the last element is the last line printed.
std::vector<std::string> lines(const std::string& s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

// The writer's statistics, picked out of its console output by prefix.
struct WriterOutput {
    std::string frequentLine; // the "%d " values of the frequent entries
    std::string histogramLine, totalsLine, countLine;
    bool memError = false;
};

WriterOutput parseWriterOutput(const std::string& out) {
    // The frequent values carry no prefix, so they are taken by position as the second line. Two
    // different lines start with "totalOVedge="; the one with a comma holds the totals, the one
    // without holds the count, as in "totalOVedge=3=2 ".
    WriterOutput w;
    const auto ls = lines(out);
    if (ls.size() > 1) w.frequentLine = ls[1];
    for (auto& l : ls) {
        if (l.rfind("f0=", 0) == 0) w.histogramLine = l;
        if (l.rfind("totalOVedge=", 0) == 0 && l.find(',') != std::string::npos) w.totalsLine = l;
        if (l.rfind("totalOVedge=", 0) == 0 && l.find(',') == std::string::npos) w.countLine = l;
        if (l.rfind("Mem Error", 0) == 0) w.memError = true;
    }
    return w;
}

// One database from text to index files, with the builder kept open to inspection. The member
// order matters: idb and idx are initialised through dir, so dir must be declared first, and it is
// also destroyed last, after the builder.
struct Index {
    TempDir dir;
    std::unique_ptr<IndexBuilder> b;
    std::string idb = dir.path("db.idb"), idx = dir.path("db.idx");

    explicit Index(const std::vector<Graph>& db) {
        b = loadAndIntegrate(dir.write("db.txt", graphText(db)), static_cast<int32_t>(db.size()));
    }
    // Takes a database that already exists on disk; n is the number of graphs handed to the
    // loader.
    Index(const std::string& dbPath, int32_t n) { b = loadAndIntegrate(dbPath, n); }

    // Writing releases the long lists of the builder. Whatever a test needs from them must be
    // copied before this call, and it can be made only once per Index.
    std::string write() { return writeCaptured(*b, idb, idx); }
    // A decoding error is reported with EXPECT because ASSERT macros need a function that returns
    // void. The caller then goes on with whatever was decoded up to the error.
    DecodedOverlay overlay() const {
        OverlayFileDecoding d = decodeOverlayFile(idx);
        EXPECT_EQ(d.error, "");
        return d.ov;
    }
};

// ---- what the files should hold, taken from the builder before writing ----

DecodedBlock blockOf(const GraphRecord& r) {
    // Everything is copied out of the record, so the block stays valid whatever the writer later
    // does with the builder's arrays.
    DecodedBlock b;
    b.T = r.edgeTypeNum;
    b.G = r.lbGroupNum;
    b.N = r.nodeNum;
    b.E = r.edgeNum;
    // For one edge between two labels (T = 1, G = 2, N = 2, E = 1) this gives 16 + 16 + 24 + 20 +
    // 4 = 80, and with a single label group 72. These are the first values of the two graph files
    // spelled out in the single-edge test.
    b.blockBytes = 16 * b.T + 8 * b.G + 12 * b.N + 20 * b.E + 4;
    auto vals = [](const int32_t* p, int64_t n) { return Values(p, p + n); };
    b.edgeTypeAr = vals(r.edgeTypeAr, 3 * int64_t{b.T});
    b.edgeTypeCntAr = vals(r.edgeTypeCntAr, b.T);
    b.lbGroupLbAr = vals(r.lbGroupLbAr, b.G);
    // There is one start more than there are groups; the last one closes the final group. Two
    // groups of one vertex each give 0 1 2, one group of two vertices gives 0 2.
    b.lbGroupStartAr = vals(r.lbGroupStartAr, int64_t{b.G} + 1);
    b.nodeLbAr = vals(r.nodeLbAr, b.N);
    b.nodeDegAr = vals(r.nodeDegAr, b.N);
    for (int32_t v = 0; v < b.N; ++v)
        b.adj.push_back(vals(r.nodeAdjAr[v], r.nodeDegAr[v]));
    b.edgeAr = vals(r.edgeAr, 3 * int64_t{b.E});
    return b;
}

// The contents both files should decode to. It holds copies only, so it can be built before the
// write and compared after it.
struct Expected {
    std::vector<DecodedBlock> blocks;
    DecodedOverlay ov;
    Values entryFreq; // frequency of every entry, nodes in order, rows in order
};

// The numbering follows the lower endpoint's entries; the higher endpoint's
// entry of the same edge is the one that shares its list (and edge label).
Expected expectedIndex(const IndexBuilder& b) {
    // Must run before the writer, since it reads id lists and posting lists that the writer
    // releases.
    Expected x;
    for (int32_t d = 0; d < b.databaseSize; ++d)
        x.blocks.push_back(blockOf(*b.graphTable[static_cast<size_t>(d)]));

    const OverlayGraph& g = b.ov;
    DecodedOverlay& o = x.ov;
    o.databaseSize = b.databaseSize;
    o.OVnodeNum = g.OVnodeNum;
    // Keyed by lower node, higher node, edge label and list pointer. Two nodes can be joined by
    // several overlay edges, even with the same label, and the shared list pointer tells those
    // apart. Numbers under one key are handed out first in, first out.
    std::map<std::tuple<int32_t, int32_t, int32_t, const int32_t*>, std::deque<int32_t>> open;
    // The cast cuts off the fraction: 19 graphs give 0, 99 graphs give 4 (from 4.95) and 100
    // graphs give 5.
    const int32_t freqThr = static_cast<int32_t>(b.databaseSize * 0.05);
    int32_t frequent = 0;
    for (int32_t n = 0; n < g.OVnodeNum; ++n) {
        DecodedNode nd;
        nd.deg = g.OVnodeDegAr[n];
        nd.lb = g.OVnodeLbAr[n];
        for (int32_t i = 0; i < nd.deg; ++i) {
            const int32_t L = g.OVtoEdgeLbAar[n][i], m = g.OVtoNodeAar[n][i];
            const int32_t f = g.OVtoEdgeFreqAar[n][i];
            const int32_t* p = g.OVtoEdgeGidAar[n][i];
            nd.edgeLb.push_back(L);
            nd.toNode.push_back(m);
            nd.wei.push_back(g.OVtoEdgeWeiAar[n][i]);
            x.entryFreq.push_back(f);
            // Entries are counted, not edges, so an overlay edge counts once at each endpoint.
            // With a threshold of 0 even an entry of frequency 0 qualifies.
            if (freqThr <= f && f <= 1048576) ++frequent;
            int32_t e = -2; // no partner entry: the overlay graph itself is broken
            // Nodes are visited in ascending order, so the entry at the lower endpoint is met
            // first and opens the number. The entry at the higher endpoint then finds it waiting.
            if (n < m) {
                e = static_cast<int32_t>(o.OVedgeFreqAr.size());
                o.OVedgeFreqAr.push_back(f);
                // At frequency 0 the list pointer is not read at all; the edge keeps its place in
                // the numbering with an empty list.
                o.edgeLists.push_back(f > 0 ? Values(p, p + f) : Values{});
                open[{n, m, L, p}].push_back(e);
            } else {
                // The endpoints are swapped to rebuild the key that the lower endpoint stored.
                // Taking the number off the queue ensures that no second entry can claim it.
                auto it = open.find({m, n, L, p});
                if (it != open.end() && !it->second.empty()) {
                    e = it->second.front();
                    it->second.pop_front();
                }
            }
            // An edge of frequency 0 shows -1 at both ends, yet its number stays used. With three
            // edges of which the middle one has frequency 0, the entries carry 0, -1 and 2.
            nd.edgeNum.push_back(f == 0 ? -1 : e);
        }
        o.nodes.push_back(std::move(nd));
    }
    o.totalOVedge = static_cast<int32_t>(o.OVedgeFreqAr.size());
    // 128 is the lower limit. 64 edges of a star give 128 frequent entries and stay at it, 65
    // edges give 130.
    o.featCap = std::max(128, frequent);
    // The database must hold at least one graph, because its size is the divisor.
    o.avgEdgeNum = g.totalE / b.databaseSize;
    o.unikEdgeNum = b.types.unikEdgeNum;
    for (int32_t bucket = 0; bucket < kBucketNum; ++bucket) {
        // Empty buckets get no record, so the position of a record is not its bucket number, and
        // the number has to be stored with it.
        if (!b.types.head(bucket)) continue;
        DecodedBucket rec;
        rec.bucket = bucket;
        // The graph counts and posting lists run flat across all buckets in this same chain order.
        // The k-th count and the k-th posting list therefore belong to the k-th entry, counted
        // over all records.
        for (const EdgeTypeEntry* e = b.types.head(bucket); e; e = e->nextEntry) {
            rec.entries.push_back(
                {e->frLb, e->edgeLb, e->toLb, e->maxOVedgeWei, e->maxOVedgeFrNode});
            o.graphCnt.push_back(e->graphCnt);
            o.postings.push_back(Values(e->postingAr, e->postingAr + e->graphCnt));
        }
        o.buckets.push_back(std::move(rec));
    }
    return x;
}

// Stops after 40 values, so a difference further along a list is reported but not visible in the
// message.
std::string show(const Values& v) {
    std::string s = "[";
    for (size_t i = 0; i < v.size() && i < 40; ++i) {
        if (i) s += ' ';
        s += std::to_string(v[i]);
    }
    s += v.size() > 40 ? " ...]" : "]";
    return s;
}

// Vector comparison covers length and contents. A field added to DecodedBlock must be added to
// both tie calls, at the same position, or a difference in it goes unnoticed.
bool sameBlock(const DecodedBlock& a, const DecodedBlock& b) {
    return std::tie(a.blockBytes, a.T, a.G, a.N, a.E, a.edgeTypeAr, a.edgeTypeCntAr, a.lbGroupLbAr,
                    a.lbGroupStartAr, a.nodeLbAr, a.nodeDegAr, a.adj, a.edgeAr) ==
           std::tie(b.blockBytes, b.T, b.G, b.N, b.E, b.edgeTypeAr, b.edgeTypeCntAr, b.lbGroupLbAr,
                    b.lbGroupStartAr, b.nodeLbAr, b.nodeDegAr, b.adj, b.edgeAr);
}

// The four rows are compared position by position, so the same entries in another order count as a
// difference.
bool sameNode(const DecodedNode& a, const DecodedNode& b) {
    return std::tie(a.deg, a.lb, a.edgeLb, a.toNode, a.wei, a.edgeNum) ==
           std::tie(b.deg, b.lb, b.edgeLb, b.toNode, b.wei, b.edgeNum);
}

// Compares both files with the expectation; reports the first difference of
// each section so that a fault does not bury the log.
void expectFilesMatch(const Expected& want, const std::string& idb, const std::string& idx) {
    // An ASSERT here leaves this helper only, not the test that called it. The counts are asserted
    // before each loop because the loops index the decoded data by the expected size.
    GraphFileDecoding gf = decodeGraphFile(idb);
    ASSERT_EQ(gf.error, "");
    ASSERT_EQ(gf.blocks.size(), want.blocks.size());
    for (size_t d = 0; d < want.blocks.size(); ++d)
        if (!sameBlock(gf.blocks[d], want.blocks[d])) {
            // Only the edge array is printed, whichever field differs. Two equal lists in the
            // message mean that the difference is in another part of the block.
            ADD_FAILURE() << "graph block " << d << " differs: edgeAr " << show(gf.blocks[d].edgeAr)
                          << " want " << show(want.blocks[d].edgeAr);
            break;
        }

    OverlayFileDecoding of = decodeOverlayFile(idx);
    ASSERT_EQ(of.error, "");
    const DecodedOverlay &got = of.ov, &w = want.ov;
    EXPECT_EQ(got.databaseSize, w.databaseSize);
    // The loop below runs over the expected nodes and indexes the decoded ones, so a different
    // count has to end the comparison here.
    ASSERT_EQ(got.OVnodeNum, w.OVnodeNum);
    for (size_t n = 0; n < w.nodes.size(); ++n)
        if (!sameNode(got.nodes[n], w.nodes[n])) {
            ADD_FAILURE() << "node " << n << ": neighbours " << show(got.nodes[n].toNode)
                          << " numbers " << show(got.nodes[n].edgeNum) << "; want neighbours "
                          << show(w.nodes[n].toNode) << " numbers " << show(w.nodes[n].edgeNum);
            break;
        }
    EXPECT_EQ(got.totalOVedge, w.totalOVedge);
    EXPECT_EQ(got.OVedgeFreqAr, w.OVedgeFreqAr);
    ASSERT_EQ(got.edgeLists.size(), w.edgeLists.size());
    for (size_t e = 0; e < w.edgeLists.size(); ++e)
        if (got.edgeLists[e] != w.edgeLists[e]) {
            ADD_FAILURE() << "list of overlay edge " << e << ": " << show(got.edgeLists[e])
                          << " want " << show(w.edgeLists[e]);
            break;
        }
    EXPECT_EQ(got.featCap, w.featCap);
    EXPECT_EQ(got.avgEdgeNum, w.avgEdgeNum);
    // The writer is expected to leave the feature section empty, in line with the "FGfeatNum=0" it
    // prints, so there is no expected value to compare with.
    EXPECT_TRUE(got.features.empty());
    EXPECT_EQ(got.unikEdgeNum, w.unikEdgeNum);
    ASSERT_EQ(got.buckets.size(), w.buckets.size());
    for (size_t k = 0; k < w.buckets.size(); ++k)
        if (got.buckets[k].bucket != w.buckets[k].bucket ||
            got.buckets[k].entries != w.buckets[k].entries) {
            ADD_FAILURE() << "bucket record " << k << " (bucket " << got.buckets[k].bucket
                          << ", want " << w.buckets[k].bucket << ") differs";
            break;
        }
    EXPECT_EQ(got.graphCnt, w.graphCnt);
    ASSERT_EQ(got.postings.size(), w.postings.size());
    for (size_t t = 0; t < w.postings.size(); ++t)
        if (got.postings[t] != w.postings[t]) {
            ADD_FAILURE() << "posting list " << t << ": " << show(got.postings[t]) << " want "
                          << show(w.postings[t]);
            break;
        }
}

// ---- one graph, one edge: every value of both files ----

struct SingleEdgeCase {
    const char* name;
    Graph graph;
    Values graphFile;
    // Header, rows of node 0, rows of node 1, edge lists, features, edge-type table.
    std::vector<Values> overlaySections;
};

TEST(IndexWriterSingleEdge, WritesEveryValueOfBothFilesAndPrintsItsStatistics) {
    // With one graph the threshold is 0, so both entries of the edge are listed as "1 1". The
    // common edges are the total minus the overlay edges, 1 - 1 = 0. The last two lines are the
    // maximum weight and the graph count of the only edge type.
    const std::string console = "OVnodeNum: 2 \n"
                                "1 1 \n"
                                "totalOVedge=1, totalEdge=1, totalCommonEdge=0 \n"
                                "f0=1, f10=0, f100=0, f500=0, f1000=0, f3000=0 \n"
                                "totalOVedge=1=1 \n"
                                "FGfeatNum=0 \n"
                                "1 \n"
                                "1 \n";
    // Graph block: blockBytes, T G N E, edge type, its count, label groups,
    // group starts, vertex labels, degrees, incident lists, the edge as
    // (label, larger, smaller).
    const SingleEdgeCase cases[] = {
        {"two labels (G = 2)",
         singleEdge(6, 2, 8),
         {80, 1, 2, 2, 1, 6, 2, 8, 1, 6, 8, 0, 1, 2, 6, 8, 1, 1, 0, 0, 2, 1, 0},
         {{1, 2, 1, 1, 6, 8},
          {2, 1, 1, 0},
          {2, 0, 1, 0},
          {1, 1, 0},
          {128, 1, -1},
          {1, (6 * 11 + 2 * 41 + 8 * 311) & 0xFFF, 1, 6, 2, 8, 1, 0, -1, 1, 0}}},
        {"one label (G = 1)",
         singleEdge(5, 3, 5),
         {72, 1, 1, 2, 1, 5, 3, 5, 1, 5, 0, 2, 5, 5, 1, 1, 0, 0, 3, 1, 0},
         {{1, 2, 1, 1, 5, 5},
          {3, 1, 1, 0},
          {3, 0, 1, 0},
          {1, 1, 0},
          {128, 1, -1},
          {1, (5 * 11 + 3 * 41 + 5 * 311) & 0xFFF, 1, 5, 3, 5, 1, 0, -1, 1, 0}}},
    };
    // The bucket numbers in the tables work out to 66 + 82 + 2488 = 2636 and 55 + 123 + 1555 =
    // 1733, both below 4096, so the mask leaves them unchanged. A node row such as 2 1 1 0 reads
    // as edge label 2, neighbour 1, weight 1, edge number 0.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Index ix({c.graph});
        const std::string out = ix.write();
        EXPECT_EQ(readValues(ix.idb), c.graphFile);
        // The sections only keep the table readable. They are joined into one run of values, so a
        // missing or extra value anywhere shows up in the comparison.
        Values overlayFile;
        for (const Values& section : c.overlaySections)
            overlayFile.insert(overlayFile.end(), section.begin(), section.end());
        EXPECT_EQ(readValues(ix.idx), overlayFile);
        EXPECT_EQ(out, console);
    }
}

// ---- overlay edge numbers and graph-id lists ----

TEST(IndexWriterEdgeNumbers, BothEntriesOfAnEdgeCarryItsNumberAndItsListIsWrittenOnce) {
    Index ix(randomDatabase(400, 7));
    const OverlayGraph& g = ix.b->ov;

    // The list of every entry, and which lists stay in the pool after writing.
    std::vector<std::vector<Values>> listBefore(static_cast<size_t>(g.OVnodeNum));
    std::vector<std::pair<const int32_t*, Values>> poolLists;
    for (int32_t n = 0; n < g.OVnodeNum; ++n)
        for (int32_t i = 0; i < g.OVnodeDegAr[n]; ++i) {
            const int32_t* p = g.OVtoEdgeGidAar[n][i];
            const int32_t f = g.OVtoEdgeFreqAar[n][i];
            listBefore[static_cast<size_t>(n)].push_back(Values(p, p + f));
            // Lists of up to 12 ids live in the pool and can still be read after the write. Longer
            // ones are heap lists that are released, so their pointers must not be kept. The test
            // n < m takes each list once, not once per endpoint.
            if (f <= 12 && n < g.OVtoNodeAar[n][i]) poolLists.push_back({p, Values(p, p + f)});
        }
    ix.write();
    const DecodedOverlay o = ix.overlay();
    ASSERT_EQ(o.OVnodeNum, static_cast<int32_t>(listBefore.size()));

    // Counts how many entries carry each edge number. The result must be 2 throughout, one for
    // each endpoint.
    std::vector<int32_t> uses(static_cast<size_t>(o.totalOVedge), 0);
    int32_t next = 0;
    for (int32_t n = 0; n < o.OVnodeNum; ++n) {
        const DecodedNode& nd = o.nodes[static_cast<size_t>(n)];
        for (int32_t i = 0; i < nd.deg; ++i) {
            SCOPED_TRACE("node " + std::to_string(n) + ", entry " + std::to_string(i));
            const int32_t m = nd.toNode[static_cast<size_t>(i)];
            const int32_t e = nd.edgeNum[static_cast<size_t>(i)];
            // The range is asserted before e is used as an index. It also rejects -1, which is
            // valid only for an edge of frequency 0.
            ASSERT_GE(e, 0);
            ASSERT_LT(e, o.totalOVedge);
            ++uses[static_cast<size_t>(e)];
            // Numbers are handed out at the lower endpoint, in node and row order.
            if (n < m) {
                // The macro evaluates its arguments once, so next advances by exactly one per
                // edge. Any gap or swap in the numbering fails at the first entry concerned.
                EXPECT_EQ(e, next++);
            }
            // The partner entry at m points back at n with the same label and number.
            const DecodedNode& md = o.nodes[static_cast<size_t>(m)];
            // All entries of the neighbour are searched, because the two nodes may be joined by
            // more than one overlay edge. Neighbour, number and label have to agree in the same
            // entry.
            bool partner = false;
            for (int32_t j = 0; j < md.deg; ++j)
                partner = partner ||
                          (md.toNode[static_cast<size_t>(j)] == n &&
                           md.edgeNum[static_cast<size_t>(j)] == e &&
                           md.edgeLb[static_cast<size_t>(j)] == nd.edgeLb[static_cast<size_t>(i)]);
            EXPECT_TRUE(partner);
            // This runs for both endpoints, so it also proves that the two entries led to the same
            // list before the write.
            EXPECT_EQ(o.edgeLists[static_cast<size_t>(e)],
                      listBefore[static_cast<size_t>(n)][static_cast<size_t>(i)]);
            EXPECT_EQ(o.OVedgeFreqAr[static_cast<size_t>(e)], nd.wei[static_cast<size_t>(i)]);
        }
    }
    // Together with the running check above, this shows that the numbers cover 0 to totalOVedge -
    // 1 without a gap.
    EXPECT_EQ(next, o.totalOVedge);
    for (size_t e = 0; e < uses.size(); ++e)
        EXPECT_EQ(uses[e], 2) << "edge number " << e;
    // Numbering borrowed the first slot of each list; the lists left in the
    // pool hold their ids again.
    for (auto& [p, ids] : poolLists)
        ASSERT_EQ(Values(p, p + ids.size()), ids);
}

TEST(IndexWriterEdgeNumbers, AnEdgeOfFrequencyZeroTakesANumberButHasNoList) {
    // Three components: edges 0-1, 2-3, 4-5. The middle one is set to
    // frequency 0 before writing.
    Index ix({singleEdge(1, 1, 2), singleEdge(3, 1, 4), singleEdge(5, 1, 6)});
    OverlayGraph& g = ix.b->ov;
    // No two of the graphs share a label, so nothing is merged and the nodes are numbered 0 to 5
    // in database order. The indexes used below depend on it.
    ASSERT_EQ(g.OVnodeNum, 6);
    ASSERT_EQ(g.OVtoNodeAar[2][0], 3);
    // Each endpoint holds its own copy of the frequency, so both have to be changed to keep the
    // overlay graph consistent.
    g.OVtoEdgeFreqAar[2][0] = g.OVtoEdgeFreqAar[3][0] = 0;
    const WriterOutput w = parseWriterOutput(ix.write());
    const DecodedOverlay o = ix.overlay();
    EXPECT_EQ(o.nodes[2].edgeNum, Values{-1});
    EXPECT_EQ(o.nodes[3].edgeNum, Values{-1});
    // The third edge keeps number 2 and does not move up to 1, which shows that the edge without a
    // list still used a number.
    EXPECT_EQ(o.nodes[4].edgeNum, Values{2});
    EXPECT_EQ(o.nodes[5].edgeNum, Values{2});
    EXPECT_EQ(o.totalOVedge, 3);
    EXPECT_EQ(o.OVedgeFreqAr, (Values{1, 0, 1}));
    // Graph ids 0 and 2 remain with their own edges; the id of graph 1 is not written anywhere in
    // the lists.
    EXPECT_EQ(o.edgeLists, (std::vector<Values>{{0}, {}, {2}}));
    // The edge of frequency 0 falls in no class, not even f0, so only two of the three edges are
    // counted. The count line shows the same difference as "3=2".
    EXPECT_EQ(w.histogramLine, "f0=2, f10=0, f100=0, f500=0, f1000=0, f3000=0 ");
    EXPECT_EQ(w.countLine, "totalOVedge=3=2 ");
}

// ---- the edge-type table ----

TEST(IndexWriterEdgeTypes, ThreeTypesOfOneBucketAreOneRecordInChainOrder) {
    // (33,1,33), (1,2,34) and (17,4,20) share bucket 2475; (17,3,33) is alone
    // in bucket 2381. The chain order is the order of first appearance.
    const int32_t shared = (33 * 11 + 1 * 41 + 33 * 311) & 0xFFF;
    // The sums are 363 + 41 + 10263 = 10667 for the first type and 11 + 82 + 10574 = 10667 for
    // this one. The third gives 6571. All three leave 2475 after the mask.
    ASSERT_EQ((1 * 11 + 2 * 41 + 34 * 311) & 0xFFF, shared);
    ASSERT_EQ((17 * 11 + 4 * 41 + 20 * 311) & 0xFFF, shared);
    const int32_t alone = (17 * 11 + 3 * 41 + 33 * 311) & 0xFFF;
    // Buckets are written in ascending order, so this fixes which of the two records comes first.
    ASSERT_LT(alone, shared);
    // The path holds the types (33,1,33), (17,3,33) and (17,4,20); the middle edge runs from 33 to
    // 17 but is stored with the smaller label first. It thus adds a second graph to two of the
    // chained types and is the only holder of the type in the other bucket.
    const Graph path{{33, 33, 17, 20}, {{0, 1, 1}, {1, 2, 3}, {2, 3, 4}}};
    Index ix({singleEdge(33, 1, 33), singleEdge(1, 2, 34), singleEdge(17, 4, 20), path});
    const Expected want = expectedIndex(*ix.b);
    const std::string out = ix.write();
    const DecodedOverlay o = ix.overlay();

    EXPECT_EQ(o.unikEdgeNum, 4);
    ASSERT_EQ(o.buckets.size(), 2u);
    EXPECT_EQ(o.buckets[0].bucket, alone);
    ASSERT_EQ(o.buckets[0].entries.size(), 1u);
    EXPECT_EQ(o.buckets[1].bucket, shared);
    ASSERT_EQ(o.buckets[1].entries.size(), 3u);
    const std::array<std::array<int32_t, 3>, 3> chain{{{33, 1, 33}, {1, 2, 34}, {17, 4, 20}}};
    for (size_t k = 0; k < 3; ++k) {
        const DecodedTypeEntry& e = o.buckets[1].entries[k];
        EXPECT_EQ((std::array<int32_t, 3>{e.frLb, e.edgeLb, e.toLb}), chain[k]) << "entry " << k;
    }
    // The maxima are written as the table holds them.
    ASSERT_EQ(want.ov.buckets.size(), 2u);
    EXPECT_EQ(o.buckets[0].entries, want.ov.buckets[0].entries);
    EXPECT_EQ(o.buckets[1].entries, want.ov.buckets[1].entries);
    // In write order: (17,3,33) occurs in graph 3 only, (33,1,33) in 0 and 3, (1,2,34) in 1, and
    // (17,4,20) in 2 and 3.
    EXPECT_EQ(o.graphCnt, (Values{1, 2, 1, 2}));
    EXPECT_EQ(o.postings, (std::vector<Values>{{3}, {0, 3}, {1}, {2, 3}}));
    // One maxOVedgeWei and one graphCnt per type, in write order.
    const auto ls = lines(out);
    ASSERT_GE(ls.size(), 2u);
    std::string weights;
    for (auto& b : want.ov.buckets)
        for (auto& e : b.entries)
            weights += std::to_string(e.maxOVedgeWei) + " ";
    // Both rows are the last thing printed, so they are addressed from the end of the output.
    EXPECT_EQ(ls[ls.size() - 2], weights);
    EXPECT_EQ(ls[ls.size() - 1], "1 2 1 2 ");
}

// ---- frequent entries and featCap ----

struct FrequencyCase {
    int32_t a, b, z;          // copies of three single-edge graphs of different types
    std::string frequentLine; // what the writer prints for the frequent entries
};

TEST(IndexWriterFrequentEntries, ThresholdIsFivePercentOfTheDatabaseRoundedDown) {
    const FrequencyCase cases[] = {
        {4, 5, 10, "4 4 5 5 10 10 "}, // 19 graphs: freqThr 0, every entry is frequent
        {4, 5, 11, "4 4 5 5 11 11 "}, // 20 graphs: freqThr 1
        {4, 5, 90, "4 4 5 5 90 90 "}, // 99 graphs: 4.95 rounds down, freqThr 4
        {4, 5, 91, "5 5 91 91 "},     // 100 graphs: freqThr 5, frequency 4 is not frequent
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.a + c.b + c.z) + " graphs");
        std::vector<Graph> db;
        // The order of these calls decides the node order and so the order in which frequencies
        // are printed. Each value appears twice, once per endpoint of its edge.
        append(db, singleEdge(1, 1, 2), c.a);
        append(db, singleEdge(3, 1, 4), c.b);
        append(db, singleEdge(5, 1, 6), c.z);
        Index ix(db);
        const WriterOutput w = parseWriterOutput(ix.write());
        EXPECT_EQ(w.frequentLine, c.frequentLine);
        EXPECT_FALSE(w.memError);
        // At most six entries are frequent in any of these cases, so the lower limit of 128
        // applies.
        EXPECT_EQ(ix.overlay().featCap, 128);
    }
}

TEST(IndexWriterFrequentEntries, FeatCapIsTheLargerOf128AndTheFrequentEntries) {
    // A star of k edges in a one-graph database: 2k frequent entries, and the
    // centre has a heap adjacency block from 9 entries on.
    const std::pair<int32_t, int32_t> cases[] = {
        {4, 128}, {63, 128}, {64, 128}, {65, 130}, {150, 300}};
    for (auto [k, featCap] : cases) {
        SCOPED_TRACE(std::to_string(k) + " edges");
        // All edges of the star look alike by label, but edges of the same graph stay separate in
        // the overlay. The result is k overlay edges of frequency 1, not one edge of frequency k.
        Graph star;
        star.labels.push_back(1);
        for (int32_t v = 1; v <= k; ++v) {
            star.labels.push_back(2);
            star.edge(0, v, 1);
        }
        Index ix({star});
        const WriterOutput w = parseWriterOutput(ix.write());
        const DecodedOverlay o = ix.overlay();
        EXPECT_EQ(o.featCap, featCap);
        EXPECT_EQ(o.avgEdgeNum, k);
        EXPECT_EQ(o.totalOVedge, k);
        std::string ones;
        for (int32_t i = 0; i < 2 * k; ++i)
            ones += "1 ";
        EXPECT_EQ(w.frequentLine, ones);
    }
}

// ---- the frequency histogram ----

TEST(IndexWriterHistogram, EachOverlayEdgeCountsInTheClassOfItsFrequency) {
    // f copies of one single-edge graph, then one graph of another type (an
    // edge of frequency 1, always in f0).
    const std::pair<int32_t, const char*> cases[] = {
        {9, "f0=2, f10=0, f100=0, f500=0, f1000=0, f3000=0 "},
        {10, "f0=1, f10=1, f100=0, f500=0, f1000=0, f3000=0 "},
        {99, "f0=1, f10=1, f100=0, f500=0, f1000=0, f3000=0 "},
        {100, "f0=1, f10=0, f100=1, f500=0, f1000=0, f3000=0 "},
        {499, "f0=1, f10=0, f100=1, f500=0, f1000=0, f3000=0 "},
        {500, "f0=1, f10=0, f100=0, f500=1, f1000=0, f3000=0 "},
        {999, "f0=1, f10=0, f100=0, f500=1, f1000=0, f3000=0 "},
        {1000, "f0=1, f10=0, f100=0, f500=0, f1000=1, f3000=0 "},
        {2999, "f0=1, f10=0, f100=0, f500=0, f1000=1, f3000=0 "},
        {3000, "f0=1, f10=0, f100=0, f500=0, f1000=0, f3000=1 "},
    };
    // The cases sit on both sides of each class limit, showing that the lower limit belongs to the
    // class: 99 still counts in f10, 100 in f100.
    for (auto [f, histogram] : cases) {
        SCOPED_TRACE("frequency " + std::to_string(f));
        std::vector<Graph> db;
        append(db, singleEdge(1, 1, 2), f);
        db.push_back(singleEdge(3, 1, 4));
        Index ix(db);
        const WriterOutput w = parseWriterOutput(ix.write());
        EXPECT_EQ(w.histogramLine, histogram);
        // There are f + 1 graphs with one edge each and two overlay edges, so f + 1 - 2 = f - 1
        // edges are shared. With f = 10 the line shows 2, 11 and 9.
        EXPECT_EQ(w.totalsLine, "totalOVedge=2, totalEdge=" + std::to_string(f + 1) +
                                    ", totalCommonEdge=" + std::to_string(f - 1) + " ");
        EXPECT_EQ(w.countLine, "totalOVedge=2=2 ");
        const DecodedOverlay o = ix.overlay();
        EXPECT_EQ(o.OVedgeFreqAr, (Values{f, 1}));
        ASSERT_EQ(o.edgeLists.size(), 2u);
        Values ids(static_cast<size_t>(f));
        for (int32_t i = 0; i < f; ++i)
            ids[static_cast<size_t>(i)] = i;
        EXPECT_EQ(o.edgeLists[0], ids);
        EXPECT_EQ(o.edgeLists[1], Values{f});
    }
}

// ---- what the writer releases ----

TEST(IndexWriterRelease, LongPostingListsAreWrittenThenReleasedShortOnesStay) {
    // Type (1,1,1) is held by 1,024 graphs (a heap list), type (1,2,2) by
    // 1,023 (a pool list). The leak and double-free checks of the sanitizer
    // build see the heap lists; the pool list must still be readable.
    std::vector<Graph> db;
    // Every copy holds both types. The single edge added afterwards lifts only type (1,1,1) from
    // 1,023 to 1,024, so the two types lie on either side of the limit between pool and heap
    // lists.
    append(db, Graph{{1, 1, 2}, {{0, 1, 1}, {1, 2, 2}}}, 1023);
    db.push_back(singleEdge(1, 1, 1));
    Index ix(db);
    const EdgeTypeEntry* shortType = ix.b->types.find(1, 2, 2);
    ASSERT_NE(shortType, nullptr);
    ASSERT_EQ(shortType->graphCnt, 1023);
    // The pointer is used again after the write. That is valid only because a list of 1,023 ids is
    // in the pool; a list of 1,024 would be gone by then.
    const int32_t* shortList = shortType->postingAr;
    ix.write();

    Values first1023(1023), all1024(1024);
    for (int32_t i = 0; i < 1024; ++i) {
        if (i < 1023) first1023[static_cast<size_t>(i)] = i;
        all1024[static_cast<size_t>(i)] = i;
    }
    EXPECT_EQ(Values(shortList, shortList + 1023), first1023);
    const DecodedOverlay o = ix.overlay();
    ASSERT_EQ(o.postings.size(), 2u);
    // Comparing as sets keeps the test independent of the order in which the two types are
    // written.
    EXPECT_EQ(std::set<Values>(o.postings.begin(), o.postings.end()),
              (std::set<Values>{first1023, all1024}));
    // The overlay edges' lists of 1,024 and 1,023 ids are heap lists too.
    EXPECT_EQ(std::set<int32_t>(o.OVedgeFreqAr.begin(), o.OVedgeFreqAr.end()),
              (std::set<int32_t>{1023, 1024}));
}

// ---- round trips ----

void expectRoundTrip(Index& ix) {
    // The order of these steps is fixed: the write changes and releases the lists from which the
    // expectation is built.
    const Expected want = expectedIndex(*ix.b);
    ix.write();
    expectFilesMatch(want, ix.idb, ix.idx);
}

TEST(IndexWriterRoundTrip, FragmentDatabaseReadsBackAsBuilt) {
    const std::string path = std::string(OV_SOURCE_DIR) + "/../shared/data/frag1k.db.txt";
    // Without the data file the test is skipped, so a checkout that lacks the shared directory
    // does not fail.
    if (!std::filesystem::exists(path))
        GTEST_SKIP() << "shared data not found: " << path << " (needs ../shared next to the repo)";
    Index ix(path, 1000);
    expectRoundTrip(ix);
}

TEST(IndexWriterRoundTrip, GeneratedDatabaseReadsBackAsBuilt) {
    Index ix(randomDatabase(3000, 11));
    // The database must reach the heap cases of lists and blocks.
    const OverlayGraph& g = ix.b->ov;
    int32_t maxFreq = 0, maxDeg = 0, maxPosting = 0;
    for (int32_t n = 0; n < g.OVnodeNum; ++n) {
        maxDeg = std::max(maxDeg, g.OVnodeDegAr[n]);
        for (int32_t i = 0; i < g.OVnodeDegAr[n]; ++i)
            maxFreq = std::max(maxFreq, g.OVtoEdgeFreqAar[n][i]);
    }
    for (int32_t bucket = 0; bucket < kBucketNum; ++bucket)
        for (const EdgeTypeEntry* e = ix.b->types.head(bucket); e; e = e->nextEntry)
            maxPosting = std::max(maxPosting, e->graphCnt);
    // A list moves to the heap above 12 ids, a node's adjacency block above 8 entries, and a
    // posting list from 1,024 graphs on. If the generated database missed one of these, the round
    // trip would pass without testing that case.
    ASSERT_GT(maxFreq, 12);
    ASSERT_GT(maxDeg, 8);
    ASSERT_GE(maxPosting, 1024);
    expectRoundTrip(ix);
}

// ---- failures to write ----

struct RunResult {
    // Stays at -1 when the process did not exit by itself, for instance when a signal ended it. No
    // expected exit status can equal that.
    int status = -1;
    std::string out, err;
};

std::string quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    // Inside single quotes the shell takes every character literally except the quote itself. That
    // one is written as a closing quote, an escaped quote and a new opening quote, so it's becomes
    // 'it'\''s'.
    return q + "'";
}

RunResult runIndexer(const TempDir& dir, int32_t n, const std::string& db, const std::string& idb,
                     const std::string& idx) {
    // The program runs as a separate process because a failed run ends the whole process, which
    // would take the test runner with it. Both console files have fixed names in the test
    // directory and are overwritten by each run.
    const std::string out = dir.path("stdout"), err = dir.path("stderr");
    const std::string cmd = quoted(OVINDEX_BIN) + " " + std::to_string(n) + " " + quoted(db) + " " +
                            quoted(idb) + " " + quoted(idx) + " >" + quoted(out) + " 2>" +
                            quoted(err);
    RunResult r;
    const int raw = std::system(cmd.c_str());
    // system returns a wait status, not the exit code, so the code has to be extracted, and only
    // after a normal exit.
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = readText(out);
    r.err = readText(err);
    return r;
}

// Both output paths are checked before the database is read: the run ends
// with the open message, the system's reason and neither file written.
TEST(IndexWriterFailures, AnIndexFileThatCannotBeOpenedEndsTheRunBeforeAnyWork) {
    TempDir dir;
    const std::string db = dir.write("db.txt", graphText({singleEdge(1, 1, 2)}));
    std::filesystem::create_directory(dir.path("a_directory"));
    const std::string missing = dir.path("no/such/dir/db.idb");
    struct Case {
        const char* name;
        std::string idb, idx, unopened, reason;
    } cases[] = {
        {"graph file in a missing directory", missing, dir.path("1.idx"), missing,
         "No such file or directory"},
        {"graph file is a directory", dir.path("a_directory"), dir.path("2.idx"),
         dir.path("a_directory"), "is a directory"},
        {"overlay file in a missing directory", dir.path("3.idb"), dir.path("no/such/3.idx"),
         dir.path("no/such/3.idx"), "No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult r = runIndexer(dir, 1, db, c.idb, c.idx);
        EXPECT_EQ(r.status, 1);
        // The whole output is compared, not just a part. Any progress message from loading or
        // integration would make it differ, which is how the test knows that no work was done.
        EXPECT_EQ(r.out, "Output File " + c.unopened + " cannot be opened. Program aborted.\n");
        EXPECT_EQ(r.err.rfind(c.unopened + ": ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        // Exactly one line of error text: the path, a colon and the reason.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        // In this case the graph path names the directory created above, which exists in any
        // event. Its presence says nothing about the run.
        if (c.idb != dir.path("a_directory")) {
            EXPECT_FALSE(std::filesystem::exists(c.idb));
        }
        // Together with the check on the graph file this covers the path that was usable as well,
        // for example 3.idb when only the overlay file cannot be opened.
        EXPECT_FALSE(std::filesystem::exists(c.idx));
    }
}

TEST(IndexWriterFailures, AFullDeviceEndsTheRunWithStatus1AndTheWriteMessage) {
    // On Linux this device can be opened like a file, but each write to it fails as if the disk
    // were full. The run therefore gets past the check of the output paths and fails only while
    // writing.
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "/dev/full is not available";
    TempDir dir;
    // The small index fails when the stream is closed, the large one (files
    // far above one 30000-byte piece) while its pieces are written.
    const std::string small = dir.write("small.txt", graphText({singleEdge(1, 1, 2)}));
    const std::string large = dir.write("large.txt", graphText(randomDatabase(3000, 5)));
    struct Case {
        const char* name;
        std::string db;
        int32_t n;
        bool fullGraphFile;
    } cases[] = {
        // the other file is written under a temporary name and removed
        {"small graph file", small, 1, true},
        {"small overlay file", small, 1, false},
        {"large graph file", large, 3000, true},
        {"large overlay file", large, 3000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One output goes to the full device and the other to a normal path, so each of the two
        // files is made to fail in turn.
        const std::string idb = c.fullGraphFile ? "/dev/full" : dir.path("db.idb");
        const std::string idx = c.fullGraphFile ? dir.path("db.idx") : "/dev/full";
        const RunResult r = runIndexer(dir, c.n, c.db, idb, idx);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.rfind("Error writing the output file. Abort!", 0), 0u) << r.err;
        EXPECT_EQ(r.out.find("vldb Finished Writing Index"), std::string::npos) << r.out;
        // The file that could have been written must not appear either, since one index file
        // without the other is of no use.
        EXPECT_FALSE(std::filesystem::exists(c.fullGraphFile ? idx : idb));
        // The four entries are small.txt, large.txt, stdout and stderr. A temporary file left by a
        // run would be a fifth, and it would stay to fail the later cases too, as they share the
        // directory.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path("")),
                                std::filesystem::directory_iterator()),
                  4)
            << "only the two databases and the two console files";
    }
}

} // namespace
} // namespace ov::test
