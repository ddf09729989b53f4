// Consistency checks of the builder's and the query engine's own state. A
// failed check is a bug, never bad input: it ends the pass with an error of
// kind internal ("bug: <text>"), which travels up like any other error; the
// library never prints it and never ends the process.
#pragma once

#include "common/error.h"

namespace ov {

// The internal error "bug: <text>".
Error bugError(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Throws ErrorException carrying bugError(fmt, ...), for checks inside
// passes that return no error value.
[[noreturn]] void throwBug(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

} // namespace ov
