/*
 * Streams a text file of query graphs through one growable buffer and hands them out as parsed
 * records, a batch at a time. open comes first and fills the buffer; readBatch parses from
 * reader.cursor up to reader.limit; refill moves the unparsed tail to the front and reads more
 * behind it. A graph that may still be cut off lies beyond limit and waits for the next refill.
 */
#include "OVquery/batch_reader.h"

#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

namespace ov {

BatchReader::BatchReader() {
    reader.attach(static_cast<char*>(checkedMalloc(capacity)));
}

BatchReader::~BatchReader() {
    reader.close();
    free(reader.buffer);
}

void BatchReader::open(const char* path) {
    reader.open(path);
    // An empty range makes refill carry nothing over from a file read earlier.
    reader.cursor = reader.dataEnd = reader.limit = reader.buffer;
    lineNo = 1;
    err = ParseError{};
    bytesRead = 0;
    struct stat st;
    size = fstat(fileno(reader.file), &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : -1;
    refill();
}

bool BatchReader::refill() {
    char* buf = reader.buffer;
    const size_t carried =
        reader.cursor < reader.dataEnd ? static_cast<size_t>(reader.dataEnd - reader.cursor) : 0;
    memmove(buf, reader.cursor, carried);
    size_t used = carried;
    for (;;) {
        // One byte stays free for the terminating NUL.
        reader.read(buf + used, capacity - 1 - used);
        used += static_cast<size_t>(reader.lastCount);
        bytesRead += reader.lastCount;
        buf[used] = '\0';
        reader.cursor = buf;
        reader.dataEnd = buf + used;
        if (reader.atEnd) {
            reader.limit = reader.dataEnd;
            return true;
        }
        // Parsing stops at the last header: the graph from there on may be cut off.
        char* p = buf + used;
        while (p > buf && p[-1] != 't')
            --p;
        if (p == buf) {
            // No header at all: the parser reports the first line.
            reader.limit = reader.dataEnd;
            return true;
        }
        if (p - 1 > buf) {
            // limit lands on the 't' itself: if the last one is at buf + 900, parsing ends there
            // and the next refill carries it to the front.
            reader.limit = p - 1;
            return true;
        }
        // The only header is the first byte: that graph is not whole yet.
        if (capacity >= kMaxQueryTextBytes) {
            err = {true, lineNo,
                   "query text larger than " + std::to_string(kMaxQueryTextBytes >> 20) + " MB"};
            return false;
        }
        // Doubling keeps the text already read; a 1 MB buffer reaches the 256 MB cap after eight
        // rounds.
        capacity *= 2;
        buf = static_cast<char*>(checkedRealloc(buf, capacity));
        reader.buffer = buf;
    }
}

BatchReader::Status BatchReader::readBatch(int32_t batchSize, GraphRecord** batchTable,
                                           int32_t& batchNum, ChunkPool& queryPool,
                                           ChunkPool& scratchPool) {
    queryPool.rewind();
    batchNum = 0;
    if (err.failed) return Status::bad;
    if (exhausted()) return Status::last;
    for (;;) {
        GraphRecord* rec = parser.parse(reader, queryPool, lineNo, err);
        scratchPool.rewind();
        if (!rec) return Status::bad;
        batchTable[batchNum++] = rec;
        // Refilling before the batch-full check lets a file that ends exactly with a full batch
        // report last, instead of more followed by an empty batch.
        while (reader.cursor >= reader.limit) {
            if (reader.atEnd) return Status::last;
            if (!refill()) return Status::bad;
        }
        if (batchNum == batchSize) return Status::more;
    }
}

} // namespace ov
