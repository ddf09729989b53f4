// Writes the acceleration file (layout in common/accel_format.h).
#pragma once

#include "common/error.h"
#include "engine/accel_hierarchy.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ov {

// The values of the file for order h of an index with unikEdgeNum edge
// types whose graphs have the given graphTableDigest.
std::vector<int32_t> accelFileValues(const AccelHierarchy& h, int32_t unikEdgeNum, uint64_t digest);

// Writes values to path, little-endian.
MaybeError writeAccelFile(const char* path, const std::vector<int32_t>& values);

} // namespace ov
