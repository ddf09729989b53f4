/*
 * Checks a buffered binary writer and its matching reader by comparing exact bytes, call sizes and
 * buffer positions with worked-out values. On the write side, values go through the writer into an
 * in-memory stream that logs what it is asked to write and can cut the first write short or refuse
 * all data. On the read side, generated index files are written to a temporary directory and read
 * back through a small buffer-owning wrapper. Expected values follow from their position, so a
 * lost, repeated or swapped value shows up as a mismatch. In both wrappers the buffer is attached
 * before the stream is used.
 */
#include "common/file_io.h"
#include "common/graph_record.h"
#include "io_test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace ov {
namespace {

using test::TempDir;

// ---- BufferedFileWriter ----

// A stream that records every write call the writer makes; unbuffered, so each
// fwrite of the writer reaches it as one call.
struct WriteLog {
    // Holds the sizes asked for, not the sizes accepted, so a shortened write still appears here
    // at its full length.
    std::vector<size_t> calls;
    std::string data;
    size_t firstCallLimit = SIZE_MAX; // the first call writes at most this much
    bool writeNothing = false;

    // Write callback of the custom stream. Returning fewer bytes than n makes the caller's fwrite
    // come up short, and returning 0 reports an error, which is how the tests provoke partial and
    // failed writes.
    static ssize_t onWrite(void* cookie, const char* p, size_t n) {
        auto* log = static_cast<WriteLog*>(cookie);
        log->calls.push_back(n);
        size_t w = log->writeNothing ? 0 : n;
        // The call was logged above, so a size of 1 means this is the first call; later calls are
        // accepted in full unless writeNothing is set.
        if (log->calls.size() == 1) w = std::min(w, log->firstCallLimit);
        log->data.append(p, w);
        return static_cast<ssize_t>(w);
    }
    // The stream keeps a pointer to this object as its cookie, so the log must stay at the same
    // address until the stream is closed.
    FILE* open() {
        cookie_io_functions_t io{};
        io.write = &WriteLog::onWrite;
        FILE* f = fopencookie(this, "w", io);
        setvbuf(f, nullptr, _IONBF, 0);
        return f;
    }
};

// Members are destroyed in reverse order, so the writer goes first while its buffer and log still
// exist.
struct LoggedWriter {
    std::vector<int32_t> buffer = std::vector<int32_t>(kIoBufferBytes / 4);
    WriteLog log;
    BufferedFileWriter w;
    LoggedWriter() {
        w.attach(buffer.data());
        w.file = log.open();
    }
    ~LoggedWriter() {
        // A failed write leaves the writer's file null, hence the test before closing. Clearing it
        // afterwards keeps the writer from holding a closed stream when it is destroyed.
        if (w.file) fclose(w.file);
        w.file = nullptr;
    }
    void putValues(int32_t from, size_t n) {
        for (size_t i = 0; i < n; ++i)
            w.putInt(from + static_cast<int32_t>(i));
    }
};

// Expected call sizes for one flush: full 30000-byte pieces, then a shorter last one unless it is
// 0. For 0x30000 + 1 values, 786436 bytes give 26 full pieces and 6436 bytes.
std::vector<size_t> pieces(size_t fullPieces, size_t last) {
    std::vector<size_t> v(fullPieces, 30000);
    if (last) v.push_back(last);
    return v;
}

// Builds the expected bytes by shifting, lowest byte first, so the result does not depend on the
// byte order of the host.
std::string littleEndian(int32_t from, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        uint32_t v = static_cast<uint32_t>(from + static_cast<int32_t>(i));
        for (int b = 0; b < 4; ++b)
            s += static_cast<char>(v >> (8 * b));
    }
    return s;
}

TEST(BufferedFileWriter, FlushWritesPiecesOfAtMost30000Bytes) {
    struct Case {
        size_t values;
        std::vector<size_t> calls;
    } cases[] = {
        {0, {}},
        {1, {4}},
        {7500, {30000}},
        {7501, {30000, 4}},
        {17500, {30000, 30000, 10000}},
        {0x30000 + 1, pieces(26, 6436)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.values);
        LoggedWriter lw;
        lw.putValues(100, c.values);
        lw.w.flushAll();
        EXPECT_EQ(lw.log.calls, c.calls);
        EXPECT_EQ(lw.log.data, littleEndian(100, c.values));
        EXPECT_EQ(lw.w.cursor, lw.w.begin);
    }
}

TEST(BufferedFileWriter, FlushOfLengthZeroWritesNothingAndResetsTheCursor) {
    LoggedWriter lw;
    lw.putValues(1, 10);
    // The ten buffered values are dropped, not kept for later: the final data holds just 50 and
    // 51.
    lw.w.flush(0);
    EXPECT_TRUE(lw.log.calls.empty());
    EXPECT_EQ(lw.w.bufferedValues(), 0u);
    lw.putValues(50, 2);
    lw.w.flushAll();
    EXPECT_EQ(lw.log.data, littleEndian(50, 2));
}

// A piece above 30000 bytes may be written in part: the rest follows.
TEST(BufferedFileWriter, PartialWriteOfALongPieceIsContinued) {
    LoggedWriter lw;
    lw.log.firstCallLimit = 10000;
    lw.putValues(7, 17500);
    lw.w.flushAll();
    // The 70000 bytes are asked for as 30000, of which 10000 are taken; the remaining 60000 then
    // go out as two more calls of 30000.
    EXPECT_EQ(lw.log.calls, pieces(3, 0));
    EXPECT_EQ(lw.log.data, littleEndian(7, 17500));
}

// The message of the failure a writer throws, "" when it throws none.
template <typename Steps> std::string thrownMessage(Steps steps) {
    // Another exception type is not caught here and fails the calling test.
    try {
        steps();
    } catch (const ErrorException& e) {
        return e.error.message();
    }
    return "";
}

TEST(BufferedFileWriter, FailedWritesThrowTheWriteError) {
    const std::string msg = "Error writing the output file. Abort!: ";
    {
        // Nothing of a long piece written.
        LoggedWriter lw;
        lw.log.writeNothing = true;
        lw.putValues(0, 7501);
        // rfind with position 0 tests for a prefix, so the text after the message is left open.
        EXPECT_EQ(thrownMessage([&] { lw.w.flushAll(); }).rfind(msg, 0), 0u);
        EXPECT_EQ(lw.w.file, nullptr); // closed on the failure
    }
    {
        // The last piece written in part.
        LoggedWriter lw;
        lw.log.firstCallLimit = 100;
        // 7,500 values are exactly 30000 bytes, which counts as the last piece: a short write is
        // an error here, whereas a longer remainder would be continued.
        lw.putValues(0, 7500);
        EXPECT_EQ(thrownMessage([&] { lw.w.flushAll(); }).rfind(msg, 0), 0u);
    }
    {
        // A device that is full: the error shows when the stream is closed.
        BufferedFileWriter w;
        std::vector<int32_t> buffer(kIoBufferBytes / 4);
        w.attach(buffer.data());
        EXPECT_EQ(thrownMessage([&] {
                      w.open("/dev/full");
                      w.putInt(1);
                      w.flushAll();
                      w.close();
                  }),
                  msg + "/dev/full: No space left on device");
    }
    {
        TempDir dir;
        const std::string p = dir.path("no/such/dir/out.idb");
        BufferedFileWriter w;
        EXPECT_EQ(thrownMessage([&] { w.open(p.c_str()); }),
                  "Output File " + p + " cannot be opened. Program aborted.");
    }
}

// Arrays below 30000 bytes are copied into the buffer, flushing it first when
// they would bring it to 0x30000 values; larger ones go straight to the file.
TEST(BufferedFileWriter, PutArrayChoosesCopyOrDirectWrite) {
    // The limit is in bytes: 7,499 values take 29996 and are copied, 7,500 take 30000 and are not.
    // Before a direct write the buffered values go out first, seen as the 12-byte call for 3
    // values, which keeps the file in order.
    struct Case {
        const char* name;
        size_t buffered, n;
        std::vector<size_t> calls; // made by putArray itself
        size_t bufferedAfter;
    } cases[] = {
        {"7,499 values are copied", 3, 7499, {}, 3 + 7499},
        {"7,500 values are written directly", 3, 7500, {12, 30000}, 0},
        {"large array in pieces", 3, 20000, {12, 30000, 30000, 20000}, 0},
        {"direct write with nothing buffered", 0, 7500, {30000}, 0},
        {"stays below 0x30000 values", 0x30000 - 7500, 7499, {}, 0x30000 - 1},
        {"would reach 0x30000 values", 0x30000 - 7499, 7499, pieces(25, 6436), 7499},
        {"empty array", 5, 0, {}, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoggedWriter lw;
        lw.putValues(1, c.buffered);
        // The array carries on where the buffered values stop, so the whole output must be one
        // unbroken run from 1.
        std::vector<int32_t> arr(c.n);
        for (size_t i = 0; i < c.n; ++i)
            arr[i] = static_cast<int32_t>(1 + c.buffered + i);
        lw.w.putArray(arr.data(), arr.size());
        EXPECT_EQ(lw.log.calls, c.calls);
        EXPECT_EQ(lw.w.bufferedValues(), c.bufferedAfter);
        lw.w.flushAll();
        EXPECT_EQ(lw.log.data, littleEndian(1, c.buffered + c.n));
    }
}

// Exactly 0x30000 values stay buffered and one more triggers the flush, so the buffer needs room
// beyond that mark.
TEST(BufferedFileWriter, FlushCheckFlushesOnlyAbove0x30000Values) {
    LoggedWriter lw;
    lw.putValues(0, 0x30000);
    lw.w.flushCheck();
    EXPECT_TRUE(lw.log.calls.empty());
    lw.putValues(0x30000, 1);
    lw.w.flushCheck();
    EXPECT_EQ(lw.w.bufferedValues(), 0u);
    EXPECT_EQ(lw.log.data, littleEndian(0, 0x30000 + 1));
}

// ---- IndexFileReader ----

int32_t valueAt(size_t i) {
    // The product is cut to 32 bits. Because the multiplier is odd, values at different positions
    // below 2^32 differ, so data read from a wrong offset is noticed.
    return static_cast<int32_t>(i * 2654435761u);
}

std::string indexFile(size_t values, size_t extraBytes = 0) {
    std::string s;
    s.reserve(values * 4 + extraBytes);
    for (size_t i = 0; i < values; ++i) {
        uint32_t v = static_cast<uint32_t>(valueAt(i));
        for (int b = 0; b < 4; ++b)
            s += static_cast<char>(v >> (8 * b));
    }
    s.append(extraBytes, '\x5a');
    return s;
}

struct BinReader {
    std::vector<int32_t> buffer = std::vector<int32_t>(kIoBufferBytes / 4);
    IndexFileReader r;
    explicit BinReader(const std::string& path) {
        r.attach(buffer.data());
        r.open(path.c_str());
    }
    ~BinReader() { r.close(); }
};

::testing::AssertionResult holdsValuesFrom(const std::vector<int32_t>& got, size_t from) {
    // Stops at the first mismatch; an empty vector passes.
    for (size_t i = 0; i < got.size(); ++i)
        if (got[i] != valueAt(from + i))
            return ::testing::AssertionFailure() << "value " << i << " of " << got.size() << " is "
                                                 << got[i] << ", expected " << valueAt(from + i);
    return ::testing::AssertionSuccess();
}

TEST(IndexFileReader, GetArrayAcrossTheBufferAndPastIt) {
    const size_t total = 3 * 0x40000 + 1000;
    TempDir dir;
    const std::string path = dir.write("x.idx", indexFile(total));
    struct Case {
        size_t before, n;
    } cases[] = {
        {0, 0x40000},                             // the whole first fill
        {10, 0x40000 - 1},                        // fewer buffered than wanted: refill, then copy
        {10, 0x40000},                            // fewer buffered: the rest straight from the file
        {10, 0x40000 + 4321}, {0x40000 - 5, 100}, // crosses the end of the first fill
        {0x40000, 0x40000},                       // starts exactly at the second fill
        {5, 2 * 0x40000 + 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.before) + " then " + std::to_string(c.n));
        BinReader b(path);
        std::vector<int32_t> skipped(c.before), got(c.n), next(3);
        ASSERT_TRUE(b.r.getArray(skipped.data(), c.before));
        EXPECT_TRUE(holdsValuesFrom(skipped, 0));
        ASSERT_TRUE(b.r.getArray(got.data(), c.n));
        EXPECT_TRUE(holdsValuesFrom(got, c.before));
        // Three more values prove that the large read left the position right behind its last
        // value.
        ASSERT_TRUE(b.r.getArray(next.data(), 3));
        EXPECT_TRUE(holdsValuesFrom(next, c.before + c.n));
    }
}

TEST(IndexFileReader, ShortFileMakesGetArrayFail) {
    TempDir dir;
    const std::string path = dir.write("x.idx", indexFile(100));
    // With 100 values in the file, the cases cover an exact fit, one too many, a start at the very
    // end, and requests that go far past the end with and without values already consumed.
    struct Case {
        size_t before, n;
        bool ok;
    } cases[] = {
        {0, 100, true},       {0, 101, false},         {100, 1, false},
        {40, 0x40000, false}, {0, 0x40000 + 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.before) + " then " + std::to_string(c.n));
        BinReader b(path);
        std::vector<int32_t> skipped(c.before), got(c.n);
        ASSERT_TRUE(b.r.getArray(skipped.data(), c.before));
        EXPECT_EQ(b.r.getArray(got.data(), c.n), c.ok);
        // An empty array is always there, even with no storage behind it.
        EXPECT_TRUE(b.r.getArray(nullptr, 0));
    }
}

TEST(IndexFileReader, TrailingPartialValueIsDroppedAndNoticed) {
    TempDir dir;
    {
        BinReader b(dir.write("clean.idx", indexFile(10)));
        std::vector<int32_t> got(10);
        ASSERT_TRUE(b.r.getArray(got.data(), 10));
        EXPECT_TRUE(b.r.exhausted());
    }
    {
        // The file has 43 bytes: ten values and 3 bytes that cannot form another. Reading an
        // eleventh fails, yet the reader is not exhausted, which tells this file from one that
        // ends on a whole value.
        BinReader b(dir.write("tail.idx", indexFile(10, 3)));
        std::vector<int32_t> got(10);
        ASSERT_TRUE(b.r.getArray(got.data(), 10));
        EXPECT_TRUE(holdsValuesFrom(got, 0));
        EXPECT_FALSE(b.r.getArray(got.data(), 1));
        EXPECT_FALSE(b.r.exhausted());
    }
}

// One reader serves both index files in turn.
TEST(IndexFileReader, ReopenedReaderStartsAfresh) {
    TempDir dir;
    const std::string first = dir.write("a.idx", indexFile(20, 2)),
                      second = dir.write("b.idx", indexFile(6));
    BinReader b(first);
    std::vector<int32_t> got(6);
    ASSERT_TRUE(b.r.getArray(got.data(), 5)); // 15 values and a partial one left over
    b.r.close();
    // The buffer is not attached again; neither the 15 unread values nor the 2 odd bytes of the
    // first file may show up in the second.
    b.r.open(second.c_str());
    ASSERT_TRUE(b.r.getArray(got.data(), 6));
    EXPECT_TRUE(holdsValuesFrom(got, 0));
    EXPECT_TRUE(b.r.exhausted());
}

TEST(IndexFileReader, SkipPassesOverBufferFills) {
    TempDir dir;
    const std::string path = dir.write("x.idx", indexFile(2 * 0x40000 + 50));
    BinReader b(path);
    std::vector<int32_t> got(2);
    ASSERT_TRUE(b.r.getArray(got.data(), 2));
    // 2 values read plus 0x40000 + 7 skipped puts the next read at 0x40000 + 9.
    ASSERT_TRUE(b.r.skip(0x40000 + 7));
    ASSERT_TRUE(b.r.getArray(got.data(), 2));
    EXPECT_TRUE(holdsValuesFrom(got, 0x40000 + 9));
    // From 0x40000 + 11 this moves to 2 * 0x40000 + 41, leaving 9 values, so the following skip of
    // 10 must fail.
    EXPECT_TRUE(b.r.skip(0x40000 + 30));
    EXPECT_FALSE(b.r.skip(10));
}

} // namespace
} // namespace ov
