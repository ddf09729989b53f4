// The command line of OVquery: options, then the four paths.
#pragma once

#include "common/step_budget.h"

#include <cstdint>
#include <string>

namespace ov {

inline constexpr long kMaxThreads = 256;

extern const char* const kQueryUsage;
extern const char* const kQueryHelp;

struct QueryCommand {
    long threads = 0; // 0: the query loop runs on the calling thread
    bool keepGoing = false;
    bool quiet = false;                   // --quiet: no statistics or timing lines
    uint64_t maxSteps = kDefaultMaxSteps; // 0: unlimited
    const char* accelPath = nullptr;      // --accel: the acceleration file, if any
    const char* idbPath = nullptr;
    const char* idxPath = nullptr;
    const char* queryPath = nullptr;
    const char* answerPath = nullptr;
};

enum class CommandParse {
    run,   // cmd is complete
    help,  // --help: print kQueryUsage and kQueryHelp on standard output, status 0
    usage, // missing, extra or unknown arguments: print kQueryUsage, status 1
    bad    // an option's value is wrong: one line in error, status 1
};

CommandParse parseQueryCommand(int argc, char** argv, QueryCommand& cmd, std::string& error);

} // namespace ov
