// OVquery: answers supergraph containment queries against the index files
// written by OVindex.
//
//   OVquery [-j N] database.idb database.idx queryFile queryAnswer
//
// -j N answers the queries on N threads (0: one per core) with the same
// answer file and console output as the single-threaded run.
#include "OVquery/query_processor.h"

#include "common/file_io.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

constexpr long kMaxThreads = 256;

// The thread count of -j: a decimal number from 0 to kMaxThreads, 0 meaning
// every core. -1 when the text is none.
long parseThreads(const char* text) {
    if (!*text) return -1;
    long n = 0;
    for (const char* c = text; *c; ++c) {
        if (*c < '0' || *c > '9') return -1;
        n = n * 10 + (*c - '0');
        if (n > kMaxThreads) return -1;
    }
    if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
    return n;
}

} // namespace

int main(int argc, char** argv) {
    long threads = 0; // 0: the query loop runs on this thread
    int first = 1;
    if (argc > 1 && strcmp(argv[1], "-j") == 0) {
        if (argc < 3)
            ov::fatalMessage("OVquery: -j needs a number of threads (0 for one per core)");
        threads = parseThreads(argv[2]);
        if (threads < 0)
            ov::fatalMessage("OVquery: -j takes a number of threads from 0 (one per core) to "
                             "%ld, not '%s'",
                             kMaxThreads, argv[2]);
        first = 3;
    }
    if (argc - first < 4) {
        printf("usage: OVquery database.idb database.idx queryFile queryAnswer \n");
        return 1;
    }
    char** arg = argv + first;
    std::string failure;
    {
        ov::QueryProcessor processor;
        processor.showProgress = isatty(2);
        if (threads > 0) processor.prepareThreads = static_cast<int32_t>(threads);
        // The overlay file goes first: it holds the number of graph blocks.
        if (!processor.loadIndex(arg[1], arg[0])) {
            failure = processor.error();
        } else {
            const clock_t start = clock();
            const bool ok =
                threads > 0
                    ? processor.runQueriesParallel(arg[2], arg[3], static_cast<int32_t>(threads))
                    : processor.runQueries(arg[2], arg[3], 1);
            if (ok)
                printf("vldb Time: %lu\n", static_cast<unsigned long>(clock() - start));
            else
                failure = processor.error();
        }
    }
    if (!failure.empty()) ov::fatalMessage("%s", failure.c_str());
    printf("All mem freed \n");
    return 0;
}
