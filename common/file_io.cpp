/*
 * Moves bytes between files, or buffers in memory, and the 32-bit little-endian values of the
 * index. InputFile wraps a stream and remembers its end and its first failure; IndexFileReader
 * draws on it through a buffer that refill() tops up. BufferedFileWriter gathers values between
 * begin and cursor and passes them to the stream when flushed. Reader and writer both need
 * attach() with a buffer before values pass through them. Reading failures are kept for the caller
 * to ask about, while writing failures are thrown.
 */
#include "common/file_io.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <vector>

namespace ov {

bool getWord(FILE* f, int32_t* v) {
    uint8_t b[4];
    // The value is assembled byte by byte, so the host's order plays no part: bytes 01 02 00 00
    // give 1 + 2 * 256 = 513. A short read leaves *v untouched.
    if (fread(b, 1, 4, f) != 4) return false;
    *v = static_cast<int32_t>(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 |
                              uint32_t(b[3]) << 24);
    return true;
}

bool putWord(FILE* f, int32_t v) {
    uint32_t u = static_cast<uint32_t>(v);
    uint8_t b[4] = {uint8_t(u), uint8_t(u >> 8), uint8_t(u >> 16), uint8_t(u >> 24)};
    return fwrite(b, 1, 4, f) == 4;
}

// ---- InputFile ----

MaybeError InputFile::open(const char* p) {
    close();
    name = p;
    ended = false;
    readFailure.reset();
    file = fopen(p, "rb");
    if (!file) return inputOpenError(p, errno);
    // A directory opens on some systems and fails at the first read: refused here.
    struct stat st;
    if (fstat(fileno(file), &st) == 0 && S_ISDIR(st.st_mode)) {
        fclose(file);
        file = nullptr;
        // fopen() succeeded, so errno holds no reason; it is given explicitly.
        return inputOpenError(p, EISDIR);
    }
    return std::nullopt;
}

MaybeError InputFile::openMemory(const char* data, size_t size, const char* n) {
    close();
    name = n;
    ended = false;
    readFailure.reset();
    // fmemopen refuses an empty buffer on some C libraries: an empty text is
    // a file that is at its end from the start.
    static const char empty = '\0';
    file = fmemopen(const_cast<char*>(size ? data : &empty), size ? size : 1, "rb");
    if (!file) return inputOpenError(n, errno);
    // The substitute byte must not be delivered as data: with ended set, read() returns 0 before
    // touching the stream.
    if (size == 0) ended = true;
    return std::nullopt;
}

size_t InputFile::read(void* dst, size_t n) {
    if (ended || n == 0) return 0;
    const size_t got = fread(dst, 1, n, file);
    // Fewer bytes mean either the end or a failure. Both set ended, so later calls return 0 and
    // the failure stays as recorded.
    if (got < n) {
        if (ferror(file)) readFailure = readError(name, errno);
        ended = true;
    }
    return got;
}

bool InputFile::endsHere() {
    if (ended) return true;
    // A read that got exactly what it asked for has not noticed the end yet, so one byte is tried
    // and put back.
    const int next = fgetc(file);
    if (next != EOF) {
        ungetc(next, file);
        return false;
    }
    if (ferror(file)) readFailure = readError(name, errno);
    ended = true;
    return true;
}

bool InputFile::close() {
    if (!file) return true;
    // Asked before fclose(), after which the stream may no longer be used.
    const bool streamError = ferror(file) != 0;
    const bool closed = fclose(file) == 0;
    file = nullptr;
    return closed && !streamError;
}

int64_t InputFile::size() const {
    struct stat st;
    // A stream from fmemopen() has no file descriptor, so text held in memory gives -1 too.
    if (!file || fileno(file) < 0 || fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    return st.st_size;
}

// ---- BufferedFileWriter ----

BufferedFileWriter::~BufferedFileWriter() {
    if (file) fclose(file);
}

void BufferedFileWriter::open(const char* p) {
    path = p;
    file = fopen(p, "wb");
    if (!file) throw ErrorException(outputOpenError(p, errno));
    cursor = begin;
}

void BufferedFileWriter::openMemory(char** data, size_t* size, const char* name) {
    path = name;
    file = open_memstream(data, size);
    if (!file) throw ErrorException(outputOpenError(name, errno));
    cursor = begin;
}

void BufferedFileWriter::failed() {
    // Saved first because fclose() may change errno. Setting file to null then keeps the
    // destructor from closing the stream twice.
    const int sysError = errno;
    fclose(file);
    file = nullptr;
    throw ErrorException(writeError(path, sysError));
}

void BufferedFileWriter::putWordDirect(int32_t v) {
    if (!putWord(file, v)) failed();
}

void BufferedFileWriter::writePieces(const char* p, size_t len) {
    while (len > 0) {
        // 70000 bytes go out as 30000, 30000 and 10000. If a full piece is written only in part,
        // the loop continues from where it stopped; only a count of 0 is a failure there.
        if (len > kWritePiece) {
            size_t w = fwrite(p, 1, kWritePiece, file);
            if (w == 0) failed();
            p += w;
            len -= w;
        } else {
            if (fwrite(p, 1, len, file) != len) failed();
            return;
        }
    }
}

void BufferedFileWriter::flush(size_t len) {
    writePieces(reinterpret_cast<const char*>(begin), len);
    cursor = begin;
}

void BufferedFileWriter::writeDirect(const int32_t* p, size_t n) {
    if constexpr (std::endian::native == std::endian::big) {
        std::vector<int32_t> tmp(p, p + n);
        for (auto& v : tmp)
            v = toLittle(v);
        writePieces(reinterpret_cast<const char*>(tmp.data()), n * 4);
    } else {
        writePieces(reinterpret_cast<const char*>(p), n * 4);
    }
}

void BufferedFileWriter::putArray(const int32_t* p, size_t n) {
    // Up to 7499 values (29996 bytes) are copied into the buffer. The check keeps the total below
    // 0x30000 = 196608 values, out of the 262144 the buffer holds.
    if (n * 4 < kWritePiece) {
        if (bufferedValues() + n >= kFlushThresholdValues) flushAll();
        for (size_t i = 0; i < n; ++i)
            cursor[i] = toLittle(p[i]);
        cursor += n;
    } else {
        // Earlier values must reach the stream first, or they would land behind this array.
        flushAll();
        writeDirect(p, n);
    }
}

// Callers must run flushAll() before this: it pushes out what the stream holds, not the values
// still between begin and cursor.
void BufferedFileWriter::close() {
    if (!file) return;
    bool bad = fflush(file) != 0 || ferror(file);
    // fclose() stands left of the || so that it runs even when the flush has failed.
    bad = (fclose(file) != 0) || bad;
    file = nullptr;
    if (bad) throw ErrorException(writeError(path, errno));
}

// ---- IndexFileReader ----

MaybeError IndexFileReader::open(const char* p) {
    // Nothing of a previous file carries over into this one.
    partialTail = false;
    cursor = end = buffer;
    return input.open(p);
}

MaybeError IndexFileReader::openSized(const char* p, std::string& copy) {
    copy.clear();
    if (MaybeError e = open(p)) return e;
    if (input.size() >= 0) return std::nullopt;
    // The copy grows with what arrives (at most doubling), whatever the data claims.
    constexpr size_t kPiece = size_t{1} << 20;
    for (;;) {
        const size_t have = copy.size();
        copy.resize(have + kPiece);
        const size_t got = input.read(copy.data() + have, kPiece);
        copy.resize(have + got);
        if (got < kPiece) break;
    }
    // A failed read ends the loop as well; returning it here keeps the part that arrived from
    // being taken for the whole.
    if (input.failure()) return input.failure();
    const std::string name = input.path();
    input.close();
    return input.openMemory(copy.data(), copy.size(), name.c_str());
}

MaybeError IndexFileReader::openMemory(const char* data, size_t size, const char* name) {
    partialTail = false;
    cursor = end = buffer;
    return input.openMemory(data, size, name);
}

size_t IndexFileReader::readRaw(void* dst, size_t bytes) {
    return input.read(dst, bytes);
}

// Moves the unread values to the front and reads behind them, so pointers into the buffer taken
// earlier no longer fit. lastCount receives bytes, not values.
void IndexFileReader::refill() {
    size_t keep = remaining();
    if (keep > 0 && cursor != buffer) memmove(buffer, cursor, keep * 4);
    end = buffer + keep;
    size_t got = readRaw(end, kIoBufferBytes - keep * 4);
    lastCount = static_cast<int32_t>(got);
    // With 10 bytes read, whole is 2 and the 2 bytes left over stay beyond end.
    size_t whole = got / 4;
    if (got % 4 != 0) {
        // A trailing partial value can only be the end of a damaged file; keep
        // it visible to exhausted() by not pretending the file is clean.
        partialTail = true;
    }
    for (size_t i = 0; i < whole; ++i)
        end[i] = fromLittle(end[i]);
    end += whole;
    cursor = buffer;
}

bool IndexFileReader::getArray(int32_t* dst, size_t n) {
    if (n == 0) return true; // an empty array may come with no storage at all
    // 0x40000 values fill the whole buffer (1048576 / 4), so any smaller array fits after a
    // refill. If it is still short, the file has ended, and the direct read below gets nothing and
    // returns false.
    if (remaining() < n && n < static_cast<size_t>(kDirectReadValues)) refill();
    if (remaining() >= n) {
        memcpy(dst, cursor, n * 4);
        cursor += n;
        return true;
    }
    // For 300000 values with 1000 buffered, those 1000 are copied and the other 299000 go from the
    // file straight into dst.
    size_t have = remaining();
    memcpy(dst, cursor, have * 4);
    cursor = end;
    size_t want = (n - have) * 4;
    size_t got = readRaw(dst + have, want);
    for (size_t i = 0; i < got / 4; ++i)
        dst[have + i] = fromLittle(dst[have + i]);
    if (got != want) return false;
    refill();
    return true;
}

// Passes over values by reading them, not by seeking, so it also works on streams that cannot
// seek.
bool IndexFileReader::skip(uint64_t n) {
    while (n > 0) {
        if (remaining() == 0) {
            refill();
            if (remaining() == 0) return false;
        }
        uint64_t take = std::min<uint64_t>(n, remaining());
        cursor += take;
        n -= take;
    }
    return true;
}

// A failed read looks like an end of data here, so readFailure() has to be asked as well.
bool IndexFileReader::exhausted() {
    if (remaining() > 0) return false;
    refill();
    return remaining() == 0 && !partialTail;
}

} // namespace ov
