/*
 * Converts the digits from left to right in 64 bits and stores the result only after the whole
 * text has passed, so a refused text leaves *value untouched.
 */
#include "common/decimal_arg.h"

namespace ov {

bool parseDecimalArg(const char* text, uint64_t max, uint64_t* value) {
    if (!*text) return false;
    uint64_t n = 0;
    for (const char* c = text; *c; ++c) {
        if (*c < '0' || *c > '9') return false;
        const uint64_t digit = static_cast<uint64_t>(*c - '0');
        if (n > (max - digit) / 10) return false;
        n = n * 10 + digit;
    }
    *value = n;
    return true;
}

} // namespace ov
