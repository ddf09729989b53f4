// Reads the query file batch by batch into canonical graph records.
#pragma once

#include "common/chunk_pool.h"
#include "common/error.h"
#include "common/graph_record.h"
#include "common/graph_source.h"

#include <cstddef>
#include <cstdint>

namespace ov {

// Each array of a query record is one request from queryPool, so a query may
// have as many vertices and edges as one 4 MB block holds arrays for.
inline constexpr GraphLimits kQueryPoolLimits{
    static_cast<int32_t>(kPoolBlockBytes / sizeof(int32_t*)),
    static_cast<int32_t>(kPoolBlockBytes / (3 * sizeof(int32_t)))};

class BatchReader {
  public:
    enum class Status { more, last, bad };

    // Opens the query file and reads its first fill; a failure is returned.
    MaybeError open(const char* path) { return source.open(path); }
    // The same for a query text held in memory.
    MaybeError openText(std::string text, const char* name) {
        return source.openText(std::move(text), name);
    }
    void close() { source.close(); }

    // Rewinds queryPool and parses up to batchSize queries into batchTable,
    // setting batchNum. more: the batch is full and the file holds more
    // queries; last: the file is exhausted (batchNum may be 0 for a file
    // without any query); bad: the query after the batchNum good ones breaks
    // the format, see error().
    Status readBatch(int32_t batchSize, GraphRecord** batchTable, int32_t& batchNum,
                     ChunkPool& queryPool, ChunkPool& scratchPool);

    const MaybeError& error() const { return source.error(); }
    // After a bad query graph: moves past it and clears the fault, so that
    // readBatch goes on with the next one; false when it cannot.
    bool skipBadGraph() { return source.skipFaultyGraph(); }
    const std::string& path() const { return source.path(); }

    // Bytes of the query file parsed so far, and its size (-1 if unknown).
    int64_t bytesParsed() const { return source.bytesParsed(); }
    int64_t fileSize() const { return source.fileSize(); }

  private:
    GraphSource source{kQueryText};
    GraphParser parser{kQueryPoolLimits};
};

} // namespace ov
