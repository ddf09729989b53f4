// The input file both readers share, the binary index reader and the binary
// writer. Every byte of file data in both programs passes through these (the
// graph text through GraphSource, which reads an InputFile).
#pragma once

#include "common/error.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace ov {

inline constexpr size_t kIoBufferBytes = 1048576;          // the 1 MB buffer
inline constexpr size_t kTextReadMax = kIoBufferBytes - 1; // leaves room for the terminator
inline constexpr size_t kWritePiece = 30000;               // largest single fwrite
inline constexpr size_t kFlushThresholdValues = 0x30000;   // flush check for bounded records
inline constexpr int32_t kDirectReadValues = 0x40000; // getArray reads past the buffer from here

// One-word little-endian read and write on a stream, whatever the host's byte order.
bool getWord(FILE* f, int32_t* v);
bool putWord(FILE* f, int32_t v);

inline int32_t fromLittle(int32_t v) {
    if constexpr (std::endian::native == std::endian::big)
        return static_cast<int32_t>(__builtin_bswap32(static_cast<uint32_t>(v)));
    return v;
}
inline int32_t toLittle(int32_t v) {
    return fromLittle(v);
}

// A file opened for reading. A read that fails marks the end of the data and
// keeps the failure, which the reader reports in place of what it would have
// said about the short data.
class InputFile {
  public:
    InputFile() = default;
    ~InputFile() { close(); }
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    MaybeError open(const char* path);
    // Opens a text held in memory (it must outlive the reads), named name in messages.
    MaybeError openMemory(const char* data, size_t size, const char* name);
    // Reads up to n bytes; fewer only at the end of the file or on a failure.
    size_t read(void* dst, size_t n);
    // True when no byte is left (a full read may end exactly at the end).
    bool endsHere();
    // False when the stream reports an error on closing.
    bool close();

    bool atEnd() const { return ended; }
    const MaybeError& failure() const { return readFailure; }
    const std::string& path() const { return name; }
    FILE* stream() const { return file; }
    // The size of a regular file, -1 for anything else.
    int64_t size() const;

  private:
    FILE* file = nullptr;
    bool ended = false;
    MaybeError readFailure;
    std::string name;
};

// Collects 32-bit values and writes them in pieces of at most 30000 bytes. A
// file that cannot be opened, written or closed throws ErrorException (the
// writer's callers return it as an Error at their entry points).
class BufferedFileWriter {
  public:
    BufferedFileWriter() = default;
    ~BufferedFileWriter();
    BufferedFileWriter(const BufferedFileWriter&) = delete;
    BufferedFileWriter& operator=(const BufferedFileWriter&) = delete;

    FILE* file = nullptr;
    int32_t* begin = nullptr; // owner supplies kIoBufferBytes bytes
    int32_t* cursor = nullptr;

    void attach(void* buf) { begin = cursor = static_cast<int32_t*>(buf); }
    void open(const char* path);
    // Writes into a buffer in memory instead, named name in messages; close()
    // then leaves the bytes in *data (malloc'ed, the caller frees them) and *size.
    void openMemory(char** data, size_t* size, const char* name);
    // One value straight to the stream, bypassing the buffer.
    void putWordDirect(int32_t v);
    void putInt(int32_t v) { *cursor++ = toLittle(v); }
    size_t bufferedValues() const { return static_cast<size_t>(cursor - begin); }
    void flush(size_t len);
    void flushAll() { flush(bufferedValues() * 4); }
    // Bounded records: flush once more than 0x30000 values are buffered.
    void flushCheck() {
        if (bufferedValues() > kFlushThresholdValues) flushAll();
    }
    void putArray(const int32_t* p, size_t n);
    // Writes values straight to the stream, bypassing the buffer.
    void writeDirect(const int32_t* p, size_t n);
    void close();

  private:
    [[noreturn]] void failed();
    void writePieces(const char* p, size_t len);
    std::string path;
};

// Reads a binary index file in whole 32-bit values. Short data is reported
// to the caller (false), which names the file and section.
class IndexFileReader {
  public:
    InputFile input;
    int32_t lastCount = 0;
    int32_t* buffer = nullptr; // owner supplies kIoBufferBytes bytes
    int32_t* cursor = nullptr;
    int32_t* end = nullptr;
    bool partialTail = false; // the file ended inside a 32-bit value

    void attach(void* buf) { buffer = cursor = end = static_cast<int32_t*>(buf); }
    // Opens the file with an empty buffer.
    MaybeError open(const char* p);
    // A stream whose size is not known in advance (a pipe, a FIFO, a
    // terminal) is read to its end into copy, as its data arrives, and then
    // read from there, so that its size is known; a regular file is read as
    // it is. copy must outlive the reads.
    MaybeError openSized(const char* p, std::string& copy);
    // Opens bytes held in memory (they must outlive the reads), named name in messages.
    MaybeError openMemory(const char* data, size_t size, const char* name);
    const std::string& path() const { return input.path(); }
    // A read that failed: the short data it left is not the file's.
    const MaybeError& readFailure() const { return input.failure(); }
    void refill();
    size_t remaining() const { return static_cast<size_t>(end - cursor); }
    void ensure(size_t n) {
        if (remaining() < n) refill();
    }
    // Copies n values; false when the file ends first.
    bool getArray(int32_t* dst, size_t n);
    // Passes over n values without keeping them; false when the file ends first.
    bool skip(uint64_t n);
    // True once every byte of the file has been consumed.
    bool exhausted();
    // False when the stream reports an error on closing.
    bool close() { return input.close(); }

  private:
    size_t readRaw(void* dst, size_t bytes);
};

} // namespace ov
