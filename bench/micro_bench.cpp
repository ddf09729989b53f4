// Micro-benchmarks of the query side's three inner pieces: the graph text
// parser, the edge-type filter and the containment test, on real files.
//
//   ovquery_micro [benchmark flags] --queries Q.txt --db DB.txt --index DB.idb DB.idx
//
// The parser runs over each text held in memory (no file I/O). The filter runs
// for each query in turn against the index, including the reset of the
// candidate array. The containment test runs on the pairs (query, candidate)
// that the filter leaves for the first queries, split into pairs that are
// contained and pairs that are not; one iteration is one query's pairs of that
// kind, counted per test (--pair-queries N: the first N queries, 50 unless
// told; few enough keep every plan they test in cache). Plan making runs
// over every database graph.
//
//   ovquery_micro --plan-hash --queries Q.txt --db DB.txt --index DB.idb DB.idx
//
// prints a hash over the words of every database graph's plan instead: equal
// hashes before and after a change of the plan builder show it makes the same
// plans.
#include "bench/bench_support.h"
#include "common/graph_source.h"
#include "engine/batch_reader.h"
#include "engine/candidate_filter.h"
#include "engine/query_processor.h"
#include "tests/posting_list_filter.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<char> readText(const char* path) {
    FILE* f = fopen(path, "rb");
    if (!f) ovbench::die(ov::inputOpenError(path, errno));
    std::vector<char> text;
    char buf[65536];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;)
        text.insert(text.end(), buf, buf + n);
    fclose(f);
    text.push_back('\0');
    return text;
}

// Parses every graph of text; returns the number of graphs.
int64_t parseAll(std::vector<char>& text, ov::GraphParser& parser, ov::ChunkPool& pool) {
    const char* cursor = text.data();
    const char* end = text.data() + text.size() - 1;
    int64_t line = 1, graphs = 0;
    ov::Error err;
    while (cursor < end) {
        if (!parser.parse(cursor, end, pool, line, err))
            ovbench::die("parse error at line %lld: %s", static_cast<long long>(err.line),
                         err.what.c_str());
        ++graphs;
    }
    return graphs;
}

void parserBench(benchmark::State& state, std::vector<char>* text, ov::GraphLimits limits) {
    ov::GraphParser parser(limits);
    ov::ChunkPool pool(ov::ChunkPool::Mode::rewinding, 4096);
    int64_t graphs = 0;
    for (auto _ : state) {
        graphs = parseAll(*text, parser, pool);
        pool.rewind();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text->size() - 1));
    state.SetItemsProcessed(state.iterations() * graphs);
    state.counters["graphs"] = static_cast<double>(graphs);
}

struct Fixture {
    ov::QueryProcessor processor;
    std::vector<ov::GraphRecord*> queries;
    // Per query of the first few: the candidates left by the filter, by outcome.
    std::vector<std::vector<int32_t>> contained, rejected;
    // The rejected ones whose counts fit the query's: those the loop searches.
    std::vector<std::vector<int32_t>> searchedRejected;
};

void filterBench(benchmark::State& state, Fixture* fx) {
    ov::QueryProcessor& p = fx->processor;
    ov::ChunkPool& scratch = p.workspace().scratchPool;
    std::vector<int32_t> candAr(static_cast<size_t>(p.index().databaseSize));
    size_t i = 0;
    for (auto _ : state) {
        std::fill(candAr.begin(), candAr.end(), -1);
        ov::test::postingListFilter(p.index(), *fx->queries[i], candAr.data(), scratch);
        scratch.rewind();
        benchmark::DoNotOptimize(candAr.data());
        if (++i == fx->queries.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["graphs"] = p.index().databaseSize;
}

void containmentBench(benchmark::State& state, Fixture* fx, bool wantContained) {
    ov::QueryProcessor& p = fx->processor;
    ov::ChunkPool& scratch = p.workspace().scratchPool;
    ov::ContainmentTest& test = p.workspace().containment;
    const auto& pairs = wantContained ? fx->contained : fx->rejected;
    size_t i = 0, tests = 0;
    for (auto _ : state) {
        while (pairs[i].empty())
            i = (i + 1) % pairs.size();
        test.setTarget(*fx->queries[i], scratch);
        const ov::ChunkPool::Mark mark = scratch.mark();
        for (int32_t g : pairs[i]) {
            const bool c = test.contains(*p.index().graphTable[static_cast<size_t>(g)], scratch);
            scratch.restore(mark);
            if (c != wantContained) state.SkipWithError("containment result changed");
        }
        scratch.rewind();
        tests += pairs[i].size();
        i = (i + 1) % pairs.size();
    }
    state.SetItemsProcessed(static_cast<int64_t>(tests));
}

// The same through the database graphs' plans, as the query loop runs the
// test (the counts checked before), on the target's bit sets or with the
// general search.
void plannedBench(benchmark::State& state, Fixture* fx, bool wantContained, bool bitSets) {
    ov::QueryProcessor& p = fx->processor;
    ov::ChunkPool& scratch = p.workspace().scratchPool;
    ov::ContainmentTest& test = p.workspace().containment;
    const ov::PatternPlans& plans = p.prepared().plans;
    const auto& pairs = wantContained ? fx->contained : fx->searchedRejected;
    test.setBitSets(bitSets);
    size_t i = 0, tests = 0;
    uint64_t steps = 0;
    for (auto _ : state) {
        while (pairs[i].empty())
            i = (i + 1) % pairs.size();
        test.setTarget(*fx->queries[i], scratch);
        const ov::ChunkPool::Mark mark = scratch.mark();
        for (int32_t g : pairs[i]) {
            const bool c = test.containsPlanned(plans.of(g), scratch);
            steps += test.lastSteps();
            scratch.restore(mark);
            if (c != wantContained) state.SkipWithError("containment result changed");
        }
        scratch.rewind();
        tests += pairs[i].size();
        i = (i + 1) % pairs.size();
    }
    test.setBitSets(true);
    state.SetItemsProcessed(static_cast<int64_t>(tests));
    state.counters["steps_per_test"] = static_cast<double>(steps) / static_cast<double>(tests);
}

// Makes the plan of every database graph again, as the query loop does on
// first use of each, counted per plan.
void planBench(benchmark::State& state, Fixture* fx) {
    const ov::PatternPlans& plans = fx->processor.prepared().plans;
    const int32_t graphNum = fx->processor.index().databaseSize;
    ov::PlanBuilder builder;
    std::vector<int32_t> out;
    int64_t words = 0;
    for (auto _ : state) {
        for (int32_t g = 0; g < graphNum; ++g) {
            plans.rebuild(g, builder, out);
            words += static_cast<int64_t>(out.size());
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * graphNum);
    state.counters["words_per_plan"] =
        static_cast<double>(words) / static_cast<double>(state.iterations() * graphNum);
}

// FNV-1a over the plan of every database graph, graph by graph.
uint64_t planHash(const ov::QueryProcessor& p) {
    uint64_t h = 0xcbf29ce484222325u;
    auto mix = [&h](uint32_t x) {
        for (int b = 0; b < 4; ++b, x >>= 8)
            h = (h ^ (x & 0xFF)) * 0x100000001b3u;
    };
    for (int32_t g = 0; g < p.index().databaseSize; ++g) {
        const int32_t* w = p.prepared().plans.of(g);
        const int32_t groupNum = w[ov::plan::kGroupNum], stepNum = w[ov::plan::kStepNum];
        const size_t size = ov::plan::kHeaderWords + ov::plan::kGroupWords * size_t(groupNum) +
                            size_t(w[ov::plan::kNodeNum]) + ov::plan::kStepWords * size_t(stepNum) +
                            ov::plan::kBackWords * size_t(w[ov::plan::kBackNum]);
        // The step bound is made from the steps: left out, so that hashes of
        // plans made before it was kept compare.
        for (size_t k = 0; k < size; ++k)
            if (k < ov::plan::kStepBound || k >= ov::plan::kStepBound + 2)
                mix(static_cast<uint32_t>(w[k]));
    }
    return h;
}

// Sorts the candidates of the first queries by the outcome of the test.
void collectPairs(Fixture& fx, size_t queryNum) {
    ov::QueryProcessor& p = fx.processor;
    ov::ChunkPool& scratch = p.workspace().scratchPool;
    ov::ContainmentTest& test = p.workspace().containment;
    std::vector<int32_t> candAr(static_cast<size_t>(p.index().databaseSize));
    queryNum = std::min(queryNum, fx.queries.size());
    fx.contained.assign(queryNum, {});
    fx.rejected.assign(queryNum, {});
    fx.searchedRejected.assign(queryNum, {});
    for (size_t i = 0; i < queryNum; ++i) {
        std::fill(candAr.begin(), candAr.end(), -1);
        ov::test::postingListFilter(p.index(), *fx.queries[i], candAr.data(), scratch);
        test.setTarget(*fx.queries[i], scratch);
        const ov::ChunkPool::Mark mark = scratch.mark();
        for (int32_t g = 0; g < p.index().databaseSize; ++g) {
            if (candAr[static_cast<size_t>(g)] != -1) continue;
            const bool c = test.contains(*p.index().graphTable[static_cast<size_t>(g)], scratch);
            scratch.restore(mark);
            (c ? fx.contained : fx.rejected)[i].push_back(g);
            if (!c && test.countsFit(*p.index().graphTable[static_cast<size_t>(g)]))
                fx.searchedRejected[i].push_back(g);
        }
        scratch.rewind();
    }
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const char *queryPath = nullptr, *dbPath = nullptr, *idbPath = nullptr, *idxPath = nullptr;
    bool hashPlans = false;
    size_t pairQueries = 50;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--plan-hash"))
            hashPlans = true;
        else if (!strcmp(argv[i], "--pair-queries") && i + 1 < argc)
            pairQueries = static_cast<size_t>(std::max(1, atoi(argv[++i])));
        else if (!strcmp(argv[i], "--queries") && i + 1 < argc)
            queryPath = argv[++i];
        else if (!strcmp(argv[i], "--db") && i + 1 < argc)
            dbPath = argv[++i];
        else if (!strcmp(argv[i], "--index") && i + 2 < argc) {
            idbPath = argv[++i];
            idxPath = argv[++i];
        } else {
            fprintf(stderr, "unknown argument %s\n", argv[i]);
            return 1;
        }
    }
    if (!queryPath || !dbPath || !idbPath) {
        fprintf(stderr, "usage: ovquery_micro [benchmark flags] [--plan-hash] [--pair-queries N] "
                        "--queries Q.txt --db DB.txt --index DB.idb DB.idx\n");
        return 1;
    }

    std::vector<char> queryText = readText(queryPath), dbText = readText(dbPath);
    benchmark::RegisterBenchmark("parse/queries", parserBench, &queryText, ov::kQueryLimits);
    benchmark::RegisterBenchmark("parse/database", parserBench, &dbText, ov::kDatabaseLimits);

    Fixture fx;
    if (!fx.processor.loadIndex(idxPath, idbPath)) ovbench::die(*fx.processor.failure());
    {
        ov::GraphSource source(ov::kQueryText);
        ov::GraphParser parser(ov::kQueryLimits);
        if (ov::MaybeError e = source.open(queryPath)) ovbench::die(*e);
        while (ov::GraphRecord* q = source.next(parser, fx.processor.queryPool()))
            fx.queries.push_back(q);
        if (source.error()) ovbench::die(*source.error());
    }
    if (fx.queries.empty()) ovbench::die("%s: no query", queryPath);
    if (hashPlans) {
        printf("%016llx\n", static_cast<unsigned long long>(planHash(fx.processor)));
        return 0;
    }
    benchmark::RegisterBenchmark("plans/make", planBench, &fx);
    collectPairs(fx, pairQueries);
    auto any = [](const std::vector<std::vector<int32_t>>& v) {
        return std::any_of(v.begin(), v.end(), [](const auto& x) { return !x.empty(); });
    };
    benchmark::RegisterBenchmark("edge_type_filter/query", filterBench, &fx);
    if (any(fx.contained))
        benchmark::RegisterBenchmark("containment/contained_pair", containmentBench, &fx, true);
    if (any(fx.rejected))
        benchmark::RegisterBenchmark("containment/rejected_pair", containmentBench, &fx, false);
    for (const bool bitSets : {true, false}) {
        const std::string how = bitSets ? "/bit_sets" : "/general";
        if (any(fx.contained))
            benchmark::RegisterBenchmark(("containment/contained_planned" + how).c_str(),
                                         plannedBench, &fx, true, bitSets);
        if (any(fx.searchedRejected))
            benchmark::RegisterBenchmark(("containment/rejected_planned" + how).c_str(),
                                         plannedBench, &fx, false, bitSets);
    }

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
