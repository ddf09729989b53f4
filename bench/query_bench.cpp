// Query-side benchmark driver. Loads an index once and answers a query file,
// either as one timed query loop (the default, as OVquery runs it) or, with
// --times, query by query with a time for each query (best of --repeat runs),
// the candidates it tested and the answers it found.
//
// Methods:
//   (default)            the query loop of OVquery: filters, then the containment test
//   --no-type-filter, --no-feature-filter, --no-filters
//                        the same with filters switched off; --no-filters tests every graph
//   --accel FILE         the containment order of an acceleration file (OVquery --accel)
//   --vf2                Boost.Graph's vf2_subgraph_mono behind the same edge-type filter
//                        (needs --times; only when the build found Boost.Graph)
//   --threads N          without --times: the query loop of OVquery -j N
//   --max-steps N        search steps per containment test, as OVquery's option
//                        (default OVquery's, 10000000; 0: no limit)
//   --marginal R         with --times: the warm cost of each query, that of answering it
//                        once more in the same run: (R answers in a row - one answer) /
//                        (R - 1), each the best of --repeat runs; the times file gets the
//                        single answer and the searches as two more columns. The answer
//                        file then holds R + 1 records per query.
//   --disturb-branches, --disturb-cache BYTES
//                        with --marginal: before each of the R answers (untimed), unforeseeable
//                        branches and a pass over BYTES of other memory, as a query meets them
//                        after other queries; the time is then the mean of the R answers.
//                        Against the plain --marginal time it shows what the predictor's and
//                        the caches' warmth from answering the same query again are worth.
//
// Every method writes an answer file in the format of OVquery, so answers can
// be compared byte for byte. Per-query times start from the parsed query: the
// query text is read and parsed once before the timed runs.
#include "bench/bench_support.h"
#include "common/step_budget.h"
#include "engine/candidate_filter.h"
#include "engine/query_processor.h"
#include "tests/posting_list_filter.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#ifdef OV_HAVE_BOOST_GRAPH
#include <boost/graph/adjacency_list.hpp>
#include <boost/graph/vf2_sub_graph_iso.hpp>
#endif

namespace {

using Clock = std::chrono::steady_clock;

struct PerQuery {
    std::vector<int64_t> ns;         // best time of each query over the runs
    std::vector<int64_t> candidates; // containment tests (or vf2 calls) of each query
    std::vector<int64_t> answers;
    std::vector<int64_t> onceNs;   // --marginal: the best time of a single answer
    std::vector<int64_t> searches; // --marginal: candidates whose search ran
};

int32_t countQueries(const char* path) {
    FILE* f = fopen(path, "rb");
    if (!f) ovbench::die(ov::inputOpenError(path, errno));
    int32_t n = 0;
    int prev = '\n';
    for (int c; (c = fgetc(f)) != EOF; prev = c)
        if (prev == '\n' && c == 't') ++n;
    fclose(f);
    return n;
}

// Parses every query of the file into processor.queryPool() in one batch.
std::vector<ov::GraphRecord*> readAllQueries(ov::QueryProcessor& processor, const char* path) {
    const int32_t n = countQueries(path);
    std::vector<ov::GraphRecord*> table(static_cast<size_t>(std::max(1, n)), nullptr);
    int32_t got = 0;
    ov::BatchReader reader;
    ov::ChunkPool& scratch = processor.workspace().scratchPool;
    if (ov::MaybeError e = reader.open(path)) ovbench::die(*e);
    const auto status =
        reader.readBatch(std::max(1, n), table.data(), got, processor.queryPool(), scratch);
    reader.close();
    scratch.rewind();
    if (status == ov::BatchReader::Status::bad) ovbench::die(*reader.error());
    if (got != n) ovbench::die("%s: %d queries read, %d headers counted", path, got, n);
    table.resize(static_cast<size_t>(got));
    return table;
}

void timeQuery(PerQuery& out, size_t i, Clock::time_point start, int64_t tested, int64_t found) {
    const int64_t ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    out.ns[i] = std::min(out.ns[i], ns);
    out.candidates[i] = tested;
    out.answers[i] = found;
}

// The query loop of OVquery, query by query.
PerQuery runOwn(ov::QueryProcessor& processor, const std::vector<ov::GraphRecord*>& queries,
                const char* answerPath, int repeat) {
    const size_t n = queries.size();
    PerQuery out{std::vector<int64_t>(n, std::numeric_limits<int64_t>::max()),
                 std::vector<int64_t>(n),
                 std::vector<int64_t>(n),
                 {},
                 {}};
    for (int r = 0; r < repeat; ++r) {
        processor.openAnswers(answerPath);
        processor.resetStats();
        for (size_t i = 0; i < n; ++i) {
            const ov::QueryStats before = processor.stats();
            const auto start = Clock::now();
            processor.answerQuery(*queries[i]);
            timeQuery(out, i, start, processor.stats().candidatesTested - before.candidatesTested,
                      processor.stats().answers - before.answers);
        }
        processor.closeAnswers();
    }
    return out;
}

// What a query meets when it runs after others rather than after itself:
// branch history the predictor cannot use (a million branches at 64 places,
// an eighth of them unforeseeable) and, with bytes > 0, caches that hold other data.
class Disturbance {
  public:
    Disturbance(bool branches, size_t bytes) : branches(branches), junk(bytes, 1) {
        uint32_t x = 12345;
        for (uint8_t& b : coins) {
            x = x * 1103515245u + 12345u;
            b = static_cast<uint8_t>(x >> 24);
        }
    }
    bool any() const { return branches || !junk.empty(); }
    void operator()() {
        if (branches) disturbBranches();
        for (size_t j = 0; j < junk.size(); j += 64)
            sink += ++junk[j];
    }

  private:
    // The empty asm keeps each test a branch: the compiler may not move it
    // onto the other path. The places test the coin's bits in turns, so
    // that each outcome is foreseeable only from the history it belongs to.
    template <int K> void flip(uint8_t coin, uint32_t& a, uint32_t& b) {
        if (coin & (1u << ((K * 5 + K / 8) % 8))) {
            asm volatile("" ::: "memory");
            a += K;
        } else {
            b ^= K;
        }
    }
    template <int... K>
    void flipAll(uint8_t coin, uint32_t& a, uint32_t& b, std::integer_sequence<int, K...>) {
        (flip<K>(coin, a, b), ...);
    }
    void disturbBranches() {
        uint32_t a = 0, b = 0;
        for (int rep = 0; rep < 4; ++rep)
            for (uint8_t c : coins)
                flipAll(c, a, b, std::make_integer_sequence<int, 64>{});
        sink += a + b;
    }

    bool branches;
    std::vector<uint8_t> junk;
    std::array<uint8_t, 4096> coins;
    uint64_t sink = 0;
};

// The marginal cost of each query: R answers in a row against one, best of
// repeat runs each. With a disturbance, each of the R answers follows one
// (untimed) and the cost is their mean.
PerQuery runMarginal(ov::QueryProcessor& processor, const std::vector<ov::GraphRecord*>& queries,
                     const char* answerPath, int repeat, int rounds, Disturbance& disturb) {
    const size_t n = queries.size();
    constexpr int64_t kNever = std::numeric_limits<int64_t>::max();
    PerQuery out{std::vector<int64_t>(n, kNever), std::vector<int64_t>(n), std::vector<int64_t>(n),
                 std::vector<int64_t>(n, kNever), std::vector<int64_t>(n)};
    std::vector<int64_t> manyNs(n, kNever);
    auto elapsed = [](Clock::time_point start) {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    };
    for (int r = 0; r < repeat; ++r) {
        processor.openAnswers(answerPath);
        processor.resetStats();
        for (size_t i = 0; i < n; ++i) {
            const ov::QueryStats before = processor.stats();
            auto start = Clock::now();
            processor.answerQuery(*queries[i]);
            out.onceNs[i] = std::min(out.onceNs[i], elapsed(start));
            const ov::QueryStats after = processor.stats();
            out.candidates[i] = after.candidatesTested - before.candidatesTested;
            out.searches[i] = after.searches - before.searches;
            out.answers[i] = after.answers - before.answers;
            int64_t ns = 0;
            if (disturb.any()) {
                for (int k = 0; k < rounds; ++k) {
                    disturb();
                    start = Clock::now();
                    processor.answerQuery(*queries[i]);
                    ns += elapsed(start);
                }
            } else {
                start = Clock::now();
                for (int k = 0; k < rounds; ++k)
                    processor.answerQuery(*queries[i]);
                ns = elapsed(start);
            }
            manyNs[i] = std::min(manyNs[i], ns);
        }
        processor.closeAnswers();
    }
    for (size_t i = 0; i < n; ++i)
        out.ns[i] = disturb.any()
                        ? manyNs[i] / rounds
                        : std::max<int64_t>(0, (manyNs[i] - out.onceNs[i]) / (rounds - 1));
    return out;
}

#ifdef OV_HAVE_BOOST_GRAPH
using BoostGraph = boost::adjacency_list<boost::vecS, boost::vecS, boost::undirectedS,
                                         boost::property<boost::vertex_name_t, int32_t>,
                                         boost::property<boost::edge_name_t, int32_t>>;
using BoostVertex = boost::graph_traits<BoostGraph>::vertex_descriptor;

std::unique_ptr<BoostGraph> toBoost(const ov::GraphRecord& g) {
    auto b = std::make_unique<BoostGraph>(static_cast<size_t>(g.nodeNum));
    for (int32_t v = 0; v < g.nodeNum; ++v)
        boost::put(boost::vertex_name, *b, static_cast<BoostVertex>(v), g.nodeLbAr[v]);
    for (int32_t e = 0; e < g.edgeNum; ++e) {
        const int32_t* row = g.edgeAr + 3 * e; // label, larger, smaller
        boost::add_edge(static_cast<BoostVertex>(row[2]), static_cast<BoostVertex>(row[1]), row[0],
                        *b);
    }
    return b;
}

// Stops the search at the first mapping.
struct FirstMapping {
    bool* found;
    template <typename M1, typename M2> bool operator()(const M1&, const M2&) const {
        *found = true;
        return false;
    }
};

// Every database graph is converted once, with its VF2 vertex order, before
// the timed runs: that is the preparation a user of the library would keep.
PerQuery runVf2(ov::QueryProcessor& processor, const std::vector<ov::GraphRecord*>& queries,
                const char* answerPath, int repeat, double& prepMs) {
    const ov::QueryIndex& index = processor.index();
    ov::ChunkPool& scratch = processor.workspace().scratchPool;
    const auto prepStart = Clock::now();
    std::vector<std::unique_ptr<BoostGraph>> db;
    std::vector<std::vector<BoostVertex>> order;
    db.reserve(static_cast<size_t>(index.databaseSize));
    order.reserve(static_cast<size_t>(index.databaseSize));
    for (int32_t g = 0; g < index.databaseSize; ++g) {
        db.push_back(toBoost(*index.graphTable[static_cast<size_t>(g)]));
        order.push_back(boost::vertex_order_by_mult(*db.back()));
    }
    std::vector<std::unique_ptr<BoostGraph>> qs;
    for (const ov::GraphRecord* q : queries)
        qs.push_back(toBoost(*q));
    prepMs = std::chrono::duration<double, std::milli>(Clock::now() - prepStart).count();

    const size_t n = queries.size();
    PerQuery out{std::vector<int64_t>(n, std::numeric_limits<int64_t>::max()),
                 std::vector<int64_t>(n),
                 std::vector<int64_t>(n),
                 {},
                 {}};
    std::vector<int32_t> candAr(static_cast<size_t>(index.databaseSize));
    ov::AnswerFile answers;
    void* buffer = ov::checkedMalloc(ov::kIoBufferBytes);
    answers.attach(buffer);
    for (int r = 0; r < repeat; ++r) {
        answers.open(answerPath);
        for (size_t i = 0; i < n; ++i) {
            const BoostGraph& large = *qs[i];
            const auto start = Clock::now();
            std::fill(candAr.begin(), candAr.end(), -1);
            ov::test::postingListFilter(index, *queries[i], candAr.data(), scratch);
            scratch.rewind();
            answers.beginRecord(static_cast<int32_t>(i));
            int64_t tested = 0, found = 0;
            for (int32_t g = 0; g < index.databaseSize; ++g) {
                if (candAr[static_cast<size_t>(g)] != -1) continue;
                ++tested;
                const BoostGraph& small = *db[static_cast<size_t>(g)];
                bool hit = false;
                boost::vf2_subgraph_mono(
                    small, large, FirstMapping{&hit}, boost::get(boost::vertex_index, small),
                    boost::get(boost::vertex_index, large), order[static_cast<size_t>(g)],
                    boost::make_property_map_equivalent(boost::get(boost::edge_name, small),
                                                        boost::get(boost::edge_name, large)),
                    boost::make_property_map_equivalent(boost::get(boost::vertex_name, small),
                                                        boost::get(boost::vertex_name, large)));
                if (hit) {
                    answers.addGraph(g);
                    ++found;
                }
            }
            answers.endRecord();
            timeQuery(out, i, start, tested, found);
        }
        answers.finish();
    }
    free(buffer);
    return out;
}
#endif

void writeTimes(const char* path, const PerQuery& p) {
    FILE* f = fopen(path, "w");
    if (!f) ovbench::die(ov::outputOpenError(path, errno));
    const bool marginal = !p.onceNs.empty();
    fprintf(f, "query\tus\tcandidates\tanswers%s\n", marginal ? "\tonce_us\tsearches" : "");
    for (size_t i = 0; i < p.ns.size(); ++i) {
        fprintf(f, "%zu\t%.3f\t%lld\t%lld", i, static_cast<double>(p.ns[i]) / 1000.0,
                static_cast<long long>(p.candidates[i]), static_cast<long long>(p.answers[i]));
        if (marginal)
            fprintf(f, "\t%.3f\t%lld", static_cast<double>(p.onceNs[i]) / 1000.0,
                    static_cast<long long>(p.searches[i]));
        fputc('\n', f);
    }
    if (fclose(f) != 0) ovbench::die(ov::writeError(path, errno));
}

void summarize(const PerQuery& p, int repeat) {
    const size_t n = p.ns.size();
    std::vector<int64_t> sorted(p.ns);
    std::sort(sorted.begin(), sorted.end());
    double sum = 0, cand = 0, ans = 0;
    for (size_t i = 0; i < n; ++i) {
        sum += static_cast<double>(p.ns[i]);
        cand += static_cast<double>(p.candidates[i]);
        ans += static_cast<double>(p.answers[i]);
    }
    const double q = static_cast<double>(std::max<size_t>(1, n));
    // p99: the smallest time that at least 99% of the queries do not exceed.
    const size_t k = n ? (99 * n + 99) / 100 - 1 : 0;
    printf("queries %zu, best of %d runs per query\n", n, repeat);
    printf("per query: mean %.1f us, p50 %.1f us, p99 %.1f us, max %.1f us; total %.1f ms\n",
           sum / q / 1000.0, n ? static_cast<double>(sorted[n / 2]) / 1000.0 : 0.0,
           n ? static_cast<double>(sorted[k]) / 1000.0 : 0.0,
           n ? static_cast<double>(sorted[n - 1]) / 1000.0 : 0.0, sum / 1e6);
    printf("per query: candidates tested %.2f, answers %.2f\n", cand / q, ans / q);
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && !strcmp(argv[1], "--methods")) {
#ifdef OV_HAVE_BOOST_GRAPH
        printf("own vf2\n");
#else
        printf("own\n");
#endif
        return 0;
    }
    if (argc < 5) {
        fprintf(stderr,
                "usage: ovquery_bench database.idb database.idx queryFile queryAnswer "
                "[--no-type-filter] [--no-feature-filter] [--no-filters] [--accel file] [--vf2] "
                "[--repeat n] [--max-steps N] [--threads N | --times file.tsv [--marginal R "
                "[--disturb-branches] [--disturb-cache BYTES]]]\n"
                "       ovquery_bench --methods\n");
        return 1;
    }
    ov::QueryOptions options;
    uint64_t maxSteps = ov::kDefaultMaxSteps;
    int repeat = 3, marginal = 0, threads = 0;
    bool vf2 = false, disturbBranches = false;
    size_t disturbBytes = 0;
    const char* timesPath = nullptr;
    const char* accelPath = nullptr;
    for (int i = 5; i < argc; ++i) {
        if (!strcmp(argv[i], "--no-type-filter"))
            options.edgeTypeFilter = false;
        else if (!strcmp(argv[i], "--no-feature-filter"))
            options.featureFilter = false;
        else if (!strcmp(argv[i], "--no-filters"))
            options = {false, false};
        else if (!strcmp(argv[i], "--vf2"))
            vf2 = true;
        else if (!strcmp(argv[i], "--repeat") && i + 1 < argc)
            repeat = std::max(1, atoi(argv[++i]));
        else if (!strcmp(argv[i], "--times") && i + 1 < argc)
            timesPath = argv[++i];
        else if (!strcmp(argv[i], "--accel") && i + 1 < argc)
            accelPath = argv[++i];
        else if (!strcmp(argv[i], "--threads") && i + 1 < argc)
            threads = std::clamp(atoi(argv[++i]), 1, 256);
        else if (!strcmp(argv[i], "--marginal") && i + 1 < argc)
            marginal = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--disturb-branches"))
            disturbBranches = true;
        else if (!strcmp(argv[i], "--disturb-cache") && i + 1 < argc)
            disturbBytes = strtoull(argv[++i], nullptr, 10);
        else if (!strcmp(argv[i], "--max-steps") && i + 1 < argc)
            maxSteps = strtoull(argv[++i], nullptr, 10);
        else {
            fprintf(stderr, "unknown option %s\n", argv[i]);
            return 1;
        }
    }
    options.maxSteps = maxSteps;
#ifndef OV_HAVE_BOOST_GRAPH
    if (vf2) {
        fprintf(stderr, "--vf2: this build has no Boost.Graph\n");
        return 1;
    }
#endif
    if (vf2 && !timesPath) {
        fprintf(stderr, "--vf2 needs --times\n");
        return 1;
    }
    if (marginal && (marginal < 2 || !timesPath || vf2)) {
        fprintf(stderr, "--marginal R needs R >= 2 and --times, without --vf2\n");
        return 1;
    }

    ov::QueryProcessor processor;
    processor.setOptions(options);
    const auto loadStart = Clock::now();
    if (!processor.loadIndex(argv[2], argv[1]) || (accelPath && !processor.loadAccel(accelPath)))
        ovbench::die(*processor.failure());
    const double loadMs =
        std::chrono::duration<double, std::milli>(Clock::now() - loadStart).count();

    if (timesPath) {
        const auto parseStart = Clock::now();
        const std::vector<ov::GraphRecord*> queries = readAllQueries(processor, argv[3]);
        const double parseMs =
            std::chrono::duration<double, std::milli>(Clock::now() - parseStart).count();
        PerQuery result;
        if (vf2) {
#ifdef OV_HAVE_BOOST_GRAPH
            double prepMs = 0;
            result = runVf2(processor, queries, argv[4], repeat, prepMs);
            printf("method: vf2_subgraph_mono behind the edge-type filter\n");
            printf("database graphs %d, index load %.1f ms, query parse %.1f ms, "
                   "graph conversion %.1f ms\n",
                   processor.index().databaseSize, loadMs, parseMs, prepMs);
#endif
        } else {
            Disturbance disturb(disturbBranches, disturbBytes);
            result = marginal ? runMarginal(processor, queries, argv[4], repeat, marginal, disturb)
                              : runOwn(processor, queries, argv[4], repeat);
            printf("method: own, filters: type %s, feature %s (features in index: %d)\n",
                   options.edgeTypeFilter ? "on" : "off", options.featureFilter ? "on" : "off",
                   processor.index().FGfeatNum);
            printf("database graphs %d, index load %.1f ms, query parse %.1f ms\n",
                   processor.index().databaseSize, loadMs, parseMs);
        }
        summarize(result, repeat);
        writeTimes(timesPath, result);
        return 0;
    }

    // The statistics line of every run goes to a discarded stream.
    std::vector<double> runMs, cpuMs;
    ov::QueryStats one;
    for (int r = 0; r < repeat; ++r) {
        processor.resetStats();
        fflush(stdout);
        FILE* saved = stdout;
        stdout = fopen("/dev/null", "w");
        const auto start = Clock::now();
        const clock_t cpuStart = clock();
        const bool ok = threads ? processor.runQueriesParallel(argv[3], argv[4], threads)
                                : processor.runQueries(argv[3], argv[4], 1);
        cpuMs.push_back(1000.0 * static_cast<double>(clock() - cpuStart) / CLOCKS_PER_SEC);
        runMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        fclose(stdout);
        stdout = saved;
        if (!ok) ovbench::die(*processor.failure());
        one = processor.stats();
    }
    // The fastest run is the one least disturbed by the rest of the machine.
    const double best = *std::min_element(runMs.begin(), runMs.end());
    const double bestCpu = *std::min_element(cpuMs.begin(), cpuMs.end());
    const double q = static_cast<double>(std::max<int64_t>(1, one.queries));
    printf("filters: type %s, feature %s (features in index: %d)\n",
           options.edgeTypeFilter ? "on" : "off", options.featureFilter ? "on" : "off",
           processor.index().FGfeatNum);
    printf("database graphs %d, queries %lld, index load %.1f ms\n", processor.index().databaseSize,
           static_cast<long long>(one.queries), loadMs);
    printf("query loop %.3f ms wall, %.3f ms cpu (best of %d), mean %.1f us per query\n", best,
           bestCpu, repeat, 1000.0 * bestCpu / q);
    printf("per query: candidates tested %.2f, searches %.2f, answers %.2f, feature tests %.2f\n",
           static_cast<double>(one.candidatesTested) / q, static_cast<double>(one.searches) / q,
           static_cast<double>(one.answers) / q, static_cast<double>(one.featureTests) / q);
    return 0;
}
