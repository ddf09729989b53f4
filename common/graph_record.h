// The canonical graph record and the parser of the graph text format.
#pragma once

#include "common/chunk_pool.h"
#include "common/error.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ov {

// Canonical form of a graph: vertices ordered by label ascending, degree
// descending, input order; edges as (label, larger, smaller) ascending by
// (smaller, label, larger); distinct edge types (frLb, edgeLb, toLb) ascending.
struct GraphRecord {
    int32_t edgeTypeNum;
    int32_t* edgeTypeAr;    // 3 * edgeTypeNum
    int32_t* edgeTypeCntAr; // edgeTypeNum
    int32_t lbGroupNum;
    int32_t* lbGroupLbAr;    // lbGroupNum
    int32_t* lbGroupStartAr; // lbGroupNum + 1
    int32_t nodeNum;
    int32_t* nodeLbAr;
    int32_t* nodeDegAr;
    int32_t** nodeAdjAr; // incident edge indexes per vertex, back to back
    int32_t edgeNum;
    int32_t* edgeAr; // 3 * edgeNum
};

// Size limits of one graph.
struct GraphLimits {
    int32_t maxNodes;
    int32_t maxEdges;
};
inline constexpr GraphLimits kDatabaseLimits{1025, 1024};
inline constexpr GraphLimits kQueryLimits{INT32_MAX, INT32_MAX};

// Parses graphs of a graph text in one forward pass, validating the format as
// it goes, and canonicalises them into records carved from a pool. The
// scratch vectors are reused from graph to graph. GraphSource feeds it.
class GraphParser {
  public:
    explicit GraphParser(GraphLimits lim) : limits(lim) {}

    // Parses the graph whose header starts at cursor, in a text that ends at
    // dataEnd with a '\0'; cursor moves past the graph, lineNo (the line of its
    // header) past its lines. Returns the record, or nullptr with the kind,
    // line and what of err filled in.
    GraphRecord* parse(const char*& cursor, const char* dataEnd, ChunkPool& pool, int64_t& lineNo,
                       Error& err);

    // Canonicalises a graph given as input-order labels and raw edges
    // (u, v, label per edge).
    GraphRecord* build(const int32_t* labels, int32_t nodeNum, const int32_t* rawEdges,
                       int32_t edgeNum, ChunkPool& pool);

    // Raw edges (u, v, label in input numbering) and labels in input order of
    // the graph parsed last.
    const std::vector<int32_t>& lastRawEdges() const { return rawEdges; }
    const std::vector<int32_t>& lastLabels() const { return labels; }
    // The canonical vertex order of the graph built last: the input vertex at
    // each record position.
    const std::vector<int32_t>& lastOrder() const { return perm; }

    // An edge (smaller end, label, larger end) or an edge type (label at
    // the smaller end, edge label, label at the larger end).
    struct Triple {
        int32_t s, lb, l;
    };

  private:
    GraphLimits limits;
    std::vector<int32_t> labels, rawEdges, deg, perm, inv, fill;
    std::vector<Triple> edgeKeys, types;
    std::vector<uint64_t> sortKeys, sortSpare;
};

// Canonicalises a graph held in memory (tests and tools).
GraphRecord* buildGraphRecord(const std::vector<int32_t>& labels,
                              const std::vector<int32_t>& rawEdges, ChunkPool& pool);

} // namespace ov
