// OVindex: builds the graph file and the overlay file of a graph database.
//
//   OVindex databaseSize database database.idb database.idx
//
// Both index files are written under temporary names and renamed into place
// together once both are complete: a failed or interrupted run changes no file.
#include "OVindex/database_loader.h"
#include "OVindex/index_builder.h"
#include "OVindex/index_writer.h"
#include "OVindex/integration.h"
#include "common/decimal_arg.h"
#include "common/error.h"
#include "common/file_roles.h"
#include "common/staged_outputs.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace {

const char* const kUsage = "usage: OVindex databaseSize database database.idb database.idx\n";
const char* const kHelp =
    "\n"
    "  databaseSize  the number of graphs in the database text file (decimal)\n"
    "  database      the graph text file\n"
    "  database.idb  the graph file to write\n"
    "  database.idx  the overlay file to write\n"
    "  --help        print this help and exit\n"
    "\n"
    "Exit status: 0 complete, 1 failed (no file changed).\n";

bool isOption(const char* a) {
    return a[0] == '-' &&
           ((a[1] >= 'a' && a[1] <= 'z') || (a[1] >= 'A' && a[1] <= 'Z') || a[1] == '-');
}

int fail(const std::string& line) {
    fflush(stdout);
    fprintf(stderr, "%s\n", line.c_str());
    return 1;
}

// The run after the command line; an input or output failure is returned.
ov::MaybeError buildIndex(int32_t databaseSize, const char* database, ov::StagedOutputs& outputs,
                          clock_t start) {
    ov::IndexBuilder builder;
    if (ov::MaybeError e = ov::loadDatabase(builder, databaseSize, database)) return e;
    ov::runIntegration(builder);
    printf("vldb Starting Writing Index .... \n");
    if (ov::MaybeError e = ov::writeIndex(builder, outputs.writePath(0), outputs.writePath(1)))
        return e;
    std::string reason;
    if (!outputs.commit(reason))
        return ov::formatError("OVindex", "", -1, 0, reason, ov::ErrorKind::io);
    printf("vldb Finished Writing Index .... \n");
    printf("vldb Time: %lu\n", static_cast<unsigned long>(clock() - start));
    return std::nullopt;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && strcmp(argv[1], "--help") == 0) {
        printf("%s%s", kUsage, kHelp);
        return 0;
    }
    bool option = false;
    for (int i = 1; i < argc; ++i)
        option |= isOption(argv[i]);
    if (argc != 5 || option) {
        printf("%s", kUsage);
        return 1;
    }
    uint64_t databaseSize = 0;
    if (!ov::parseDecimalArg(argv[1], INT32_MAX, &databaseSize))
        return fail(std::string("OVindex: databaseSize must be a decimal number from 0 to ") +
                    std::to_string(INT32_MAX) + ", not '" + argv[1] + "'");
    const std::string conflict = ov::sameFileConflict({{argv[2], "database", false},
                                                       {argv[3], "database.idb", true},
                                                       {argv[4], "database.idx", true}});
    if (!conflict.empty()) return fail("OVindex: " + conflict);

    ov::StagedOutputs outputs;
    for (int i = 3; i <= 4; ++i) {
        std::string reason;
        if (!outputs.stage(argv[i], reason)) {
            printf("Output File %s cannot be opened. Program aborted.\n", argv[i]);
            return fail(reason);
        }
    }
    const clock_t start = clock();
    ov::MaybeError failure;
    try {
        failure = buildIndex(static_cast<int32_t>(databaseSize), argv[2], outputs, start);
    } catch (const ov::ErrorException& e) {
        failure = e.error; // the heap exhausted
    }
    if (failure) {
        ov::printError(*failure);
        return 1;
    }
    printf("All mem freed \n");
    return 0;
}
