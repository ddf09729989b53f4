// The weight-guided search that lays one database graph onto the overlay
// graph: from the seed edge, a depth-first walk that follows at each step the
// heaviest free overlay edge whose labels fit. Tried once per seed-type edge
// of the graph (and reversed when both seed ends carry one label); the
// attempt mapping the most edges wins.
#pragma once

#include "builder/overlay_graph.h"
#include "common/chunk_pool.h"
#include "common/graph_record.h"

#include <cstdint>

namespace ov {

// One matched-edge set: per matched edge the overlay from-node, the position
// of the matched entry in that node's row, the graph from- and to-vertex.
struct MatchedSet {
    int32_t* ovNode;
    int32_t* ovPos;
    int32_t* frVertex;
    int32_t* toVertex;
};

// The edge type the search starts from: the graph's type whose overlay edge
// is heaviest.
struct SeedType {
    int32_t frLb, edgeLb, toLb;
    int32_t count;    // edges of the graph with this type
    int32_t fromNode; // overlay node the type's heaviest edge starts from
};

// What a search found: the num matched edges of its best attempt and, per
// graph vertex, the overlay node it went to (-1 for a vertex left out). The
// arrays are the search's scratch; the caller may reorder them.
struct Mapping {
    MatchedSet matched;
    int32_t num;
    int32_t* vertexMap;
};

class MappingSearch {
  public:
    // Working arrays come from scratch, which the caller rewinds after the graph.
    MappingSearch(const GraphRecord& g, OverlayGraph& ov, ChunkPool& scratch);

    Mapping run(const SeedType& seed);

  private:
    void buildLocalAdjacency();
    void attempts(int32_t fromNode, int32_t toNode, int32_t seedPos);
    // One walk from occurrence j; returns the number of matched edges.
    int32_t walk(int32_t v, int32_t w, int32_t fromNode, int32_t toNode);
    int32_t findSeedPos(int32_t seedFrom, int32_t seedLb, int32_t toLb) const;
    int32_t findReverse(int32_t seedTo, int32_t seedFrom, int32_t seedLb, int32_t seedPos) const;
    void resetColors(int32_t colorCount);
    void mapVertices(); // vertexMap from best

    const GraphRecord& g;
    OverlayGraph& ov;
    int32_t** adjLbAar;
    int32_t** adjNodeAar;
    int32_t* seedFrNodeAr;
    int32_t* seedAdjPosAr;
    int32_t seedNum = 0;
    int32_t* parentAr;
    int32_t* coloredOVnodeAr;
    int32_t* stackNodeAr;
    int32_t* stackOVnodeAr;
    int32_t* stackAdjPosAr;
    int32_t* stackOVposAr;
    // Colours of one walk, per graph vertex in colorAr and per overlay node in
    // ov.OVcolorAr: 0 free; k >= 1 the k-th vertex placed and the overlay
    // node it went to, which share the colour, so that an edge to a placed
    // vertex is matched to the overlay entry whose neighbour has its colour;
    // -1 done: its edges have all been looked at and the walk has backtracked
    // past it, so it is neither matched again nor reused. Both arrays are all
    // 0 between walks.
    int32_t* colorAr;
    int32_t* vertexMap;
    MatchedSet best{}; // the best attempt
    MatchedSet cur{};  // the attempt under way
    int32_t maxMatchedNum = 0;
    bool done = false;
    int32_t seedFrLb = 0;
};

} // namespace ov
