/*
 * Formats printf-style text and sends it to standard output or standard error; each call returns
 * at once while on is false. Failure lines flush standard output first, so that the two streams
 * read in order when they share a terminal.
 */
#include "common/console.h"

#include <cstdio>
#include <cstring>

namespace ov {

void Console::print(const char* fmt, ...) {
    if (!on) return;
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
}

void Console::note(const char* fmt, ...) {
    if (!on) return;
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fflush(stderr);
}

void Console::errorLine(const char* fmt, va_list ap) {
    if (!on) return;
    fflush(stdout);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
}

void Console::error(const Error& e) {
    if (!on) return;
    fflush(stdout);
    FILE* out = e.onStdout() ? stdout : stderr;
    fputs(e.message().c_str(), out);
    fputc('\n', out);
    fflush(out);
    if (e.onStdout() && e.sysError != 0)
        fprintf(stderr, "%s: %s\n", e.file.c_str(), strerror(e.sysError));
}

} // namespace ov
