// OVanswers run as a process: text and JSON output of valid answer files, the
// one-line rejection of damaged ones, and the names side file.
#include "common/file_io.h"
#include "query_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ov::test::RunResult;
namespace fs = std::filesystem;

// Runs OVanswers as a separate process on small files written to a scratch directory and compares
// its exit status, standard output and standard error with exact expected text. The fixture's
// answers() and names() write the inputs and return their paths, which go into the argument list
// for run() and often into the expected message. An answer file is a flat run of 32-bit values: a
// query number, its graph ids in ascending order, then -1. Complaints about a file's content are
// expected on standard error, but the usage text and the message for a file that cannot be opened
// on standard output.
const std::string kUsage = "usage: OVanswers [--json] [--names names.tsv [--smiles]] "
                           "[--query-names queries.tsv] queryAnswer\n";

class OVanswersProgram : public ::testing::Test {
  protected:
    RunResult run(std::vector<std::string> args) {
        return ov::test::runProgram(OVANSWERS_BIN, args, dir);
    }
    // The file name is fixed, so a second call in one test overwrites the first file and returns
    // the same path. Value i lies at byte offset 4 * i, which is how the offsets in the expected
    // messages are worked out.
    std::string answers(const std::vector<int32_t>& values, const std::string& tail = "") {
        const fs::path p = dir / "a.ans";
        ov::test::writeValues(p, values);
        // Append mode is needed because a plain second open would truncate the values just
        // written. The tail is the way to get a length that is not a multiple of 4.
        if (!tail.empty()) std::ofstream(p, std::ios::binary | std::ios::app) << tail;
        return p.string();
    }
    // A test that uses both side files must pass another name for the second one, or it overwrites
    // the first.
    std::string names(const std::string& text, const std::string& file = "names.tsv") {
        ov::test::writeFile(dir / file, text);
        return (dir / file).string();
    }

    // GoogleTest builds a new fixture object for each test, so files never carry over from one
    // test to the next.
    ov::test::TempDir dir;
};

// One set of values with both of its expected forms, so text and JSON are checked against the same
// file.
struct ValidCase {
    const char* name;
    std::vector<int32_t> values;
    const char* text;
    const char* json;
};

// The first case is a file of length zero: it is valid, gives status 0 and prints nothing. A
// record without ids still gets its own line.
TEST_F(OVanswersProgram, PrintsValidFilesAsTextAndJsonLines) {
    const std::vector<ValidCase> cases = {
        {"no query", {}, "", ""},
        {"a query without answers", {0, -1}, "0:\n", "{\"query\": 0, \"graphs\": []}\n"},
        {"two queries",
         {0, 0, 2, -1, 1, 1, -1},
         "0: 0 2\n1: 1\n",
         "{\"query\": 0, \"graphs\": [0, 2]}\n{\"query\": 1, \"graphs\": [1]}\n"},
        {"empty records between others",
         {0, -1, 1, 7, -1, 2, -1},
         "0:\n1: 7\n2:\n",
         "{\"query\": 0, \"graphs\": []}\n{\"query\": 1, \"graphs\": [7]}\n"
         "{\"query\": 2, \"graphs\": []}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both runs of a case must come before the next iteration, which overwrites this file.
        const std::string path = answers(c.values);
        RunResult r = run({path});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.text);
        EXPECT_EQ(r.err, "");
        r = run({"--json", path});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.json);
    }
}

// Records that straddle the reader's 1 MB buffer come out whole.
TEST_F(OVanswersProgram, RecordsAcrossBufferRefillsComeOutWhole) {
    std::vector<int32_t> values;
    std::string expected;
    for (int32_t q = 0; q < 3; ++q) {
        values.push_back(q);
        expected += std::to_string(q) + ':';
        // The step grows with q, giving 200000, 100000 and 66666 ids. With query numbers and end
        // marks the records take 800008, 400008 and 266672 bytes, so the 1 MB point falls inside
        // the second one.
        for (int32_t g = q; g < 200000; g += 1 + q) {
            values.push_back(g);
            expected += ' ' + std::to_string(g);
        }
        values.push_back(-1);
        expected += '\n';
    }
    // If the buffer constant grew beyond this file, no refill would happen and the test would
    // prove nothing; this makes it fail instead.
    ASSERT_GT(values.size() * 4, ov::kIoBufferBytes);
    const RunResult r = run({answers(values)});
    EXPECT_EQ(r.status, 0) << r.err;
    // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of more than a
    // megabyte.
    EXPECT_TRUE(r.out == expected) << "output differs from the records written";
}

// The message is what follows the file's path and a colon; the path differs from run to run, so
// the test puts it in front.
struct DamagedCase {
    const char* name;
    std::vector<int32_t> values;
    std::string tail; // raw bytes after the values
    std::string message;
};

TEST_F(OVanswersProgram, RejectsDamagedFilesWithOneLineNamingFileAndOffset) {
    // Records are counted from 0 by position, not by query number, and a record's offset is that
    // of its query number. In 0, -1, 1, 4, 4, -1 the second record starts at index 2, offset 8,
    // and the repeated 4 is at index 4, offset 16. Query numbers may leave gaps but must rise:
    // after query 3 the next must be 4 or above.
    const std::vector<DamagedCase> cases = {
        {"cut inside a value",
         {0, 1, -1},
         std::string(2, '\0'),
         "length 14 bytes is not a multiple of 4 (the file holds 32-bit values)"},
        {"last record without end mark",
         {0, 1, -1, 1, 2},
         "",
         "record 1 at offset 12: no end mark -1 before the end of the file"},
        {"only a query number",
         {0},
         "",
         "record 0 at offset 0: no end mark -1 before the end of the file"},
        {"ids descending",
         {0, 3, 2, -1},
         "",
         "record 0 at offset 0: graph id 2 at offset 8 is not above the previous id 3"},
        {"id repeated",
         {0, -1, 1, 4, 4, -1},
         "",
         "record 1 at offset 8: graph id 4 at offset 16 is not above the previous id 4"},
        {"negative id",
         {0, 1, -5, -1},
         "",
         "record 0 at offset 0: negative graph id -5 at offset 8"},
        {"query number repeated",
         {0, -1, 0, -1},
         "",
         "record 1 at offset 8: query number 0, expected 1 or above"},
        {"query numbers descending",
         {0, -1, 3, -1, 2, -1},
         "",
         "record 2 at offset 16: query number 2, expected 4 or above"},
        {"end mark in place of a query number",
         {0, -1, -1},
         "",
         "record 1 at offset 8: query number -1, expected 1 or above"},
        {"negative query number",
         {0, 5, -1, -7, -1},
         "",
         "record 1 at offset 12: query number -7, expected 1 or above"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = answers(c.values, c.tail);
        // Rejection must not depend on the output form, so each damaged file is run with and
        // without --json.
        for (const char* mode : {"", "--json"}) {
            std::vector<std::string> args;
            if (*mode) args.push_back(mode);
            args.push_back(path);
            const RunResult r = run(args);
            EXPECT_EQ(r.status, 1);
            // Nothing is printed before the whole file has been checked.
            EXPECT_EQ(r.out, "");
            // Comparing all of standard error also proves that only the first fault is reported,
            // on a single line.
            EXPECT_EQ(r.err, path + ": " + c.message + "\n");
        }
    }
}

// Queries that OVquery --keep-going skipped have no record: their numbers
// are shown as skipped, in text and in JSON lines.
TEST_F(OVanswersProgram, MissingQueryNumbersAreShownAsSkipped) {
    // The records are for queries 1, 2 and 5, so 0, 3 and 4 are the gaps. Query 2 has a record
    // with no ids and must not be shown as skipped.
    const std::string a = answers({1, 4, -1, 2, -1, 5, 0, 3, -1});
    RunResult text = run({a});
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out, "0: skipped\n1: 4\n2:\n3: skipped\n4: skipped\n5: 0 3\n");
    RunResult json = run({"--json", a});
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(json.out, "{\"query\": 0, \"skipped\": true}\n"
                        "{\"query\": 1, \"graphs\": [4]}\n"
                        "{\"query\": 2, \"graphs\": []}\n"
                        "{\"query\": 3, \"skipped\": true}\n"
                        "{\"query\": 4, \"skipped\": true}\n"
                        "{\"query\": 5, \"graphs\": [0, 3]}\n");
    // The tab-separated form, taken with either side file alone.
    const std::string n = names("0\tg0\tC\n1\tg1\tC\n2\tg2\tC\n3\tg3\tC\n4\tg4\tC\n");
    std::string q6;
    for (int i = 0; i < 6; ++i)
        q6 += std::to_string(i) + "\tq" + std::to_string(i) + "\tC\n";
    const std::string q = names(q6, "queries.tsv");
    RunResult named = run({"--names", n, a});
    EXPECT_EQ(named.status, 0) << named.err;
    EXPECT_EQ(named.out, "0\tskipped\n1\tg4\n2\n3\tskipped\n4\tskipped\n5\tg0\tg3\n");
    RunResult queryNamed = run({"--query-names", q, a});
    EXPECT_EQ(queryNamed.status, 0) << queryNamed.err;
    EXPECT_EQ(queryNamed.out, "0\tskipped\n1\tq1\t4\n2\tq2\n3\tskipped\n4\tskipped\n5\tq5\t0\t3\n");
}

TEST_F(OVanswersProgram, NamesReplaceIdsAndSmilesReplaceNames) {
    // The third name holds a quote and a backslash, which the text form prints as they are and the
    // JSON form must escape.
    const std::string n =
        names("0\tbenzene\tc1ccccc1\n1\tacetic acid\tCC(=O)O\n2\tquote \" and \\\tC#N\n");
    // Query 0 has graphs 0 and 1, query 1 has none, query 2 has graph 2.
    const std::string a = answers({0, 0, 1, -1, 1, -1, 2, 2, -1});
    // With names, one tab-separated field each: a name may hold blanks.
    RunResult r = run({"--names", n, a});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0\tbenzene\tacetic acid\n1\n2\tquote \" and \\\n");
    r = run({"--names", n, "--smiles", a});
    EXPECT_EQ(r.out, "0\tc1ccccc1\tCC(=O)O\n1\n2\tC#N\n");
    // JSON keeps the ids and adds the names in a parallel array, while the text form puts the
    // names in place of the ids.
    r = run({"--json", "--names", n, a});
    EXPECT_EQ(r.out,
              "{\"query\": 0, \"graphs\": [0, 1], \"names\": [\"benzene\", \"acetic acid\"]}\n"
              "{\"query\": 1, \"graphs\": [], \"names\": []}\n"
              "{\"query\": 2, \"graphs\": [2], \"names\": [\"quote \\\" and \\\\\"]}\n");
    // Here --smiles comes before the --names it depends on, so the options must be accepted in
    // either order.
    r = run({"--json", "--smiles", "--names", n, a});
    EXPECT_EQ(r.out, "{\"query\": 0, \"graphs\": [0, 1], \"smiles\": [\"c1ccccc1\", \"CC(=O)O\"]}\n"
                     "{\"query\": 1, \"graphs\": [], \"smiles\": []}\n"
                     "{\"query\": 2, \"graphs\": [2], \"smiles\": [\"C#N\"]}\n");

    // The queries' own side file names the queries; a fourth field (the
    // labelling ovmol.py used) is read and, equal on both sides, accepted.
    const std::string lab = "\tbonds=aromatic charges=no hydrogens=no\n";
    // The graph names file has only three fields. A line without the fourth counts as this same
    // labelling, so the two files agree.
    const std::string q = names(
        "0\tasp irin\tX" + lab + "1\tbare\tY" + lab + "2\tthird \"one\"\tZ" + lab, "queries.tsv");
    r = run({"--query-names", q, a});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0\tasp irin\t0\t1\n1\tbare\n2\tthird \"one\"\t2\n");
    r = run({"--names", n, "--query-names", q, a});
    EXPECT_EQ(r.out, "0\tasp irin\tbenzene\tacetic acid\n1\tbare\n2\tthird \"one\"\tquote \" and "
                     "\\\n");
    r = run({"--json", "--names", n, "--query-names", q, a});
    EXPECT_EQ(r.out, "{\"query\": 0, \"query_name\": \"asp irin\", \"graphs\": [0, 1], "
                     "\"names\": [\"benzene\", \"acetic acid\"]}\n"
                     "{\"query\": 1, \"query_name\": \"bare\", \"graphs\": [], \"names\": []}\n"
                     "{\"query\": 2, \"query_name\": \"third \\\"one\\\"\", \"graphs\": [2], "
                     "\"names\": [\"quote \\\" and \\\\\"]}\n");
}

TEST_F(OVanswersProgram, QueryNamesThatDoNotFitAreRejected) {
    const std::string a = answers({0, 0, -1, 1, -1});
    const std::string db = names("0\tacid\tCC(=O)O\n");
    struct Case {
        const char* name;
        std::string queries;
        std::string message;
    };
    // The path is built before the file exists because the expected messages contain it; the loop
    // then writes each case's text there.
    const std::string q = (dir / "queries.tsv").string();
    // In the first case query 0 takes three values, so query 1 starts at offset 12, and a single
    // line covers position 0 only. The last case is blamed on the query file alone, since its own
    // lines disagree.
    const std::vector<Case> cases = {
        {"fewer lines than queries", "0\tq0\tC\n",
         a + ": record 1 at offset 12: query 1 has no line in " + q + " (1 lines)"},
        {"another labelling",
         "0\tq0\tC\tbonds=kekule charges=no hydrogens=no\n1\tq1\tC\tbonds=kekule charges=no "
         "hydrogens=no\n",
         db + " and " + q +
             " were made with different labellings (\"bonds=aromatic charges=no hydrogens=no\" "
             "and \"bonds=kekule charges=no hydrogens=no\"): make both with the same ovmol.py "
             "options"},
        {"labelling changing within the file",
         "0\tq0\tC\n1\tq1\tC\tbonds=kekule charges=no hydrogens=no\n",
         q + ": line 2: labelling \"bonds=kekule charges=no hydrogens=no\" differs from line 1 "
             "(\"bonds=aromatic charges=no hydrogens=no\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        names(c.queries, "queries.tsv");
        const RunResult r = run({"--names", db, "--query-names", q, a});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.message + "\n");
    }
}

TEST_F(OVanswersProgram, NamesFileThatDoesNotFitIsRejected) {
    struct Case {
        const char* name;
        std::string text;
        std::string message; // after the names file's path
    };
    // Positions are compared as written, not as numbers: "00" is refused where "0" is expected.
    const std::vector<Case> cases = {
        {"two fields", "0\tbenzene\n",
         ": line 1: expected three or four fields, position<TAB>name<TAB>smiles[<TAB>labelling]"},
        {"five fields", "0\ta\tb\tc\td\n",
         ": line 1: expected three or four fields, position<TAB>name<TAB>smiles[<TAB>labelling]"},
        {"positions out of order", "0\ta\tC\n2\tb\tC\n", ": line 2: position \"2\", expected 1"},
        {"position with a leading zero", "00\ta\tC\n", ": line 1: position \"00\", expected 0"},
        {"position not a number", "x\ta\tC\n", ": line 1: position \"x\", expected 0"},
    };
    // A valid answer file that needs only graph 0, so the rejection can come only from the names
    // file.
    const std::string a = answers({0, 0, -1});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string n = names(c.text);
        const RunResult r = run({"--names", n, a});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, n + c.message + "\n");
    }
}

TEST_F(OVanswersProgram, GraphIdBeyondTheNamesFileIsRejectedBeforePrinting) {
    const std::string n = names("0\ta\tC\n1\tb\tCC\n");
    // Record 0 could be printed by itself, yet standard output must stay empty. Two lines cover
    // ids 0 and 1, so 2 is the first id out of range; the offset reported is the record's, not the
    // id's.
    const std::string a = answers({0, 0, -1, 1, 1, 2, -1});
    const RunResult r = run({"--names", n, a});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              a + ": record 1 at offset 12: graph id 2 has no line in " + n + " (2 lines)\n");
}

TEST_F(OVanswersProgram, BadCommandLinesPrintUsage) {
    // The answer file is valid, so the usage text can only be due to the arguments: no file, an
    // option without its value, --smiles without --names, an unknown option, or two files.
    const std::string a = answers({0, -1});
    const std::vector<std::vector<std::string>> lines = {
        {},    {"--json"}, {"--smiles", a}, {"--names"}, {"--query-names"}, {"--frobnicate", a},
        {a, a}};
    for (const auto& args : lines) {
        const RunResult r = run(args);
        EXPECT_EQ(r.status, 1);
        // The match is exact, so a change to the program's usage text must be made in kUsage too.
        EXPECT_EQ(r.out, kUsage);
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(OVanswersProgram, MissingFilesGiveTheInputFileMessage) {
    const std::string missing = (dir / "none.ans").string();
    RunResult r = run({missing});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Input File " + missing + " cannot be opened. Program aborted.\n");
    // The answer file exists and is valid here, so the message must name the side file.
    r = run({"--names", (dir / "none.tsv").string(), answers({0, -1})});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Input File " + (dir / "none.tsv").string() +
                         " cannot be opened. Program aborted.\n");
}

} // namespace
