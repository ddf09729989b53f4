// Runs the OVindex program as a process on bad command lines and bad input.
#include "io_test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

// POSIX leaves this declaration to the program; passing it on lets the child inherit the test's
// environment.
extern char** environ;

namespace ov {
namespace {

struct RunResult {
    int status = -1; // exit status, or -1 when the process did not exit normally
    std::string out, err;
};

// Runs args[0] with the given arguments, waits for it and returns its exit status and both output
// streams. The streams go to files in dir instead of pipes, so the child cannot block on a full
// pipe while the test waits. A second run in the same directory overwrites the files, so results
// are read back before returning.
RunResult runProgram(const std::vector<std::string>& args, const test::TempDir& dir) {
    const std::string outPath = dir.path("stdout.txt"), errPath = dir.path("stderr.txt");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The pointers refer to the strings in args, which outlive the spawn call. The const_cast is
    // there because the parameter type is char* const[], and the list has to end with a null
    // pointer.
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    RunResult r;
    pid_t pid;
    // posix_spawn does no PATH search, so args[0] has to be a usable path. It reports failure
    // through its return value; ADD_FAILURE is used because the fatal gtest macros cannot stand in
    // a function that returns a value. The status then stays -1.
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) {
        ADD_FAILURE() << "cannot start " << argv[0];
        posix_spawn_file_actions_destroy(&fa);
        return r;
    }
    posix_spawn_file_actions_destroy(&fa);
    int ws = 0;
    waitpid(pid, &ws, 0);
    // A child killed by a signal gives -1, so a crash cannot pass for the expected exit status 1.
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    r.out = test::readAll(outPath);
    r.err = test::readAll(errPath);
    return r;
}

// ---- fixtures for the bad-input cases ----

std::string small(int64_t id = 0) {
    return "t # " + std::to_string(id) + "\nv 0 1\nv 1 2\ne 0 1 3\n";
}

std::string manyVertices(int n) {
    std::string s = "t # 1\n";
    for (int v = 0; v < n; ++v)
        s += "v " + std::to_string(v) + " 4\n";
    return s + "e 0 1 1\n";
}

std::string manyEdges(int m) {
    std::string s = "t # 0\n";
    const int n = 47; // 1,081 vertex pairs
    for (int v = 0; v < n; ++v)
        s += "v " + std::to_string(v) + " 4\n";
    int k = 0;
    for (int u = 0; u < n && k < m; ++u)
        for (int v = u + 1; v < n && k < m; ++v, ++k)
            s += "e " + std::to_string(u) + " " + std::to_string(v) + " 1\n";
    return s;
}

// Valid graphs filling more than one buffer, numbered from 0; `lines` gets the
// number of lines written.
std::string largePrefix(size_t bytes, int& graphs, int64_t& lines) {
    // The fixed seed gives the same text in every run, so a failure can be reproduced.
    std::mt19937 rng(21);
    std::string s;
    // The count ends up as the position, from 0, of whatever graph the caller appends next. In
    // contrast, lines is only added to, so callers start it at 0.
    graphs = 0;
    // Whole graphs are added until the size is reached, so the result is at least bytes long and
    // usually a little longer.
    while (s.size() < bytes) {
        test::Graph g = test::randomSimpleGraph(rng, 25);
        s += test::graphText(g, graphs++);
        // One header line, then one line per vertex and one per edge.
        lines += 1 + static_cast<int64_t>(g.labels.size()) + g.edgeNum();
    }
    return s;
}

// Repeatable noise in place of a database file. Without withT, every 't' is replaced, so nothing
// in the text can look like the start of a graph. With it, the first byte is forced to something
// other than 't', so the file cannot begin with a header; n must then be at least 1.
std::string binaryBytes(size_t n, bool withT) {
    std::string s;
    uint32_t x = 12345;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        // Takes the top byte, as the low bits of such a generator repeat after short periods.
        char c = static_cast<char>(x >> 24);
        if (!withT && c == 't') c = 'u';
        s += c;
    }
    if (withT) s[0] = '\x7f';
    return s;
}

struct BadCase {
    const char* name;
    std::function<std::string()> text; // the database file's content
    std::string databaseSize;
    int graph;        // graph position named by the message
    int64_t line;     // line named by the message
    std::string what; // part of the message saying what is wrong
};

// Where a late error sits in a file larger than the buffer.
struct LateError {
    int graph = 0;
    int64_t line = 0;
    std::string text;
};

// A misplaced letter t just before the end of the first fill, inside a graph
// that straddles it, so that the reader's graph boundary lands mid-line.
LateError tInsideALineAtTheFillBoundary() {
    LateError e;
    int64_t lines = 0;
    // Leaves roughly 3,000 bytes of the first fill for the straddling graph. That is under 430
    // vertex lines including the 40 added later, so the limit of 1,025 vertices is not what stops
    // the run.
    e.text = largePrefix(1048575 - 3000, e.graph, lines);
    e.text += "t # 9\n";
    ++lines;
    int v = 0;
    // Stops with at most 20 bytes left. A vertex line here has at most 8 bytes, so the 9-byte
    // faulty line that follows still ends inside the first fill.
    while (e.text.size() < 1048575 - 20) {
        e.text += "v " + std::to_string(v++) + " 3\n";
        ++lines;
    }
    e.text += "v " + std::to_string(v++) + " 3t\n";
    e.line = ++lines;
    // That letter is the last one of the first fill.
    EXPECT_EQ(e.text.rfind('t', 1048574), e.text.size() - 2);
    // These lines, about 320 bytes, push the graph past the end of the fill, and the edge line
    // then completes it, leaving the stray letter as its only fault.
    for (int i = 0; i < 40; ++i)
        e.text += "v " + std::to_string(v++) + " 3\n";
    e.text += "e 0 1 1\n";
    return e;
}

LateError formatErrorAfterARefill() {
    LateError e;
    int64_t lines = 0;
    e.text = largePrefix(2 * 1048576, e.graph, lines);
    e.text += "t # 5\nv 0 1\nv 1 -2\ne 0 1 1\n";
    // Header, first vertex, then the vertex with the negative label: the third line after the
    // prefix.
    e.line = lines + 3;
    return e;
}

LateError selfLoopAfterARefill() {
    LateError e;
    int64_t lines = 0;
    e.text = largePrefix(1048576 + 5000, e.graph, lines);
    e.text += "t # 5\nv 0 1\nv 1 2\nv 2 2\ne 0 1 1\ne 2 2 1\n" + small();
    e.line = lines + 6;
    return e;
}

std::vector<BadCase> badCases() {
    // Static, so the megabyte texts are built once, and the lambdas below can name them without a
    // capture even after this function has returned.
    static const LateError tMid = tInsideALineAtTheFillBoundary();
    static const LateError late = formatErrorAfterARefill();
    static const LateError loop = selfLoopAfterARefill();
    // An ordinary local, so the lambdas that use it capture a copy; a reference would dangle once
    // the cases are returned.
    const std::string two = small() + small(1);
    return {
        {"missing final line feed", [] { return small() + "t # 1\nv 0 1\nv 1 2\ne 0 1 3"; }, "2", 1,
         8, "missing final line feed"},
        {"carriage returns", [] { return std::string("t # 0\r\nv 0 1\r\nv 1 2\r\ne 0 1 3\r\n"); },
         "1", 0, 1, "carriage return"},
        {"carriage return in a later graph",
         [] { return small() + "t # 1\nv 0 1\nv 1 2\r\ne 0 1 3\n"; }, "2", 1, 7, "carriage return"},
        {"blank line between graphs", [] { return small() + "\n" + small(1); }, "2", 0, 5,
         "blank line"},
        {"blank line before the edge lines",
         [] { return std::string("t # 0\nv 0 1\nv 1 2\n\ne 0 1 3\n"); }, "1", 0, 4, "blank line"},
        {"header without 't # '", [] { return small() + "t 1\nv 0 1\nv 1 2\ne 0 1 3\n"; }, "2", 1,
         5, "header"},
        {"header with a letter other than t", [] { return "x # 0\nv 0 1\nv 1 2\ne 0 1 3\n"; }, "1",
         0, 1, "header"},
        {"vertex line with a missing label",
         [] { return small() + "t # 1\nv 0 1\nv 1\ne 0 1 3\n"; }, "2", 1, 7, "line ends early"},
        {"vertex line with an empty label",
         [] { return std::string("t # 0\nv 0 1\nv 1 \ne 0 1 3\n"); }, "1", 0, 3, "vertex label"},
        {"letter inside a label", [] { return std::string("t # 0\nv 0 1\nv 1 2x\ne 0 1 3\n"); },
         "1", 0, 3, "unexpected character 'x'"},
        {"letter inside an endpoint", [] { return std::string("t # 0\nv 0 1\nv 1 2\ne 0 1a 3\n"); },
         "1", 0, 4, "unexpected character 'a'"},
        {"minus sign in an endpoint", [] { return std::string("t # 0\nv 0 1\nv 1 2\ne 0 -1 3\n"); },
         "1", 0, 4, "sign"},
        {"minus sign in a label", [] { return std::string("t # 0\nv 0 -1\nv 1 2\ne 0 1 3\n"); },
         "1", 0, 2, "sign"},
        {"label above 2^31-1",
         [] { return std::string("t # 0\nv 0 2147483648\nv 1 2\ne 0 1 3\n"); }, "1", 0, 2,
         "32 bits"},
        {"edge label far above 2^31-1",
         [] { return std::string("t # 0\nv 0 1\nv 1 2\ne 0 1 99999999999999999999\n"); }, "1", 0, 4,
         "32 bits"},
        {"graph id above 2^31-1",
         [] { return std::string("t # 4294967296\nv 0 1\nv 1 2\ne 0 1 3\n"); }, "1", 0, 1,
         "32 bits"},
        {"edge to a vertex that does not exist",
         [] { return small() + "t # 1\nv 0 1\nv 1 2\ne 0 2 3\n"; }, "2", 1, 8,
         "edge endpoint 2 is not below the vertex count 2"},
        {"graph with no vertex line", [] { return small() + "t # 1\ne 0 1 3\n" + small(2); }, "3",
         1, 6, "no vertex line"},
        {"graph with no edge line", [] { return "t # 0\nv 0 1\n" + small(1); }, "2", 0, 3,
         "no edge line"},
        {"last graph with no edge line", [] { return small() + "t # 1\nv 0 1\n"; }, "2", 1, 7,
         "no edge line"},
        {"vertex line after the edge lines", [] { return small() + "v 2 1\n"; }, "1", 0, 5,
         "vertex line after the edge lines"},
        {"1,026 vertices", [] { return small() + manyVertices(1026); }, "2", 1, 5 + 1026,
         "more than 1025 vertices"},
        {"1,025 edges", [] { return manyEdges(1025); }, "1", 0, 1 + 47 + 1025,
         "more than 1024 edges"},
        {"graph larger than the buffer", [] { return small() + manyVertices(130000); }, "2", 1, 5,
         "does not fit in the 1 MB buffer"},
        {"databaseSize above the graphs in the file", [two] { return two; }, "3", 2, 9,
         "the file holds 2 graphs but databaseSize is 3"},
        {"databaseSize below the graphs in the file", [two] { return two; }, "1", 1, 5,
         "the file holds 2 graphs but databaseSize is 1"},
        {"empty file", [] { return std::string(); }, "1", 0, 1, "empty"},
        {"binary file", [] { return binaryBytes(5000, true); }, "1", 0, 1, "header"},
        {"binary file larger than the buffer without a letter t",
         [] { return binaryBytes(1100000, false); }, "1", 0, 1, "no graph header"},
        {"self-loop", [] { return small() + "t # 1\nv 0 1\nv 1 2\ne 0 1 3\ne 1 1 3\n"; }, "2", 1, 9,
         "graph is not simple: edge 1 1 is a self-loop"},
        {"repeated edge",
         [] { return small() + "t # 1\nv 0 1\nv 1 2\nv 2 2\ne 0 1 3\ne 1 2 3\ne 1 0 4\n"; }, "2", 1,
         11, "graph is not simple: edge 1 0 repeats an earlier vertex pair"},
        {"format error after a refill", [] { return late.text; }, std::to_string(late.graph + 1),
         late.graph, late.line, "sign"},
        {"self-loop after a refill", [] { return loop.text; }, std::to_string(loop.graph + 2),
         loop.graph, loop.line, "edge 2 2 is a self-loop"},
        {"letter t inside a line at the end of a fill", [] { return tMid.text; },
         std::to_string(tMid.graph + 1), tMid.graph, tMid.line, "unexpected character 't'"},
    };
}

// Every bad input ends the run before any index file exists, with exit
// status 1 and one line naming the file, the graph, the line and the fault.
TEST(OVindexDriver, BadInputStopsWithOneLineAndNoIndexFiles) {
    for (const BadCase& c : badCases()) {
        SCOPED_TRACE(c.name);
        // A new directory per case, so an index file left by one case cannot affect the existence
        // checks of the next.
        test::TempDir dir;
        const std::string db = dir.write("db.txt", c.text());
        const std::string idb = dir.path("out.idb"), idx = dir.path("out.idx");
        RunResult r = runProgram({OVINDEX_BIN, c.databaseSize, db, idb, idx}, dir);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        const std::string want =
            db + ": graph " + std::to_string(c.graph) + " (line " + std::to_string(c.line) + "): ";
        EXPECT_EQ(r.err.substr(0, want.size()), want) << r.err;
        EXPECT_NE(r.err.find(c.what), std::string::npos) << r.err;
        // Together with the next check this pins the message to a single complete line: one line
        // feed, and it is the last character.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_TRUE(!r.err.empty() && r.err.back() == '\n') << r.err;
        EXPECT_FALSE(std::filesystem::exists(idb));
        EXPECT_FALSE(std::filesystem::exists(idx));
    }
}

// Command-line mistakes and unreadable inputs end the run before any work
// with status 1 (0 for --help), the line on stdout and the reason on stderr.
TEST(OVindexDriver, CommandLineAndMissingFile) {
    test::TempDir dir;
    const std::string db = dir.write("db.txt", small()), idb = dir.path("out.idb"),
                      idx = dir.path("out.idx"), absent = dir.path("absent.txt");
    const std::string usage = "usage: OVindex databaseSize database database.idb database.idx\n";
    // Ends with an open quote; each case appends the rejected argument and the closing quote.
    const std::string sizeMessage = "OVindex: databaseSize must be a decimal number from 0 to "
                                    "2147483647, not '";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string out, err;
    } cases[] = {
        {"no arguments", {OVINDEX_BIN}, 1, usage, ""},
        {"three arguments", {OVINDEX_BIN, "1", db, idb}, 1, usage, ""},
        {"an extra argument", {OVINDEX_BIN, "1", db, idb, idx, "more"}, 1, usage, ""},
        {"an unknown option", {OVINDEX_BIN, "--fast", "1", db, idb, idx}, 1, usage, ""},
        {"databaseSize with trailing letters",
         {OVINDEX_BIN, "1abc", db, idb, idx},
         1,
         "",
         sizeMessage + "1abc'\n"},
        {"databaseSize that is not a number",
         {OVINDEX_BIN, "many", db, idb, idx},
         1,
         "",
         sizeMessage + "many'\n"},
        {"databaseSize above 2^31-1 (2^32 + 1 once wrapped)",
         {OVINDEX_BIN, "4294967297", db, idb, idx},
         1,
         "",
         sizeMessage + "4294967297'\n"},
        {"negative databaseSize", {OVINDEX_BIN, "-1", db, idb, idx}, 1, "", sizeMessage + "-1'\n"},
        {"empty databaseSize", {OVINDEX_BIN, "", db, idb, idx}, 1, "", sizeMessage + "'\n"},
        {"missing database file",
         {OVINDEX_BIN, "1", absent, idb, idx},
         1,
         "Input File " + absent + " cannot be opened. Program aborted.\n",
         absent + ": No such file or directory\n"},
        {"database path is a directory",
         {OVINDEX_BIN, "1", dir.path("sub"), idb, idx},
         1,
         "Input File " + dir.path("sub") + " cannot be opened. Program aborted.\n",
         dir.path("sub") + ": Is a directory\n"},
    };
    // The table above only uses the path as text. The directory must exist before the loop, or its
    // case would report a missing file instead of a directory.
    std::filesystem::create_directory(dir.path("sub"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = runProgram(c.args, dir);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        // All cases share one directory and the same output paths, so a file created by any of
        // them would also fail those after it.
        EXPECT_FALSE(std::filesystem::exists(idb));
        EXPECT_FALSE(std::filesystem::exists(idx));
    }
    // --help anywhere runs nothing; its usage line names the options.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{OVINDEX_BIN, "--help"},
          std::vector<std::string>{OVINDEX_BIN, "1", db, idb, idx, "--help"}}) {
        RunResult help = runProgram(args, dir);
        EXPECT_EQ(help.status, 0);
        // rfind with position 0 can match only at the start, so this tests that the output begins
        // with the usage line; more help text may follow.
        EXPECT_EQ(help.out.rfind("usage: OVindex [--accel FILE] [-j N] [--max-steps N] [--quiet] "
                                 "databaseSize database "
                                 "database.idb database.idx\n",
                                 0),
                  0u)
            << help.out;
        EXPECT_NE(help.out.find("--quiet"), std::string::npos) << help.out;
        EXPECT_EQ(help.err, "");
        EXPECT_FALSE(std::filesystem::exists(idb));
    }
}

// The loader's three lines open a valid run; header ids are not read.
TEST(OVindexDriver, ValidRunPrintsTheDatabaseStatistics) {
    test::TempDir dir;
    // Types: (1,3,2) in graphs 0 and 2, (2,5,2) and (1,7,2) in graph 1.
    const std::string text = "t # 9\nv 0 1\nv 1 2\ne 0 1 3\n"
                             "t # 9\nv 0 2\nv 1 2\nv 2 1\ne 0 1 5\ne 1 2 7\ne 2 0 7\n"
                             "t # 0\nv 0 2\nv 1 1\ne 1 0 3\n";
    const std::string db = dir.write("db.txt", text);
    RunResult r = runProgram({OVINDEX_BIN, "3", db, dir.path("out.idb"), dir.path("out.idx")}, dir);
    std::string firstThree;
    // Collects up to three lines with their line feeds. If the last line has no line feed, eol is
    // set to the final character, so the rest is taken and pos reaches the end, which stops the
    // loop.
    for (size_t pos = 0, n = 0; n < 3 && pos < r.out.size(); ++n) {
        size_t eol = r.out.find('\n', pos);
        if (eol == std::string::npos) eol = r.out.size() - 1;
        firstThree += r.out.substr(pos, eol + 1 - pos);
        pos = eol + 1;
    }
    // The header ids 9, 9 and 0 repeat and are out of order without effect. The largest graph has
    // three vertices and three edges. The edge "1 0 3" of the last graph runs from label 1 to
    // label 2 and so counts as the (1,3,2) of the first, leaving three distinct types.
    EXPECT_EQ(firstThree, "Total # of Graphs read: 3\nmaxDBgraphSz: 3\nunikEdgeNum: 3\n") << r.out;
}

} // namespace
} // namespace ov
