// The default step budget of one containment test (placements and retreats
// of the backtracking search), for OVquery's and OVindex's --max-steps: far
// above what any test on molecule or synthetic benchmark data takes.
#pragma once

#include <cstdint>

namespace ov {

inline constexpr uint64_t kDefaultMaxSteps = 10000000;

} // namespace ov
