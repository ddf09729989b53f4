// Reads the database text file into canonical records and registers every
// graph's edge types. Bad input is returned as an Error naming the file, the
// graph and its line; nothing is printed then.
#pragma once

#include "builder/index_builder.h"
#include "common/error.h"

#include <string>

namespace ov {

MaybeError loadDatabase(IndexBuilder& b, int32_t databaseSize, const char* path);
// The same for a graph text held in memory, named name in messages.
MaybeError loadDatabaseText(IndexBuilder& b, int32_t databaseSize, std::string text,
                            const char* name);

} // namespace ov
