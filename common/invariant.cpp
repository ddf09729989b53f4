#include "common/invariant.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace ov {

void reportBug(const char* fmt, ...) {
    fputs("bug: ", stdout);
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    fputc('\n', stdout);
}

void fatalBug(const char* fmt, ...) {
    fflush(stdout);
    fputs("bug: ", stderr);
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fputc('\n', stderr);
    exit(1);
}

} // namespace ov
