// Where a run's lines go: the statistics on standard output (the programs'
// console output is a contract), notes, the progress line and failure
// messages on standard error. The programs and their file loops print only
// through a Console; the library keeps its Console off and prints nothing.
#pragma once

#include "common/error.h"

#include <cstdarg>

namespace ov {

class Console {
  public:
    bool on = true;

    // A statistics line (or part of one) on standard output.
    void print(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    // Text on standard error, flushed at once: notes and the progress line.
    void note(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    // One line on standard error after whatever standard output holds: the
    // messages of the programs' own checks (command line, consistency).
    void errorLine(const char* fmt, va_list ap);
    // The message of e on its stream, after whatever standard output holds;
    // an open failure adds "<path>: <system's reason>" on standard error.
    void error(const Error& e);
};

} // namespace ov
