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
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    fflush(stdout);
    fprintf(stderr, "bug: %s\n", text);
    exit(1);
}

} // namespace ov
