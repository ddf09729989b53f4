// Buffered graph-text reader, binary index reader and binary writer. Every
// byte of file data in both programs passes through one of these.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace ov {

inline constexpr size_t kIoBufferBytes = 1048576;          // the 1 MB buffer
inline constexpr size_t kTextReadMax = kIoBufferBytes - 1; // leaves room for the terminator
inline constexpr size_t kWritePiece = 30000;               // largest single fwrite
inline constexpr size_t kFlushThresholdValues = 0x30000;   // flush check for bounded records
inline constexpr int32_t kDirectReadValues = 0x40000; // getArray reads past the buffer from here

// Fatal I/O errors: print the message and end the process with status 1.
// The open failures keep their line on standard output and add the system's
// reason (errno at the call) on standard error.
[[noreturn]] void fatalInputOpen(const char* path);
[[noreturn]] void fatalOutputOpen(const char* path);
[[noreturn]] void fatalRead();
[[noreturn]] void fatalWrite();
// Any other fatal condition: one line on standard error, exit status 1.
[[noreturn]] void fatalMessage(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Opens a file for reading; a directory is refused (nullptr, errno EISDIR).
FILE* openInput(const char* path);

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

// Reads a graph text file so that the buffer always ends on a whole graph.
class GraphFileReader {
  public:
    enum class RefillProblem { none, graphTooLarge, noHeader };

    FILE* file = nullptr;
    bool atEnd = false;
    int32_t lastCount = 0;
    char* buffer = nullptr; // owner supplies kIoBufferBytes bytes
    char* cursor = nullptr;
    char* limit = nullptr;
    char* dataEnd = nullptr;
    const char* path = "";
    RefillProblem problem = RefillProblem::none;

    void attach(char* buf) {
        buffer = buf;
        cursor = dataEnd = limit = buf;
    }
    void open(const char* p);
    void read(char* dst, size_t n);
    void refill();
    void close();
};

// Collects 32-bit values and writes them in pieces of at most 30000 bytes.
class BufferedFileWriter {
  public:
    FILE* file = nullptr;
    int32_t* begin = nullptr; // owner supplies kIoBufferBytes bytes
    int32_t* cursor = nullptr;

    void attach(void* buf) { begin = cursor = static_cast<int32_t*>(buf); }
    void open(const char* path);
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
    void writePieces(const char* p, size_t len);
};

// Reads a binary index file in whole 32-bit values. Short data is reported
// to the caller (false), which names the file and section.
class IndexFileReader {
  public:
    FILE* file = nullptr;
    bool atEnd = false;
    int32_t lastCount = 0;
    int32_t* buffer = nullptr; // owner supplies kIoBufferBytes bytes
    int32_t* cursor = nullptr;
    int32_t* end = nullptr;
    const char* path = "";
    bool partialTail = false; // the file ended inside a 32-bit value

    void attach(void* buf) { buffer = cursor = end = static_cast<int32_t*>(buf); }
    void open(const char* p);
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
    bool close();

  private:
    size_t readRaw(void* dst, size_t bytes);
};

} // namespace ov
