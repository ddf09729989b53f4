/*
 * Builds Error values and turns them into one line of text. The factories fill in the fields their
 * kind of failure needs, and message() chooses the wording from them: by step first, then by kind,
 * and otherwise in the general form with file, unit, position and line. printError() sends that
 * line to the stream onStdout() selects.
 */
#include "common/error.h"

#include <cstdio>
#include <cstring>

namespace ov {

std::string Error::message() const {
    // These five texts are contracts of the programs' console output: keep
    // them byte for byte.
    switch (step) {
    case IoStep::openInput:
        return "Input File " + file + " cannot be opened. Program aborted.";
    case IoStep::openOutput:
        return "Output File " + file + " cannot be opened. Program aborted.";
    case IoStep::read:
        return std::string("Error reading from input file. Abort!: ") + strerror(sysError);
    case IoStep::write:
        return std::string("Error writing the output file. Abort!: ") + file + ": " +
               strerror(sysError);
    case IoStep::none:
        break;
    }
    // An I/O step has already returned its text above, so the what that ioError() sets does not
    // show up in the message.
    if (kind == ErrorKind::internal) return "bug: " + what;
    if (kind == ErrorKind::memory)
        return "Out of memory: cannot allocate " + std::to_string(bytes) +
               " bytes. Program aborted.";
    std::string s = file;
    if (!unit.empty()) s.append(": ").append(unit);
    if (position >= 0) s.append(" ").append(std::to_string(position));
    if (line > 0) s.append(" (line ").append(std::to_string(line)).append(")");
    return s.append(": ").append(what);
}

Error formatError(std::string file, std::string unit, int64_t position, int64_t line,
                  std::string what, ErrorKind kind) {
    Error e;
    e.kind = kind;
    e.file = std::move(file);
    e.unit = std::move(unit);
    e.position = position;
    e.line = line;
    e.what = std::move(what);
    return e;
}

namespace {

Error ioError(const std::string& path, IoStep step, int sysError, const char* what) {
    Error e;
    e.kind = ErrorKind::io;
    e.file = path;
    e.step = step;
    e.sysError = sysError;
    e.what = what;
    return e;
}

} // namespace

Error inputOpenError(const std::string& path, int sysError) {
    return ioError(path, IoStep::openInput, sysError, "cannot be opened");
}

Error outputOpenError(const std::string& path, int sysError) {
    return ioError(path, IoStep::openOutput, sysError, "cannot be opened");
}

Error readError(const std::string& path, int sysError) {
    return ioError(path, IoStep::read, sysError, "read failed");
}

Error writeError(const std::string& path, int sysError) {
    return ioError(path, IoStep::write, sysError, "write failed");
}

// For this kind message() reports bytes; what is not part of its text.
Error outOfMemory(size_t bytes) {
    Error e;
    e.kind = ErrorKind::memory;
    e.bytes = bytes;
    e.what = "out of memory";
    return e;
}

Error internalError(std::string what) {
    Error e;
    e.kind = ErrorKind::internal;
    e.what = std::move(what);
    return e;
}

void printErrorLine(const char* fmt, va_list ap) {
    // Statistics still buffered must come out ahead of the failure line, hence the flush before
    // writing to the other stream.
    fflush(stdout);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
}

void printError(const Error& e) {
    fflush(stdout);
    FILE* out = e.onStdout() ? stdout : stderr;
    fputs(e.message().c_str(), out);
    fputc('\n', out);
    fflush(out);
    // The fixed text of an open failure carries no system reason, so it follows separately; a
    // sysError of 0 means there is none to tell.
    if (e.onStdout() && e.sysError != 0)
        fprintf(stderr, "%s: %s\n", e.file.c_str(), strerror(e.sysError));
}

} // namespace ov
