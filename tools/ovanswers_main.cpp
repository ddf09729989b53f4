// OVanswers: prints an answer file of OVquery as text or JSON lines, after
// checking the whole file, optionally with the names of the database graphs
// and of the queries (side files of ovmol.py).
#include "tools/answer_reader.h"
#include "tools/name_table.h"

#include "common/error.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The program's failures: one line, exit status 1.
[[noreturn]] void die(const ov::Error& e) {
    ov::printError(e);
    exit(1);
}

// The format attribute has the compiler check the arguments against fmt, which is why the offsets
// passed with %lld in main are cast to long long.
[[noreturn]] __attribute__((format(printf, 1, 2))) void die(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    ov::printErrorLine(fmt, ap);
    va_end(ap);
    exit(1);
}

// Printed alone for a bad command line, with status 1, and ahead of kHelp for --help, with status
// 0. Both go to standard output.
const char* const kUsage = "usage: OVanswers [--json] [--names names.tsv [--smiles]] "
                           "[--query-names queries.tsv] queryAnswer\n";
const char* const kHelp =
    "\n"
    "  queryAnswer            the answer file written by OVquery\n"
    "  --json                 one JSON object per query instead of text lines\n"
    "  --names names.tsv      database graphs by their names (a side file of ovmol.py)\n"
    "  --smiles               with --names: by their SMILES instead\n"
    "  --query-names queries.tsv  queries by their names\n"
    "  --help                 print this help and exit\n"
    "\n"
    "Exit status: 0 printed, 1 failed (a bad answer or names file).\n";

// The paths point into argv and are not copied; null means that the argument was not given.
struct Options {
    bool json = false;
    bool smiles = false;
    const char* namesPath = nullptr;
    const char* queryNamesPath = nullptr;
    const char* answerPath = nullptr;
};

// Returns false for a command line that main answers with the usage text. The value after --names
// or --query-names is taken as it stands, even if it begins with a dash, and a repeated option
// keeps its last value.
bool parseOptions(int argc, char** argv, Options& opt) {
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (strcmp(a, "--json") == 0) {
            opt.json = true;
        } else if (strcmp(a, "--smiles") == 0) {
            opt.smiles = true;
        } else if (strcmp(a, "--names") == 0 && i + 1 < argc) {
            opt.namesPath = argv[++i];
        } else if (strcmp(a, "--query-names") == 0 && i + 1 < argc) {
            opt.queryNamesPath = argv[++i];
        } else if (a[0] == '-' && a[1] != '\0') {
            // An option that needs a value but comes last also ends here: its i + 1 < argc test
            // fails, so it falls through to this branch.
            return false;
        } else if (!opt.answerPath) {
            // A lone "-" is not an option and is taken as the path.
            opt.answerPath = a;
        } else {
            return false;
        }
    }
    // Checked after the loop so that --smiles may stand before or after --names.
    return opt.answerPath && (!opt.smiles || opt.namesPath);
}

// Appends s as a quoted JSON string. Bytes from 0x80 up are copied unchanged, so UTF-8 input stays
// UTF-8. The loop variable must be unsigned: as negative signed chars those bytes would pass the c
// < 0x20 test and be escaped.
void appendJsonString(std::string& out, const std::string& s) {
    out += '"';
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
}

// Hands the collected text to stdout and empties out, so the caller can go on appending to it. A
// short write ends the program.
void writeOut(std::string& out) {
    if (fwrite(out.data(), 1, out.size(), stdout) != out.size())
        die(ov::writeError("standard output", errno));
    out.clear();
}

} // namespace

int main(int argc, char** argv) {
    // Looked for before the real parsing, so --help works even when the rest of the command line
    // is wrong.
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--help") == 0) {
            printf("%s%s", kUsage, kHelp);
            return 0;
        }
    }
    Options opt;
    if (!parseOptions(argc, argv, opt)) {
        printf("%s", kUsage);
        return 1;
    }

    ov::Error error;
    ov::tools::NameTable names, queryNames;
    if (opt.namesPath && !names.load(opt.namesPath, error)) die(error);
    if (opt.queryNamesPath && !queryNames.load(opt.queryNamesPath, error)) die(error);
    // Graphs labelled differently do not match as the molecules would.
    if (opt.namesPath && opt.queryNamesPath && names.labelling != queryNames.labelling)
        die("%s and %s were made with different labellings (\"%s\" and \"%s\"): make both with "
            "the same ovmol.py options",
            opt.namesPath, opt.queryNamesPath, names.labelling.c_str(),
            queryNames.labelling.c_str());

    // First pass: the whole file is checked before anything is printed.
    ov::tools::AnswerReader reader;
    ov::tools::AnswerRecord rec;
    if (!reader.open(opt.answerPath, error)) die(error);
    ov::tools::AnswerReader::Step step;
    while ((step = reader.next(rec, error)) == ov::tools::AnswerReader::Step::record) {
        // Only the last id is compared, which covers the record because its ids ascend. With 5
        // lines in the names file the highest id that passes is 4. An empty record has no last id,
        // hence the empty() test first.
        if (opt.namesPath && !rec.graphs.empty() && rec.graphs.back() >= names.size())
            die("%s: record %d at offset %lld: graph id %d has no line in %s (%d lines)",
                opt.answerPath, rec.queryId, static_cast<long long>(rec.offset), rec.graphs.back(),
                opt.namesPath, names.size());
        if (opt.queryNamesPath && rec.queryId >= queryNames.size())
            die("%s: record %d at offset %lld: query %d has no line in %s (%d lines)",
                opt.answerPath, rec.queryId, static_cast<long long>(rec.offset), rec.queryId,
                opt.queryNamesPath, queryNames.size());
    }
    // The loop ends both at the end of the file and at a bad record; step tells which, and error
    // is read only for the second.
    if (step == ov::tools::AnswerReader::Step::bad) die(error);
    reader.close();

    // Null means that graphs are printed as numbers. Otherwise it points into names, which must
    // outlive the second pass.
    const std::vector<std::string>* labels = nullptr;
    if (opt.namesPath) labels = opt.smiles ? &names.smiles : &names.names;
    if (!reader.open(opt.answerPath, error)) die(error);
    std::string out;
    // A record for query 7 with skippedBefore 2 first yields the skipped lines for 5 and 6, then
    // its own, so the output stays in query order.
    while ((step = reader.next(rec, error)) == ov::tools::AnswerReader::Step::record) {
        // Numbers without a record: queries that OVquery --keep-going skipped.
        for (int32_t q = rec.queryId - rec.skippedBefore; q < rec.queryId; ++q)
            out += opt.json ? "{\"query\": " + std::to_string(q) + ", \"skipped\": true}\n"
                   : labels || opt.queryNamesPath ? std::to_string(q) + "\tskipped\n"
                                                  : std::to_string(q) + ": skipped\n";
        const std::string* queryName =
            opt.queryNamesPath ? &queryNames.names[static_cast<size_t>(rec.queryId)] : nullptr;
        if (opt.json) {
            out += "{\"query\": " + std::to_string(rec.queryId);
            if (queryName) {
                out += ", \"query_name\": ";
                appendJsonString(out, *queryName);
            }
            out += ", \"graphs\": [";
            for (size_t i = 0; i < rec.graphs.size(); ++i)
                out += (i ? ", " : "") + std::to_string(rec.graphs[i]);
            out += ']';
            // This array runs parallel to "graphs": entry i labels the graph id at position i
            // there.
            if (labels) {
                out += opt.smiles ? ", \"smiles\": [" : ", \"names\": [";
                for (size_t i = 0; i < rec.graphs.size(); ++i) {
                    if (i) out += ", ";
                    appendJsonString(out, (*labels)[static_cast<size_t>(rec.graphs[i])]);
                }
                out += ']';
            }
            out += "}\n";
        } else if (labels || queryName) {
            // Names may hold blanks but no tab: one tab-separated field each.
            out += std::to_string(rec.queryId);
            // Either side file alone selects this form. With only query names, query 3 called q3
            // with graphs 12 and 40 gives the fields 3, q3, 12, 40; with only labels the name
            // field is left out.
            if (queryName) out += '\t' + *queryName;
            for (int32_t g : rec.graphs) {
                out += '\t';
                out += labels ? (*labels)[static_cast<size_t>(g)] : std::to_string(g);
            }
            out += '\n';
        } else {
            // Query 3 with graphs 12 and 40 gives "3: 12 40", and with no graphs just "3:".
            out += std::to_string(rec.queryId) + ':';
            for (int32_t g : rec.graphs)
                out += ' ' + std::to_string(g);
            out += '\n';
        }
        // Tested once per record, so out may grow past the limit by the length of one record.
        if (out.size() >= ov::kIoBufferBytes) writeOut(out);
    }
    // Writes what is left below the limit, before step is looked at, so the records already read
    // come out even if the pass failed.
    writeOut(out);
    // Only a file that changed between the two passes can fail here.
    if (step == ov::tools::AnswerReader::Step::bad) die(error);
    reader.close();
    // fwrite may only have filled the stdio buffer; flushing here lets a full disk, say, still
    // change the exit status.
    if (fflush(stdout) != 0) die(ov::writeError("standard output", errno));
    return 0;
}
