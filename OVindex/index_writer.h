// Writes the graph file and the overlay file and prints the index statistics.
#pragma once

#include "OVindex/index_builder.h"

namespace ov {

void writeIndex(IndexBuilder& b, const char* idbPath, const char* idxPath);

} // namespace ov
