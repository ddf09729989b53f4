// OVquery run as a process on bad input: a query file that breaks the graph
// text format, and index files that are damaged, foreign or swapped. Each ends
// the run with exit status 1 and one line naming the file and the fault.
#include "query_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string small(int id = 0) {
    return "t # " + std::to_string(id) + "\nv 0 1\nv 1 2\ne 0 1 3\n";
}

std::string binaryBytes(size_t n) {
    std::string s;
    uint32_t x = 777;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s += static_cast<char>(x >> 24);
    }
    return s;
}

// Small queries filling more than `bytes`, numbered from 0; `queries` and
// `lines` get how many queries and lines were written.
std::string manyQueries(size_t bytes, int& queries, int64_t& lines) {
    std::string s;
    queries = 0;
    lines = 0;
    while (s.size() < bytes) {
        s += small(queries++);
        lines += 4;
    }
    return s;
}

// A letter t inside a line just before the end of the first 1 MB fill, in a
// query that straddles it: the reader's last graph start lands mid-line.
std::string tInsideALineAtTheFillBoundary(int& query, int64_t& line) {
    int64_t lines;
    std::string s = manyQueries(1048575 - 3000, query, lines);
    s += "t # 9\n";
    ++lines;
    int v = 0;
    while (s.size() < 1048575 - 20) {
        s += "v " + std::to_string(v++) + " 3\n";
        ++lines;
    }
    s += "v " + std::to_string(v++) + " 3t\n";
    line = ++lines;
    EXPECT_EQ(s.rfind('t', 1048574), s.size() - 2);
    for (int i = 0; i < 40; ++i)
        s += "v " + std::to_string(v++) + " 3\n";
    return s + "e 0 1 1\n";
}

class BadInput : public ::testing::Test {
  protected:
    void SetUp() override {
        ov::test::writeFile(dir / "db.txt",
                            small() + small(1) + "t # 2\nv 0 2\nv 1 2\nv 2 1\ne 0 1 5\ne 1 2 7\n");
        const auto built = ov::test::runProgram(
            OVINDEX_BIN, {"3", (dir / "db.txt").string(), idb.string(), idx.string()}, dir);
        ASSERT_EQ(built.status, 0) << built.out << built.err;
    }
    // threads 0: the plain command line; else with -j threads.
    ov::test::RunResult query(const fs::path& b, const fs::path& x, const fs::path& q,
                              int threads = 0) {
        std::vector<std::string> args = {b.string(), x.string(), q.string(), answers.string()};
        if (threads > 0) args.insert(args.begin(), {"-j", std::to_string(threads)});
        return ov::test::runProgram(OVQUERY_BIN, args, dir);
    }
    static void expectOneLine(const ov::test::RunResult& r, const std::string& start,
                              const std::string& what) {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.substr(0, start.size()), start) << r.err;
        EXPECT_NE(r.err.find(what), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_TRUE(!r.err.empty() && r.err.back() == '\n') << r.err;
    }

    ov::test::TempDir dir;
    const fs::path idb = dir / "db.idb", idx = dir / "db.idx", answers = dir / "q.ans";
};

// The faults of the database table of OVindex that apply to a query file; the
// answer file of an earlier run stays byte for byte as it was, whether the
// queries are answered on this thread or on several.
TEST_F(BadInput, MalformedQueryFileStopsWithOneLine) {
    struct Case {
        const char* name;
        std::string text;
        int query;        // the query named by the message
        int64_t line;     // its line
        std::string what; // what the message says is wrong
    };
    int tQuery = 0, lateQuery = 0;
    int64_t tLine = 0, lateLines = 0;
    const std::string tMid = tInsideALineAtTheFillBoundary(tQuery, tLine);
    const std::string late =
        manyQueries(2 * 1048576, lateQuery, lateLines) + "t # 5\nv 0 1\nv 1 -2\ne 0 1 1\n";
    const std::vector<Case> cases = {
        {"missing final line feed", small() + "t # 1\nv 0 1\nv 1 2\ne 0 1 3", 1, 8,
         "missing final line feed"},
        {"carriage returns", "t # 0\r\nv 0 1\r\nv 1 2\r\ne 0 1 3\r\n", 0, 1, "carriage return"},
        {"blank line between graphs", small() + "\n" + small(1), 0, 5, "blank line"},
        {"header without 't # '", small() + "t 1\nv 0 1\nv 1 2\ne 0 1 3\n", 1, 5, "header"},
        {"vertex line with a missing label", small() + "t # 1\nv 0 1\nv 1\ne 0 1 3\n", 1, 7,
         "line ends early"},
        {"letter inside a label", "t # 0\nv 0 1\nv 1 2x\ne 0 1 3\n", 0, 3,
         "unexpected character 'x'"},
        {"letter inside an endpoint", "t # 0\nv 0 1\nv 1 2\ne 0 1a 3\n", 0, 4,
         "unexpected character 'a'"},
        {"minus sign in a label", "t # 0\nv 0 -1\nv 1 2\ne 0 1 3\n", 0, 2, "sign"},
        {"minus sign in an endpoint", "t # 0\nv 0 1\nv 1 2\ne 0 -1 3\n", 0, 4, "sign"},
        {"label above 2^31-1", "t # 0\nv 0 2147483648\nv 1 2\ne 0 1 3\n", 0, 2, "32 bits"},
        {"edge label far above 2^31-1", "t # 0\nv 0 1\nv 1 2\ne 0 1 99999999999999999999\n", 0, 4,
         "32 bits"},
        {"edge to a vertex that does not exist", small() + "t # 1\nv 0 1\nv 1 2\ne 0 2 3\n", 1, 8,
         "edge endpoint 2 is not below the vertex count 2"},
        {"graph with no vertex line", small() + "t # 1\ne 0 1 3\n" + small(2), 1, 6,
         "no vertex line"},
        {"graph with no edge line", "t # 0\nv 0 1\n" + small(1), 0, 3, "no edge line"},
        {"last graph with no edge line", small() + "t # 1\nv 0 1\n", 1, 7, "no edge line"},
        {"vertex line after the edge lines", small() + "v 2 1\n", 0, 5,
         "vertex line after the edge lines"},
        {"binary file", binaryBytes(5000), 0, 1, ""},
        {"format error after a refill", late, lateQuery, lateLines + 3, "sign"},
        {"letter t inside a line at the end of a fill", tMid, tQuery, tLine,
         "unexpected character 't'"},
    };
    for (const Case& c : cases)
        for (int threads : {0, 3}) {
            SCOPED_TRACE(std::string(c.name) + (threads ? " (-j 3)" : ""));
            ov::test::writeFile(dir / "q.txt", c.text);
            const std::string before = "answers of an earlier run";
            ov::test::writeFile(answers, before);
            const auto r = query(idb, idx, dir / "q.txt", threads);
            expectOneLine(r,
                          (dir / "q.txt").string() + ": query " + std::to_string(c.query) +
                              " (line " + std::to_string(c.line) + "): ",
                          c.what);
            EXPECT_EQ(ov::test::slurp(answers), before);
            EXPECT_EQ(std::distance(fs::directory_iterator(dir.root()), fs::directory_iterator()),
                      7)
                << "no temporary left beside the answer file";
        }
}

// A damaged or foreign index is reported before the answer file is created.
TEST_F(BadInput, BadIndexStopsBeforeTheAnswerFile) {
    ov::test::writeFile(dir / "q.txt", small());
    const auto goodIdb = ov::test::slurp(idb), goodIdx = ov::test::slurp(idx);
    struct Case {
        const char* name;
        std::string idbBytes, idxBytes;
        bool swapped;      // the two paths given in each other's place
        bool inIdb;        // the message names the graph file
        std::string where; // section and what is wrong
    };
    const std::vector<Case> cases = {
        {"index files swapped", goodIdb, goodIdx, true, false, ""},
        {"empty overlay file", goodIdb, "", false, false, "header: file ends early"},
        {"empty graph file", "", goodIdx, false, true, "graph blocks: file ends early"},
        {"overlay file cut short", goodIdb, goodIdx.substr(0, goodIdx.size() - 6), false, false,
         "posting lists: file ends early"},
        {"graph file cut short", goodIdb.substr(0, goodIdb.size() - 4), goodIdx, false, true,
         "graph 2: file ends early"},
        {"graph file with bytes appended", goodIdb + "\n", goodIdx, false, true,
         "end of file: data after"},
        {"overlay file with a value appended", goodIdb, goodIdx + std::string(4, '\0'), false,
         false, "posting lists: data after"},
        {"binary file as the overlay file", goodIdb, binaryBytes(3000), false, false, ""},
        {"binary file as the graph file", binaryBytes(3000), goodIdx, false, true, ""},
        {"graph text as the overlay file", goodIdb, small(), false, false, ""},
    };
    for (const Case& c : cases)
        for (int threads : {0, 3}) {
            SCOPED_TRACE(std::string(c.name) + (threads ? " (-j 3)" : ""));
            const fs::path b = dir / "case.idb", x = dir / "case.idx";
            ov::test::writeFile(b, c.idbBytes);
            ov::test::writeFile(x, c.idxBytes);
            fs::remove(answers);
            const auto r = c.swapped ? query(x, b, dir / "q.txt", threads)
                                     : query(b, x, dir / "q.txt", threads);
            // The overlay file is read first: the path given second.
            const fs::path named = c.swapped ? (c.inIdb ? x : b) : (c.inIdb ? b : x);
            expectOneLine(r, named.string() + ": ", c.where);
            EXPECT_FALSE(fs::exists(answers));
        }
}

} // namespace
