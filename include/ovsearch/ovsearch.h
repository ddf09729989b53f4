// ovsearch: supergraph containment search from code. Build an index of a
// database of labelled graphs (from a graph text file or from graphs in
// memory), save it as the two index files OVindex writes (byte for byte),
// load such a pair, and ask which database graphs a query graph contains, one
// query at a time or many on several threads.
//
// Every failure throws ovsearch::Error with the one-line message the programs
// print and its kind, file and position as fields; nothing is printed and the
// process never ends.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace ovsearch {

// What kind of failure an Error is.
enum class ErrorKind {
    format,    // a graph text or an index file breaks its format; a bad value
    limit,     // a graph exceeds a size limit
    truncated, // a file ends early
    io,        // a file cannot be opened, read or written (sysError holds errno)
    memory,    // the heap is exhausted
    internal,  // a consistency check of the library's own state failed: a bug
    argument,  // a call's arguments do not fit (one path for two files, an index out of range)
};

// "format", "limit", ...: the kind's name as written above.
const char* kindName(ErrorKind kind);

// A bad graph, a damaged or unreadable index file, a file that cannot be
// written, a failed internal check. what() is the one-line message the
// programs print; the fields say the same for code that acts on it.
class Error : public std::runtime_error {
  public:
    explicit Error(const std::string& message, ErrorKind kind = ErrorKind::format)
        : std::runtime_error(message), kind(kind), reason(message) {}

    ErrorKind kind;
    std::string file;      // the file at fault; empty when none
    std::string unit;      // "graph", "query", an index section; empty when none
    int64_t position = -1; // which graph, query or section (0-based); -1 when none
    int64_t line = 0;      // the line of a text file; 0 when none
    int sysError = 0;      // errno of an I/O failure; 0 when none
    std::string reason;    // what is wrong, without the file and the position when it has them
};

struct Edge {
    int32_t u, v, label; // endpoints as vertex positions

    bool operator==(const Edge&) const = default;
};

// A labelled undirected graph in its input vertex order.
struct Graph {
    std::vector<int32_t> labels; // per vertex
    std::vector<Edge> edges;

    bool operator==(const Graph&) const = default;
    // The graph in the graph text format, headed "t # id".
    std::string toText(int64_t id = 0) const;
};

// The graphs of a graph text file, one at a time: read as OVquery reads a
// query file (its limits, its messages: "q.txt: query 3 (line 17): ..."), or
// with database true as OVindex reads a database ("graph 3", 1,025 vertices
// and 1,024 edges at most, a graph's text within 1 MB).
// A graph text held in memory and the name its messages give it.
struct GraphText {
    std::string text;
    std::string name = "text";
};

class GraphReader {
  public:
    explicit GraphReader(const std::string& path, bool database = false);
    // The same over a text in memory ("text: query 3 (line 17): ...").
    explicit GraphReader(GraphText text, bool database = false);
    ~GraphReader();
    GraphReader(const GraphReader&) = delete;
    GraphReader& operator=(const GraphReader&) = delete;

    // The next graph into g; false at the end of the file.
    bool next(Graph& g);

  private:
    struct State;
    std::unique_ptr<State> state;
};

std::vector<Graph> readGraphs(const std::string& path, bool database = false);
std::vector<Graph> parseGraphs(GraphText text, bool database = false);
// Writes the graphs as a graph text file numbered from 0; graphs that the
// reader would refuse (see GraphReader) are refused before anything is written.
void writeGraphs(const std::string& path, const std::vector<Graph>& graphs);

// One answer with one embedding: for each vertex of the database graph (in
// the order of Index::graph), the query vertex it maps to.
struct Match {
    int32_t graph;
    std::vector<int32_t> mapping;
};

// The search steps one containment test may take by default, as OVquery's
// --max-steps.
inline constexpr uint64_t kDefaultMaxSteps = 10000000;

// How an index is built.
struct BuildOptions {
    bool accel = false; // also build the containment order of OVindex --accel
    int threads = 1;    // for the containment order (0: one per core)
    // Per containment test of the order's build; 0: no limit. A pair left
    // undecided stays out of the order, and the query tests that graph itself.
    uint64_t maxSteps = kDefaultMaxSteps;
    // Set by another thread to stop the build soon; it then throws Error.
    const std::atomic<bool>* cancel = nullptr;
};

// How a query is answered.
struct QueryOptions {
    uint64_t maxSteps = kDefaultMaxSteps; // per containment test; 0: no limit
    bool mapping = false;                 // one embedding per answer, in QueryResult::matches
    // Set by another thread to stop the query soon; it then throws Error.
    const std::atomic<bool>* cancel = nullptr;
};

struct QueryResult {
    std::vector<int32_t> ids;       // ascending: the database graphs contained in the query
    std::vector<int32_t> undecided; // ascending: those whose test ran out of steps
    std::vector<Match> matches;     // with QueryOptions::mapping: one per id, in order
};

class Index {
  public:
    // From graphs in memory (they must be simple, within 1,025 vertices and
    // 1,024 edges, each with an edge) or from a graph text file, which is
    // read once and may be a pipe (with OVindex's messages for its faults).
    // Nothing is written to disk.
    static Index build(const std::vector<Graph>& graphs, const BuildOptions& options = {});
    static Index build(const std::string& graphTextPath, const BuildOptions& options = {});
    // From the graph file and the overlay file that OVindex or save() wrote,
    // and the acceleration file of OVindex --accel when accelPath is given.
    static Index load(const std::string& idbPath, const std::string& idxPath,
                      const std::string& accelPath = "", const std::atomic<bool>* cancel = nullptr);

    Index(Index&&) noexcept;
    Index& operator=(Index&&) noexcept;
    ~Index();

    // Writes the two index files from what the index holds, byte for byte
    // those of OVindex on the same graphs, and with accelPath the
    // acceleration file, byte for byte that of OVindex --accel (an index
    // without a containment order refuses). They are written under
    // temporary names beside the outputs and renamed into place once all are
    // complete; on a failure nothing is left. Outputs that are one file, or
    // an output that is one of the files the index was loaded from, are
    // refused before anything is written.
    void save(const std::string& idbPath, const std::string& idxPath,
              const std::string& accelPath = "") const;

    size_t size() const;
    // Whether queries walk a containment order (built with accel, or loaded).
    bool hasAccel() const;
    // Database graph i: as given to build from graphs; built from a file, in
    // the file's vertex order with the edges in the stored order; in the
    // stored vertex order for a loaded index.
    Graph graph(size_t i) const;

    // The ascending ids of the database graphs contained in query, without
    // a step limit.
    std::vector<int32_t> query(const Graph& query) const;
    // The same within options' step budget, with the graphs left undecided.
    QueryResult query(const Graph& query, const QueryOptions& options) const;
    // The same with one embedding per answer, without a step limit.
    std::vector<Match> queryWithMappings(const Graph& query) const;
    // One answer list per query, in order, answered on threads threads (0:
    // one per core), without a step limit.
    std::vector<std::vector<int32_t>> queryMany(const std::vector<Graph>& queries,
                                                int threads = 0) const;
    std::vector<QueryResult> queryMany(const std::vector<Graph>& queries, int threads,
                                       const QueryOptions& options) const;

    // Every call may be made by any number of threads at once: they share
    // the loaded index, each with a workspace of its own.

  private:
    struct State;
    explicit Index(std::unique_ptr<State> s);
    std::unique_ptr<State> state;
};

} // namespace ovsearch
