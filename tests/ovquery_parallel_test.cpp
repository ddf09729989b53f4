// OVquery -j N as a process: the answer file, the console output and the exit
// status are those of the single-threaded run, bad thread counts are refused,
// and the progress line appears only on a terminal.
#include "query_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using ov::test::Graph;
namespace fs = std::filesystem;

using ov::test::withoutTime;

// A database of random molecules-like graphs indexed by OVindex, and queries
// grown around its graphs so that answers are plentiful.
class ParallelProgram : public ::testing::Test {
  protected:
    // Runs before each test of the fixture, parameterised ones included, so each starts from a
    // freshly built index in its own directory. The count given to OVindex has to match the number
    // of graphs makeWorkload wrote.
    void SetUp() override {
        makeWorkload(300, dir / "db.txt", graphs, queries);
        ix = {dir / "db.idb", dir / "db.idx"};
        const auto built = ov::test::runProgram(
            OVINDEX_BIN, {"300", (dir / "db.txt").string(), ix.idb.string(), ix.idx.string()}, dir);
        ASSERT_EQ(built.status, 0) << built.out << built.err;
    }

    // n random graphs written to dbText, and 160 queries grown around them.
    static void makeWorkload(int n, const fs::path& dbText, std::vector<Graph>& db,
                             std::vector<Graph>& qs) {
        // The fixed seed gives every test and every run of one build the same graphs and queries,
        // so a failure can be reproduced.
        std::mt19937 rng(41);
        // SetUp has already filled these vectors when a test calls this again for a larger
        // database; without clearing, old graphs would be mixed into the new file.
        db.clear();
        qs.clear();
        for (int i = 0; i < n; ++i)
            db.push_back(ov::test::randomGraph(rng, {2, 7, 2, 3, 2, true, true}));
        for (int i = 0; i < 160; ++i) {
            // The query starts as a copy of a database graph and only gains vertices and edges, so
            // that graph stays contained in it and each query has at least one answer.
            Graph q = db[rng() % db.size()];
            for (int k = 0; k < 6; ++k) {
                // The label goes in first, so nodeNum() already counts the new vertex. A graph of
                // 4 vertices grows to 5: the new vertex is 4 and its neighbour is drawn from 0 to
                // 3, which rules out a self-loop.
                q.labels.push_back(1 + static_cast<int32_t>(rng() % 3));
                q.edge(static_cast<int32_t>(rng() % static_cast<uint32_t>(q.nodeNum() - 1)),
                       q.nodeNum() - 1, 1 + static_cast<int32_t>(rng() % 2));
            }
            qs.push_back(q);
        }
        ov::test::writeFile(dbText, ov::test::graphText(db));
    }

    // OVquery with the options before the four file arguments.
    ov::test::RunResult query(std::vector<std::string> options, const ov::test::IndexPaths& index,
                              const fs::path& queryFile, const fs::path& answers) {
        // options is a by-value copy, so appending the files here leaves the caller's list free
        // for reuse.
        options.insert(options.end(), {index.idb.string(), index.idx.string(), queryFile.string(),
                                       answers.string()});
        return ov::test::runProgram(OVQUERY_BIN, options, dir);
    }

    ov::test::TempDir dir;
    std::vector<Graph> graphs, queries;
    ov::test::IndexPaths ix;
};

struct Workload {
    const char* name;
    bool shared;  // frag1k of the shared data with its molecule queries
    // The malformed query is inserted before the good one at this index, so it takes that position
    // in the file and the good ones after it move up by one.
    int badAt;    // position of a malformed query, -1 for none
    bool noQuery; // an empty query file
    int graphNum; // a database of this many graphs instead of the fixture's 300, 0 for none
    // --keep-going, with malformed queries also just before the last ones,
    // where the chunks shrink to one query
    bool keepGoing = false;
};

// googletest finds this by argument-dependent lookup and prints the name in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const Workload& w, std::ostream* os) {
    *os << w.name;
}

class SameAsSingleThreaded : public ParallelProgram,
                             public ::testing::WithParamInterface<Workload> {};

TEST_P(SameAsSingleThreaded, AnswerFileConsoleAndStatus) {
    const Workload& w = GetParam();
    // A copy, because the shared and large workloads below point it at an index of their own while
    // the others keep the one from SetUp.
    ov::test::IndexPaths index = ix;
    fs::path queryFile = dir / "q.txt";
    if (w.shared) {
        const fs::path data = ov::test::sharedData();
        // GTEST_SKIP returns from the test body, so nothing below runs without the data.
        if (data.empty()) GTEST_SKIP() << "../shared/data is absent: shared-data test skipped";
        index = {dir / "f.idb", dir / "f.idx"};
        const auto built = ov::test::runProgram(
            OVINDEX_BIN,
            {"1000", (data / "frag1k.db.txt").string(), index.idb.string(), index.idx.string()},
            dir);
        ASSERT_EQ(built.status, 0) << built.out << built.err;
        queryFile = data / "nci_q1000.txt";
    } else if (w.graphNum > 0) {
        // Over 1,024 graphs per thread, the plans are built in slices on threads.
        makeWorkload(w.graphNum, dir / "big.txt", graphs, queries);
        // makeWorkload has replaced the queries too, so they are grown around the graphs of this
        // larger index and not around those of SetUp.
        index = {dir / "big.idb", dir / "big.idx"};
        const auto built =
            ov::test::runProgram(OVINDEX_BIN,
                                 {std::to_string(w.graphNum), (dir / "big.txt").string(),
                                  index.idb.string(), index.idx.string()},
                                 dir);
        ASSERT_EQ(built.status, 0) << built.out << built.err;
        ov::test::writeFile(queryFile, ov::test::graphText(queries));
    } else if (w.noQuery) {
        ov::test::writeFile(queryFile, "");
    } else {
        std::string text;
        for (size_t i = 0; i < queries.size(); ++i) {
            const int at = static_cast<int>(i), last = static_cast<int>(queries.size()) - 1;
            // The inserted graph has one vertex, but its edge names vertex 3. With 160 queries
            // last is 159, so --keep-going gets bad graphs before queries 77, 155, 156 and 159:
            // four in all, the number expected in the message below.
            if (at == w.badAt || (w.keepGoing && (at == last - 4 || at == last - 3 || at == last)))
                text += "t # 99\nv 0 1\ne 0 3 1\n";
            text += ov::test::graphText({queries[i]}, static_cast<int32_t>(i));
        }
        ov::test::writeFile(queryFile, text);
    }

    const std::vector<std::string> options =
        w.keepGoing ? std::vector<std::string>{"--keep-going"} : std::vector<std::string>{};
    const auto single = query(options, index, queryFile, dir / "single.ans");
    // Skipping bad queries does not make the run a success: with --keep-going the status is still
    // 1.
    ASSERT_EQ(single.status, w.badAt < 0 ? 0 : 1) << single.err;
    if (w.badAt < 0) {
        EXPECT_EQ(single.err, "") << "nothing but the described output off a terminal";
    } else if (w.keepGoing) {
        // Five lines fit one for each of the four bad queries and one for the closing count.
        EXPECT_EQ(std::count(single.err.begin(), single.err.end(), '\n'), 5) << single.err;
        EXPECT_NE(single.err.find("4 query graphs skipped"), std::string::npos) << single.err;
    } else {
        EXPECT_NE(single.err.find(": query " + std::to_string(w.badAt) + " (line "),
                  std::string::npos)
            << single.err;
        EXPECT_FALSE(fs::exists(dir / "single.ans")) << "a failed run writes no answer file";
    }
    const std::string answers = ov::test::slurp(dir / "single.ans");
    // Two empty files would compare equal below and prove nothing, so answers are required
    // wherever the workload must produce some.
    if (!w.noQuery && (w.badAt < 0 || w.keepGoing)) {
        ASSERT_FALSE(answers.empty());
    }

    // "1" goes through the -j option with a single thread, and "0" asks for one thread per core.
    for (const char* threads : {"1", "2", "5", "0"}) {
        SCOPED_TRACE(std::string("-j ") + threads);
        // Otherwise the file left by the previous thread count could pass for the answer of a run
        // that wrote none.
        fs::remove(dir / "par.ans");
        std::vector<std::string> parOptions = options;
        parOptions.insert(parOptions.end(), {"-j", threads});
        const auto par = query(parOptions, index, queryFile, dir / "par.ans");
        EXPECT_EQ(par.status, single.status);
        EXPECT_EQ(withoutTime(par.out), withoutTime(single.out));
        // Run times differ, so the comparison above leaves them out; this checks separately that
        // the time line is present in both outputs or in neither.
        EXPECT_EQ(par.out.find("vldb Time: ") != std::string::npos,
                  single.out.find("vldb Time: ") != std::string::npos);
        EXPECT_EQ(par.err, single.err);
        // Compared as a boolean so that a mismatch does not print both files in full.
        EXPECT_TRUE(ov::test::slurp(dir / "par.ans") == answers) << "answer files differ";
    }
}

// Entries with five values leave keepGoing at its default of false. The last argument turns each
// name into part of the test name, so names must be unique and purely alphanumeric.
INSTANTIATE_TEST_SUITE_P(Workloads, SameAsSingleThreaded,
                         ::testing::Values(Workload{"RandomDatabase", false, -1, false, 0},
                                           Workload{"BadQueryInTheMiddle", false, 77, false, 0},
                                           Workload{"BadFirstQuery", false, 0, false, 0},
                                           Workload{"KeepGoingPastBadQueries", false, 77, false, 0,
                                                    true},
                                           Workload{"EmptyQueryFile", false, -1, true, 0},
                                           Workload{"PlansBuiltInSlices", false, -1, false, 3100},
                                           Workload{"SharedFrag1k", true, -1, false, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ParallelProgram, BadThreadCountsAreRefused) {
    ov::test::writeFile(dir / "q.txt", ov::test::graphText({queries[0]}));
    struct Bad {
        std::vector<std::string> args;
        std::string message;
    };
    const std::string range = "OVquery: -j takes a number of threads from 0 (one per core) to 256";
    // The cases cover a value that begins with a dash, trailing text, an empty value, the first
    // number above the range, one too large for 64 bits, and the joined form.
    const std::vector<Bad> cases = {
        {{"-j", "-1"}, range + ", not '-1'\n"},
        {{"-j", "abc"}, range + ", not 'abc'\n"},
        {{"-j", "3x"}, range + ", not '3x'\n"},
        {{"-j", ""}, range + ", not ''\n"},
        {{"-j", "257"}, range + ", not '257'\n"},
        {{"-j", "99999999999999999999"}, range + ", not '99999999999999999999'\n"},
        {{"-j3x"}, range + ", not '3x'\n"},
    };
    for (const Bad& c : cases) {
        SCOPED_TRACE(c.message);
        const auto r = query(c.args, ix, dir / "q.txt", dir / "q.ans");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.message);
        // The count is refused before an answer file is created.
        EXPECT_FALSE(fs::exists(dir / "q.ans"));
    }
    // Here -j is the last argument and the files are missing as well; the complaint about -j comes
    // first.
    const auto alone = ov::test::runProgram(OVQUERY_BIN, {"-j"}, dir);
    EXPECT_EQ(alone.status, 1);
    EXPECT_EQ(alone.err, "OVquery: -j needs a number of threads (0 for one per core)\n");

    // With -j, too few file arguments still give the usage line.
    const auto few = ov::test::runProgram(OVQUERY_BIN, {"-j", "2", "a", "b", "c"}, dir);
    EXPECT_EQ(few.status, 1);
    // rfind with position 0 tests only the start of the text. The usage line goes to standard
    // output, which is why standard error must be empty.
    EXPECT_EQ(few.out.rfind("usage: OVquery [-j N] ", 0), 0u) << few.out;
    EXPECT_EQ(few.err, "");

    // -jN is -j N.
    const auto joined = query({"-j2"}, ix, dir / "q.txt", dir / "joined.ans");
    const auto apart = query({"-j", "2"}, ix, dir / "q.txt", dir / "apart.ans");
    EXPECT_EQ(joined.status, 0) << joined.err;
    EXPECT_EQ(withoutTime(joined.out), withoutTime(apart.out));
    EXPECT_EQ(ov::test::slurp(dir / "joined.ans"), ov::test::slurp(dir / "apart.ans"));
}

// On a terminal (a pseudo-terminal made by script(1)) the progress line shows
// and is blanked before the closing lines; the answers do not change.
TEST_F(ParallelProgram, ProgressShowsOnATerminal) {
    if (std::system("script --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "script(1) from util-linux is not installed: terminal test skipped";
    ov::test::writeFile(dir / "q.txt", ov::test::graphText(queries));
    // This run is not on a terminal, so its error output must be empty, and its answers are the
    // reference for both terminal runs.
    const auto plain = query({}, ix, dir / "q.txt", dir / "plain.ans");
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.err, "");

    for (const std::vector<std::string>& options :
         {std::vector<std::string>{}, std::vector<std::string>{"-j", "3"}}) {
        // The single quotes sit inside the double-quoted argument of -c and are read by the inner
        // shell, so paths with spaces stay whole.
        std::string cmd = "'" + std::string(OVQUERY_BIN) + "'";
        for (const auto& o : options)
            cmd += " " + o;
        for (const auto& f : {ix.idb, ix.idx, dir / "q.txt", dir / "tty.ans"})
            cmd += " '" + f.string() + "'";
        // -e makes script return the status of OVquery, without which the check below would miss a
        // failed query run. The typescript goes to /dev/null, and what the terminal shows is
        // captured from script's own output.
        const std::string run = "script -qec \"" + cmd + "\" /dev/null </dev/null >'" +
                                (dir / "tty.out").string() + "' 2>&1";
        ASSERT_EQ(std::system(run.c_str()), 0) << run;
        const std::string screen = ov::test::slurp(dir / "tty.out");
        SCOPED_TRACE(screen);
        const size_t shown = screen.find(" queries/s");
        ASSERT_NE(shown, std::string::npos);
        // Searching backwards from the rate, the nearest carriage return must be the very first
        // byte. A terminal ends lines with a carriage return and line feed, so any line printed
        // earlier would fail this too.
        EXPECT_EQ(screen.rfind('\r', shown), 0u) << "the line starts with a carriage return";
        const size_t closing = screen.find("QGnodeNum=0");
        ASSERT_NE(closing, std::string::npos);
        // Only the text from the first rate to the closing lines counts: the progress line must
        // end in a carriage return there, and spaces followed by another must overwrite it.
        const std::string between = screen.substr(shown, closing - shown);
        EXPECT_NE(between.find("left\r"), std::string::npos);
        EXPECT_NE(between.find("   \r"), std::string::npos) << "blanked before the closing lines";
        EXPECT_TRUE(ov::test::slurp(dir / "tty.ans") == ov::test::slurp(dir / "plain.ans"));
    }
}

} // namespace
