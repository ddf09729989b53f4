// The answer file: per query its number, the ids of the contained database
// graphs and -1, as little-endian 32-bit values. The writer borrows the index
// reader's 1 MB buffer and writes it whenever it is full.
#pragma once

#include "common/file_io.h"
#include "common/index_format.h"

#include <cstddef>
#include <cstdint>

namespace ov {

class AnswerFile {
  public:
    // buffer: kIoBufferBytes bytes, idle while answers are written.
    void attach(void* buffer) {
        writer.attach(buffer);
        limit = writer.begin + kIoBufferBytes / 4;
    }
    void open(const char* path) { writer.open(path); }

    void beginRecord(int32_t queryId) { put(queryId); }
    void addGraph(int32_t graphId) { put(graphId); }
    void endRecord() { put(kEndMark); }
    // Writes what is buffered once it holds at least bytes (between records).
    void flushOver(size_t bytes) {
        if (writer.bufferedValues() * sizeof(int32_t) >= bytes) writer.flushAll();
    }

    // Writes what is buffered and closes the file.
    void finish() {
        writer.flushAll();
        writer.close();
    }

  private:
    void put(int32_t v) {
        writer.putInt(v);
        if (writer.cursor == limit) writer.flush(kIoBufferBytes);
    }

    BufferedFileWriter writer;
    int32_t* limit = nullptr;
};

} // namespace ov
