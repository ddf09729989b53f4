// Writes the graph file and the overlay file and prints the index statistics.
// A file that cannot be opened or written ends the writing there and is
// returned; the console lines printed up to that point stay.
#pragma once

#include "builder/index_builder.h"
#include "common/error.h"

#include <string>

namespace ov {

MaybeError writeIndex(IndexBuilder& b, const char* idbPath, const char* idxPath);
// The same into memory: the bytes of the two files, nothing written to disk.
MaybeError writeIndexToMemory(IndexBuilder& b, std::string& idbBytes, std::string& idxBytes);

} // namespace ov
