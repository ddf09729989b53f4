// The one error value of both programs and their tools: what went wrong with
// an input or output file, where, and of which kind, or which internal check
// failed. Library code returns it (or, inside a writer's loop, an allocation
// or a pass deep in the builder or the engine, throws it as ErrorException to
// the entry point that returns it); only the programs' mains print it.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

namespace ov {

enum class ErrorKind {
    format,    // the text or the index breaks its format
    limit,     // a graph exceeds a size limit
    truncated, // a file ends early
    io,        // a file cannot be opened, read or written
    memory,    // the heap is exhausted
    internal,  // a consistency check of the code's own state failed: a bug
};

// The I/O failures whose console texts are fixed.
enum class IoStep { none, openInput, openOutput, read, write };

struct Error {
    ErrorKind kind = ErrorKind::format;
    std::string file;
    std::string unit;      // "graph", "query", an index section; empty when none
    int64_t position = -1; // which unit: graph, query or section number; -1 when none
    int64_t line = 0;      // line of a text file, 0 when none
    std::string what;
    IoStep step = IoStep::none;
    int sysError = 0; // errno of an I/O failure
    size_t bytes = 0; // the allocation that failed

    // The one-line message, e.g. "db.txt: graph 3 (line 17): blank line".
    std::string message() const;
    // Open failures are told on standard output, everything else on standard error.
    bool onStdout() const { return step == IoStep::openInput || step == IoStep::openOutput; }
};

using MaybeError = std::optional<Error>;

Error formatError(std::string file, std::string unit, int64_t position, int64_t line,
                  std::string what, ErrorKind kind = ErrorKind::format);
// sysError: errno of the failed open, told on standard error after the line.
Error inputOpenError(const std::string& path, int sysError);
Error outputOpenError(const std::string& path, int sysError);
Error readError(const std::string& path, int sysError);
Error writeError(const std::string& path, int sysError);
Error outOfMemory(size_t bytes);
// A failed consistency check; its message is "bug: <what>".
Error internalError(std::string what);

// Carries an Error out of code that cannot return it at every step (a
// writer's loop, an allocation) to the entry point that returns it.
class ErrorException : public std::exception {
  public:
    explicit ErrorException(Error e) : error(std::move(e)), text(error.message()) {}
    const char* what() const noexcept override { return text.c_str(); }
    Error error;

  private:
    std::string text;
};

// One line on standard error after whatever standard output holds: the
// messages of the programs' own checks (command line, consistency).
void printErrorLine(const char* fmt, va_list ap);

// Prints the message on its stream, after whatever standard output holds; an
// open failure adds "<path>: <system's reason>" on standard error.
void printError(const Error& e);

} // namespace ov
