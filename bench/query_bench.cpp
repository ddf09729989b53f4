// Query-side benchmark: loads an index, answers a query file and reports the
// mean time per query and how many candidates the filters leave for the
// containment test. --no-type-filter, --no-feature-filter and --no-filters
// switch filters off for comparison; the answers do not change.
#include "OVquery/query_processor.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: ovquery_bench database.idb database.idx queryFile queryAnswer "
                        "[--no-type-filter] [--no-feature-filter] [--no-filters] [--repeat n]\n");
        return 1;
    }
    ov::QueryOptions options;
    int repeat = 3;
    for (int i = 5; i < argc; ++i) {
        if (!strcmp(argv[i], "--no-type-filter"))
            options.edgeTypeFilter = false;
        else if (!strcmp(argv[i], "--no-feature-filter"))
            options.featureFilter = false;
        else if (!strcmp(argv[i], "--no-filters"))
            options = {false, false};
        else if (!strcmp(argv[i], "--repeat") && i + 1 < argc)
            repeat = std::max(1, atoi(argv[++i]));
        else {
            fprintf(stderr, "unknown option %s\n", argv[i]);
            return 1;
        }
    }

    using Clock = std::chrono::steady_clock;
    ov::QueryProcessor processor;
    processor.options = options;
    const auto loadStart = Clock::now();
    if (!processor.loadIndex(argv[2], argv[1])) ov::fatalMessage("%s", processor.error().c_str());
    const double loadMs =
        std::chrono::duration<double, std::milli>(Clock::now() - loadStart).count();

    // The statistics line of every run goes to a discarded stream.
    std::vector<double> runMs, cpuMs;
    ov::QueryStats one;
    for (int r = 0; r < repeat; ++r) {
        processor.stats = {};
        fflush(stdout);
        FILE* saved = stdout;
        stdout = fopen("/dev/null", "w");
        const auto start = Clock::now();
        const clock_t cpuStart = clock();
        const bool ok = processor.runQueries(argv[3], argv[4], 1);
        cpuMs.push_back(1000.0 * static_cast<double>(clock() - cpuStart) / CLOCKS_PER_SEC);
        runMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        fclose(stdout);
        stdout = saved;
        if (!ok) ov::fatalMessage("%s", processor.error().c_str());
        one = processor.stats;
    }
    // The fastest run is the one least disturbed by the rest of the machine.
    const double best = *std::min_element(runMs.begin(), runMs.end());
    const double bestCpu = *std::min_element(cpuMs.begin(), cpuMs.end());
    const double q = static_cast<double>(std::max<int64_t>(1, one.queries));
    printf("filters: type %s, feature %s (features in index: %d)\n",
           options.edgeTypeFilter ? "on" : "off", options.featureFilter ? "on" : "off",
           processor.index.FGfeatNum);
    printf("database graphs %d, queries %lld, index load %.1f ms\n", processor.index.databaseSize,
           static_cast<long long>(one.queries), loadMs);
    printf("query loop %.1f ms wall, %.1f ms cpu (best of %d), mean %.1f us per query\n", best,
           bestCpu, repeat, 1000.0 * bestCpu / q);
    printf("per query: candidates tested %.2f, answers %.2f, feature tests %.2f\n",
           static_cast<double>(one.candidatesTested) / q, static_cast<double>(one.answers) / q,
           static_cast<double>(one.featureTests) / q);
    return 0;
}
