// Reads the query file batch by batch into canonical graph records.
#pragma once

#include "common/chunk_pool.h"
#include "common/file_io.h"
#include "common/graph_record.h"

#include <cstddef>
#include <cstdint>

namespace ov {

// Each array of a query record is one request from queryPool, so a query may
// have as many vertices and edges as one 4 MB block holds arrays for.
inline constexpr GraphLimits kQueryPoolLimits{
    static_cast<int32_t>(kPoolBlockBytes / sizeof(int32_t*)),
    static_cast<int32_t>(kPoolBlockBytes / (3 * sizeof(int32_t)))};

// The text buffer starts at 1 MB and grows for a query whose text is larger,
// up to this size.
inline constexpr size_t kMaxQueryTextBytes = size_t{1} << 28;

class BatchReader {
  public:
    enum class Status { more, last, bad };

    BatchReader();
    ~BatchReader();
    BatchReader(const BatchReader&) = delete;
    BatchReader& operator=(const BatchReader&) = delete;

    // Opens the query file (stops the program if it cannot) and fills the buffer.
    void open(const char* path);
    void close() { reader.close(); }

    // Rewinds queryPool and parses up to batchSize queries into batchTable,
    // setting batchNum. more: the batch is full and the file holds more
    // queries; last: the file is exhausted (batchNum may be 0 for a file
    // without any query); bad: the query after the batchNum good ones breaks
    // the format, see parseError().
    Status readBatch(int32_t batchSize, GraphRecord** batchTable, int32_t& batchNum,
                     ChunkPool& queryPool, ChunkPool& scratchPool);

    const ParseError& parseError() const { return err; }
    const char* path() const { return reader.path; }

    // Bytes of the query file parsed so far, and its size (-1 if unknown).
    int64_t bytesParsed() const { return bytesRead - (reader.dataEnd - reader.cursor); }
    int64_t fileSize() const { return size; }

  private:
    // Like GraphFileReader::refill, but grows the buffer until the graph that
    // starts at the beginning of the carried-over text is whole.
    bool refill();
    bool exhausted() const { return reader.cursor >= reader.limit && reader.atEnd; }

    GraphFileReader reader;
    size_t capacity = kIoBufferBytes;
    GraphParser parser{kQueryPoolLimits};
    int64_t lineNo = 1;
    ParseError err;
    int64_t bytesRead = 0;
    int64_t size = -1;
};

} // namespace ov
