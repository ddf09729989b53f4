// Reads the database text file into canonical records and registers every
// graph's edge types. Bad input is returned as an Error naming the file, the
// graph and its line; nothing is printed then.
#pragma once

#include "builder/index_builder.h"
#include "common/error.h"

#include <functional>
#include <string>

namespace ov {

MaybeError loadDatabase(IndexBuilder& b, int32_t databaseSize, const char* path);
// Called with the parser after each graph it read, e.g. for its lastOrder().
using GraphVisitor = std::function<void(const GraphParser&)>;

// The same for a graph text held in memory, named name in messages; each
// graph taken is shown to eachGraph when one is given.
MaybeError loadDatabaseText(IndexBuilder& b, int32_t databaseSize, std::string text,
                            const char* name, const GraphVisitor& eachGraph = {});

} // namespace ov
