/*
 * Stops the process when graphRecordProblem reports a problem, after printing the given file, line
 * and description; a record that passes has no effect.
 */
#include "OVquery/record_check.h"

#include "OVquery/index_loader.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace ov {

void assertCanonical(const GraphRecord& r, const char* what, const char* file, int line) {
    std::vector<int32_t> work;
    if (const char* problem = graphRecordProblem(r, work)) {
        fprintf(stderr, "%s:%d: %s is not a canonical record: %s\n", file, line, what, problem);
        abort();
    }
}

} // namespace ov
