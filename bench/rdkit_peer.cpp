// The RDKit peer from C++: what a C++ chemist would write with RDKit for the
// same task. Every graph becomes an RDKit molecule straight from the graph
// (vertex label = atomic number, edge label = bond type 1 single, 2 double,
// 3 triple, 4 aromatic with the aromatic flags set on the bond and its atoms;
// no sanitization; property cache without strict valence checks; rings as the
// symmetrized smallest set of smallest rings, as sanitization perceives them).
// Each database molecule gets its pattern fingerprint once. Per query: its
// pattern fingerprint, the screen (a database molecule stays only when all its
// bits are set in the query's, tested word by word over column-major words),
// then SubstructMatch with maxMatches = 1 and no uniquify on the survivors.
//
//   rdkit_peer DB.txt QUERIES.txt ANSWERS.ans TIMES.tsv [--label-offset K]
//              [--repeat R] [--expect OVQUERY.ans]
//
// Writes the answer file in OVquery's format, per-query times as
// query<TAB>us<TAB>candidates<TAB>answers (best of R runs), and one JSON line
// of set-up figures on standard output; with --expect, the pairs on which the
// answers differ from OVquery's are counted there and the first few listed.
#include <DataStructs/ExplicitBitVect.h>
#include <GraphMol/Fingerprints/Fingerprints.h>
#include <GraphMol/MolOps.h>
#include <GraphMol/RWMol.h>
#include <GraphMol/Substruct/SubstructMatch.h>
#include <RDGeneral/RDLog.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// One graph of an input file. A vertex is known only by its position in labels, and each edge
// holds {u, v, label}, with u and v as such positions.
struct Graph {
    std::vector<int> labels;
    std::vector<std::array<int, 3>> edges;
};

[[noreturn]] void die(const std::string& line) {
    fflush(stdout);
    fprintf(stderr, "rdkit_peer: %s\n", line.c_str());
    exit(1);
}

// Reads a text file of graphs: a "t" line opens a graph, and "v" and "e" lines go into the latest
// one. "v 0 6" followed by "v 1 8" and "e 0 1 2" gives labels {6, 8} and edges {{0, 1, 2}}. Lines
// of other kinds, blank ones included, are skipped.
std::vector<Graph> readGraphs(const char* path) {
    std::ifstream in(path);
    if (!in) die(std::string(path) + ": cannot be opened");
    std::vector<Graph> graphs;
    std::string line;
    long number = 0;
    while (std::getline(in, line)) {
        ++number;
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        if (kind == "t") {
            graphs.emplace_back();
        } else if (kind == "v" || kind == "e") {
            if (graphs.empty())
                die(std::string(path) + ": line " + std::to_string(number) +
                    ": a vertex or edge before the first graph");
            int a = 0, b = 0, c = 0;
            if (kind == "v" ? !(words >> a >> b) : !(words >> a >> b >> c))
                die(std::string(path) + ": line " + std::to_string(number) + ": not a " +
                    (kind == "v" ? "vertex" : "edge") + " line");
            // The vertex number a is parsed but not stored, so the file has to list vertices as 0,
            // 1, 2 and so on for the edges to point at the right ones.
            if (kind == "v")
                graphs.back().labels.push_back(b);
            else
                graphs.back().edges.push_back({a, b, c});
        }
    }
    return graphs;
}

// Builds the molecule of one graph. The offset is added to vertex and edge labels alike: with
// offset 1, vertex label 5 becomes carbon (6) and edge label 0 a single bond.
std::unique_ptr<RDKit::ROMol> toMol(const Graph& g, int offset) {
    RDKit::RWMol m;
    // Atoms go in by position, so atom indices equal the vertex numbers that the edges use. The
    // last argument hands ownership of the new atom to the molecule.
    for (int label : g.labels)
        m.addAtom(new RDKit::Atom(label + offset), false, true);
    for (const auto& [u, v, label] : g.edges) {
        const int code = label + offset;
        const RDKit::Bond::BondType type = code == 1   ? RDKit::Bond::SINGLE
                                           : code == 2 ? RDKit::Bond::DOUBLE
                                           : code == 3 ? RDKit::Bond::TRIPLE
                                           : code == 4 ? RDKit::Bond::AROMATIC
                                                       : RDKit::Bond::UNSPECIFIED;
        m.addBond(static_cast<unsigned>(u), static_cast<unsigned>(v), type);
        if (code == 4) {
            m.getBondBetweenAtoms(static_cast<unsigned>(u), static_cast<unsigned>(v))
                ->setIsAromatic(true);
            m.getAtomWithIdx(static_cast<unsigned>(u))->setIsAromatic(true);
            m.getAtomWithIdx(static_cast<unsigned>(v))->setIsAromatic(true);
        }
    }
    auto mol = std::make_unique<RDKit::ROMol>(m);
    // Without sanitization nothing else here fills in valences and rings, so both are computed
    // before the molecule is fingerprinted or matched. Passing false lets unusual valences through
    // instead of throwing.
    mol->updatePropertyCache(false);
    RDKit::MolOps::symmetrizeSSSR(*mol);
    return mol;
}

// Returns the pattern fingerprint as 64-bit words. Each block of the bit set is copied into one
// word, so main's count of bits / 64 words holds where unsigned long has 64 bits.
std::vector<uint64_t> fpWords(const RDKit::ROMol& mol, unsigned bits) {
    std::unique_ptr<ExplicitBitVect> fp(RDKit::PatternFingerprintMol(mol, bits));
    std::vector<unsigned long> blocks;
    boost::to_block_range(*fp->dp_bits, std::back_inserter(blocks));
    return std::vector<uint64_t>(blocks.begin(), blocks.end());
}

// Reads records of the form query, graphs, -1 as native 32-bit integers, and returns the graphs
// indexed by query. For 0 5 9 -1 2 7 -1 the result is {{5, 9}, {}, {7}}. Records are placed by
// appending, so the queries must come in ascending order.
std::vector<std::vector<int32_t>> readAnswers(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) die(std::string(path) + ": cannot be opened");
    std::vector<std::vector<int32_t>> answers;
    int32_t v = 0;
    bool open = false;
    while (in.read(reinterpret_cast<char*>(&v), sizeof v)) {
        if (!open) {
            // Queries without a record (skipped) have no answers.
            while (static_cast<int32_t>(answers.size()) < v)
                answers.emplace_back();
            answers.emplace_back();
            open = true;
        } else if (v == -1) {
            open = false;
        } else {
            answers.back().push_back(v);
        }
    }
    return answers;
}

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

} // namespace

// Runs the set-up phases, then the timed queries, then the output. Usage errors and failures exit
// with 1; differences found by --expect are only reported and leave the exit status at 0.
int main(int argc, char** argv) {
    const char* paths[4] = {};
    int positional = 0, offset = 0, repeat = 1;
    const char* expectPath = nullptr;
    const char* const usage = "usage: rdkit_peer DB.txt QUERIES.txt ANSWERS.ans TIMES.tsv "
                              "[--label-offset K] [--repeat R] [--expect OVQUERY.ans]\n";
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--help") == 0) {
            printf("%s", usage);
            return 0;
        }
        // An option given last, without its value, fails the i + 1 < argc test and falls through
        // to the usage message.
        if (strcmp(argv[i], "--label-offset") == 0 && i + 1 < argc) {
            offset = atoi(argv[++i]);
        } else if (strcmp(argv[i], "--repeat") == 0 && i + 1 < argc) {
            // At least one run is needed to fill the times and answers; text that atoi reads as 0
            // also becomes 1.
            repeat = std::max(1, atoi(argv[++i]));
        } else if (strcmp(argv[i], "--expect") == 0 && i + 1 < argc) {
            expectPath = argv[++i];
        } else if (argv[i][0] == '-' || positional == 4) {
            printf("%s", usage);
            return 1;
        } else {
            paths[positional++] = argv[i];
        }
    }
    if (positional != 4) {
        printf("%s", usage);
        return 1;
    }
    RDLog::InitLogs();
    boost::logging::disable_logs("rdApp.*");

    // Has to be a multiple of 64, since nwords is kBits / 64: here 32 words per fingerprint.
    constexpr unsigned kBits = 2048;
    auto t0 = std::chrono::steady_clock::now();
    const std::vector<Graph> dbGraphs = readGraphs(paths[0]);
    const std::vector<Graph> qGraphs = readGraphs(paths[1]);
    const double readS = seconds(t0);

    t0 = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<RDKit::ROMol>> db, queries;
    for (const Graph& g : dbGraphs)
        db.push_back(toMol(g, offset));
    for (const Graph& g : qGraphs)
        queries.push_back(toMol(g, offset));
    const double molsS = seconds(t0);

    t0 = std::chrono::steady_clock::now();
    const size_t n = db.size(), nwords = kBits / 64;
    // Column-major: word w of every database fingerprint is contiguous.
    std::vector<uint64_t> words(nwords * n);
    // Word w of graph g lands at w * n + g: with n = 1000, word 2 of graph 5 is at 2005. The
    // screen can then read one word of many graphs from neighbouring memory.
    for (size_t g = 0; g < n; ++g) {
        const std::vector<uint64_t> fp = fpWords(*db[g], kBits);
        for (size_t w = 0; w < nwords; ++w)
            words[w * n + g] = fp[w];
    }
    const double fpS = seconds(t0);

    RDKit::SubstructMatchParameters params;
    // One match settles containment, so the search may stop there, and with a single match there
    // are no duplicates to remove.
    params.maxMatches = 1;
    params.uniquify = false;
    std::vector<double> best(queries.size(), std::numeric_limits<double>::infinity());
    std::vector<size_t> candidates(queries.size());
    std::vector<std::vector<int32_t>> answers(queries.size());
    std::vector<uint32_t> cand;
    // Each run goes through all queries before the next begins. Candidates and answers are simply
    // overwritten, while best keeps the smallest time.
    for (int run = 0; run < repeat; ++run) {
        for (size_t q = 0; q < queries.size(); ++q) {
            // The time covers the query's fingerprint, the screen and the matching, but not the
            // building of its molecule.
            const auto start = std::chrono::steady_clock::now();
            const std::vector<uint64_t> qfp = fpWords(*queries[q], kBits);
            // Every query starts again from all graph ids in ascending order, reusing the vector's
            // memory.
            cand.resize(n);
            for (size_t g = 0; g < n; ++g)
                cand[g] = static_cast<uint32_t>(g);
            for (size_t w = 0; w < nwords && !cand.empty(); ++w) {
                // Bits the query lacks; a graph having one of them cannot be contained in it. If
                // the query word ends in 1010, a graph word ending in 0010 passes and one ending
                // in 0110 is dropped.
                const uint64_t outside = ~qfp[w];
                // A query word with all bits set cannot reject anything.
                if (!outside) continue;
                const uint64_t* column = &words[w * n];
                // Survivors are compacted in place: kept never overtakes the read position, and
                // the ids stay ascending. Dropping 1 from 0, 1, 2, 3 leaves 0, 2, 3.
                size_t kept = 0;
                for (uint32_t g : cand)
                    if (!(column[g] & outside)) cand[kept++] = g;
                cand.resize(kept);
            }
            std::vector<int32_t> found;
            // The query is the molecule searched and the database graph is the pattern, so an
            // answer is a graph contained in the query.
            for (uint32_t g : cand)
                if (!RDKit::SubstructMatch(*queries[q], *db[g], params).empty())
                    found.push_back(static_cast<int32_t>(g));
            const double us =
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                    .count();
            best[q] = std::min(best[q], us);
            candidates[q] = cand.size();
            answers[q] = std::move(found);
        }
    }

    FILE* out = fopen(paths[2], "wb");
    if (!out) die(std::string(paths[2]) + ": cannot be written");
    for (size_t q = 0; q < answers.size(); ++q) {
        // Query 3 with answers 5 and 9 is written as 3 5 9 -1, and without answers as 3 -1, so
        // every query has a record.
        std::vector<int32_t> rec = {static_cast<int32_t>(q)};
        rec.insert(rec.end(), answers[q].begin(), answers[q].end());
        rec.push_back(-1);
        fwrite(rec.data(), sizeof(int32_t), rec.size(), out);
    }
    if (fclose(out) != 0) die(std::string(paths[2]) + ": write failed");
    FILE* times = fopen(paths[3], "w");
    if (!times) die(std::string(paths[3]) + ": cannot be written");
    fprintf(times, "query\tus\tcandidates\tanswers\n");
    for (size_t q = 0; q < answers.size(); ++q)
        fprintf(times, "%zu\t%.3f\t%zu\t%zu\n", q, best[q], candidates[q], answers[q].size());
    if (fclose(times) != 0) die(std::string(paths[3]) + ": write failed");

    // The JSON object stays open here so that the comparison can add its member before the closing
    // brace.
    printf("{\"read_s\": %.6f, \"mols_s\": %.6f, \"fingerprints_s\": %.6f, \"fp_size\": %u, "
           "\"label_offset\": %d, \"queries\": %zu, \"database\": %zu",
           readS, molsS, fpS, kBits, offset, queries.size(), n);
    if (expectPath) {
        const std::vector<std::vector<int32_t>> want = readAnswers(expectPath);
        long missing = 0, extra = 0;
        std::string examples;
        int shown = 0;
        // readAnswers cannot know of queries after the last record, so want may be shorter; only
        // queries present in both are compared.
        for (size_t q = 0; q < answers.size() && q < want.size(); ++q) {
            // As sets, the two lists compare regardless of order or repeated ids.
            const std::set<int32_t> got(answers[q].begin(), answers[q].end());
            const std::set<int32_t> exp(want[q].begin(), want[q].end());
            for (int32_t g : exp)
                if (!got.count(g)) {
                    ++missing;
                    // The counter is shared by both kinds and grows on every difference: 4 missing
                    // followed by 3 extra lists 4 and 1, while the totals still count all 7.
                    if (shown++ < 5)
                        examples += std::string(examples.empty() ? "" : ", ") +
                                    "{\"query\": " + std::to_string(q) +
                                    ", \"graph\": " + std::to_string(g) +
                                    ", \"kind\": \"missing\"}";
                }
            for (int32_t g : got)
                if (!exp.count(g)) {
                    ++extra;
                    if (shown++ < 5)
                        examples += std::string(examples.empty() ? "" : ", ") +
                                    "{\"query\": " + std::to_string(q) +
                                    ", \"graph\": " + std::to_string(g) + ", \"kind\": \"extra\"}";
                }
        }
        printf(", \"compare\": {\"queries_compared\": %zu, \"missing\": %ld, \"extra\": %ld, "
               "\"examples\": [%s]}",
               std::min(answers.size(), want.size()), missing, extra, examples.c_str());
    }
    printf("}\n");
    return 0;
}
