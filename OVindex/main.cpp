// OVindex: builds the graph file and the overlay file of a graph database.
#include "OVindex/database_loader.h"
#include "OVindex/index_builder.h"
#include "OVindex/index_writer.h"
#include "OVindex/integration.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

int main(int argc, char** argv) {
    if (argc < 5) {
        printf("usage: OVindex databaseSize database database.idb database.idx\n");
        return 1;
    }
    const clock_t start = clock();
    {
        ov::IndexBuilder builder;
        ov::loadDatabase(builder, atoi(argv[1]), argv[2]);
        ov::runIntegration(builder);
        printf("vldb Starting Writing Index .... \n");
        ov::writeIndex(builder, argv[3], argv[4]);
        printf("vldb Finished Writing Index .... \n");
        printf("vldb Time: %lu\n", static_cast<unsigned long>(clock() - start));
    }
    printf("All mem freed \n");
    return 0;
}
