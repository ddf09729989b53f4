// contained DATABASE QUERIES: for each query graph of the QUERIES text file,
// the ids of the DATABASE graphs it contains, with the query vertices that the
// first one's vertices map to.
#include <ovsearch/ovsearch.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: contained DATABASE QUERIES\n");
        return 2;
    }
    try {
        const ovsearch::Index index = ovsearch::Index::build(argv[1]);
        const std::vector<ovsearch::Graph> queries = ovsearch::readGraphs(argv[2]);
        const auto answers = index.queryMany(queries, 2);
        for (size_t q = 0; q < queries.size(); ++q) {
            printf("query %zu:", q);
            for (int32_t id : answers[q])
                printf(" %d", id);
            const std::vector<ovsearch::Match> matches = index.queryWithMappings(queries[q]);
            if (!matches.empty()) {
                printf(" | graph %d ->", matches[0].graph);
                for (int32_t v : matches[0].mapping)
                    printf(" %d", v);
            }
            printf("\n");
        }
    } catch (const ovsearch::Error& e) {
        fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
