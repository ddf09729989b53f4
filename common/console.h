// Where the statistics lines of a run go: standard output for the programs
// (their console output is a contract), nowhere for the library.
#pragma once

#include <cstdarg>
#include <cstdio>

namespace ov {

class Console {
  public:
    bool on = true;

    void print(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        if (!on) return;
        va_list ap;
        va_start(ap, fmt);
        vprintf(fmt, ap);
        va_end(ap);
    }
};

} // namespace ov
