// OVquery run as a process: command line, console output, exit statuses and
// answers end to end, on index files laid out by the tests and on index files
// written by OVindex.
#include "query_test_support.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using ov::test::Graph;
using ov::test::makeGraph;
namespace fs = std::filesystem;

// Compared with the whole output, so the space before the line break counts.
const std::string kUsage = "usage: OVquery [-j N] [--keep-going] [--max-steps N] [--accel FILE] "
                           "database.idb database.idx queryFile queryAnswer \n";

class OVqueryProgram : public ::testing::Test {
  protected:
    // Runs OVquery with the four file names and no options.
    ov::test::RunResult query(const ov::test::IndexPaths& ix, const fs::path& queries,
                              const fs::path& answers) {
        return ov::test::runProgram(
            OVQUERY_BIN, {ix.idb.string(), ix.idx.string(), queries.string(), answers.string()},
            dir);
    }
    // The test code lays out these files itself, so the tests that use them do not depend on
    // OVindex working.
    ov::test::IndexPaths smallIndex() {
        return ov::test::writeIndexFiles(dir, ov::test::buildIndexImage(db));
    }

    ov::test::TempDir dir;
    // Graph 0 is an edge labelled 5 between vertices labelled 1 and 2; graph 1 is an edge labelled
    // 6 between labels 2 and 3. They share label 2, so a path 1-2-3 can contain both.
    const std::vector<Graph> db = {makeGraph({1, 2}, {{0, 1, 5}}), makeGraph({2, 3}, {{0, 1, 6}})};
};

TEST_F(OVqueryProgram, MissingExtraOrUnknownArgumentsPrintUsage) {
    // No arguments, one too few, one too many, and an unknown option in front of an otherwise
    // complete set of four.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {}, {"a", "b", "c"}, {"a", "b", "c", "d", "extra"}, {"--fast", "a", "b", "c", "d"}}) {
        const auto r = ov::test::runProgram(OVQUERY_BIN, args, dir);
        EXPECT_EQ(r.status, 1);
        // The usage text goes to standard output, although the status is 1.
        EXPECT_EQ(r.out, kUsage);
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(OVqueryProgram, SuccessfulRunPrintsStatisticsTimeAndRelease) {
    const auto ix = smallIndex();
    // Query 0 is the path 1-2-3 with edges 5 and 6, so it contains both graphs. Query 1 joins two
    // vertices labelled 3 and contains neither.
    ov::test::writeFile(dir / "q.txt",
                        ov::test::graphText({makeGraph({1, 2, 3}, {{0, 1, 5}, {1, 2, 6}}),
                                             makeGraph({3, 3}, {{0, 1, 6}})}));
    const auto r = query(ix, dir / "q.txt", dir / "q.ans");
    EXPECT_EQ(r.status, 0) << r.err;
    // The four counters are expected as zeros even though this run finds answers. The head ends
    // right where the time begins and the tail starts right after it, so what lies between is the
    // number alone.
    const std::string head = "\n QGnodeNum=0, totalQedge=0, totalQCommonEdge=0, totalQGedge=0\n"
                             "vldb Time: ",
                      tail = "\nAll mem freed \n";
    // Strictly longer, so at least one character is left for the time. It is fatal because the
    // length subtractions below would wrap around on a shorter output.
    ASSERT_GT(r.out.size(), head.size() + tail.size()) << r.out;
    EXPECT_EQ(r.out.substr(0, head.size()), head);
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
    const std::string ticks = r.out.substr(head.size(), r.out.size() - head.size() - tail.size());
    // Finding no character outside the digits means the time is a plain whole number without sign
    // or unit.
    EXPECT_EQ(ticks.find_first_not_of("0123456789"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
    // Each query gives its number, the numbers of the graphs it contains, and -1. So 0, 0, 1, -1
    // is query 0 with graphs 0 and 1, and 1, -1 is query 1 with no answer.
    EXPECT_EQ(ov::test::readValues(dir / "q.ans"), (std::vector<int32_t>{0, 0, 1, -1, 1, -1}));
}

TEST_F(OVqueryProgram, QueryFileWithoutQueries) {
    const auto ix = smallIndex();
    ov::test::writeFile(dir / "q.txt", "");
    const auto r = query(ix, dir / "q.txt", dir / "q.ans");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Fatal, because file_size throws on a missing file. No queries still means an answer file, of
    // zero bytes.
    ASSERT_TRUE(fs::exists(dir / "q.ans"));
    EXPECT_EQ(fs::file_size(dir / "q.ans"), 0u);
}

TEST_F(OVqueryProgram, MissingQueryFileIsReportedAfterLoading) {
    const auto ix = smallIndex();
    const auto r = query(ix, dir / "none.txt", dir / "q.ans");
    EXPECT_EQ(r.status, 1);
    // A file that cannot be opened is reported on standard output, while bad file contents, tested
    // further down, go to standard error.
    EXPECT_EQ(r.out, "Input File " + (dir / "none.txt").string() +
                         " cannot be opened. Program aborted.\n");
    EXPECT_FALSE(fs::exists(dir / "q.ans"));
}

TEST_F(OVqueryProgram, OverlayFileIsOpenedFirst) {
    // None of the three input files exists, so the name in the message shows which one is opened
    // first.
    const auto r = query({dir / "none.idb", dir / "none.idx"}, dir / "q.txt", dir / "q.ans");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Input File " + (dir / "none.idx").string() +
                         " cannot be opened. Program aborted.\n");
}

TEST_F(OVqueryProgram, AnswerFileThatCannotBeCreated) {
    const auto ix = smallIndex();
    ov::test::writeFile(dir / "q.txt", ov::test::graphText({db[0]}));
    // The directory \"no\" is not there, so the answer file cannot be created although index and
    // query are valid.
    const auto r = query(ix, dir / "q.txt", dir / "no" / "q.ans");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Output File " + (dir / "no" / "q.ans").string() +
                         " cannot be opened. Program aborted.\n");
}

TEST_F(OVqueryProgram, BadQueryEndsWithOneLineAndNoAnswerFile) {
    const auto ix = smallIndex();
    ov::test::writeFile(dir / "q.txt",
                        ov::test::graphText({db[0], db[1]}) + "t # 2\nv 0 1\ne 0 1 5\n");
    const auto r = query(ix, dir / "q.txt", dir / "q.ans");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, (dir / "q.txt").string() +
                         ": query 2 (line 11): edge endpoint 1 is not below the vertex count 1\n");
    // The two good queries before the bad one leave no partial answer file behind.
    EXPECT_FALSE(fs::exists(dir / "q.ans"));
}

TEST_F(OVqueryProgram, DamagedIndexEndsWithOneLine) {
    auto im = ov::test::buildIndexImage(db);
    // Dropping the last element cuts off the end of the last posting list, which the message gives
    // as one value long. The graph file stays whole, so the complaint must name the overlay file.
    im.idx.pop_back();
    const auto ix = ov::test::writeIndexFiles(dir, im);
    ov::test::writeFile(dir / "q.txt", ov::test::graphText({db[0]}));
    const auto r = query(ix, dir / "q.txt", dir / "q.ans");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              ix.idx.string() +
                  ": posting lists: file ends early (truncated?): posting list of 1 values\n");
    EXPECT_FALSE(fs::exists(dir / "q.ans"));
}

// Random databases and queries; the answers must be those of the brute-force
// matcher, through index files laid out by the tests and through OVindex.
struct EndToEndCase {
    const char* name;
    // True builds the index with the OVindex program, false with the test's own layout code; the
    // queries and the expected answers are found in the same way for both.
    bool viaOVindex;
    // graph shapes the whole database, query only the third of the queries that are not grown from
    // a database graph.
    ov::test::RandomShape graph, query;
};

void PrintTo(const EndToEndCase& c, std::ostream* os) {
    *os << c.name;
}

class EndToEnd : public OVqueryProgram, public ::testing::WithParamInterface<EndToEndCase> {};

TEST_P(EndToEnd, AnswersEqualBruteForce) {
    const EndToEndCase& c = GetParam();
    // The same seed for each case, so a failing case can be run again on its own with the same
    // graphs.
    std::mt19937 rng(77);
    std::vector<Graph> graphs, queries;
    for (int i = 0; i < 150; ++i)
        graphs.push_back(ov::test::randomGraph(rng, c.graph));
    // Queries 0, 3, 6 and so on, 20 of the 60, are independent random graphs. The other 40 come
    // from the lambda, which is called on the spot so that both arms of the conditional yield a
    // Graph.
    for (int i = 0; i < 60; ++i)
        queries.push_back(i % 3 == 0 ? ov::test::randomGraph(rng, c.query) : [&] {
            // A query grown around a database graph, so that answers are not rare.
            Graph q = graphs[rng() % graphs.size()];
            // One to four new vertices, each tied by one edge to an earlier vertex. The database
            // graph stays whole inside the query, so each grown query has at least one answer.
            const int32_t extra = 1 + static_cast<int32_t>(rng() % 4);
            for (int32_t k = 0; k < extra; ++k) {
                q.labels.push_back(1 + static_cast<int32_t>(rng() % 3));
                q.edge(static_cast<int32_t>(rng() % static_cast<uint32_t>(q.nodeNum() - 1)),
                       q.nodeNum() - 1, 1 + static_cast<int32_t>(rng() % 2));
            }
            return q;
        }());
    ov::test::writeFile(dir / "db.txt", ov::test::graphText(graphs));
    ov::test::writeFile(dir / "q.txt", ov::test::graphText(queries));
    ov::test::IndexPaths ix;
    if (c.viaOVindex) {
        ix = {dir / "db.idb", dir / "db.idx"};
        // The 150 must stay equal to the number of graphs generated above.
        const auto built = ov::test::runProgram(
            OVINDEX_BIN, {"150", (dir / "db.txt").string(), ix.idb.string(), ix.idx.string()}, dir);
        ASSERT_EQ(built.status, 0) << built.out << built.err;
    } else {
        ix = ov::test::writeIndexFiles(dir, ov::test::buildIndexImage(graphs));
    }
    const auto r = query(ix, dir / "q.txt", dir / "q.ans");
    // Fatal, since after a failed run there is no answer file worth comparing.
    ASSERT_EQ(r.status, 0) << r.err;
    // Turns the flat values with their -1 ends into one entry per query, the form in which
    // bruteAnswers gives its result.
    const auto answers = ov::test::splitAnswers(ov::test::readValues(dir / "q.ans"));
    const auto expected = ov::test::bruteAnswers(graphs, queries);
    EXPECT_EQ(answers, expected);
    // Guards against a test that passes because there is almost nothing to find: the 60 queries
    // must have more than 60 answers in total, over one per query on average.
    size_t total = 0;
    for (const auto& a : expected)
        total += a.second.size();
    EXPECT_GT(total, queries.size());
}

// The name in each case becomes part of the test name and must be unique within this list.
INSTANTIATE_TEST_SUITE_P(Cases, EndToEnd,
                         ::testing::Values(EndToEndCase{"TestIndexDisconnected",
                                                        false,
                                                        {1, 6, 2, 3, 2, true, false},
                                                        {3, 10, 8, 3, 2, false, false}},
                                           EndToEndCase{"TestIndexConnected",
                                                        false,
                                                        {2, 6, 2, 3, 2, true, true},
                                                        {3, 10, 8, 3, 2, false, true}},
                                           EndToEndCase{"OVindexConnected",
                                                        true,
                                                        {2, 6, 2, 3, 2, true, true},
                                                        {3, 10, 8, 3, 2, false, true}},
                                           EndToEndCase{"OVindexOneLabel",
                                                        true,
                                                        {2, 5, 2, 1, 2, true, true},
                                                        {3, 9, 6, 1, 2, true, true}}),
                         [](const auto& info) { return std::string(info.param.name); });

// The shared molecule data against its answers computed by brute force.
class SharedData : public OVqueryProgram, public ::testing::WithParamInterface<bool> {};

// The parameter chooses who writes the index: true for OVindex, false for the test's own layout.
// Both must lead to the same stored answers.
TEST_P(SharedData, Frag1kAgainstNciQueries) {
    const fs::path data = ov::test::sharedData();
    if (data.empty()) GTEST_SKIP() << "../shared/data is absent: shared-data test skipped";
    // This db is a path and hides the fixture's two-graph db for the rest of the test.
    const fs::path db = data / "frag1k.db.txt", queries = data / "nci_q1000.txt";
    ov::test::IndexPaths ix;
    if (GetParam()) {
        ix = {dir / "f.idb", dir / "f.idx"};
        const auto built = ov::test::runProgram(
            OVINDEX_BIN, {"1000", db.string(), ix.idb.string(), ix.idx.string()}, dir);
        ASSERT_EQ(built.status, 0) << built.out << built.err;
    } else {
        // Here the test reads the graph text itself, so OVindex has no part in this variant.
        ix = ov::test::writeIndexFiles(dir, ov::test::buildIndexImage(ov::test::readGraphText(db)));
    }
    const auto r = query(ix, queries, dir / "q.ans");
    ASSERT_EQ(r.status, 0) << r.err;
    const auto expected = ov::test::readAnswerTsv(data / "answers" / "frag1k__nci_q1000.ans.tsv");
    // Makes sure that the reference file was read in full, one entry for each of 1,000 queries,
    // before it is used to judge the program.
    ASSERT_EQ(expected.size(), 1000u);
    EXPECT_EQ(ov::test::splitAnswers(ov::test::readValues(dir / "q.ans")), expected);
}

// The generator gives the two bool values readable test names.
INSTANTIATE_TEST_SUITE_P(Index, SharedData, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "OVindex" : "TestLayout"; });

} // namespace
