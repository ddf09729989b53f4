// What the benchmark programs share: their way of stopping on a failure.
#pragma once

#include "common/console.h"
#include "common/error.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace ovbench {

// One line on standard error, exit status 1.
[[noreturn]] inline void die(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
inline void die(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    ov::Console{}.errorLine(fmt, ap);
    va_end(ap);
    exit(1);
}

[[noreturn]] inline void die(const ov::Error& e) {
    ov::Console{}.error(e);
    exit(1);
}

} // namespace ovbench
