#include "engine/batch_reader.h"
#include "engine/query_processor.h"

#include "query_test_support.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace ov {
namespace {

using ov::test::Graph;
using ov::test::makeGraph;

// A query file read through BatchReader with the pools of a QueryProcessor.
class BatchFixture : public ::testing::Test {
  protected:
    void open(const std::string& text) {
        ov::test::writeFile(dir / "q.txt", text);
        reader.open((dir / "q.txt").c_str());
    }
    BatchReader::Status read(int32_t batchSize) {
        table.assign(static_cast<size_t>(batchSize), nullptr);
        return reader.readBatch(batchSize, table.data(), batchNum, queryPool, scratchPool);
    }

    ov::test::TempDir dir;
    BatchReader reader;
    ChunkPool queryPool{ChunkPool::Mode::rewinding, 64};
    ChunkPool scratchPool{ChunkPool::Mode::rewinding, 64};
    std::vector<GraphRecord*> table;
    int32_t batchNum = 0;
};

TEST_F(BatchFixture, BatchesOfEverySize) {
    std::vector<Graph> queries;
    for (int32_t i = 0; i < 7; ++i)
        queries.push_back(makeGraph({0, 10 + i}, {{0, 1, 5}}));
    for (int32_t b : {1, 2, 3, 7, 8}) {
        SCOPED_TRACE("batch size " + std::to_string(b));
        open(ov::test::graphText(queries));
        const int32_t calls = (7 + b - 1) / b, lastBatch = 7 - b * ((7 - 1) / b);
        int32_t seen = 0;
        for (int32_t c = 1; c <= calls; ++c) {
            const auto status = read(b);
            ASSERT_EQ(status, c < calls ? BatchReader::Status::more : BatchReader::Status::last);
            ASSERT_EQ(batchNum, c < calls ? b : lastBatch);
            for (int32_t i = 0; i < batchNum; ++i)
                EXPECT_EQ(table[static_cast<size_t>(i)]->nodeLbAr[1], 10 + seen++);
        }
        EXPECT_EQ(seen, 7);
        reader.close();
    }
}

TEST_F(BatchFixture, FileWithoutQueries) {
    open("");
    EXPECT_EQ(read(1), BatchReader::Status::last);
    EXPECT_EQ(batchNum, 0);
}

// Many small queries around one whose text alone is several times the 1 MB
// buffer: every query comes out whole, wherever the fills end.
TEST_F(BatchFixture, QueriesAcrossFillsAndLargerThanTheBuffer) {
    std::mt19937 rng(5);
    std::vector<Graph> queries;
    for (int i = 0; i < 30000; ++i)
        queries.push_back(ov::test::randomGraph(rng, {2, 6, 3, 3, 2, false, true}));
    Graph huge;
    for (int32_t v = 0; v < 120000; ++v)
        huge.labels.push_back(v % 7);
    for (int32_t v = 1; v < 120000; ++v)
        huge.edge(static_cast<int32_t>(rng() % static_cast<uint32_t>(v)), v, v % 3);
    for (int32_t i = 0; i < 20000; ++i)
        huge.edge(static_cast<int32_t>(rng() % 120000), static_cast<int32_t>(rng() % 120000), 1);
    queries.insert(queries.begin() + 20000, huge);
    const std::string text = ov::test::graphText(queries);
    ASSERT_GT(text.size(), 3 * kIoBufferBytes);
    open(text);
    ChunkPool expectPool(ChunkPool::Mode::rewinding, 64);
    for (size_t i = 0; i < queries.size(); ++i) {
        const auto status = read(1);
        ASSERT_EQ(status,
                  i + 1 < queries.size() ? BatchReader::Status::more : BatchReader::Status::last)
            << "query " << i << ": " << (reader.error() ? reader.error()->what : "");
        ASSERT_EQ(batchNum, 1);
        expectPool.rewind();
        const GraphRecord* want = buildGraphRecord(queries[i].labels, queries[i].edges, expectPool);
        if (i % 997 == 0 || i == 20000)
            ov::test::expectSameRecord(*table[0], *want, "query " + std::to_string(i));
        else
            ASSERT_EQ(table[0]->edgeNum, want->edgeNum) << "query " << i;
    }
}

// Over the limit that one pool block sets for a query's arrays.
TEST_F(BatchFixture, QueryOverTheEdgeLimitIsReported) {
    Graph g = makeGraph({1, 2}, {});
    for (int32_t i = 0; i <= kQueryPoolLimits.maxEdges; ++i)
        g.edge(0, 1, 1);
    open(ov::test::graphText({makeGraph({1, 2}, {{0, 1, 1}}), g}));
    EXPECT_EQ(read(4), BatchReader::Status::bad);
    EXPECT_EQ(batchNum, 1);
    EXPECT_EQ((reader.error() ? reader.error()->what : ""),
              "more than " + std::to_string(kQueryPoolLimits.maxEdges) + " edges");
}

// Index files of a database, a QueryProcessor on them and its answer file.
class ProcessorFixture : public ::testing::Test {
  protected:
    void load(const std::vector<Graph>& graphs,
              const std::vector<ov::test::Feature>& features = {}) {
        db = graphs;
        const auto paths = ov::test::writeIndexFiles(dir, ov::test::buildIndexImage(db, features));
        ASSERT_TRUE(qp.loadIndex(paths.idx.c_str(), paths.idb.c_str())) << qp.error();
    }
    // threads 0: the query loop on this thread, else on that many workers.
    bool run(const std::string& queryText, int32_t batchSize = 1, int32_t threads = 0) {
        ov::test::writeFile(dir / "q.txt", queryText);
        testing::internal::CaptureStdout();
        const bool ok =
            threads == 0
                ? qp.runQueries((dir / "q.txt").c_str(), (dir / "q.ans").c_str(), batchSize)
                : qp.runQueriesParallel((dir / "q.txt").c_str(), (dir / "q.ans").c_str(), threads);
        output = testing::internal::GetCapturedStdout();
        return ok;
    }
    std::vector<int32_t> answerValues() { return ov::test::readValues(dir / "q.ans"); }

    ov::test::TempDir dir;
    QueryProcessor qp;
    std::vector<Graph> db;
    std::string output;
};

const std::vector<Graph> kSmallDb = {
    makeGraph({1, 2}, {{0, 1, 5}}),
    makeGraph({1, 2, 3}, {{0, 1, 5}, {1, 2, 6}}),
    makeGraph({3, 3}, {{0, 1, 7}}),
};

TEST_F(ProcessorFixture, RecordsAreNumberedByPosition) {
    load(kSmallDb);
    const Graph q0 = makeGraph({1, 2, 3}, {{0, 1, 5}, {1, 2, 6}});
    const Graph q1 = makeGraph({3, 3}, {{0, 1, 7}});
    // Header ids 7 and 3 play no part.
    ASSERT_TRUE(run(ov::test::graphText({q0}, 7) + ov::test::graphText({q1}, 3)));
    EXPECT_EQ(answerValues(), (std::vector<int32_t>{0, 0, 1, -1, 1, 2, -1}));
    EXPECT_EQ(output, "\n QGnodeNum=0, totalQedge=0, totalQCommonEdge=0, totalQGedge=0\n");
}

TEST_F(ProcessorFixture, EmptyQueryFileGivesEmptyAnswerFile) {
    load(kSmallDb);
    ASSERT_TRUE(run(""));
    EXPECT_TRUE(std::filesystem::exists(dir / "q.ans"));
    EXPECT_EQ(answerValues(), std::vector<int32_t>{});
}

// A query of 150,000 vertices and edges: a chain of label-1, -2, -3 vertices
// joined by edges of label 5 and 6, with one 3-7-3 edge at its far end.
TEST_F(ProcessorFixture, LargeQueryIsAnswered) {
    load(kSmallDb);
    Graph chain;
    for (int32_t v = 0; v < 150000; ++v) {
        chain.labels.push_back(1 + v % 3);
        if (v > 0) chain.edge(v - 1, v, v % 3 == 0 ? 4 : 4 + v % 3);
    }
    const Graph closed = Graph(chain).edge(149999, 149996, 7);
    // On workers the records are larger than a block of a chunk's pool too.
    for (int32_t threads : {0, 2}) {
        ASSERT_TRUE(run(ov::test::graphText({chain, closed, chain}), 1, threads));
        EXPECT_EQ(answerValues(), (std::vector<int32_t>{0, 0, 1, -1, 1, 0, 1, 2, -1, 2, 0, 1, -1}))
            << "threads " << threads;
    }
}

// A database graph without edges is on no posting list: every query has to
// consider it, and it is contained wherever its vertices' labels are.
TEST_F(ProcessorFixture, GraphWithoutEdgesIsConsideredByEveryQuery) {
    const std::vector<Graph> graphs = {makeGraph({7}, {}), kSmallDb[0], makeGraph({7, 7, 1}, {})};
    load(graphs);
    const std::vector<Graph> queries = {makeGraph({1, 2, 7}, {{0, 1, 5}}),
                                        makeGraph({7, 1, 7}, {{0, 1, 9}}),
                                        makeGraph({3, 3}, {{0, 1, 7}})};
    ASSERT_TRUE(run(ov::test::graphText(queries)));
    EXPECT_EQ(ov::test::splitAnswers(answerValues()), ov::test::bruteAnswers(graphs, queries));
    EXPECT_EQ(answerValues(), (std::vector<int32_t>{0, 0, 1, -1, 1, 0, 2, -1, 2, -1}));
}

TEST_F(ProcessorFixture, AnswersDoNotDependOnBatchSize) {
    std::mt19937 rng(9);
    std::vector<Graph> graphs, queries;
    for (int i = 0; i < 40; ++i)
        graphs.push_back(ov::test::randomGraph(rng, {2, 5, 2, 3, 2, true, true}));
    for (int i = 0; i < 25; ++i)
        queries.push_back(ov::test::randomGraph(rng, {4, 9, 6, 3, 2, false, true}));
    load(graphs);
    const auto expected = ov::test::bruteAnswers(graphs, queries);
    for (int32_t b : {1, 4, 25, 100}) {
        ASSERT_TRUE(run(ov::test::graphText(queries), b));
        EXPECT_EQ(ov::test::splitAnswers(answerValues()), expected) << "batch size " << b;
    }
}

// With features whose graph lists are exact (every database graph that
// contains the feature), the feature filter only saves tests.
TEST_F(ProcessorFixture, ExactFeaturesKeepTheAnswers) {
    std::mt19937 rng(13);
    std::vector<Graph> graphs, queries;
    for (int i = 0; i < 60; ++i)
        graphs.push_back(ov::test::randomGraph(rng, {2, 6, 3, 2, 2, true, true}));
    for (int i = 0; i < 40; ++i)
        queries.push_back(ov::test::randomGraph(rng, {4, 9, 6, 2, 2, false, true}));
    std::vector<ov::test::Feature> features;
    for (int i = 0; i < 6; ++i) {
        ov::test::Feature f{ov::test::randomSubgraph(rng, graphs[static_cast<size_t>(i)], false),
                            {}};
        for (size_t g = 0; g < graphs.size(); ++g)
            if (ov::test::bruteContains(f.graph, graphs[g]))
                f.gids.push_back(static_cast<int32_t>(g));
        features.push_back(f);
    }
    load(graphs, features);
    const auto expected = ov::test::bruteAnswers(graphs, queries);
    for (int32_t threads : {0, 1, 4}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        qp.resetStats();
        ASSERT_TRUE(run(ov::test::graphText(queries), 1, threads));
        EXPECT_EQ(ov::test::splitAnswers(answerValues()), expected);
        EXPECT_EQ(qp.stats().featureTests, 6 * 40);
        EXPECT_EQ(qp.stats().queries, 40);
    }
}

// The answer buffer holds 262,144 values and is written whole when full; the
// file must not depend on where that happens. Every query holds every graph.
struct FlushCase {
    int32_t graphs, queries;
};

void PrintTo(const FlushCase& c, std::ostream* os) {
    *os << c.graphs << " graphs, " << c.queries << " queries";
}

class AnswerFlush : public ProcessorFixture, public ::testing::WithParamInterface<FlushCase> {};

TEST_P(AnswerFlush, FileIsTheSameWhereverTheBufferFills) {
    const FlushCase c = GetParam();
    load(std::vector<Graph>(static_cast<size_t>(c.graphs), makeGraph({1, 2}, {{0, 1, 5}})));
    const std::vector<Graph> queries(static_cast<size_t>(c.queries),
                                     makeGraph({2, 1, 1}, {{0, 1, 5}, {0, 2, 4}}));
    std::vector<int32_t> expected;
    for (int32_t q = 0; q < c.queries; ++q) {
        expected.push_back(q);
        for (int32_t g = 0; g < c.graphs; ++g)
            expected.push_back(g);
        expected.push_back(-1);
    }
    for (int32_t threads : {0, 3}) {
        ASSERT_TRUE(run(ov::test::graphText(queries), 1, threads));
        EXPECT_EQ(answerValues(), expected) << "threads " << threads;
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, AnswerFlush,
                         ::testing::Values(FlushCase{1022, 256},   // exactly 262,144 values
                                           FlushCase{1022, 257},   // one record beyond
                                           FlushCase{1000, 300},   // a flush inside a record
                                           FlushCase{300000, 2})); // a record beyond the buffer

struct BadQuery {
    const char* name;
    std::string text; // the third query of the file
    int32_t line;     // of the problem, counted in the whole file
    std::string what;
};

void PrintTo(const BadQuery& c, std::ostream* os) {
    *os << c.name;
}

class BadQueryFile : public ProcessorFixture, public ::testing::WithParamInterface<BadQuery> {};

// The queries before the bad one are answered and their records written; the
// message names the file, the query's position, the line and the problem.
TEST_P(BadQueryFile, ReportsAndKeepsTheRecordsBefore) {
    const BadQuery& c = GetParam();
    load(kSmallDb);
    const std::string good = ov::test::graphText({kSmallDb[1], kSmallDb[2]}); // 10 lines
    for (int32_t threads : {0, 2}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        ASSERT_FALSE(run(good + c.text, 1, threads));
        EXPECT_EQ(qp.error(), (dir / "q.txt").string() + ": query 2 (line " +
                                  std::to_string(c.line) + "): " + c.what);
        EXPECT_EQ(answerValues(), (std::vector<int32_t>{0, 0, 1, -1, 1, 2, -1}));
        EXPECT_EQ(output, "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadQueryFile,
    ::testing::Values(BadQuery{"CarriageReturn", "t # 2\r\nv 0 1\n", 11,
                               "graph id: carriage return (only line feeds may end lines)"},
                      BadQuery{"EndpointOutOfRange", "t # 2\nv 0 1\nv 1 2\ne 0 2 5\n", 14,
                               "edge endpoint 2 is not below the vertex count 2"},
                      BadQuery{"NoEdgeLine", "t # 2\nv 0 1\n", 13, "graph has no edge line"},
                      BadQuery{"MissingFinalLineFeed", "t # 2\nv 0 1\nv 1 2\ne 0 1 5", 14,
                               "missing final line feed"},
                      BadQuery{"NegativeLabel", "t # 2\nv 0 -1\n", 12,
                               "vertex label: sign in a number (numbers are unsigned)"}),
    [](const auto& info) { return std::string(info.param.name); });

// Text after a query's last edge line that is not the next header belongs to
// that query.
TEST_F(ProcessorFixture, TextThatIsNoGraphIsReported) {
    load(kSmallDb);
    ASSERT_FALSE(run("x\n"));
    EXPECT_EQ(qp.error(), (dir / "q.txt").string() + ": query 0 (line 1): header is not 't # id'");
    EXPECT_EQ(answerValues(), std::vector<int32_t>{});
    ASSERT_FALSE(
        run(ov::test::graphText({kSmallDb[0]}) + "\n" + ov::test::graphText({kSmallDb[0]})));
    EXPECT_EQ(qp.error(), (dir / "q.txt").string() + ": query 0 (line 5): blank line");
}

// Which failure a run reports when both files are at fault, and whether the
// answer file is made: the same on the calling thread and on workers, which
// open the answer file only once their first queries are read.
TEST_F(ProcessorFixture, FileFailuresComeInTheOrderOfTheSingleThreadedRun) {
    load(kSmallDb);
    const std::string good = ov::test::graphText({kSmallDb[1]});
    const std::string queries = (dir / "q.txt").string(), answers = (dir / "q.ans").string(),
                      lost = (dir / "none" / "q.ans").string();
    ov::test::writeFile(dir / "q.txt", good);
    ov::test::writeFile(dir / "bad.txt", "x\n" + good);
    struct Case {
        const char* name;
        std::string queryPath, answerPath;
        std::string error; // a part of the message
        bool answerFileMade;
    } cases[] = {
        {"no query file", (dir / "missing.txt").string(), answers,
         "Input File " + (dir / "missing.txt").string() + " cannot be opened", false},
        {"no answer directory", queries, lost, "Output File " + lost + " cannot be opened", false},
        {"bad first query, no answer directory", (dir / "bad.txt").string(), lost,
         "Output File " + lost + " cannot be opened", false},
        {"bad first query", (dir / "bad.txt").string(), answers,
         (dir / "bad.txt").string() + ": query 0 (line 1)", true},
    };
    for (const Case& c : cases) {
        for (int32_t threads : {0, 1, 3}) {
            SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
            std::filesystem::remove(dir / "q.ans");
            testing::internal::CaptureStdout();
            const bool ok =
                threads == 0
                    ? qp.runQueries(c.queryPath.c_str(), c.answerPath.c_str(), 1)
                    : qp.runQueriesParallel(c.queryPath.c_str(), c.answerPath.c_str(), threads);
            EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
            EXPECT_FALSE(ok);
            EXPECT_NE(qp.error().find(c.error), std::string::npos) << qp.error();
            EXPECT_EQ(std::filesystem::exists(dir / "q.ans"), c.answerFileMade);
        }
    }
    // The processor answers again after those failures.
    ASSERT_TRUE(run(good, 1, 3));
    EXPECT_EQ(answerValues(), (std::vector<int32_t>{0, 0, 1, -1}));
}

} // namespace
} // namespace ov
