#include "common/file_io.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <vector>

namespace ov {

void fatalInputOpen(const char* path) {
    const int reason = errno;
    printf("Input File %s cannot be opened. Program aborted.\n", path);
    fflush(stdout);
    fprintf(stderr, "%s: %s\n", path, strerror(reason));
    exit(1);
}

void fatalOutputOpen(const char* path) {
    const int reason = errno;
    printf("Output File %s cannot be opened. Program aborted.\n", path);
    fflush(stdout);
    fprintf(stderr, "%s: %s\n", path, strerror(reason));
    exit(1);
}

FILE* openInput(const char* path) {
    FILE* f = fopen(path, "rb");
    if (!f) return nullptr;
    struct stat st;
    if (fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
        fclose(f);
        errno = EISDIR;
        return nullptr;
    }
    return f;
}

void fatalRead() {
    fflush(stdout);
    perror("Error reading from input file. Abort!");
    exit(1);
}

void fatalWrite() {
    fflush(stdout);
    perror("Error writing the output file. Abort!");
    exit(1);
}

void fatalMessage(const char* fmt, ...) {
    fflush(stdout);
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fputc('\n', stderr);
    exit(1);
}

bool getWord(FILE* f, int32_t* v) {
    uint8_t b[4];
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

// ---- GraphFileReader ----

void GraphFileReader::open(const char* p) {
    file = nullptr;
    path = p;
    file = openInput(p);
    if (!file) fatalInputOpen(p);
    atEnd = false;
}

void GraphFileReader::read(char* dst, size_t n) {
    if (atEnd) {
        lastCount = 0;
        return;
    }
    size_t got = fread(dst, 1, n, file);
    lastCount = static_cast<int32_t>(got);
    if (got < n) {
        if (ferror(file)) fatalRead();
        atEnd = true;
    }
}

void GraphFileReader::refill() {
    problem = RefillProblem::none;
    limit = dataEnd;
    if (cursor < limit) {
        size_t carried = static_cast<size_t>(limit - cursor);
        memmove(buffer, cursor, carried);
        limit = buffer + carried;
        read(limit, kTextReadMax - carried);
    } else {
        limit = buffer;
        read(limit, kTextReadMax);
    }
    limit += lastCount;
    *limit = '\0';
    cursor = buffer;
    if (!atEnd) {
        dataEnd = limit;
        char* p = limit;
        while (p > buffer && p[-1] != 't')
            --p;
        if (p == buffer) {
            problem = RefillProblem::noHeader;
            limit = buffer;
        } else if (p - 1 == buffer) {
            // The only graph start is the first byte. The read was served in
            // full, so the graph fits only if the file ends exactly here; the
            // next read would meet the end without delivering anything.
            int next = fgetc(file);
            if (next == EOF) {
                if (ferror(file)) fatalRead();
                atEnd = true;
            } else {
                ungetc(next, file);
                problem = RefillProblem::graphTooLarge;
                limit = buffer;
            }
        } else {
            limit = p - 1;
        }
    } else {
        dataEnd = limit;
    }
}

void GraphFileReader::close() {
    if (file) fclose(file);
    file = nullptr;
}

// ---- BufferedFileWriter ----

void BufferedFileWriter::open(const char* path) {
    file = fopen(path, "wb");
    if (!file) fatalOutputOpen(path);
    cursor = begin;
}

void BufferedFileWriter::writePieces(const char* p, size_t len) {
    while (len > 0) {
        if (len > kWritePiece) {
            size_t w = fwrite(p, 1, kWritePiece, file);
            if (w == 0) fatalWrite();
            p += w;
            len -= w;
        } else {
            if (fwrite(p, 1, len, file) != len) fatalWrite();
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
    if (n * 4 < kWritePiece) {
        if (bufferedValues() + n >= kFlushThresholdValues) flushAll();
        for (size_t i = 0; i < n; ++i)
            cursor[i] = toLittle(p[i]);
        cursor += n;
    } else {
        flushAll();
        writeDirect(p, n);
    }
}

void BufferedFileWriter::close() {
    if (!file) return;
    bool bad = fflush(file) != 0 || ferror(file);
    bad = (fclose(file) != 0) || bad;
    file = nullptr;
    if (bad) fatalWrite();
}

// ---- IndexFileReader ----

void IndexFileReader::open(const char* p) {
    file = nullptr;
    path = p;
    file = openInput(p);
    if (!file) fatalInputOpen(p);
    atEnd = false;
    // Nothing of a previous file carries over into this one.
    partialTail = false;
    cursor = end = buffer;
}

size_t IndexFileReader::readRaw(void* dst, size_t bytes) {
    if (atEnd || bytes == 0) return 0;
    size_t got = fread(dst, 1, bytes, file);
    if (got < bytes) {
        if (ferror(file)) fatalRead();
        atEnd = true;
    }
    return got;
}

void IndexFileReader::refill() {
    size_t keep = remaining();
    if (keep > 0 && cursor != buffer) memmove(buffer, cursor, keep * 4);
    end = buffer + keep;
    size_t got = readRaw(end, kIoBufferBytes - keep * 4);
    lastCount = static_cast<int32_t>(got);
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
    if (remaining() < n && n < static_cast<size_t>(kDirectReadValues)) refill();
    if (remaining() >= n) {
        memcpy(dst, cursor, n * 4);
        cursor += n;
        return true;
    }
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

bool IndexFileReader::exhausted() {
    if (remaining() > 0) return false;
    refill();
    return remaining() == 0 && !partialTail;
}

bool IndexFileReader::close() {
    if (!file) return true;
    const bool streamError = ferror(file) != 0;
    const bool closed = fclose(file) == 0;
    file = nullptr;
    return closed && !streamError;
}

} // namespace ov
