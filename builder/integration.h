// The database integration pass: lays every database graph onto the overlay
// graph in file order, raising the overlay edges it maps onto and adding the
// rest as new structure, and fills the posting lists.
#pragma once

#include "builder/index_builder.h"
#include "builder/mapping_search.h"

namespace ov {

void runIntegration(IndexBuilder& b);

} // namespace ov
