/*
 * Provides writeIndex, which returns at once and leaves its arguments untouched.
 */
#include "OVindex/index_writer.h"

namespace ov {

void writeIndex(IndexBuilder&, const char*, const char*) {}

} // namespace ov
