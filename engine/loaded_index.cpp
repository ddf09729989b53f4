/*
 * Turns an index pair into what the query stages read. A load drops the old state, reads both
 * files into a fresh QueryIndex and derives the candidate index and the plans from it. The
 * containment order is added by a later call, which works on the loaded index and its candidates.
 */
#include "engine/loaded_index.h"

#include "common/file_io.h"
#include "engine/accel_loader.h"

#include <cstdlib>

namespace ov {

void PreparedIndex::build(QueryIndex& ix) {
    index = &ix;
    candidates.build(ix);
    plans.prepare(ix.graphTable, ix.labelVertices);
}

LoadedIndex::LoadedIndex() : loaded(std::make_unique<QueryIndex>()) {}
LoadedIndex::~LoadedIndex() = default;

namespace {

// The loader's 1 MB buffer, for one load.
struct ReadBuffer {
    ReadBuffer() : data(checkedMalloc(kIoBufferBytes)) { reader.attach(data); }
    ~ReadBuffer() {
        // The reader uses data as its buffer, so it is closed before the buffer is freed.
        reader.close();
        free(data);
    }
    ReadBuffer(const ReadBuffer&) = delete;
    ReadBuffer& operator=(const ReadBuffer&) = delete;
    void* data;
    IndexFileReader reader;
};

} // namespace

MaybeError LoadedIndex::prepare(MaybeError loadError) {
    if (loadError) return loadError;
    try {
        px.build(*loaded);
    } catch (const ErrorException& e) {
        return e.error; // the heap exhausted
    }
    return std::nullopt;
}

MaybeError LoadedIndex::load(const char* idxPath, const char* idbPath) {
    // px refers to the old index, so it is emptied first; the pool is rewound last, once the
    // QueryIndex pointing at its records is gone.
    px = PreparedIndex(); // without an order
    loaded = std::make_unique<QueryIndex>();
    indexPool.rewind();
    ReadBuffer buf;
    return prepare(readQueryIndex(*loaded, buf.reader, indexPool, idxPath, idbPath));
}

MaybeError LoadedIndex::load(const IndexFileBytes& idx, const IndexFileBytes& idb) {
    px = PreparedIndex();
    loaded = std::make_unique<QueryIndex>();
    indexPool.rewind();
    ReadBuffer buf;
    return prepare(readQueryIndex(*loaded, buf.reader, indexPool, idx, idb));
}

MaybeError LoadedIndex::loadAccel(const std::vector<int32_t>& values, const char* path) {
    px.accel = nullptr; // a failed load leaves none, not a half-made one
    try {
        if (MaybeError e = ov::loadAccel(values, *loaded, px.candidates, path, accel)) return e;
    } catch (const ErrorException& e) {
        return e.error; // the heap exhausted
    }
    // Set only when accel is complete, since the query stages see the order through this pointer
    // alone.
    px.accel = &accel;
    return std::nullopt;
}

} // namespace ov
