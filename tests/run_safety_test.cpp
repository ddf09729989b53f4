// The programs as processes on runs that fail, are interrupted or meet hard
// inputs: a failed run changes no file, an interrupted one leaves the old
// files or complete new ones, a hard pair ends with its documented status,
// and an index through a pipe costs memory in proportion to what arrives.
#include "query_test_support.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <random>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace ov::test {
namespace {

using Snapshot = std::map<std::string, std::string>; // file name -> bytes

// Every file of the directory but the console captures of runProgram.
Snapshot snapshot(const fs::path& dir) {
    Snapshot s;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (e.is_regular_file() && name != "stdout.txt" && name != "stderr.txt")
            s[name] = slurp(e.path());
    }
    return s;
}

// A child process with its console in files; SIGINT and SIGTERM at their
// default, whatever the test runner set.
struct Child {
    pid_t pid = -1;
    int status = 0;

    Child(const std::vector<std::string>& args, const TempDir& dir, int stdinFd = -1) {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        if (stdinFd >= 0) posix_spawn_file_actions_adddup2(&fa, stdinFd, 0);
        posix_spawn_file_actions_addopen(&fa, 1, dir.path("stdout.txt").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, dir.path("stderr.txt").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t dflt;
        sigemptyset(&dflt);
        sigaddset(&dflt, SIGINT);
        sigaddset(&dflt, SIGTERM);
        posix_spawnattr_setsigdefault(&attr, &dflt);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&attr);
    }
    bool running() {
        if (pid < 0) return false;
        if (waitpid(pid, &status, WNOHANG) == 0) return true;
        pid = -1;
        return false;
    }
    // Waits for the end (a generous limit against hangs, not a timing check).
    void wait() {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(5);
        while (running()) {
            if (std::chrono::steady_clock::now() > give_up) {
                kill(pid, SIGKILL);
                ADD_FAILURE() << "the process did not end";
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    bool exited(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
    bool killedBy(int sig) const { return WIFSIGNALED(status) && WTERMSIG(status) == sig; }
};

int threadsOf(pid_t pid) {
    int n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

// A temporary of the programs: a hidden name beside the output.
bool hasTemporary(const fs::path& dir) {
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind(".", 0) == 0) return true;
    return false;
}

uintmax_t temporaryBytes(const fs::path& dir, const std::string& prefix) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.path().filename().string().rfind(prefix, 0) == 0) return e.file_size(ec);
    return 0;
}

std::string randomDatabase(int32_t graphs, uint32_t seed);

const std::string kHint = "(the two files come from different OVindex runs, or are swapped)";

// A database, its index pair, a query file and the answer file of an
// earlier run, all of which the failing runs must leave as they are.
class FailedRun : public ::testing::Test {
  protected:
    void SetUp() override {
        std::mt19937 rng(5);
        for (int i = 0; i < 40; ++i)
            graphs.push_back(randomGraph(rng, {2, 6, 2, 3, 2, true, true}));
        db = dir.write("db.txt", graphText(graphs));
        other = dir.write("other.txt", graphText({graphs[0], graphs[1]}));
        q = dir.write("q.txt", graphText({graphs[3], graphs[7], graphs[9]}));
        ASSERT_EQ(runProgram(OVINDEX_BIN, {"40", db, idb, idx}, dir).status, 0);
        ASSERT_EQ(
            runProgram(OVINDEX_BIN, {"2", other, dir.path("o.idb"), dir.path("o.idx")}, dir).status,
            0);
        dir.write("old.ans", "the answers of an earlier run");
        fs::create_directory(dir / "sub");
    }

    TempDir dir;
    std::vector<Graph> graphs;
    std::string db, other, q;
    const std::string idb = dir.path("a.idb"), idx = dir.path("a.idx"), ans = dir.path("old.ans");
};

TEST_F(FailedRun, EndsWithOneLineAndChangesNoFile) {
    const std::string bad = dir.write(
        "bad.txt", graphText({graphs[0]}) + "t # 1\nv 0 1\ne 0 3 1\n" + graphText({graphs[2]}));
    const std::string crlf = dir.write("crlf.txt", "t # 0\r\nv 0 1\r\nv 1 2\r\ne 0 1 1\r\n");
    const std::string ovindex = OVINDEX_BIN, ovquery = OVQUERY_BIN;
    const std::string sub = dir.path("sub"), missing = dir.path("none/x.idx");
    struct Case {
        const char* name;
        std::string program;
        std::vector<std::string> args;
        int status;
        std::string line; // the start of the one line on stderr (or stdout when it is there)
        bool onStdout;
    } cases[] = {
        {"bad query in the middle",
         ovquery,
         {idb, idx, bad, ans},
         1,
         bad + ": query 1 (line ",
         false},
        {"bad query in the middle, -j 3",
         ovquery,
         {"-j", "3", idb, idx, bad, ans},
         1,
         bad + ": query 1 (line ",
         false},
        {"query file with CRLF line ends",
         ovquery,
         {idb, idx, crlf, ans},
         1,
         crlf + ": query 0 (line 1)",
         false},
        {"database as the graph file",
         ovindex,
         {"40", db, db, dir.path("n.idx")},
         1,
         "OVindex: the database.idb " + db + " is the same file as the database " + db,
         false},
        {"one path for both index files",
         ovindex,
         {"40", db, dir.path("same"), dir.path("same")},
         1,
         "OVindex: the database.idx " + dir.path("same") + " is the same file as the database.idb",
         false},
        {"query file as the answer file",
         ovquery,
         {idb, idx, q, q},
         1,
         "OVquery: the queryAnswer " + q + " is the same file as the queryFile " + q,
         false},
        {"overlay file as the answer file",
         ovquery,
         {idb, idx, q, idx},
         1,
         "OVquery: the queryAnswer " + idx + " is the same file as the database.idx",
         false},
        {"the same file under two names",
         ovquery,
         {idb, idx, q, dir.path("sub/../q.txt")},
         1,
         "OVquery: the queryAnswer " + dir.path("sub/../q.txt") + " is the same file",
         false},
        {"overlay file in a missing directory",
         ovindex,
         {"40", db, dir.path("n.idb"), missing},
         1,
         "Output File " + missing + " cannot be opened. Program aborted.",
         true},
        {"answer path is a directory",
         ovquery,
         {idb, idx, q, sub},
         1,
         "Output File " + sub + " cannot be opened. Program aborted.",
         true},
        {"query file is a directory",
         ovquery,
         {idb, idx, sub, ans},
         1,
         "Input File " + sub + " cannot be opened. Program aborted.",
         true},
        {"databaseSize with letters",
         ovindex,
         {"40abc", db, dir.path("n.idb"), dir.path("n.idx")},
         1,
         "OVindex: databaseSize must be a decimal number",
         false},
        {"databaseSize that wraps to 200",
         ovindex,
         {"4294967496", db, dir.path("n.idb"), dir.path("n.idx")},
         1,
         "OVindex: databaseSize must be a decimal number",
         false},
        {"databaseSize not a number",
         ovindex,
         {"abc", db, dir.path("n.idb"), dir.path("n.idx")},
         1,
         "OVindex: databaseSize must be a decimal number",
         false},
        {"databaseSize not matching",
         ovindex,
         {"41", db, idb, idx},
         1,
         db + ": graph 40 (line ",
         false},
        {"an extra argument",
         ovquery,
         {idb, idx, q, ans, "more"},
         1,
         "usage: OVquery [-j N]",
         true},
        {"an unknown option", ovindex, {"--fast", "40", db, idb, idx}, 1, "usage: OVindex", true},
        {"index pair of two runs",
         ovquery,
         {dir.path("o.idb"), idx, q, ans},
         1,
         dir.path("o.idb") + ": graph blocks: file ends early (truncated?)",
         false},
        {"index pair swapped", ovquery, {idx, idb, q, ans}, 1, idb + ": ", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Snapshot before = snapshot(dir.root());
        const RunResult r = runProgram(c.program, c.args, dir);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        const std::string& where = c.onStdout ? r.out : r.err;
        EXPECT_EQ(where.rfind(c.line, 0), 0u) << where;
        if (!c.onStdout) {
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        }
        EXPECT_TRUE(snapshot(dir.root()) == before) << "a file changed, appeared or went";
        EXPECT_FALSE(hasTemporary(dir.root()));
    }
    // The pair hint where the two files' counts disagree.
    for (const auto& args : std::vector<std::vector<std::string>>{{dir.path("o.idb"), idx, q, ans},
                                                                  {idx, idb, q, ans}}) {
        const RunResult r = runProgram(ovquery, args, dir);
        EXPECT_NE(r.err.find(kHint), std::string::npos) << r.err;
    }
}

bool chattr(const char* flag, const std::string& path) {
    const std::string cmd = std::string("chattr ") + flag + " '" + path + "' 2>/dev/null";
    return std::system(cmd.c_str()) == 0;
}

// The last output of a run cannot be replaced (an immutable file, or one of
// another user in a shared sticky directory): the run fails with one line
// naming it, and the outputs before it keep their old files.
TEST_F(FailedRun, LastOutputThatCannotBeReplacedKeepsEveryOldFile) {
    const std::string acc = dir.write("a.acc", "old acceleration file");
    struct Case {
        const char* name;
        std::string program;
        std::vector<std::string> args;
        std::string last; // the output that cannot be replaced
    } cases[] = {
        {"index pair", OVINDEX_BIN, {"2", other, idb, idx}, idx},
        {"index pair and acceleration file",
         OVINDEX_BIN,
         {"--accel", acc, "2", other, idb, idx},
         acc},
        {"answer file", OVQUERY_BIN, {idb, idx, q, ans}, ans},
    };
    if (!chattr("+i", idx)) GTEST_SKIP() << "chattr +i is not available on this file system";
    chattr("-i", idx);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Snapshot before = snapshot(dir.root());
        ASSERT_TRUE(chattr("+i", c.last));
        const RunResult r = runProgram(c.program, c.args, dir);
        chattr("-i", c.last);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.substr(r.err.find(c.last)),
                  c.last + ": cannot be replaced: Operation not permitted\n");
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_TRUE(snapshot(dir.root()) == before) << "a file changed, appeared or went";
        EXPECT_FALSE(hasTemporary(dir.root()));
    }
}

TEST_F(FailedRun, OverlayFileOfAnotherUserInAStickyDirectoryKeepsTheGraphFile) {
    if (geteuid() != 0 || !fs::exists("/usr/bin/setpriv"))
        GTEST_SKIP() << "needs root and setpriv to run OVindex as another user";
    const uid_t nobody = 65534;
    fs::permissions(dir.root(), fs::perms(01777));
    ASSERT_EQ(chown(idb.c_str(), nobody, nobody), 0); // the graph file is the user's own
    const Snapshot before = snapshot(dir.root());
    const RunResult r = runProgram(
        "/usr/bin/setpriv",
        {"--reuid=65534", "--regid=65534", "--clear-groups", OVINDEX_BIN, "2", other, idb, idx},
        dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "OVindex: " + idx + ": cannot be replaced: Operation not permitted\n");
    EXPECT_TRUE(snapshot(dir.root()) == before) << "a file changed, appeared or went";
    EXPECT_FALSE(hasTemporary(dir.root()));
}

// A run killed between two renames leaves one new file beside one old one.
// Such a pair, or an acceleration file beside a pair of another run, is
// refused on load with the hint that the files come from different runs.
TEST_F(FailedRun, FilesOfDifferentRunsAreRefusedWithTheHint) {
    std::vector<Graph> changed = graphs;
    changed[11] = graphs[12];
    const std::string db2 = dir.write("db2.txt", graphText(changed));
    ASSERT_EQ(
        runProgram(OVINDEX_BIN, {"--accel", dir.path("a.acc"), "40", db, idb, idx}, dir).status, 0);
    ASSERT_EQ(
        runProgram(OVINDEX_BIN,
                   {"--accel", dir.path("n.acc"), "40", db2, dir.path("n.idb"), dir.path("n.idx")},
                   dir)
            .status,
        0);
    const std::string runs = "come from different OVindex runs";
    const std::vector<std::vector<std::string>> mixed = {
        {dir.path("n.idb"), idx, q, dir.path("x.ans")},
        {idb, dir.path("n.idx"), q, dir.path("x.ans")},
        {"--accel", dir.path("a.acc"), dir.path("n.idb"), dir.path("n.idx"), q, dir.path("x.ans")},
        {"--accel", dir.path("n.acc"), idb, idx, q, dir.path("x.ans")},
    };
    for (const auto& args : mixed) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        const RunResult r = runProgram(OVQUERY_BIN, args, dir);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(runs), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dir / "x.ans"));
    }
}

// A write that fails (a full device, a file size limit standing for a file
// system that fills): one line naming the output, no file left.
TEST_F(FailedRun, FailedWritesNameTheOutputFile) {
    const std::string big = dir.write("big.txt", randomDatabase(3000, 6));
    const std::string limited = "ulimit -f 8; trap \"\" XFSZ; exec \"$0\" \"$@\"";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string named;
    } cases[] = {
        {"graph file on a full device",
         {OVINDEX_BIN, "3000", big, "/dev/full", dir.path("n.idx")},
         "/dev/full"},
        {"answer file on a full device", {OVQUERY_BIN, idb, idx, big, "/dev/full"}, "/dev/full"},
        {"graph file over the size limit",
         {"/bin/sh", "-c", limited, OVINDEX_BIN, "3000", big, dir.path("n.idb"), dir.path("n.idx")},
         dir.path("n.idb")},
        {"answer file over the size limit",
         {"/bin/sh", "-c", limited, OVQUERY_BIN, idb, idx, big, dir.path("n.ans")},
         dir.path("n.ans")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Snapshot before = snapshot(dir.root());
        const RunResult r =
            runProgram(c.args[0], std::vector<std::string>(c.args.begin() + 1, c.args.end()), dir);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.rfind("Error writing the output file. Abort!: " + c.named + ": ", 0), 0u)
            << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_TRUE(snapshot(dir.root()) == before) << "a file changed, appeared or went";
        EXPECT_FALSE(hasTemporary(dir.root()));
    }
}

// OVquery -j 256 under a limit of its address space: the threads or their
// memory cannot all be had, on a worker or on the main thread. One line,
// status 1, the old answer file kept, never an abort.
TEST_F(FailedRun, ThreadsBeyondTheMemoryLimitEndWithAMessage) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer needs more address space than the limit";
#endif
    const std::string many = dir.write("many.txt", randomDatabase(3000, 7));
    for (const char* limit : {"300000", "600000"}) {
        SCOPED_TRACE(limit);
        const Snapshot before = snapshot(dir.root());
        const RunResult r =
            runProgram("/bin/sh",
                       {"-c", std::string("ulimit -v ") + limit + "; exec \"$0\" \"$@\"",
                        OVQUERY_BIN, "-j", "256", idb, idx, many, ans},
                       dir);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(r.err.rfind("OVquery: cannot start the threads: ", 0) == 0 ||
                    r.err.rfind("Out of memory: ", 0) == 0 ||
                    r.err.rfind("OVquery: out of memory", 0) == 0 ||
                    r.err.rfind("query thread: out of memory", 0) == 0)
            << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_TRUE(snapshot(dir.root()) == before) << "a file changed, appeared or went";
        EXPECT_FALSE(hasTemporary(dir.root()));
    }
}

// --keep-going: the bad query graphs are reported and have no record, the
// rest are answered, the last line counts them and the status is 1; the
// answer file is the same with -j.
TEST_F(FailedRun, KeepGoingAnswersTheRest) {
    const std::string text = graphText({graphs[3]}) + "t # 1\nv 0 1\ne 0 3 1\n" +
                             graphText({graphs[7]}) + "t # 3\r\nv 0 1\r\n" + graphText({graphs[9]});
    const std::string bad = dir.write("bad.txt", text);
    auto lines = [](const Graph& g) {
        const std::string t = graphText({g});
        return static_cast<int64_t>(std::count(t.begin(), t.end(), '\n'));
    };
    const int64_t badLine = 1 + lines(graphs[3]) + 2, crlfLine = badLine + 1 + lines(graphs[7]);
    const RunResult all = runProgram(OVQUERY_BIN, {idb, idx, q, dir.path("all.ans")}, dir);
    ASSERT_EQ(all.status, 0) << all.err;
    const Answers full = splitAnswers(readValues(dir / "all.ans"));
    ASSERT_EQ(full.size(), 3u);

    // --quiet leaves out the statistics lines, not these messages.
    for (const std::string options : {"", "-j3", "--quiet", "--quiet -j3"}) {
        SCOPED_TRACE(options);
        std::vector<std::string> args = {"--keep-going", idb, idx, bad, dir.path("kg.ans")};
        std::istringstream words(options);
        for (std::string w; words >> w;)
            args.insert(args.begin(), w);
        const RunResult r = runProgram(OVQUERY_BIN, args, dir);
        EXPECT_EQ(r.status, 1);
        if (options.starts_with("--quiet")) {
            EXPECT_EQ(r.out, "");
        }
        EXPECT_EQ(r.err,
                  bad + ": query 1 (line " + std::to_string(badLine) +
                      "): edge endpoint 3 is not below the vertex count 1; skipped\n" + bad +
                      ": query 3 (line " + std::to_string(crlfLine) +
                      "): graph id: carriage return (only line feeds may end lines); " +
                      "skipped\n" +
                      "OVquery: 2 query graphs skipped (--keep-going); they have no answer " +
                      "record\n");
        const Answers got = splitAnswers(readValues(dir / "kg.ans"));
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(got[0], std::make_pair(0, full[0].second));
        EXPECT_EQ(got[1], std::make_pair(2, full[1].second));
        EXPECT_EQ(got[2], std::make_pair(4, full[2].second));
    }
    const auto shown = runProgram(OVANSWERS_BIN, {dir.path("kg.ans")}, dir);
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_NE(shown.out.find("\n1: skipped\n"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("\n3: skipped\n"), std::string::npos) << shown.out;
}

// Complete graphs against queries without a clique as large: the containment
// test ends on them, decided by colouring, or undecided within the budget.
TEST(HardPair, EndsWithItsDocumentedStatus) {
    const Graph k12 = oneLabel(12, [](int32_t, int32_t) { return true; });
    const Graph k9 = oneLabel(9, [](int32_t, int32_t) { return true; });
    // K22 minus a perfect matching, and the complete 8-partite graph on 32 vertices.
    const Graph cocktail = oneLabel(22, [](int32_t a, int32_t b) { return a / 2 != b / 2; });
    const Graph parts8 = oneLabel(32, [](int32_t a, int32_t b) { return a % 8 != b % 8; });
    TempDir dir;
    const std::string db = dir.write("db.txt", graphText({k12, k9}));
    const std::string q = dir.write("q.txt", graphText({cocktail, parts8}));
    ASSERT_EQ(runProgram(OVINDEX_BIN, {"2", db, dir.path("h.idb"), dir.path("h.idx")}, dir).status,
              0);
    // K9 fits in the 11 pairs of the first query; no clique of 12 or 9 in the second.
    const Answers want = {{0, {1}}, {1, {}}};
    for (const char* threads : {"", "-j2", "--quiet"}) {
        SCOPED_TRACE(threads);
        std::vector<std::string> args = {dir.path("h.idb"), dir.path("h.idx"), q,
                                         dir.path("h.ans")};
        if (*threads) args.insert(args.begin(), threads);
        const RunResult decided = runProgram(OVQUERY_BIN, args, dir);
        EXPECT_EQ(decided.status, 0) << decided.err;
        EXPECT_EQ(decided.err, "");
        EXPECT_EQ(splitAnswers(readValues(dir / "h.ans")), want);

        args.insert(args.begin(), {"--max-steps", "500"});
        const RunResult budget = runProgram(OVQUERY_BIN, args, dir);
        EXPECT_EQ(budget.status, 2) << budget.err;
        if (strcmp(threads, "--quiet") == 0) {
            EXPECT_EQ(budget.out, "");
        }
        EXPECT_EQ(budget.err,
                  q +
                      ": query 0, graph 0: undecided after 500 steps (--max-steps); written as not "
                      "contained\n" +
                      q + ": query 1, graph 0: undecided after 500 steps (--max-steps); written " +
                      "as not contained\n" + q +
                      ": query 1, graph 1: undecided after 500 steps (--max-steps); written as " +
                      "not contained\n" +
                      "OVquery: 3 pairs undecided within 500 steps each (--max-steps); written " +
                      "as not contained\n");
        EXPECT_EQ(splitAnswers(readValues(dir / "h.ans")), want);
    }
    // A bad query graph between the two, skipped: bad input outranks the
    // undecided pairs in the status.
    const std::string bad = dir.write("bad.txt", graphText({cocktail}) + "t # 1\nv 0 1\ne 0 3 1\n" +
                                                     graphText({parts8}, 2));
    for (const char* threads : {"", "-j2"}) {
        SCOPED_TRACE(threads);
        std::vector<std::string> args = {"--keep-going",    "--max-steps",     "500",
                                         dir.path("h.idb"), dir.path("h.idx"), bad,
                                         dir.path("k.ans")};
        if (*threads) args.insert(args.begin(), threads);
        const RunResult r = runProgram(OVQUERY_BIN, args, dir);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(splitAnswers(readValues(dir / "k.ans")), (Answers{{0, {1}}, {2, {}}}));
        const std::string skippedLine =
            "OVquery: 1 query graphs skipped (--keep-going); they have no answer record\n";
        const std::string undecidedLine = "OVquery: 3 pairs undecided within 500 steps each "
                                          "(--max-steps); written as not contained\n";
        EXPECT_NE(r.err.find(bad + ": query 1 (line "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(skippedLine + undecidedLine), std::string::npos) << r.err;
    }
}

// Random graphs in the text format, written straight from C++.
std::string randomDatabase(int32_t graphs, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string text;
    for (int32_t i = 0; i < graphs; ++i)
        text += graphText(randomGraph(rng, {3, 9, 3, 4, 3, true, true}), i);
    return text;
}

// SIGINT by pid while OVindex writes its two files: afterwards the old pair
// is there, or (when the run was faster than the signal) the complete new
// one, never a cut or mixed pair, and no temporary.
TEST(InterruptedRun, OVindexLeavesTheOldPairOrTheNewOne) {
    TempDir dir;
    const int32_t n = 150000;
    const std::string db = dir.write("db.txt", randomDatabase(n, 3));
    const std::string idb = dir.path("a.idb"), idx = dir.path("a.idx");
    ASSERT_EQ(runProgram(OVINDEX_BIN,
                         {std::to_string(n), db, dir.path("new.idb"), dir.path("new.idx")}, dir)
                  .status,
              0);
    const std::string newIdb = slurp(dir / "new.idb"), newIdx = slurp(dir / "new.idx");
    int interrupted = 0;
    for (int attempt = 0; attempt < 5 && interrupted == 0; ++attempt) {
        writeFile(idb, "old graph file");
        writeFile(idx, "old overlay file");
        Child run({OVINDEX_BIN, std::to_string(n), db, idb, idx}, dir);
        ASSERT_GT(run.pid, 0);
        // Under way: the graph file's temporary has data.
        while (run.running() && temporaryBytes(dir.root(), ".a.idb.tmp") == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        if (run.pid > 0) kill(run.pid, SIGINT);
        run.wait();
        const std::string gotIdb = slurp(idb), gotIdx = slurp(idx);
        if (run.killedBy(SIGINT)) {
            ++interrupted;
            EXPECT_EQ(gotIdb, "old graph file");
            EXPECT_EQ(gotIdx, "old overlay file");
        } else {
            EXPECT_TRUE(run.exited(0));
            EXPECT_TRUE(gotIdb == newIdb && gotIdx == newIdx) << "not the complete new pair";
        }
        EXPECT_FALSE(hasTemporary(dir.root()));
    }
    EXPECT_GT(interrupted, 0) << "every run ended before the signal";
}

// SIGKILL while OVindex writes: its temporaries stay (nothing can remove
// them), and the next run that writes the same outputs removes them.
TEST(InterruptedRun, TemporariesOfAKilledRunAreRemovedByTheNext) {
    TempDir dir;
    const int32_t n = 150000;
    const std::string db = dir.write("db.txt", randomDatabase(n, 3));
    const std::string idb = dir.path("a.idb"), idx = dir.path("a.idx");
    Child run({OVINDEX_BIN, std::to_string(n), db, idb, idx}, dir);
    ASSERT_GT(run.pid, 0);
    while (run.running() && temporaryBytes(dir.root(), ".a.idb.tmp") == 0)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    ASSERT_GT(run.pid, 0) << "the run ended before it was killed";
    kill(run.pid, SIGKILL);
    run.wait();
    ASSERT_TRUE(run.killedBy(SIGKILL));
    EXPECT_TRUE(hasTemporary(dir.root()));
    EXPECT_FALSE(fs::exists(idb));
    const std::string small = dir.write("small.txt", randomDatabase(5, 4));
    ASSERT_EQ(runProgram(OVINDEX_BIN, {"5", small, idb, idx}, dir).status, 0);
    EXPECT_FALSE(hasTemporary(dir.root()));
}

// SIGINT by pid in the middle of OVquery -j 4: the old answer file stays.
TEST(InterruptedRun, OVqueryWithThreadsLeavesTheOldAnswerFile) {
    TempDir dir;
    const int32_t n = 20000;
    const std::string db = dir.write("db.txt", randomDatabase(n, 4));
    ASSERT_EQ(
        runProgram(OVINDEX_BIN, {std::to_string(n), db, dir.path("a.idb"), dir.path("a.idx")}, dir)
            .status,
        0);
    // Queries: the database graphs themselves, many times over.
    std::string queries;
    for (int rep = 0; rep < 20; ++rep)
        queries += randomDatabase(n, 4);
    const std::string q = dir.write("q.txt", queries);
    const std::string ans = dir.write("q.ans", "old answers");
    Child run({OVQUERY_BIN, "-j", "4", dir.path("a.idb"), dir.path("a.idx"), q, ans}, dir);
    ASSERT_GT(run.pid, 0);
    // Under way: the four workers run beside the main thread.
    while (run.running() && threadsOf(run.pid) < 5)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    ASSERT_GT(run.pid, 0) << "the run ended before its workers started";
    kill(run.pid, SIGINT);
    run.wait();
    EXPECT_TRUE(run.killedBy(SIGINT));
    EXPECT_EQ(slurp(ans), "old answers");
    EXPECT_FALSE(hasTemporary(dir.root()));
}

// Index files larger than the 1 MiB read buffer, each through a pipe of its
// own (bash process substitution): loaded whole and answered as from the files.
TEST(PipedIndexRun, FilesLargerThanTheBufferLoadAndAnswer) {
    if (!fs::exists("/bin/bash")) GTEST_SKIP() << "/bin/bash is not installed";
    TempDir dir;
    const int32_t n = 20000;
    const std::string db = dir.write("db.txt", randomDatabase(n, 6));
    const std::string idb = dir.path("a.idb"), idx = dir.path("a.idx");
    ASSERT_EQ(runProgram(OVINDEX_BIN, {std::to_string(n), db, idb, idx}, dir).status, 0);
    ASSERT_GT(fs::file_size(idb), uintmax_t{1} << 20);
    ASSERT_GT(fs::file_size(idx), uintmax_t{1} << 20);
    std::mt19937 rng(6);
    std::vector<Graph> queries;
    for (int i = 0; i < 20; ++i)
        queries.push_back(randomGraph(rng, {8, 14, 6, 4, 3, true, true}));
    const std::string q = dir.write("q.txt", graphText(queries));
    ASSERT_EQ(runProgram(OVQUERY_BIN, {idb, idx, q, dir.path("files.ans")}, dir).status, 0);
    const RunResult piped = runProgram("/bin/bash",
                                       {"-c", "exec \"" + std::string(OVQUERY_BIN) + "\" <(cat \"" +
                                                  idb + "\") <(cat \"" + idx + "\") \"" + q +
                                                  "\" \"" + dir.path("piped.ans") + "\""},
                                       dir);
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.err, "");
    EXPECT_EQ(slurp(dir / "piped.ans"), slurp(dir / "files.ans"));
    size_t answers = 0;
    for (const auto& a : splitAnswers(readValues(dir / "files.ans")))
        answers += a.second.size();
    EXPECT_GT(answers, 0u);
}

// Index files through a pipe whose first values claim 2^31 - 1 graphs or
// overlay nodes: the run fails as a short file and stays small.
TEST(PipedIndexRun, CountsClaimedByAPipeAllocateNothing) {
    if (!fs::exists("/usr/bin/time")) GTEST_SKIP() << "GNU time (Debian: time) is not installed";
    TempDir dir;
    std::mt19937 rng(9);
    const std::string db =
        dir.write("db.txt", graphText({randomGraph(rng, {2, 5, 2, 3, 2, true, true})}));
    ASSERT_EQ(runProgram(OVINDEX_BIN, {"1", db, dir.path("a.idb"), dir.path("a.idx")}, dir).status,
              0);
    const std::string q = dir.write("q.txt", "");
    // The overlay file of a run that claims 2^31 - 1 graphs.
    std::vector<int32_t> claimed = readValues(dir / "a.idx");
    claimed[0] = 2147483647;
    writeValues(dir / "claim.idx", claimed);
    std::vector<int32_t> graphFile = readValues(dir / "a.idb");
    struct Case {
        const char* name;
        std::vector<int32_t> piped;
        std::string idb, idx; // "/dev/stdin" for the piped one
    } cases[] = {
        {"overlay file claiming 2^31-1 graphs", {2147483647, 5}, dir.path("a.idb"), "/dev/stdin"},
        {"overlay file claiming 2^31-1 nodes", {1, 2147483647}, dir.path("a.idb"), "/dev/stdin"},
        {"graph file under an overlay of 2^31-1 graphs", graphFile, "/dev/stdin",
         dir.path("claim.idx")},
    };
    signal(SIGPIPE, SIG_IGN);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0); // the child keeps only its dup on stdin
        // GNU time reports the program's own peak; a child's rusage would
        // count the test process it was spawned from.
        Child run({"/usr/bin/time", "-f", "%M", "-o", dir.path("rss.txt"), OVQUERY_BIN, c.idb,
                   c.idx, q, dir.path("out.ans")},
                  dir, fds[0]);
        close(fds[0]);
        (void)!write(fds[1], c.piped.data(), c.piped.size() * 4);
        close(fds[1]);
        run.wait();
        EXPECT_TRUE(run.exited(1));
        // The last line holds the figure; a line about the exit status may come first.
        std::ifstream figures(dir / "rss.txt");
        std::string line;
        long peakKb = -1;
        while (std::getline(figures, line))
            if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0])))
                peakKb = std::stol(line);
        EXPECT_GT(peakKb, 0);
        EXPECT_LT(peakKb, 100 * 1024) << "peak memory in KB";
        const std::string err = slurp(dir / "stderr.txt");
        EXPECT_NE(err.find("/dev/stdin: "), std::string::npos) << err;
        EXPECT_NE(err.find("file ends early"), std::string::npos) << err;
        EXPECT_FALSE(fs::exists(dir / "out.ans"));
    }
}

} // namespace
} // namespace ov::test
