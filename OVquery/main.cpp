// OVquery: answers supergraph containment queries against the index files
// written by OVindex.
#include "OVquery/query_processor.h"

#include "common/file_io.h"

#include <cstdio>
#include <ctime>
#include <string>

int main(int argc, char** argv) {
    if (argc < 5) {
        printf("usage: OVquery database.idb database.idx queryFile queryAnswer \n");
        return 1;
    }
    std::string failure;
    {
        ov::QueryProcessor processor;
        // The overlay file goes first: it holds the number of graph blocks.
        if (!processor.loadIndex(argv[2], argv[1])) {
            failure = processor.error();
        } else {
            const clock_t start = clock();
            if (processor.runQueries(argv[3], argv[4], 1))
                printf("vldb Time: %lu\n", static_cast<unsigned long>(clock() - start));
            else
                failure = processor.error();
        }
    }
    if (!failure.empty()) ov::fatalMessage("%s", failure.c_str());
    printf("All mem freed \n");
    return 0;
}
