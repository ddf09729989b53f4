// Consistency checks of the builder's and the query engine's own state. A
// failed check is a bug, never bad input: reportBug tells it and goes on,
// fatalBug tells it and ends the process, the one function outside the
// programs' mains that does.
#pragma once

namespace ov {

// "bug: <text>" on standard output; the run goes on.
void reportBug(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// "bug: <text>" on standard error; exit status 1.
[[noreturn]] void fatalBug(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

} // namespace ov
