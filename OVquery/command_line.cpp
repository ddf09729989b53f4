/*
 * Turns the program's arguments into a QueryCommand and holds the usage and help texts.
 * parseQueryCommand walks argv once, accepts options before, between or after the paths, and stops
 * at the first --help, bad value or unknown option; error is set only for a bad value. cmd keeps
 * pointers into argv, and on a result other than run it may be half filled.
 */
#include "OVquery/command_line.h"

#include "common/decimal_arg.h"

#include <algorithm>
#include <cstring>
#include <thread>

namespace ov {

const char* const kQueryUsage = "usage: OVquery [-j N] [--keep-going] [--max-steps N] "
                                "[--accel FILE] database.idb database.idx queryFile queryAnswer \n";

// The limits 256 and 10000000 are typed into the text, so a change of kMaxThreads or of the
// default step count must be repeated here.
const char* const kQueryHelp =
    "\n"
    "  -j N            answer on N threads (0: one per core, at most 256); -jN also works\n"
    "  --keep-going    report a bad query graph on standard error, leave it without an\n"
    "                  answer record and answer the rest (exit status 1 if any was skipped)\n"
    "  --max-steps N   search steps one containment test may take (default 10000000,\n"
    "                  0: unlimited); a pair that runs out is written as not contained,\n"
    "                  reported on standard error, and the run ends with status 2\n"
    "  --accel FILE    walk the containment order of the acceleration file that\n"
    "                  OVindex --accel wrote for the index pair (the same answers)\n"
    "  --quiet         leave out the statistics and timing lines (messages of failures,\n"
    "                  skipped queries and undecided pairs still appear)\n"
    "  --help          print this help and exit\n"
    "\n"
    "Exit status: 0 complete, 1 failed (no file changed) or queries skipped,\n"
    "2 complete but some pairs undecided within the step budget.\n";

namespace {

// The thread count of -j: 0 to kMaxThreads, 0 meaning every core.
bool parseThreads(const char* text, long& threads) {
    uint64_t n = 0;
    if (!parseDecimalArg(text, kMaxThreads, &n)) return false;
    // hardware_concurrency may return 0 when the core count is unknown, hence the floor of 1. So
    // -j 0 never stores 0, the default that keeps the query loop on the calling thread.
    threads = n == 0 ? std::max(1u, std::thread::hardware_concurrency()) : static_cast<long>(n);
    return true;
}

bool isOption(const char* a) {
    // A lone "-" is not an option and is therefore taken as a path.
    return a[0] == '-' && a[1] != '\0';
}

} // namespace

CommandParse parseQueryCommand(int argc, char** argv, QueryCommand& cmd, std::string& error) {
    const char* paths[4] = {};
    int positional = 0;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (strcmp(a, "--help") == 0) return CommandParse::help;
        if (strcmp(a, "--keep-going") == 0) {
            cmd.keepGoing = true;
        } else if (strcmp(a, "--quiet") == 0) {
            cmd.quiet = true;
        } else if (strncmp(a, "-j", 2) == 0) {
            // -j8 carries its value in the same argument; a bare -j takes the next one whatever it
            // looks like, so in "-j --quiet" the text "--quiet" is read as the thread count.
            const char* value = a[2] ? a + 2 : (i + 1 < argc ? argv[++i] : nullptr);
            if (!value) {
                error = "OVquery: -j needs a number of threads (0 for one per core)";
                return CommandParse::bad;
            }
            if (!parseThreads(value, cmd.threads)) {
                error = "OVquery: -j takes a number of threads from 0 (one per core) to " +
                        std::to_string(kMaxThreads) + ", not '" + value + "'";
                return CommandParse::bad;
            }
        } else if (strcmp(a, "--accel") == 0) {
            if (i + 1 >= argc) {
                error = "OVquery: --accel needs a file name";
                return CommandParse::bad;
            }
            cmd.accelPath = argv[++i];
        } else if (strcmp(a, "--max-steps") == 0) {
            // i moves on only after the value has parsed, so the message can still quote argv[i +
            // 1]. A 0 is stored as it is and means unlimited.
            if (i + 1 >= argc || !parseDecimalArg(argv[i + 1], UINT64_MAX, &cmd.maxSteps)) {
                error = std::string("OVquery: --max-steps takes a decimal number of steps (0: "
                                    "unlimited), not '") +
                        (i + 1 < argc ? argv[i + 1] : "") + "'";
                return CommandParse::bad;
            }
            ++i;
        } else if (isOption(a) || positional == 4) {
            return CommandParse::usage;
        } else {
            paths[positional++] = a;
        }
    }
    if (positional != 4) return CommandParse::usage;
    cmd.idbPath = paths[0];
    cmd.idxPath = paths[1];
    cmd.queryPath = paths[2];
    cmd.answerPath = paths[3];
    return CommandParse::run;
}

} // namespace ov
