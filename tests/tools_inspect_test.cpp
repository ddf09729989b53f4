// OVinspect run as a process on index files written by OVindex: the report of
// a valid pair, and the query loader's own message on damaged ones.
#ifdef OVINSPECT_BIN

#include "query_test_support.h"

#include "common/chunk_pool.h"
#include "common/file_io.h"
#include "engine/index_loader.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace {

using ov::test::makeGraph;
using ov::test::RunResult;
namespace fs = std::filesystem;

// BadCommandLinesPrintUsage compares this with the whole of r.out, so a change to the tool's usage
// text, even to its final newline, has to be made here too.
const std::string kUsage = "usage: OVinspect [--types] database.idb database.idx\n";

// Googletest builds a new fixture object for each test, so each test works with its own dir member
// and has to build the index files it needs itself.
class OVinspectProgram : public ::testing::Test {
  protected:
    // Indexes graphs with OVindex; the pair is named after `name`.
    ov::test::IndexPaths buildIndex(const std::vector<ov::test::Graph>& db,
                                    const std::string& name) {
        const fs::path text = dir / (name + ".txt");
        ov::test::writeFile(text, ov::test::graphText(db));
        ov::test::IndexPaths ix{dir / (name + ".idb"), dir / (name + ".idx")};
        // OVindex is given the number of graphs first, then the text file, then the two output
        // paths with the .idb before the .idx.
        const RunResult r = ov::test::runProgram(
            OVINDEX_BIN,
            {std::to_string(db.size()), text.string(), ix.idb.string(), ix.idx.string()}, dir);
        // This has to be EXPECT: the ASSERT macros return without a value, which does not compile
        // in a function that returns one. After a failed run the test therefore goes on with the
        // returned paths.
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return ix;
    }
    RunResult inspect(std::vector<std::string> args) {
        return ov::test::runProgram(OVINSPECT_BIN, args, dir);
    }

    ov::test::TempDir dir;
};

// A path 1-5-2-6-3 and its two edges as graphs of their own: every graph
// lies on the first one's overlay edges, so the overlay graph is that path.
TEST_F(OVinspectProgram, ReportsCountsAndStatisticsOfAValidPair) {
    // The second and third graphs list their edge from the other end, so the edge types must come
    // out the same in either direction. Vertices are 3, 2 and 2, mean 7/3 = 2.33; edges are 2, 1
    // and 1, mean 4/3 = 1.33. The path's node degrees 1, 2 and 1 give 1.33 again. Type (1, 5, 2)
    // occurs in graphs 0 and 1 and type (2, 6, 3) in graphs 0 and 2, hence two posting lists of
    // length 2.
    const auto ix = buildIndex({makeGraph({1, 2, 3}, {{0, 1, 5}, {1, 2, 6}}),
                                makeGraph({2, 1}, {{1, 0, 5}}), makeGraph({3, 2}, {{0, 1, 6}})},
                               "path");
    const RunResult r = inspect({ix.idb.string(), ix.idx.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Only the paths and file sizes are taken from the run; the other numbers are worked out by
    // hand from the three graphs.
    const std::string expected = "graph file: " + ix.idb.string() + ", " +
                                 std::to_string(fs::file_size(ix.idb)) +
                                 " bytes\n"
                                 "overlay file: " +
                                 ix.idx.string() + ", " + std::to_string(fs::file_size(ix.idx)) +
                                 " bytes\n"
                                 "databaseSize: 3\n"
                                 "graph vertices: min 2, mean 2.33, max 3\n"
                                 "graph edges: min 1, mean 1.33, max 2, total 4\n"
                                 "graph edge types: min 1, mean 1.33, max 2\n"
                                 "overlay nodes: 3, 3 distinct labels\n"
                                 "overlay node degree: min 1, mean 1.33, max 2\n"
                                 "overlay edges: 2, 0 of frequency 0\n"
                                 "overlay edge lists: min 2, mean 2.00, max 2, total 4\n"
                                 "edge types: 2 in 2 buckets, longest chain 1\n"
                                 "posting lists: min 2, mean 2.00, max 2, total 4\n"
                                 "FG features: 0, featCap 128, support none\n"
                                 "integrity: ok\n";
    EXPECT_EQ(r.out, expected);

    // Types in typeIdx order: bucket 838 holds (1, 5, 2), bucket 1201 (2, 6, 3).
    const RunResult t = inspect({"--types", ix.idb.string(), ix.idx.string()});
    EXPECT_EQ(t.status, 0) << t.err;
    // Comparing against expected plus two lines also checks that --types only appends to the
    // report and leaves the lines before it unchanged.
    EXPECT_EQ(t.out, expected + "edge type 0: (1, 5, 2) graphCnt 2\n"
                                "edge type 1: (2, 6, 3) graphCnt 2\n");
}

// The line of the report that starts with key, or "" if there is none.
std::string reportLine(const std::string& report, const std::string& key) {
    // The key counts only at the start of a line, so a match in the middle of another line is not
    // taken. The first line has no newline before it and needs its own test.
    const size_t at = report.starts_with(key) ? 0 : report.find("\n" + key);
    if (at == std::string::npos) return "";
    const size_t from = at == 0 ? 0 : at + 1;
    // If the last line has no newline, find gives npos and the length becomes huge; substr then
    // stops at the end of the report.
    return report.substr(from, report.find('\n', from) - from);
}

// On a real database the totals must agree with the graphs: every database
// edge lies on its own overlay edge, whose list holds the graph once, and
// every distinct edge type of a graph puts it on one posting list.
TEST_F(OVinspectProgram, MoleculeExampleTotalsMatchTheDatabase) {
    const auto graphs =
        ov::test::readGraphText(fs::path(OV_SOURCE_DIR) / "data" / "example_db.txt");
    const auto ix = buildIndex(graphs, "example");
    const RunResult r = inspect({ix.idb.string(), ix.idx.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    int64_t edges = 0, typeMemberships = 0;
    for (const auto& g : graphs) {
        edges += g.edgeNum();
        // The set is made anew for each graph, so a type repeated inside one graph counts once,
        // while the same type in another graph counts again. A graph with edge types (1, 5, 2),
        // (1, 5, 2) and (2, 6, 3) adds 3 to edges but 2 to typeMemberships.
        std::set<std::tuple<int32_t, int32_t, int32_t>> types;
        for (int32_t e = 0; e < g.edgeNum(); ++e) {
            // The edges lie flat, three values each: the two vertex indices, then the edge label.
            const int32_t a = g.labels[g.edges[3 * e]], b = g.labels[g.edges[3 * e + 1]];
            // Putting the smaller vertex label first makes 2-5-1 and 1-5-2 the same type.
            types.insert({std::min(a, b), g.edges[3 * e + 2], std::max(a, b)});
        }
        typeMemberships += static_cast<int64_t>(types.size());
    }
    EXPECT_EQ(reportLine(r.out, "databaseSize: "),
              "databaseSize: " + std::to_string(graphs.size()));
    // Only the total at the end of the line is compared; min, mean and max are left to the
    // hand-computed test above.
    EXPECT_TRUE(reportLine(r.out, "graph edges: ").ends_with(", total " + std::to_string(edges)))
        << r.out;
    EXPECT_TRUE(
        reportLine(r.out, "overlay edge lists: ").ends_with(", total " + std::to_string(edges)))
        << r.out;
    EXPECT_TRUE(reportLine(r.out, "posting lists: ")
                    .ends_with(", total " + std::to_string(typeMemberships)))
        << r.out;
    EXPECT_TRUE(r.out.ends_with("integrity: ok\n"));
}

std::string readBytes(const fs::path& p) {
    return ov::test::slurp(p);
}
// Opening the stream empties an existing file, so the damaged pair can be rewritten for each case.
// The temporary stream is closed at the end of the statement, before any program reads the file.
void writeBytes(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

// What the query loader itself says about a pair.
std::string loaderMessage(const fs::path& idb, const fs::path& idx) {
    ov::QueryIndex index;
    ov::ChunkPool pool(ov::ChunkPool::Mode::growing, 512);
    // The reader works in this storage, counted in 4-byte values, so the vector must live until
    // the reader is closed.
    std::vector<int32_t> buffer(ov::kIoBufferBytes / 4);
    ov::IndexFileReader reader;
    reader.attach(buffer.data());
    // The overlay path comes before the graph path here, the reverse of the command line. Both are
    // plain C strings, so the compiler would not notice an exchange.
    const ov::MaybeError error = ov::readQueryIndex(index, reader, pool, idx.c_str(), idb.c_str());
    reader.close();
    return error ? error->message() : "";
}

TEST_F(OVinspectProgram, DamagedPairsGiveTheLoadersMessage) {
    const auto ix = buildIndex(
        ov::test::readGraphText(fs::path(OV_SOURCE_DIR) / "data" / "example_db.txt"), "example");
    // The intact bytes are kept in memory; each case derives its pair from them, so no damage
    // carries over to the next case.
    const std::string idb = readBytes(ix.idb), idx = readBytes(ix.idx);
    const fs::path badIdb = dir / "bad.idb", badIdx = dir / "bad.idx";

    struct Case {
        const char* name;
        std::string idbBytes, idxBytes;
        bool swapped;   // the two files given in each other's place
        fs::path named; // the file the message must name
    };
    auto cut = [](const std::string& s, size_t n) { return s.substr(0, n); };
    // The cut lengths are in bytes: 4 removes a whole value, 2 splits the last one, and 12 leaves
    // three values. The appended zero bytes need the string constructor with a count, because a
    // literal would end at its first zero.
    const std::vector<Case> cases = {
        {"overlay file without its last value", idb, cut(idx, idx.size() - 4), false, badIdx},
        {"overlay file cut inside a value", idb, cut(idx, idx.size() - 2), false, badIdx},
        {"overlay file cut at three quarters", idb, cut(idx, idx.size() / 4 * 3), false, badIdx},
        {"overlay file cut in half", idb, cut(idx, idx.size() / 2), false, badIdx},
        {"overlay file cut in the header", idb, cut(idx, 12), false, badIdx},
        {"empty overlay file", idb, "", false, badIdx},
        {"graph file with a value appended", idb + std::string(4, '\0'), idx, false, badIdb},
        {"graph file with one byte appended", idb + "x", idx, false, badIdb},
        {"graph file cut in half", cut(idb, idb.size() / 2), idx, false, badIdb},
        {"files swapped", idb, idx, true, badIdb},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeBytes(badIdb, c.idbBytes);
        writeBytes(badIdx, c.idxBytes);
        // In the swapped case both files are intact and only their places change. The overlay is
        // opened first, and badIdb now stands in that place, so it is the file the message names.
        const fs::path first = c.swapped ? badIdx : badIdb, second = c.swapped ? badIdb : badIdx;
        const std::string message = loaderMessage(first, second);
        // An empty message would mean that there is no error to compare with, so the test stops
        // here instead of running the tool.
        ASSERT_NE(message, "") << "the loader accepts the damaged pair";
        EXPECT_TRUE(message.starts_with(c.named.string() + ": ")) << message;
        const RunResult r = inspect({first.string(), second.string()});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        // The tool must pass on the loader's text exactly, with one newline added, and print no
        // part of a report before it.
        EXPECT_EQ(r.err, message + "\n");
    }
}

TEST_F(OVinspectProgram, BadCommandLinesPrintUsage) {
    // The lines cover too few paths, too many, and an unknown option with the right number of
    // paths. The test creates none of these files, so getting the usage text shows that the
    // arguments are judged before a file is opened.
    const std::vector<std::vector<std::string>> lines = {
        {}, {"a.idb"}, {"--types", "a.idb"}, {"a.idb", "a.idx", "c"}, {"--all", "a.idb", "a.idx"}};
    for (const auto& args : lines) {
        const RunResult r = inspect(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, kUsage);
    }
}

TEST_F(OVinspectProgram, MissingFileGivesTheInputFileMessage) {
    const auto ix = buildIndex({makeGraph({1, 2}, {{0, 1, 5}})}, "one");
    // The overlay file is opened first, as OVquery does.
    RunResult r = inspect({(dir / "none.idb").string(), (dir / "none.idx").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Input File " + (dir / "none.idx").string() +
                         " cannot be opened. Program aborted.\n");
    // A valid overlay file lets the tool get as far as the missing graph file. Unlike the messages
    // for damaged pairs, these arrive in r.out and not in r.err.
    r = inspect({(dir / "none.idb").string(), ix.idx.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Input File " + (dir / "none.idb").string() +
                         " cannot be opened. Program aborted.\n");
}

} // namespace

#endif
