// ovsearch: supergraph containment search from code. Build an index of a
// database of labelled graphs (from a graph text file or from graphs in
// memory), save it as the two index files OVindex writes (byte for byte),
// load such a pair, and ask which database graphs a query graph contains, one
// query at a time or many on several threads.
//
// Every failure throws ovsearch::Error with the one-line message the programs
// print; nothing is printed and the process never ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace ovsearch {

// A bad graph, a damaged or unreadable index file, a file that cannot be written.
class Error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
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

class Index {
  public:
    // From graphs in memory (they must be simple, within 1,025 vertices and
    // 1,024 edges, each with an edge) or from a graph text file (with
    // OVindex's messages for its faults).
    static Index build(const std::vector<Graph>& graphs);
    static Index build(const std::string& graphTextPath);
    // From the graph file and the overlay file that OVindex or save() wrote.
    static Index load(const std::string& idbPath, const std::string& idxPath);

    Index(Index&&) noexcept;
    Index& operator=(Index&&) noexcept;
    ~Index();

    // Writes the two index files, byte for byte those of OVindex on the same
    // graphs (a loaded index: the files it was loaded from, read again now).
    // They are written under temporary names beside the outputs and renamed
    // into place once both are complete; on a failure nothing is left. Two
    // outputs that are one file, or an output that is one of the index's own
    // files, are refused before anything is written.
    void save(const std::string& idbPath, const std::string& idxPath) const;

    size_t size() const;
    // Database graph i: as given to build from graphs; built from a file, in
    // the file's vertex order with the edges in the stored order; in the
    // stored vertex order for a loaded index.
    Graph graph(size_t i) const;

    // The ascending ids of the database graphs contained in query.
    std::vector<int32_t> query(const Graph& query) const;
    // The same with one embedding per answer.
    std::vector<Match> queryWithMappings(const Graph& query) const;
    // One answer list per query, in order, answered on threads threads (0:
    // one per core).
    std::vector<std::vector<int32_t>> queryMany(const std::vector<Graph>& queries,
                                                int threads = 0) const;

  private:
    struct State;
    explicit Index(std::unique_ptr<State> s);
    std::unique_ptr<State> state;
};

} // namespace ovsearch
