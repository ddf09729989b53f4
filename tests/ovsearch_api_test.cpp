// The C++ API of the library ovsearch: answers against the containment test,
// embeddings that hold, threads that agree, save() equal to OVindex's files,
// and every failure as an ovsearch::Error with the programs' message.
#include "test_support.h"

#include <ovsearch/ovsearch.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

// Makes a graph of 2 to maxNodes vertices, with vertex labels 1 to 3 and edge labels 1 or 2.
// Nothing forces it to be connected. Without parallelEdges no vertex pair repeats, which
// Index::build requires.
ovsearch::Graph randomGraph(std::mt19937& rng, int32_t maxNodes, bool parallelEdges) {
    std::uniform_int_distribution<int32_t> nodes(2, maxNodes), label(1, 3), edgeLabel(1, 2);
    ovsearch::Graph g;
    const int32_t n = nodes(rng);
    for (int32_t v = 0; v < n; ++v)
        g.labels.push_back(label(rng));
    // Lists each vertex pair once, shuffles the list and uses the first m, so no pair is drawn
    // twice and there are no loops. With 6 vertices there are 15 pairs, of which at most 12 are
    // used; with 2 vertices there is just one.
    std::vector<std::pair<int32_t, int32_t>> pairs;
    for (int32_t u = 0; u < n; ++u)
        for (int32_t v = u + 1; v < n; ++v)
            pairs.push_back({u, v});
    std::shuffle(pairs.begin(), pairs.end(), rng);
    const size_t m =
        std::uniform_int_distribution<size_t>(1, std::min<size_t>(pairs.size(), 2 * n))(rng);
    // The larger endpoint comes first, so code that assumed ascending endpoints would show up in
    // these tests.
    for (size_t i = 0; i < m; ++i)
        g.edges.push_back({pairs[i].second, pairs[i].first, edgeLabel(rng)});
    // Repeats the first edge with the same label. At least one edge was drawn above, so front() is
    // valid.
    if (parallelEdges) g.edges.push_back(g.edges.front());
    return g;
}

using EdgeCount = std::map<std::tuple<int32_t, int32_t, int32_t>, int32_t>;

// Counts edges by smaller endpoint, larger endpoint and label, so 3-1 and 1-3 with one label fall
// under the same key and parallel edges add up.
EdgeCount edgeCount(const ovsearch::Graph& g) {
    EdgeCount c;
    for (const ovsearch::Edge& e : g.edges)
        ++c[{std::min(e.u, e.v), std::max(e.u, e.v), e.label}];
    return c;
}

// Checks the embedding of p into q: one to one, labels kept, every edge of p
// onto an edge of q of its label (parallel edges onto as many).
void expectEmbedding(const ovsearch::Graph& p, const ovsearch::Graph& q,
                     const std::vector<int32_t>& map) {
    // A failed ASSERT leaves only this helper and not the calling test, but it does stop the
    // indexing below.
    ASSERT_EQ(map.size(), p.labels.size());
    std::vector<bool> used(q.labels.size());
    for (size_t v = 0; v < map.size(); ++v) {
        // The range checks are fatal because the value is used as an index right after them.
        ASSERT_GE(map[v], 0);
        ASSERT_LT(static_cast<size_t>(map[v]), q.labels.size());
        EXPECT_FALSE(used[static_cast<size_t>(map[v])])
            << "two vertices on query vertex " << map[v];
        used[static_cast<size_t>(map[v])] = true;
        EXPECT_EQ(q.labels[static_cast<size_t>(map[v])], p.labels[v]) << "vertex " << v;
    }
    // Not const, because the lookup below uses operator[], which enters 0 for an edge that q
    // lacks; that 0 then fails against k, which is at least 1.
    EdgeCount have = edgeCount(q);
    for (const auto& [edge, k] : edgeCount(p)) {
        const auto [u, v, lb] = edge;
        // The mapping can turn the order of the endpoints around, so they are sorted again: edge
        // 0-1 mapped to 4 and 2 is looked up as 2-4. The extra parentheses keep the macro from
        // splitting its argument at the commas in the braces. Edges that only q has are allowed.
        const int32_t a = map[static_cast<size_t>(u)], b = map[static_cast<size_t>(v)];
        EXPECT_GE((have[{std::min(a, b), std::max(a, b), lb}]), k) << "edge " << u << "-" << v;
    }
}

TEST(OvsearchApi, AnswersEmbeddingsAndThreadsAgree) {
    std::mt19937 rng(3);
    std::vector<ovsearch::Graph> db, queries;
    // Database graphs have at most 6 vertices and no parallel edges. Queries go up to 11 vertices,
    // and every third one has a doubled edge, which a query may have.
    for (int i = 0; i < 150; ++i)
        db.push_back(randomGraph(rng, 6, false));
    for (int i = 0; i < 60; ++i)
        queries.push_back(randomGraph(rng, 11, i % 3 == 0));
    const ovsearch::Index index = ovsearch::Index::build(db);
    ASSERT_EQ(index.size(), db.size());
    // The graph comes back from the index equal to the one put in, under its position in the
    // input.
    EXPECT_EQ(index.graph(17), db[17]);
    const auto many = index.queryMany(queries, 4);
    // The result with four threads is checked against one thread first, since everything below
    // relies on many.
    ASSERT_EQ(many, index.queryMany(queries, 1));
    size_t answers = 0;
    for (size_t q = 0; q < queries.size(); ++q) {
        SCOPED_TRACE("query " + std::to_string(q));
        EXPECT_EQ(index.query(queries[q]), many[q]);
        const std::vector<ovsearch::Match> matches = index.queryWithMappings(queries[q]);
        // Fatal, because the loop uses one index for both lists. The graph numbers must also come
        // in the same order from both calls.
        ASSERT_EQ(matches.size(), many[q].size());
        for (size_t i = 0; i < matches.size(); ++i) {
            EXPECT_EQ(matches[i].graph, many[q][i]);
            // The matched graph is the pattern and the query is the host, so mapping[v] is the
            // query vertex on which vertex v of the graph lies.
            expectEmbedding(db[static_cast<size_t>(matches[i].graph)], queries[q],
                            matches[i].mapping);
        }
        answers += matches.size();
    }
    EXPECT_GT(answers, 30u); // enough answers to mean something
}

TEST(OvsearchApi, SaveLoadAndOVindexFilesAreTheSame) {
    ov::test::TempDir dir;
    const std::string db = std::string(OV_SOURCE_DIR) + "/data/example_db.txt";
    const std::string idb = dir.path("p.idb"), idx = dir.path("p.idx");
    // OVINDEX_BIN is a string literal joined to its neighbours at compile time. The escaped quotes
    // keep paths with spaces in one piece in the shell.
    ASSERT_EQ(std::system(("\"" OVINDEX_BIN "\" 200 \"" + db + "\" \"" + idb + "\" \"" + idx +
                           "\" > /dev/null")
                              .c_str()),
              0);
    // Given a path, build reads the graph text from that file; the other tests also pass it graphs
    // held in memory.
    const ovsearch::Index built = ovsearch::Index::build(db);
    built.save(dir.path("b.idb"), dir.path("b.idx"));
    // Loads the program's files and saves them again, so the comparison below covers a full round
    // trip as well as a fresh build.
    const ovsearch::Index loaded = ovsearch::Index::load(idb, idx);
    loaded.save(dir.path("l.idb"), dir.path("l.idx"));
    // Reads in binary mode, so the comparison is byte for byte.
    auto bytes = [](const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    };
    for (const char* ext : {".idb", ".idx"}) {
        const std::string want = bytes(dir.path(std::string("p") + ext));
        EXPECT_EQ(bytes(dir.path(std::string("b") + ext)), want) << ext;
        EXPECT_EQ(bytes(dir.path(std::string("l") + ext)), want) << ext;
    }
    const auto queries =
        ovsearch::readGraphs(std::string(OV_SOURCE_DIR) + "/data/example_queries.txt");
    // Equal files should mean equal answers; this asks the built index with the default thread
    // count and the loaded one with three threads.
    EXPECT_EQ(built.queryMany(queries), loaded.queryMany(queries, 3));
}

TEST(OvsearchApi, FailuresThrowTheMessageAndItsFields) {
    using K = ovsearch::ErrorKind;
    ov::test::TempDir dir;
    // One graph, number 0, which makes 1 the first graph number out of range in the cases below.
    const ovsearch::Index index = ovsearch::Index::build({{{1, 2}, {{0, 1, 1}}}});
    const std::string absent = dir.path("absent.idb");
    const std::string bad = dir.write("bad.txt", "t # 0\nv 0 1\nv 1 2\ne 0 1 1\nt # 1\nv 0 1\n\n");
    const std::string same = dir.path("same");
    // One vertex over the limit of 1,025.
    ovsearch::Graph big{std::vector<int32_t>(1026, 1), {{0, 1, 1}}};
    // Where each failure is: kind, file, unit, position, line, errno.
    struct Where {
        // The defaults below stand for a failure with no place in a file and no system error, so a
        // case lists only what it expects to be set.
        K kind;
        std::string file;
        std::string unit = "";
        int64_t position = -1, line = 0;
        int sysError = 0;
    };
    struct Case {
        const char* name;
        // Stored as a function so that it runs, and throws, inside the try block of the loop.
        std::function<void()> call;
        std::string message;
        Where where;
    } cases[] = {
        {"endpoint",
         [&] {
             // Two vertices allow endpoints 0 and 1, so 5 is refused. The query comes from memory,
             // so the expected file name is empty.
             index.query({{1, 2}, {{0, 5, 1}}});
         },
         "query: edge 0: endpoint 5 is not a vertex of 0..1",
         {K::format, ""}},
        {"too many vertices",
         [&] { ovsearch::Index::build({big}); },
         "graph 0: more than 1025 vertices",
         {K::limit, ""}},
        {"graph out of range",
         [&] { index.graph(1); },
         "graph 1 is not in the index of 1 graphs",
         {K::argument, ""}},
        {"one path for both files",
         [&] { index.save(same, same); },
         "the database.idx " + same + " is the same file as the database.idb " + same +
             "; nothing was written",
         {K::argument, ""}},
        {"not simple",
         [] {
             ovsearch::Index::build({{{1, 2}, {{0, 1, 1}, {1, 0, 1}}}});
         },
         "graphs: graph 0 (line 5): graph is not simple: edge 1 0 repeats an earlier vertex pair",
         {K::format, "graphs", "graph", 0, 5}},
        {"missing index file",
         [&] { ovsearch::Index::load(absent, absent); },
         "Input File " + absent + " cannot be opened. Program aborted.",
         {K::io, absent, "", -1, 0, ENOENT}},
        {"bad graph text",
         [&] { ovsearch::readGraphs(bad); },
         bad + ": query 1 (line 7): blank line",
         {K::format, bad, "query", 1, 7}},
        {"bad database text",
         [&] { ovsearch::Index::build(bad); },
         bad + ": graph 1 (line 7): blank line",
         {K::format, bad, "graph", 1, 7}},
        {"bad graph text in memory",
         [] {
             // The second value names the text, and the error gives it where a file name would
             // stand.
             ovsearch::parseGraphs({"t # 0\nv 0 1\nv 1 2\ne 0 1 1\nt # 1\nv 0 1\n\n", "chunk"});
         },
         "chunk: query 1 (line 7): blank line",
         {K::format, "chunk", "query", 1, 7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.call();
            // Reached only when the call returned without throwing.
            ADD_FAILURE() << "no error";
        } catch (const ovsearch::Error& e) {
            EXPECT_EQ(e.what(), c.message);
            // Compared by name, so a mismatch prints words instead of numbers.
            EXPECT_STREQ(ovsearch::kindName(e.kind), ovsearch::kindName(c.where.kind));
            EXPECT_EQ(e.file, c.where.file);
            EXPECT_EQ(e.unit, c.where.unit);
            EXPECT_EQ(e.position, c.where.position);
            EXPECT_EQ(e.line, c.where.line);
            // Only the missing file expects an errno value; for the other cases it must be 0.
            EXPECT_EQ(e.sysError, c.where.sysError);
            EXPECT_FALSE(e.reason.empty());
        }
    }
}

// save() whose overlay file cannot be replaced (immutable): it throws naming
// that file, and the graph file it would have replaced first keeps its old bytes.
TEST(OvsearchApi, SaveThatCannotReplaceItsOverlayFileKeepsBothOldFiles) {
    ov::test::TempDir dir;
    // Both files hold text that save() would not write, so any replacement shows.
    const std::string idb = dir.write("s.idb", "old graph file");
    const std::string idx = dir.write("s.idx", "old overlay file");
    // An immutable file cannot be replaced by a rename, even by a privileged user. Setting the
    // attribute needs privileges and file system support, hence the skip when it fails.
    const std::string chattr = "chattr +i '" + idx + "' 2>/dev/null";
    if (std::system(chattr.c_str()) != 0)
        GTEST_SKIP() << "chattr +i is not available on this file system";
    const ovsearch::Index index = ovsearch::Index::build({{{1, 2}, {{0, 1, 1}}}});
    // Stays empty if save() does not throw, and then the comparison with the expected message
    // fails.
    std::string message;
    try {
        index.save(idb, idx);
    } catch (const ovsearch::Error& e) {
        // The message is only kept here and checked later, so that the attribute is cleared first;
        // while it is set, the file cannot be deleted.
        message = e.what();
    }
    (void)std::system(("chattr -i '" + idx + "'").c_str());
    EXPECT_EQ(message, idx + ": cannot be replaced: Operation not permitted");
    EXPECT_EQ(ov::test::readAll(idb), "old graph file");
    EXPECT_EQ(ov::test::readAll(idx), "old overlay file");
    // An ordinary file counts 1 and a hidden one 100, so a total of 2 means just the two old
    // files; one leftover hidden file would make it 102.
    size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.root()))
        files += e.path().filename().string()[0] == '.' ? 100 : 1;
    EXPECT_EQ(files, 2u) << "a hidden file is left";
}

} // namespace
