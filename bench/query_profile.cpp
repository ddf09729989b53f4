// Where the time of a query goes: the per-query fixed cost and the cost per
// candidate (database graph that the edge-type and feature filters leave).
//
//   ovquery_profile database.idb database.idx queryFile [--repeat n] [--first n]
//                   [--slowest n] [--threads n,n,...]
//
// Every query is answered n times (default 5) through QueryProcessor::answerQuery,
// its best time kept, and so are two measures of the per-query fixed cost:
// the same query with every label moved out of the database's range (same
// size, no candidate), and the work of a loop that resets a candidate array
// over the whole database, applies the posting lists of the edge types the
// query lacks and scans the array. The rest of the time, divided by the
// candidates, is the cost per candidate. --slowest lists the queries that
// took longest. The answers go to
// /dev/null; the query text is parsed before any timing.
//
// --threads instead times whole query loops (wall clock, best of --repeat):
// runQueries on this thread, then runQueriesParallel with each thread count
// given (0: one per core), each against the single-threaded loop.
#include "bench/bench_support.h"
#include "engine/query_processor.h"
#include "tests/posting_list_filter.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: ovquery_profile database.idb database.idx queryFile [--repeat n] "
                        "[--first n] [--slowest n] [--threads n,n,...]\n");
        return 1;
    }
    int repeat = 5;
    long first = -1;
    size_t slowest = 0;
    std::vector<int> threadCounts;
    for (int i = 4; i < argc; ++i) {
        if (!strcmp(argv[i], "--repeat") && i + 1 < argc)
            repeat = std::max(1, atoi(argv[++i]));
        else if (!strcmp(argv[i], "--first") && i + 1 < argc)
            first = atol(argv[++i]);
        else if (!strcmp(argv[i], "--threads") && i + 1 < argc) {
            for (char* t = strtok(argv[++i], ","); t; t = strtok(nullptr, ","))
                threadCounts.push_back(atoi(t));
        } else if (!strcmp(argv[i], "--slowest") && i + 1 < argc)
            slowest = static_cast<size_t>(std::max(0L, atol(argv[++i])));
        else {
            fprintf(stderr, "unknown option %s\n", argv[i]);
            return 1;
        }
    }

    using Clock = std::chrono::steady_clock;
    ov::QueryProcessor p;
    const auto loadStart = Clock::now();
    if (!p.loadIndex(argv[2], argv[1])) ovbench::die(*p.failure());
    const double loadMs =
        std::chrono::duration<double, std::milli>(Clock::now() - loadStart).count();

    if (!threadCounts.empty()) {
        // The statistics line of every run goes to a discarded stream.
        fflush(stdout);
        FILE* saved = stdout;
        auto loop = [&](int threads) {
            double bestMs = 1e300;
            for (int r = 0; r < repeat; ++r) {
                stdout = fopen("/dev/null", "w");
                const auto t0 = Clock::now();
                const bool ok = threads < 0 ? p.runQueries(argv[3], "/dev/null", 1)
                                            : p.runQueriesParallel(argv[3], "/dev/null", threads);
                const double ms =
                    std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
                fclose(stdout);
                stdout = saved;
                if (!ok) ovbench::die(*p.failure());
                bestMs = std::min(bestMs, ms);
            }
            return bestMs;
        };
        const double single = loop(-1);
        printf("database graphs %d, index load %.1f ms, best of %d\n", p.index().databaseSize,
               loadMs, repeat);
        printf("single-threaded loop: %.1f ms\n", single);
        for (int t : threadCounts) {
            const int n = t > 0 ? t : static_cast<int>(std::thread::hardware_concurrency());
            const double ms = loop(n);
            printf("%2d threads: %8.1f ms, speed-up %.2f (%.2f per thread)\n", n, ms, single / ms,
                   single / ms / n);
        }
        return 0;
    }

    // All queries in one batch.
    std::vector<ov::GraphRecord*> queries(1 << 20);
    int32_t got = 0;
    ov::ChunkPool& scratch = p.workspace().scratchPool;
    ov::BatchReader reader;
    if (ov::MaybeError e = reader.open(argv[3])) ovbench::die(*e);
    const auto status = reader.readBatch(static_cast<int32_t>(queries.size()), queries.data(), got,
                                         p.queryPool(), scratch);
    reader.close();
    scratch.rewind();
    if (status == ov::BatchReader::Status::bad) ovbench::die(*reader.error());
    if (status == ov::BatchReader::Status::more) ovbench::die("%s: too many queries", argv[3]);
    queries.resize(static_cast<size_t>(got));
    if (first >= 0 && static_cast<size_t>(first) < queries.size())
        queries.resize(static_cast<size_t>(first));
    const size_t qn = queries.size();
    if (qn == 0) ovbench::die("%s: no query", argv[3]);

    // Each query once more with its labels moved past every label of the
    // database: the same size, but no candidate.
    int32_t maxLabel = 0;
    for (const ov::GraphRecord* g : p.index().graphTable)
        for (int32_t k = 0; k < g->lbGroupNum; ++k)
            maxLabel = std::max(maxLabel, g->lbGroupLbAr[k]);
    ov::ChunkPool strangerPool(ov::ChunkPool::Mode::growing, 64);
    std::vector<ov::GraphRecord*> strangers;
    for (const ov::GraphRecord* q : queries) {
        std::vector<int32_t> labels(q->nodeLbAr, q->nodeLbAr + q->nodeNum), edges;
        for (int32_t& lb : labels)
            if (lb <= maxLabel) lb += maxLabel + 1;
        for (int32_t e = 0; e < q->edgeNum; ++e)
            edges.insert(edges.end(),
                         {q->edgeAr[3 * e + 2], q->edgeAr[3 * e + 1], q->edgeAr[3 * e]});
        strangers.push_back(ov::buildGraphRecord(labels, edges, strangerPool));
    }

    auto timed = [](double& bestUs, auto&& f) {
        const auto t0 = Clock::now();
        f();
        bestUs =
            std::min(bestUs, std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    };
    std::vector<double> best(qn, 1e300), empty(qn, 1e300), filter(qn, 1e300);
    std::vector<double> cand(qn, 0), answered(qn, 0);
    std::vector<int32_t> candAr(static_cast<size_t>(p.index().databaseSize));
    int64_t left = 0;
    for (int r = 0; r < repeat; ++r) {
        p.openAnswers("/dev/null");
        for (size_t i = 0; i < qn; ++i) {
            const ov::QueryStats before = p.stats();
            timed(best[i], [&] { p.answerQuery(*queries[i]); });
            cand[i] = static_cast<double>(p.stats().candidatesTested - before.candidatesTested);
            answered[i] = static_cast<double>(p.stats().answers - before.answers);
            timed(empty[i], [&] { p.answerQuery(*strangers[i]); });
            // The per-query work of a loop that resets a candidate array,
            // applies the lacking types' posting lists and scans the array.
            timed(filter[i], [&] {
                std::fill(candAr.begin(), candAr.end(), -1);
                ov::test::postingListFilter(p.index(), *queries[i], candAr.data(), scratch);
                scratch.rewind();
                for (int32_t v : candAr)
                    left += v == -1;
            });
        }
        p.closeAnswers();
    }

    double sumT = 0, sumC = 0, sumA = 0, sumE = 0, sumF = 0;
    for (size_t i = 0; i < qn; ++i) {
        sumT += best[i];
        sumC += cand[i];
        sumA += answered[i];
        sumE += empty[i];
        sumF += filter[i];
    }
    const double n = static_cast<double>(qn);
    printf("database graphs %d, queries %zu, index load %.1f ms, best of %d\n",
           p.index().databaseSize, qn, loadMs, repeat);
    printf("mean per query %.1f us; candidates %.1f, answers %.1f per query\n", sumT / n, sumC / n,
           sumA / n);
    printf("the same query without candidates: %.1f us -> %.4f us per candidate beyond\n", sumE / n,
           (sumT - sumE) / std::max(1.0, sumC));
    printf("reset + edge-type filter + scan of a candidate array: %.1f us -> %.4f us per "
           "candidate beyond (%lld left)\n",
           sumF / n, (sumT - sumF) / std::max(1.0, sumC), static_cast<long long>(left / repeat));
    std::vector<size_t> byTime(qn);
    for (size_t i = 0; i < qn; ++i)
        byTime[i] = i;
    std::sort(byTime.begin(), byTime.end(), [&](size_t a, size_t b) { return best[a] > best[b]; });
    for (size_t k = 0; k < std::min(slowest, qn); ++k) {
        const size_t i = byTime[k];
        printf("query %zu: %.1f us, %d vertices, %d edges, %.0f candidates, %.0f answers\n", i,
               best[i], queries[i]->nodeNum, queries[i]->edgeNum, cand[i], answered[i]);
    }
    return 0;
}
