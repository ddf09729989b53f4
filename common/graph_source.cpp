/*
 * Cuts a graph text into whole graphs with one sliding buffer. next() parses at cursor until it
 * reaches limit; fill() then moves the unparsed tail to the front, reads more behind it and sets
 * limit to the last 't' in the buffer. A fault sticks: next() returns nullptr until
 * skipFaultyGraph() clears a parse fault or a new open() or openText() resets the state.
 */
#include "common/graph_source.h"

#include <cstdlib>
#include <cstring>

namespace ov {

GraphSource::GraphSource(const TextRules& r) : rules(r) {
    buffer = static_cast<char*>(checkedMalloc(capacity));
    cursor = limit = dataEnd = buffer;
    *buffer = '\0';
}

GraphSource::~GraphSource() {
    free(buffer);
}

MaybeError GraphSource::open(const char* path) {
    if (MaybeError e = input.open(path)) return e;
    size = input.size();
    return start();
}

MaybeError GraphSource::openText(std::string text, const char* name) {
    // Moved into the member first, so that the pointer given to input refers to storage the source
    // itself owns.
    memoryText = std::move(text);
    if (MaybeError e = input.openMemory(memoryText.data(), memoryText.size(), name)) return e;
    size = static_cast<int64_t>(memoryText.size());
    return start();
}

MaybeError GraphSource::start() {
    cursor = limit = dataEnd = buffer;
    lineNo = 1;
    graphs = bytesRead = 0;
    fillCount = 0;
    fault.reset();
    parseFault = false;
    fill();
    // Only a read failure is returned here; a format or limit fault stays in fault and stops the
    // first next().
    if (fault && fault->kind == ErrorKind::io) return fault;
    return std::nullopt;
}

void GraphSource::close() {
    input.close();
}

Error GraphSource::faultAt(ErrorKind kind, int64_t position, int64_t line, std::string what) const {
    return formatError(input.path(), rules.unit, position, line, std::move(what), kind);
}

void GraphSource::fill() {
    ++fillCount;
    const size_t carried = cursor < dataEnd ? static_cast<size_t>(dataEnd - cursor) : 0;
    // Source and target may overlap, hence memmove. With 10 unparsed bytes they land at
    // buffer[0..9] and reading goes on at buffer + 10.
    memmove(buffer, cursor, carried);
    size_t used = carried;
    for (;;) {
        // One byte is held back for the '\0' stored at dataEnd, which the parser needs as the end
        // of the text.
        const size_t got = input.read(buffer + used, capacity - 1 - used);
        used += got;
        bytesRead += static_cast<int64_t>(got);
        buffer[used] = '\0';
        cursor = buffer;
        dataEnd = buffer + used;
        limit = dataEnd;
        if (input.failure()) {
            fault = input.failure();
            limit = buffer;
            return;
        }
        if (input.atEnd()) return;
        // Parsing stops at the last header: the graph from there on may be cut off.
        char* p = dataEnd;
        while (p > buffer && p[-1] != 't')
            --p;
        if (p == buffer) {
            if (!rules.headerlessFillFails) return; // the parser reports the first line
            fault = faultAt(ErrorKind::format, graphs, lineNo,
                            "no graph header 't # id' found (not a graph file?)");
            limit = buffer;
            return;
        }
        if (p - 1 > buffer) {
            // The graph starting at this 't' waits for the next fill, which carries it to the
            // front of the buffer.
            limit = p - 1;
            return;
        }
        // The only header is the first byte: that graph is not whole yet,
        // unless the file ends exactly here.
        if (capacity < rules.maxTextBytes) {
            capacity *= 2;
            // The block may move; the pointers into it are set anew at the top of the loop after
            // the next read.
            buffer = static_cast<char*>(checkedRealloc(buffer, capacity));
            continue;
        }
        // If the text ends here, limit still equals dataEnd, so the graph is parsed as a whole
        // one.
        if (input.endsHere()) {
            if (input.failure()) {
                fault = input.failure();
                limit = buffer;
            }
            return;
        }
        fault = faultAt(ErrorKind::limit, graphs, lineNo, rules.tooLarge);
        limit = buffer;
        return;
    }
}

bool GraphSource::skipFaultyGraph() {
    if (!fault || !parseFault) return false;
    fault.reset();
    parseFault = false;
    char* p = cursor; // at the faulty graph's first byte
    // Counting starts again at the faulty graph's header line, whatever parse() did to lineNo.
    int64_t line = graphLine;
    for (;;) {
        // A header starts after a line feed.
        for (; p + 1 < dataEnd; ++p) {
            if (*p != '\n') continue;
            ++line;
            if (p[1] == 't') break;
        }
        if (p + 1 < dataEnd) {
            cursor = p + 1;
            break;
        }
        if (input.atEnd()) {
            cursor = limit = dataEnd;
            break;
        }
        // Keep the last byte, not looked at yet: a line feed there may end
        // the line before the next header.
        cursor = dataEnd - 1;
        fill();
        if (fault) return false;
        p = buffer;
    }
    lineNo = line;
    ++graphs;
    return true;
}

GraphRecord* GraphSource::next(GraphParser& parser, ChunkPool& pool) {
    if (fault) return nullptr;
    // A fill that brings no bytes leaves cursor equal to limit, so the end of the input is tested
    // again.
    while (cursor >= limit) {
        if (input.atEnd()) return nullptr;
        fill();
        if (fault) return nullptr;
    }
    Error err;
    const char* c = cursor;
    graphLine = lineNo;
    // parse() advances the copy c. On a fault cursor therefore stays at the graph's first byte,
    // where skipFaultyGraph() starts its search.
    GraphRecord* rec = parser.parse(c, dataEnd, pool, lineNo, err);
    if (!rec) {
        fault = faultAt(err.kind, graphs, err.line, std::move(err.what));
        parseFault = true;
        return nullptr;
    }
    cursor = const_cast<char*>(c);
    ++graphs;
    return rec;
}

} // namespace ov
