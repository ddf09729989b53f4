// Debug-build check of the records that reach the query code. The filters and
// the containment test index by a record's own counts and rely on its
// canonical order (label groups, vertex order, edge order, incident lists,
// edge types); a record that breaks it would make them read out of bounds.
// Without NDEBUG (the sanitizer build among others) such a record ends the
// query or the build with an internal error naming the rule it breaks; with
// NDEBUG the check costs nothing.
#pragma once

#include "common/graph_record.h"

namespace ov {

// Throws ErrorException with the internal error "bug: <file>:<line>: <what>
// is not a canonical record: <rule>" when r breaks a rule.
void assertCanonical(const GraphRecord& r, const char* what, const char* file, int line);

} // namespace ov

#ifdef NDEBUG
#define OV_ASSERT_CANONICAL(record, what) ((void)0)
#else
#define OV_ASSERT_CANONICAL(record, what) ::ov::assertCanonical(record, what, __FILE__, __LINE__)
#endif
