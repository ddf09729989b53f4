// Reading an answer file record by record, with the checks a reader of the
// format relies on: whole 32-bit values, query numbers ascending from 0 (a
// number is missing when OVquery --keep-going skipped that query), non-negative and strictly
// ascending graph ids, and an end mark closing every record.
#pragma once

#include "common/file_io.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ov::tools {

struct AnswerRecord {
    int32_t queryId = 0;
    int32_t skippedBefore = 0;   // query numbers missing right before this one
    int64_t offset = 0;          // byte offset of the query number
    std::vector<int32_t> graphs; // ascending ids of the contained database graphs
};

class AnswerReader {
  public:
    enum class Step { record, end, bad };

    AnswerReader();
    ~AnswerReader();
    AnswerReader(const AnswerReader&) = delete;
    AnswerReader& operator=(const AnswerReader&) = delete;

    // Opens the file; false when it cannot be opened or its length is not a
    // whole number of values.
    bool open(const char* path, Error& error);
    // The next record, the end of the file, or a record that breaks the
    // format, with one line naming the file, the record and the offset.
    Step next(AnswerRecord& rec, Error& error);
    void close() { reader.close(); }

    // Records read so far.
    int32_t recordCount() const { return recordNum; }

  private:
    bool take(int32_t& v);
    bool fail(Error& error, const AnswerRecord& rec, const std::string& what) const;

    std::vector<int32_t> buffer;
    IndexFileReader reader;
    std::string path;
    int64_t valueIndex = 0;
    int32_t recordNum = 0;
    int64_t nextQuery = 0; // the lowest number the next record may have
};

} // namespace ov::tools
