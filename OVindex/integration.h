// The database integration pass: lays every database graph onto the overlay
// graph in file order and fills the posting lists.
#pragma once

#include "OVindex/index_builder.h"

namespace ov {

void runIntegration(IndexBuilder& b);

} // namespace ov
