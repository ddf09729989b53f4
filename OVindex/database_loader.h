// Reads the database text file into canonical records and registers every
// graph's edge types. Any bad input stops the program with a one-line message.
#pragma once

#include "OVindex/index_builder.h"

namespace ov {

void loadDatabase(IndexBuilder& b, int32_t databaseSize, const char* path);

} // namespace ov
