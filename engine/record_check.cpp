/*
 * Has graphRecordProblem examine a record and, when it returns a problem text, throws that with
 * the caller's file and line.
 */
#include "engine/record_check.h"

#include "engine/index_loader.h"

#include "common/invariant.h"

#include <vector>

namespace ov {

void assertCanonical(const GraphRecord& r, const char* what, const char* file, int line) {
    std::vector<int32_t> work;
    if (const char* problem = graphRecordProblem(r, work))
        throwBug("%s:%d: %s is not a canonical record: %s", file, line, what, problem);
}

} // namespace ov
