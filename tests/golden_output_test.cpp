// Every index file, answer file and console line of both programs is a
// contract. This test pins their exact bytes on the bundled example and on the
// shared molecule data, so that any change to the code (an optimisation
// above all) that alters a single output byte fails here. After a deliberate
// format change, regenerate with OV_UPDATE_GOLDEN=1.
#include "query_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

namespace {

namespace fs = std::filesystem;

// Built from the source directory, so an update run rewrites the file in the source tree, wherever
// the test binary runs.
const fs::path kGoldenFile = fs::path(OV_SOURCE_DIR) / "tests" / "data" / "golden_outputs.txt";

// Folds the bytes into 64 bits by xor and multiply, with unsigned wraparound, and returns 16 hex
// digits. The golden file stores these digests, so changing a constant or the order of the two
// operations changes the stored values too.
std::string fnv1a(const std::string& bytes) {
    uint64_t h = 1469598103934665603ull;
    // Taking each byte as unsigned matters: a signed char of 0x80 or more would be sign-extended
    // and flip the upper bits of h as well.
    for (unsigned char c : bytes)
        h = (h ^ c) * 1099511628211ull;
    // Sixteen digits and the terminator; the zero padding in the format keeps all digests equally
    // long.
    char buf[17];
    snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
    return buf;
}

using ov::test::withoutTime;

// Reads pairs split by white space, so neither keys nor digests may contain any. A missing file
// yields an empty map, and for a repeated key the last value wins.
std::map<std::string, std::string> readGolden() {
    std::map<std::string, std::string> m;
    std::ifstream in(kGoldenFile);
    std::string key, value;
    while (in >> key >> value)
        m[key] = value;
    return m;
}

// The name becomes the prefix of the golden keys, as in example.idb, and graphs is the count
// passed to the index program on its command line.
struct Workload {
    const char* name;
    fs::path db;
    int graphs;
    fs::path queries;
};

TEST(GoldenOutputs, IndexAnswersAndConsoleAreByteIdentical) {
    std::vector<Workload> loads = {{"example", fs::path(OV_SOURCE_DIR) / "data" / "example_db.txt",
                                    200, fs::path(OV_SOURCE_DIR) / "data" / "example_queries.txt"}};
    const fs::path shared = ov::test::sharedData();
    if (!shared.empty()) {
        loads.push_back({"frag10k", shared / "frag10k.db.txt", 10000, shared / "nci_q1000.txt"});
        loads.push_back(
            {"synth10k", shared / "synth_db_10k.txt", 10000, shared / "synth_q200.txt"});
    } else {
        std::cout << "shared data not found beside the repository: only the bundled example "
                     "is checked\n";
    }

    std::map<std::string, std::string> got;
    ov::test::TempDir dir;
    // All workloads share the same three output names, so each one overwrites the files of the one
    // before; the digests must be taken within the same round.
    for (const Workload& w : loads) {
        const std::string idb = (dir / "x.idb").string(), idx = (dir / "x.idx").string(),
                          ans = (dir / "x.ans").string();
        auto built =
            ov::test::runProgram(OVINDEX_BIN, {std::to_string(w.graphs), w.db, idb, idx}, dir);
        ASSERT_EQ(built.status, 0) << w.name << ": " << built.err;
        // The query run reads the two files that the index run has just written, hence the order
        // and the fatal check between them.
        auto asked = ov::test::runProgram(OVQUERY_BIN, {idb, idx, w.queries, ans}, dir);
        ASSERT_EQ(asked.status, 0) << w.name << ": " << asked.err;
        const std::string n = w.name;
        got[n + ".idb"] = fnv1a(ov::test::slurp(idb));
        got[n + ".idx"] = fnv1a(ov::test::slurp(idx));
        got[n + ".ans"] = fnv1a(ov::test::slurp(ans));
        // Times differ from run to run, so the console text goes through withoutTime before it is
        // hashed.
        got[n + ".OVindex.stdout"] = fnv1a(withoutTime(built.out));
        got[n + ".OVquery.stdout"] = fnv1a(withoutTime(asked.out));
    }

    // Any value of the variable, even an empty one, selects the update.
    if (std::getenv("OV_UPDATE_GOLDEN")) {
        // Starting from the stored entries keeps those of workloads that did not run: without the
        // shared data only the five example keys are replaced. The read must come before the
        // output stream below opens, because opening it truncates the file.
        std::map<std::string, std::string> all = readGolden();
        for (auto& [k, v] : got)
            all[k] = v;
        std::ofstream out(kGoldenFile);
        for (auto& [k, v] : all)
            out << k << " " << v << "\n";
        // The skip also leaves the test, so an update run compares nothing and does not show up as
        // a pass.
        GTEST_SKIP() << "golden outputs written to " << kGoldenFile;
    }
    const std::map<std::string, std::string> want = readGolden();
    // Only digests computed in this run are looked up; golden entries of absent workloads are
    // ignored.
    for (auto& [k, v] : got) {
        auto it = want.find(k);
        ASSERT_NE(it, want.end()) << "no golden value for " << k;
        EXPECT_EQ(v, it->second) << k << " differs from its golden bytes";
    }
}

// --quiet leaves out every statistics and timing line and changes no output
// byte; the messages of failures still appear as without it.
TEST(GoldenOutputs, QuietRunsPrintNothingAndWriteTheSameFiles) {
    const fs::path db = fs::path(OV_SOURCE_DIR) / "data" / "example_db.txt";
    const fs::path queries = fs::path(OV_SOURCE_DIR) / "data" / "example_queries.txt";
    ov::test::TempDir dir;
    auto path = [&](const std::string& name) { return (dir / name).string(); };
    // The runs without --quiet produce the a.* files, the reference for every comparison below.
    auto built = ov::test::runProgram(
        OVINDEX_BIN, {"--accel", path("a.acc"), "200", db, path("a.idb"), path("a.idx")}, dir);
    ASSERT_EQ(built.status, 0) << built.err;
    ASSERT_EQ(ov::test::runProgram(
                  OVQUERY_BIN,
                  {"--accel", path("a.acc"), path("a.idb"), path("a.idx"), queries, path("a.ans")},
                  dir)
                  .status,
              0);

    const std::vector<std::vector<std::string>> indexRuns = {
        {"--quiet", "200", db, path("q.idb"), path("q.idx")},
        {"-j2", "--accel", path("q.acc"), "--quiet", "200", db, path("q.idb"), path("q.idx")}};
    // Both runs write the same q.idb and q.idx, so the comparison sits inside the loop; after it,
    // only the second run's files would be checked.
    for (const auto& args : indexRuns) {
        SCOPED_TRACE(args[0]);
        auto r = ov::test::runProgram(OVINDEX_BIN, args, dir);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(ov::test::slurp(path("q.idb")), ov::test::slurp(path("a.idb")));
        EXPECT_EQ(ov::test::slurp(path("q.idx")), ov::test::slurp(path("a.idx")));
    }
    // Only the second index run writes q.acc, so it is compared once, after the loop.
    EXPECT_EQ(ov::test::slurp(path("q.acc")), ov::test::slurp(path("a.acc")));

    const std::vector<std::vector<std::string>> queryRuns = {
        {"--quiet", path("a.idb"), path("a.idx"), queries, path("q.ans")},
        {"--quiet", "-j2", "--accel", path("a.acc"), path("a.idb"), path("a.idx"), queries,
         path("q.ans")}};
    for (const auto& args : queryRuns) {
        // Every query run starts with --quiet, so the second argument tells them apart in a
        // failure message.
        SCOPED_TRACE(args[1]);
        auto r = ov::test::runProgram(OVQUERY_BIN, args, dir);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(ov::test::slurp(path("q.ans")), ov::test::slurp(path("a.ans")));
    }

    // Failures print what they print without --quiet.
    const std::string absent = path("absent.txt");
    // A missing input for each program, and a query run whose two index files are given in swapped
    // order.
    const std::vector<std::pair<std::string, std::vector<std::string>>> failures = {
        {OVINDEX_BIN, {"200", absent, path("f.idb"), path("f.idx")}},
        {OVQUERY_BIN, {path("a.idb"), path("a.idx"), absent, path("f.ans")}},
        {OVQUERY_BIN, {path("a.idx"), path("a.idb"), queries, path("f.ans")}}};
    for (const auto& [program, args] : failures) {
        SCOPED_TRACE(program + " " + args[2]);
        auto loud = ov::test::runProgram(program, args, dir);
        std::vector<std::string> quietArgs = args;
        // The option goes in front of the positional arguments; the rest of the command line stays
        // the same, so both runs meet the same failure.
        quietArgs.insert(quietArgs.begin(), "--quiet");
        auto quiet = ov::test::runProgram(program, quietArgs, dir);
        EXPECT_EQ(loud.status, 1);
        EXPECT_EQ(quiet.status, 1);
        EXPECT_FALSE(loud.err.empty());
        EXPECT_EQ(quiet.out, loud.out);
        EXPECT_EQ(quiet.err, loud.err);
    }
}

} // namespace
