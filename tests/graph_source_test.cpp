#include "common/graph_source.h"
#include "io_test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace ov {
namespace {

using test::TempDir;

constexpr size_t kFill = 1048575; // the most one fill of a 1 MB buffer holds

// Texts around the size of one fill, read to the end from a file and from
// memory: every graph arrives once and whole, the graph cut by a fill is
// carried over, and a text of exactly one fill needs a second one to see the end.
TEST(GraphSource, TextsAroundOneFillYieldEveryGraph) {
    struct Case {
        size_t size;
        int fills;
    } cases[] = {{30, 1}, {kFill - 1, 1}, {kFill, 2}, {kFill + 1, 2}, {2 * kFill + 17, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        TempDir dir;
        const auto graphs = test::databaseOfTextSize(c.size, 5);
        const std::string text = test::graphText(graphs);
        ASSERT_EQ(text.size(), c.size);
        ChunkPool pool(ChunkPool::Mode::growing, 4);
        test::ParsedFile f = test::parseGraphFile(dir.write("g.txt", text), pool, kDatabaseLimits);
        test::expectRecordsOf(f, graphs);
        EXPECT_EQ(f.fills, c.fills);
        test::ParsedFile m = test::parseGraphText(text, pool, kDatabaseLimits);
        test::expectRecordsOf(m, graphs);
        EXPECT_EQ(m.fills, c.fills);
    }
}

// One graph as large as the database buffer allows is read whole; one byte
// more is reported at the graph's header instead of parsing a cut graph. The
// query rules grow the buffer for it.
TEST(GraphSource, OneGraphFitsUpToOneFillOrGrowsTheQueryBuffer) {
    struct Case {
        size_t size;
        const TextRules* rules;
        bool fits;
    } cases[] = {
        {kFill - 1, &kDatabaseText, true},  {kFill, &kDatabaseText, true},
        {kFill + 1, &kDatabaseText, false}, {kFill + 1, &kQueryText, true},
        {3 * kFill, &kQueryText, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " " + c.rules->unit);
        const test::Graph g = test::graphOfTextSize(c.size, 0);
        ChunkPool pool(ChunkPool::Mode::growing, 4);
        test::ParsedFile f =
            test::parseGraphText(test::graphText(g, 0), pool, kQueryLimits, *c.rules);
        if (c.fits) {
            ASSERT_FALSE(f.error) << f.error->message();
            ASSERT_EQ(f.records.size(), 1u);
            EXPECT_EQ(f.records[0]->nodeNum, static_cast<int32_t>(g.labels.size()));
        } else {
            ASSERT_TRUE(f.error);
            EXPECT_EQ(f.error->kind, ErrorKind::limit);
            EXPECT_EQ(f.error->message(),
                      "text: graph 0 (line 1): graph text does not fit in the 1 MB buffer");
            EXPECT_TRUE(f.records.empty());
        }
    }
}

// A fault names the file, the graph's position and the line: a format error
// after good graphs, a graph cut by the end, a full fill without any header
// (the database rules say so; the query rules leave the first line to the
// parser).
TEST(GraphSource, FaultsNameTheGraphAndTheLine) {
    const std::string good = "t # 0\nv 0 1\nv 1 2\ne 0 1 3\n";
    struct Case {
        const char* name;
        std::string text;
        const TextRules* rules;
        size_t goodGraphs;
        std::string message;
    } cases[] = {
        {"blank line in the second graph", good + "t # 1\nv 0 1\n\n", &kDatabaseText, 1,
         "text: graph 1 (line 7): blank line"},
        {"cut at the end", good + good + "t # 2\nv 0 1\nv 1 2\ne 0 1", &kQueryText, 2,
         "text: query 2 (line 12): edge endpoint: unexpected end of file"},
        {"full fill without a header", std::string(kFill + 10, 'x'), &kDatabaseText, 0,
         "text: graph 0 (line 1): no graph header 't # id' found (not a graph file?)"},
        {"query fill without a header", std::string(kFill + 10, 'x'), &kQueryText, 0,
         "text: query 0 (line 1): header is not 't # id'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChunkPool pool(ChunkPool::Mode::growing, 4);
        test::ParsedFile f = test::parseGraphText(c.text, pool, kQueryLimits, *c.rules);
        EXPECT_EQ(f.records.size(), c.goodGraphs);
        ASSERT_TRUE(f.error);
        EXPECT_EQ(f.error->message(), c.message);
    }
}

// Open and read failures come back as values with the programs' texts.
TEST(GraphSource, OpenAndReadFailuresAreReturned) {
    TempDir dir;
    GraphSource source(kDatabaseText);
    const std::string absent = dir.path("absent.txt");
    MaybeError e = source.open(absent.c_str());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, ErrorKind::io);
    EXPECT_TRUE(e->onStdout());
    EXPECT_EQ(e->message(), "Input File " + absent + " cannot be opened. Program aborted.");

    e = source.open(dir.path("").c_str()); // a directory is refused
    ASSERT_TRUE(e);
    EXPECT_EQ(e->sysError, EISDIR);
    EXPECT_TRUE(e->onStdout());

    // Reading the start of the process's own memory fails (nothing is mapped there).
    e = source.open("/proc/self/mem");
    ASSERT_TRUE(e);
    EXPECT_FALSE(e->onStdout());
    EXPECT_EQ(e->message().rfind("Error reading from input file. Abort!: ", 0), 0u) << e->message();
}

TEST(GraphSource, EmptyTextHasNoGraph) {
    GraphSource source(kQueryText);
    ASSERT_FALSE(source.openText("", "empty"));
    EXPECT_TRUE(source.exhausted());
    GraphParser parser(kQueryLimits);
    ChunkPool pool(ChunkPool::Mode::growing, 4);
    EXPECT_EQ(source.next(parser, pool), nullptr);
    EXPECT_FALSE(source.error());
}

} // namespace
} // namespace ov
