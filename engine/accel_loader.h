// Loads and checks the acceleration file of an index pair (layout in
// common/accel_format.h).
#pragma once

#include "common/error.h"
#include "engine/accel_hierarchy.h"
#include "engine/candidate_filter.h"
#include "engine/index_loader.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ov {

// Reads the file at path into values (whole 32-bit values, host order): no
// more than its header's counts give, and, when databaseSize is not -1, only
// for an index of databaseSize graphs. A file whose length differs from its
// counts is refused; a header that is short or not of this version is read
// alone, for loadAccel to refuse.
MaybeError readAccelValues(const char* path, std::vector<int32_t>& values,
                           int32_t databaseSize = -1);

// Rebuilds into h the order that values hold, for the loaded index and its
// candidate index. Every count is checked against the number of values, the
// checksum against the values, the graph digest against the index (a file
// built for other graphs is refused), every id against databaseSize and
// every child against its parent: a representative smaller in size that is
// not excluded by the counts. The first fault is returned, as
// "<path>: acceleration file: <what>".
MaybeError loadAccel(const std::vector<int32_t>& values, const QueryIndex& index,
                     const CandidateIndex& candidates, const char* path, AccelHierarchy& h);

} // namespace ov
