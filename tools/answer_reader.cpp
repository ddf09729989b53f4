/*
 * Decodes a file of 32-bit values in which a record is a query number, its graph ids and kEndMark.
 * After open() has reset the counters, next() is called until it returns something other than a
 * record, and it draws its values through take(). The shared valueIndex turns into the byte
 * offsets in messages, and nextQuery carries the ordering rule from one record to the next. After
 * Step::bad the position may be in the middle of a record, so reading cannot usefully go on.
 */
#include "tools/answer_reader.h"

#include "common/index_format.h"

#include <filesystem>

namespace ov::tools {

// The reader keeps a pointer into buffer, so the vector must not be resized afterwards.
AnswerReader::AnswerReader() : buffer(kIoBufferBytes / sizeof(int32_t)) {
    reader.attach(buffer.data());
}

AnswerReader::~AnswerReader() {
    reader.close();
}

bool AnswerReader::open(const char* p, Error& error) {
    path = p;
    valueIndex = 0;
    recordNum = 0;
    nextQuery = 0;
    if (MaybeError e = reader.open(p)) {
        error = *e;
        return false;
    }
    std::error_code ec;
    const auto bytes = std::filesystem::file_size(p, ec);
    // If the size cannot be obtained, this check is skipped and next() still reports a partial
    // value through partialTail.
    if (!ec && bytes % 4 != 0) {
        error = formatError(path, "", -1, 0,
                            "length " + std::to_string(bytes) +
                                " bytes is not a multiple of 4 (the file holds 32-bit values)");
        return false;
    }
    return true;
}

// False only says that no value came; next() finds out why when it happens at the start of a
// record.
bool AnswerReader::take(int32_t& v) {
    if (reader.remaining() == 0) {
        reader.refill();
        if (reader.remaining() == 0) return false;
    }
    v = *reader.cursor++;
    ++valueIndex;
    return true;
}

bool AnswerReader::fail(Error& error, const AnswerRecord& rec, const std::string& what) const {
    error = formatError(
        path, "record " + std::to_string(recordNum) + " at offset " + std::to_string(rec.offset),
        -1, 0, what);
    return false;
}

AnswerReader::Step AnswerReader::next(AnswerRecord& rec, Error& error) {
    rec.graphs.clear();
    rec.offset = valueIndex * 4;
    if (!take(rec.queryId)) {
        // A trailing piece of a value is caught by open(); this guards a file
        // that changed in between.
        if (reader.readFailure()) {
            error = *reader.readFailure();
            return Step::bad;
        }
        if (reader.partialTail) {
            error = formatError(path, "", -1, 0, "the file ends inside a 32-bit value",
                                ErrorKind::truncated);
            return Step::bad;
        }
        return Step::end;
    }
    if (rec.queryId < nextQuery) {
        fail(error, rec,
             "query number " + std::to_string(rec.queryId) + ", expected " +
                 std::to_string(nextQuery) + " or above");
        return Step::bad;
    }
    // After query 2, nextQuery is 3, so a record for query 5 gives 2 skipped numbers.
    rec.skippedBefore = static_cast<int32_t>(rec.queryId - nextQuery);
    for (;;) {
        const int64_t at = valueIndex * 4;
        int32_t v;
        if (!take(v)) {
            fail(error, rec, "no end mark -1 before the end of the file");
            return Step::bad;
        }
        // The end mark is itself negative, so it must be tested before the check for negative ids.
        if (v == kEndMark) break;
        if (v < 0) {
            fail(error, rec,
                 "negative graph id " + std::to_string(v) + " at offset " + std::to_string(at));
            return Step::bad;
        }
        if (!rec.graphs.empty() && v <= rec.graphs.back()) {
            fail(error, rec,
                 "graph id " + std::to_string(v) + " at offset " + std::to_string(at) +
                     " is not above the previous id " + std::to_string(rec.graphs.back()));
            return Step::bad;
        }
        rec.graphs.push_back(v);
    }
    ++recordNum;
    // Widened first, because adding 1 to the largest int32_t would overflow.
    nextQuery = int64_t{rec.queryId} + 1;
    return Step::record;
}

} // namespace ov::tools
