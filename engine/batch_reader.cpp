/*
 * Fills a batch with parsed records whose arrays live in queryPool, so each call invalidates the
 * records of the one before.
 */
#include "engine/batch_reader.h"

namespace ov {

BatchReader::Status BatchReader::readBatch(int32_t batchSize, GraphRecord** batchTable,
                                           int32_t& batchNum, ChunkPool& queryPool,
                                           ChunkPool& scratchPool) {
    queryPool.rewind();
    batchNum = 0;
    while (batchNum < batchSize) {
        GraphRecord* rec = source.next(parser, queryPool);
        scratchPool.rewind();
        if (!rec) return source.error() ? Status::bad : Status::last;
        batchTable[batchNum++] = rec;
    }
    // A full batch that also drains the source reports last, sparing the caller an empty round.
    return source.exhausted() ? Status::last : Status::more;
}

} // namespace ov
