// OVindex: builds the graph file and the overlay file of a graph database.
//
//   OVindex [--accel FILE] [-j N] [--max-steps N] [--quiet] databaseSize database database.idb database.idx
//
// Both index files are written under temporary names and renamed into place
// together once both are complete: a failed or interrupted run changes no file.
// --accel FILE also writes the acceleration file (the containment order of
// the database graphs) for the index pair, on N threads with -j N, renamed
// into place with the index files. --max-steps N bounds each containment
// test of that build (default as OVquery's, 0: no bound); a pair left
// undecided is left out of the order, which keeps the answers exact, and the
// number of such pairs is told on standard error. --quiet leaves out the
// statistics and timing lines; messages of failures still appear.
#include "builder/accel_builder.h"
#include "builder/accel_writer.h"
#include "builder/database_loader.h"
#include "builder/index_builder.h"
#include "builder/index_writer.h"
#include "builder/integration.h"
#include "common/accel_format.h"
#include "common/decimal_arg.h"
#include "common/error.h"
#include "common/file_roles.h"
#include "common/staged_outputs.h"
#include "common/step_budget.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace {

// Printed after a command-line mistake (a fixed console line); --help names
// the options too.
const char* const kUsage = "usage: OVindex databaseSize database database.idb database.idx\n";
const char* const kHelpUsage =
    "usage: OVindex [--accel FILE] [-j N] [--max-steps N] [--quiet] databaseSize database "
    "database.idb database.idx\n";
const char* const kHelp =
    "\n"
    "  databaseSize  the number of graphs in the database text file (decimal)\n"
    "  database      the graph text file\n"
    "  database.idb  the graph file to write\n"
    "  database.idx  the overlay file to write\n"
    "  --accel FILE  also write the acceleration file for OVquery --accel\n"
    "  -j N          threads for --accel (0: one per core, at most 256); -jN also works\n"
    "  --quiet       leave out the statistics and timing lines (failures still appear)\n"
    "  --max-steps N search steps one containment test of --accel may take (default\n"
    "                10000000, 0: unlimited); a pair that runs out is left out of the\n"
    "                order (queries test that graph itself) and counted on standard error\n"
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

constexpr uint64_t kMaxThreads = 256;

// The index files of the run, written to their temporary paths; an input or
// output failure is returned.
ov::MaybeError buildIndex(int32_t databaseSize, const char* database, ov::StagedOutputs& outputs,
                          bool quiet) {
    ov::IndexBuilder builder;
    builder.console.on = !quiet;
    if (ov::MaybeError e = ov::loadDatabase(builder, databaseSize, database)) return e;
    ov::runIntegration(builder);
    builder.console.print("vldb Starting Writing Index .... \n");
    return ov::writeIndex(builder, outputs.writePath(0), outputs.writePath(1));
}

// Loads the index pair just written, builds the containment order of its
// graphs on threads threads and writes the acceleration file to accelPath.
// Pairs left undecided by the step budget go to undecided.
ov::MaybeError buildAccel(const char* idbPath, const char* idxPath, const char* accelPath,
                          int32_t threads, uint64_t maxSteps, bool quiet, int64_t& undecided) {
    const auto start = std::chrono::steady_clock::now();
    ov::LoadedIndex loaded;
    if (ov::MaybeError e = loaded.load(idxPath, idbPath)) return e;
    const ov::QueryIndex& index = loaded.index();
    ov::AccelHierarchy order;
    ov::AccelBuildStats stats;
    ov::buildAccelHierarchy(loaded.prepared(), threads, order, stats, maxSteps);
    undecided = stats.undecided;
    if (order.childNum > INT32_MAX)
        return ov::formatError(accelPath, "acceleration file", -1, 0,
                               "more containment pairs than a 32-bit count holds");
    const std::vector<int32_t> values = ov::accelFileValues(
        order, index.unikEdgeNum, ov::accel::graphTableDigest(index.graphTable));
    if (ov::MaybeError e = ov::writeAccelFile(accelPath, values)) return e;
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!quiet)
        printf("accel: %d graphs in %lld classes, %lld covering pairs, %lld containment tests, "
               "%.2f s\n",
               index.databaseSize, static_cast<long long>(stats.classes),
               static_cast<long long>(order.childNum), static_cast<long long>(stats.tests), secs);
    return std::nullopt;
}

// The whole run after the command line.
ov::MaybeError run(int32_t databaseSize, const char* database, const char* accelPath,
                   int32_t threads, uint64_t maxSteps, bool quiet, int64_t& undecided,
                   ov::StagedOutputs& outputs, clock_t start) {
    if (ov::MaybeError e = buildIndex(databaseSize, database, outputs, quiet)) return e;
    if (accelPath) {
        if (ov::MaybeError e = buildAccel(outputs.writePath(0), outputs.writePath(1),
                                          outputs.writePath(2), threads, maxSteps, quiet, undecided))
            return e;
    }
    std::string reason;
    if (!outputs.commit(reason))
        return ov::formatError("OVindex", "", -1, 0, reason, ov::ErrorKind::io);
    if (!quiet) {
        printf("vldb Finished Writing Index .... \n");
        printf("vldb Time: %lu\n", static_cast<unsigned long>(clock() - start));
    }
    return std::nullopt;
}

} // namespace

int main(int argc, char** argv) {
    // --help anywhere runs nothing, as in OVquery.
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--help") == 0) {
            printf("%s%s", kHelpUsage, kHelp);
            return 0;
        }
    }
    const char* accelPath = nullptr;
    uint64_t threads = 1;
    uint64_t maxSteps = ov::kDefaultMaxSteps;
    bool quiet = false;
    std::vector<char*> args;
    bool option = false;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--accel") == 0) {
            if (i + 1 >= argc) return fail("OVindex: --accel needs a file name");
            accelPath = argv[++i];
        } else if (strcmp(argv[i], "--quiet") == 0) {
            quiet = true;
        } else if (strncmp(argv[i], "-j", 2) == 0) {
            // -j N or -jN
            const char* value = argv[i][2] ? argv[i] + 2 : (i + 1 < argc ? argv[++i] : "");
            if (!ov::parseDecimalArg(value, kMaxThreads, &threads))
                return fail(std::string("OVindex: -j takes a number of threads from 0 (one per "
                                        "core) to 256, not '") +
                            value + "'");
            if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
        } else if (strcmp(argv[i], "--max-steps") == 0) {
            if (i + 1 >= argc || !ov::parseDecimalArg(argv[i + 1], UINT64_MAX, &maxSteps))
                return fail(std::string("OVindex: --max-steps takes a decimal number of steps (0: "
                                        "unlimited), not '") +
                            (i + 1 < argc ? argv[i + 1] : "") + "'");
            ++i;
        } else {
            option |= isOption(argv[i]);
            args.push_back(argv[i]);
        }
    }
    if (args.size() != 4 || option) {
        printf("%s", kUsage);
        return 1;
    }
    uint64_t databaseSize = 0;
    if (!ov::parseDecimalArg(args[0], INT32_MAX, &databaseSize))
        return fail(std::string("OVindex: databaseSize must be a decimal number from 0 to ") +
                    std::to_string(INT32_MAX) + ", not '" + args[0] + "'");
    std::vector<ov::FileRole> roles = {{args[1], "database", false},
                                       {args[2], "database.idb", true},
                                       {args[3], "database.idx", true}};
    if (accelPath) roles.push_back({accelPath, "--accel", true});
    const std::string conflict = ov::sameFileConflict(roles);
    if (!conflict.empty()) return fail("OVindex: " + conflict);

    ov::StagedOutputs outputs;
    std::vector<const char*> outs = {args[2], args[3]};
    if (accelPath) outs.push_back(accelPath);
    for (const char* path : outs) {
        std::string reason;
        if (!outputs.stage(path, reason)) {
            printf("Output File %s cannot be opened. Program aborted.\n", path);
            return fail(reason);
        }
    }
    const clock_t start = clock();
    ov::MaybeError failure;
    int64_t undecided = 0;
    try {
        failure = run(static_cast<int32_t>(databaseSize), args[1], accelPath,
                      static_cast<int32_t>(threads), maxSteps, quiet, undecided, outputs, start);
    } catch (const ov::ErrorException& e) {
        failure = e.error; // the heap exhausted or a failed internal check
    }
    if (failure) {
        failure->file = outputs.outputNamed(failure->file);
        ov::printError(*failure);
        return 1;
    }
    if (!quiet) printf("All mem freed \n");
    fflush(stdout);
    if (undecided > 0)
        fprintf(stderr,
                "OVindex: %lld containment pairs undecided within %llu steps each (--max-steps); "
                "left out of the acceleration order, where queries test those graphs themselves\n",
                static_cast<long long>(undecided), static_cast<unsigned long long>(maxSteps));
    return 0;
}
