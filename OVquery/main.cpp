// OVquery: answers supergraph containment queries against the index files
// written by OVindex.
//
//   OVquery [-j N] [--keep-going] [--max-steps N] [--accel FILE]
//           database.idb database.idx queryFile queryAnswer
//
// --accel FILE walks the containment order of the acceleration file that
// OVindex --accel wrote for the index pair: the same answers with fewer
// containment tests.
//
// The answer file is written under a temporary name and renamed into place
// only when the run has succeeded: a failed or interrupted run leaves the
// answer path as it was.
//
// --quiet leaves out the statistics and timing lines on standard output; the
// messages of failures, skipped queries and undecided pairs still appear.
#include "OVquery/command_line.h"
#include "engine/query_processor.h"

#include "common/console.h"
#include "common/error.h"
#include "common/file_roles.h"
#include "common/staged_outputs.h"

#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace {

// Standard output sent to /dev/null while alive (the statistics line the
// query loop prints), then restored; the run's failures are printed after it.
class SilencedStdout {
  public:
    explicit SilencedStdout(bool on) {
        if (!on) return;
        fflush(stdout);
        saved = dup(1);
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (saved < 0 || null < 0 || dup2(null, 1) < 0) restore();
        if (null >= 0) close(null);
    }
    ~SilencedStdout() { restore(); }
    SilencedStdout(const SilencedStdout&) = delete;
    SilencedStdout& operator=(const SilencedStdout&) = delete;

  private:
    int saved = -1;
    void restore() {
        if (saved < 0) return;
        fflush(stdout);
        dup2(saved, 1);
        close(saved);
        saved = -1;
    }
};

int fail(const std::string& line) {
    fflush(stdout);
    fprintf(stderr, "%s\n", line.c_str());
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    ov::QueryCommand cmd;
    std::string failure;
    switch (ov::parseQueryCommand(argc, argv, cmd, failure)) {
    case ov::CommandParse::help:
        printf("%s%s", ov::kQueryUsage, ov::kQueryHelp);
        return 0;
    case ov::CommandParse::usage:
        printf("%s", ov::kQueryUsage);
        return 1;
    case ov::CommandParse::bad:
        return fail(failure);
    case ov::CommandParse::run:
        break;
    }
    std::vector<ov::FileRole> roles = {{cmd.idbPath, "database.idb", false},
                                       {cmd.idxPath, "database.idx", false},
                                       {cmd.queryPath, "queryFile", false}};
    if (cmd.accelPath) roles.push_back({cmd.accelPath, "--accel", false});
    roles.push_back({cmd.answerPath, "queryAnswer", true});
    const std::string conflict = ov::sameFileConflict(roles);
    if (!conflict.empty()) return fail("OVquery: " + conflict);
    ov::StagedOutputs outputs;
    if (!outputs.stage(cmd.answerPath, failure)) {
        printf("Output File %s cannot be opened. Program aborted.\n", cmd.answerPath);
        return fail(failure);
    }
    ov::MaybeError error; // of an input or output file, or an internal check
    int64_t skipped = 0, undecided = 0;
    try {
        SilencedStdout silenced(cmd.quiet);
        ov::QueryProcessor processor;
        processor.setShowProgress(isatty(2));
        const int32_t threads = static_cast<int32_t>(cmd.threads);
        processor.setKeepGoing(cmd.keepGoing);
        ov::QueryOptions options;
        options.maxSteps = cmd.maxSteps;
        processor.setOptions(options);
        // The overlay file goes first: it holds the number of graph blocks.
        if (!processor.loadIndex(cmd.idxPath, cmd.idbPath) ||
            (cmd.accelPath && !processor.loadAccel(cmd.accelPath))) {
            error = processor.failure();
        } else {
            const clock_t start = clock();
            const char* answerPath = outputs.writePath(0);
            const bool ok = threads > 0
                                ? processor.runQueriesParallel(cmd.queryPath, answerPath, threads)
                                : processor.runQueries(cmd.queryPath, answerPath, 1);
            if (ok && outputs.commit(failure)) {
                if (!cmd.quiet)
                    printf("vldb Time: %lu\n", static_cast<unsigned long>(clock() - start));
            } else if (!ok) {
                error = processor.failure();
            }
            skipped = processor.skippedQueries();
            undecided = processor.undecidedPairs();
        }
    } catch (const ov::ErrorException& e) {
        error = e.error; // the heap exhausted or a failed internal check
    } catch (const std::system_error& e) {
        // The threads cannot be started (a process or memory limit).
        return fail(std::string("OVquery: cannot start the threads: ") + e.what());
    } catch (const std::bad_alloc&) {
        return fail("OVquery: out of memory");
    }
    if (error) {
        error->file = outputs.outputNamed(error->file);
        ov::Console{}.error(*error);
        return 1;
    }
    if (!failure.empty()) return fail(failure);
    if (!cmd.quiet) printf("All mem freed \n");
    fflush(stdout);
    if (skipped > 0)
        fprintf(stderr,
                "OVquery: %lld query graphs skipped (--keep-going); they have no answer record\n",
                static_cast<long long>(skipped));
    if (undecided > 0)
        fprintf(stderr,
                "OVquery: %lld pairs undecided within %llu steps each (--max-steps); written as "
                "not contained\n",
                static_cast<long long>(undecided), static_cast<unsigned long long>(cmd.maxSteps));
    return skipped > 0 ? 1 : undecided > 0 ? 2 : 0;
}
