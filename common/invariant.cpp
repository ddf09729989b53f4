/*
 * Formats a printf-style message into a 512-byte buffer, cutting longer text to 511 characters,
 * and makes it an internal error that is either returned or thrown inside ErrorException.
 */
#include "common/invariant.h"

#include <cstdarg>
#include <cstdio>

namespace ov {

namespace {

Error bugErrorV(const char* fmt, va_list ap) {
    char text[512];
    vsnprintf(text, sizeof text, fmt, ap);
    return internalError(text);
}

} // namespace

Error bugError(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    Error e = bugErrorV(fmt, ap);
    va_end(ap);
    return e;
}

void throwBug(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    Error e = bugErrorV(fmt, ap);
    va_end(ap);
    throw ErrorException(std::move(e));
}

} // namespace ov
