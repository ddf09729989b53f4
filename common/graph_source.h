// The graphs of a graph text, read from a file or from a text in memory, one
// record at a time. The source keeps the parser on whole graphs: it parses up
// to the last header of its buffer, then carries the cut graph over and
// refills, and grows the buffer for a graph larger than it (up to the rules'
// maximum). Faults of the text come back as one Error naming the file, the
// graph's position and its line.
#pragma once

#include "common/chunk_pool.h"
#include "common/error.h"
#include "common/file_io.h"
#include "common/graph_record.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace ov {

// What a source allows and how it names things in its messages.
struct TextRules {
    const char* unit;         // a graph in messages: "graph", "query"
    size_t maxTextBytes;      // the buffer grows up to this size for one graph
    const char* tooLarge;     // the message for a graph text larger than that
    bool headerlessFillFails; // a full buffer without any header is reported as not a
                              // graph file; otherwise the parser reports its first line
};

// The text buffer of a query file starts at 1 MB and grows up to this size.
inline constexpr size_t kMaxQueryTextBytes = size_t{1} << 28;

// The two messages are console contracts of OVindex and OVquery: keep them byte for byte.
inline constexpr TextRules kDatabaseText{"graph", kIoBufferBytes,
                                         "graph text does not fit in the 1 MB buffer", true};
inline constexpr TextRules kQueryText{"query", kMaxQueryTextBytes, "query text larger than 256 MB",
                                      false};

class GraphSource {
  public:
    explicit GraphSource(const TextRules& rules);
    ~GraphSource();
    GraphSource(const GraphSource&) = delete;
    GraphSource& operator=(const GraphSource&) = delete;

    // Opens the file and reads the first fill; an open or read failure is
    // returned. A fault of the text shows at the first next().
    MaybeError open(const char* path);
    // The same for a text held in memory, named name in messages.
    MaybeError openText(std::string text, const char* name);
    void close();

    // The next graph as a record carved from pool; nullptr at the end of the
    // text or on a fault (then error() says what and where).
    GraphRecord* next(GraphParser& parser, ChunkPool& pool);

    const MaybeError& error() const { return fault; }
    // After a fault in a graph's text: moves on to the next line that starts
    // with 't' (the next header) or the end of the text, counts the faulty
    // graph as read and clears the fault. False, with the fault kept or
    // replaced, when the fault is of the file or of a graph too large for
    // the buffer, or when the text cannot be read on.
    bool skipFaultyGraph();
    // True once every graph has been read without a fault.
    bool exhausted() const { return !fault && cursor >= limit && input.atEnd(); }
    // Graphs read so far: the position of the next one.
    int64_t graphsRead() const { return graphs; }
    // The line of the next graph's header.
    int64_t line() const { return lineNo; }
    const std::string& path() const { return input.path(); }
    // An error at the next graph (the caller's own checks use it).
    Error faultAt(ErrorKind kind, int64_t position, int64_t line, std::string what) const;

    // Bytes of the text parsed so far, and the file's size (-1 if unknown).
    int64_t bytesParsed() const { return bytesRead - (dataEnd - cursor); }
    int64_t fileSize() const { return size; }
    // Reads that filled the buffer so far.
    int32_t fills() const { return fillCount; }

  private:
    MaybeError start();
    void fill();

    TextRules rules;
    InputFile input;
    std::string memoryText; // the text of openText, read through input
    size_t capacity = kIoBufferBytes;
    char* buffer;
    char* cursor;
    char* limit;   // parsing stops here: the start of the last, maybe cut, graph
    char* dataEnd; // end of the data in the buffer, where a '\0' is stored
    int64_t lineNo = 1;
    int64_t graphLine = 1;   // header line of the graph being parsed
    bool parseFault = false; // the fault is of the text at the cursor
    int64_t graphs = 0;
    int64_t bytesRead = 0;
    int64_t size = -1;
    int32_t fillCount = 0;
    MaybeError fault;
};

} // namespace ov
