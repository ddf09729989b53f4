// The weight-guided search that lays one database graph onto the overlay
// graph: from the seed edge, a depth-first walk that follows at each step the
// heaviest free overlay edge whose labels fit. Tried once per seed-type edge
// of the graph (and reversed when both seed ends carry one label); the
// attempt mapping the most edges wins.
#pragma once

#include "OVindex/overlay_graph.h"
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

struct SeedType {
    int32_t frLb, edgeLb0, toLb;
    int32_t count; // edges of the graph with this type
    int32_t cE;    // overlay node the type's heaviest edge starts from
};

class MappingSearch {
  public:
    // Working arrays come from scratch, which the caller rewinds after the graph.
    MappingSearch(const GraphRecord& g, OverlayGraph& ov, ChunkPool& scratch);

    void run(const SeedType& seed);

    MatchedSet best{};  // the best attempt
    MatchedSet other{}; // the set not holding the best, free for reuse
    int32_t maxMatchedNum = 0;
    int32_t* colorAr; // all 0 after run

  private:
    void buildLocalAdjacency();
    void attempts(int32_t fromNode, int32_t toNode, int32_t seedPos);
    // One walk from occurrence j; returns the number of matched edges.
    int32_t walk(int32_t v, int32_t w, int32_t fromNode, int32_t toNode);
    int32_t findSeedPos(int32_t cE, int32_t edgeLb0, int32_t toLb) const;
    int32_t findReverse(int32_t cT, int32_t cE, int32_t edgeLb0, int32_t seedPos) const;
    void resetColors(int32_t colorCount);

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
    MatchedSet cur{};
    bool done = false;
    int32_t seedFrLb = 0;
};

} // namespace ov
