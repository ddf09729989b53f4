/*
 * Runs integration as one step, the initialisation of the builder's overlay graph.
 */
#include "OVindex/integration.h"

namespace ov {

void runIntegration(IndexBuilder& b) { b.ov.initialise(); }

} // namespace ov
