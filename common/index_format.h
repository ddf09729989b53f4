// The layout of the graph file (.idb), the overlay file (.idx) and the answer
// file: what each section holds and how many 32-bit values, and a walker that
// follows the sections from the counts it reads. The writer, the loader,
// OVinspect and the tests' decoders all take the layout from here. The
// acceleration file of OVindex --accel has its layout in common/accel_format.h.
//
// Graph file: databaseSize graph blocks.
// Overlay file, section by section:
//   header              databaseSize, OVnodeNum, OVnodeDegAr[OVnodeNum], OVnodeLbAr[OVnodeNum]
//   overlay adjacency   per node, kRowsPerEntry rows of its degree: edge labels,
//                       neighbours, weights, edge numbers
//   overlay edge lists  totalOVedge, OVedgeFreqAr[totalOVedge], then per edge its
//                       graph-id list of OVedgeFreqAr[e] ids
//   FG features         featCap, avgEdgeNum, per feature its graph block, support and
//                       support graph ids; kEndMark
//   edge-type table     unikEdgeNum, per used bucket: bucket, chain length k and k
//                       entries of kTypeEntryValues; kEndMark
//   posting lists       graphCnt per entry in table order, then each entry's graph ids
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ov {

inline constexpr int32_t kEndMark = -1;

// ---- Graph blocks ----

// blockBytes, T (edge types), G (label groups), N (vertices), E (edges).
inline constexpr int32_t kBlockHeadValues = 5;

// Where each array of a graph block starts, in values after the head.
struct BlockArrays {
    int64_t edgeTypeAr, edgeTypeCntAr, lbGroupLbAr, lbGroupStartAr, nodeLbAr, nodeDegAr,
        incidentLists, edgeAr, end;
};
inline constexpr BlockArrays blockArrays(int64_t T, int64_t G, int64_t N, int64_t E) {
    BlockArrays a{};
    a.edgeTypeAr = 0;                       // T x (frLb, edgeLb, toLb)
    a.edgeTypeCntAr = a.edgeTypeAr + 3 * T; // T
    a.lbGroupLbAr = a.edgeTypeCntAr + T;    // G
    a.lbGroupStartAr = a.lbGroupLbAr + G;   // G + 1
    a.nodeLbAr = a.lbGroupStartAr + G + 1;  // N
    a.nodeDegAr = a.nodeLbAr + N;           // N
    a.incidentLists = a.nodeDegAr + N;      // 2E: each vertex's edges, vertex by vertex
    a.edgeAr = a.incidentLists + 2 * E;     // E x (edge label, lower vertex, higher vertex)
    a.end = a.edgeAr + 3 * E;
    return a;
}
// Values of a graph block after its head.
inline constexpr int64_t blockArrayValues(int64_t T, int64_t G, int64_t N, int64_t E) {
    return blockArrays(T, G, N, E).end;
}
// The stored blockBytes: the reader's bytes for arrays plus N 32-bit list pointers.
inline constexpr int64_t blockBytesOf(int64_t T, int64_t G, int64_t N, int64_t E) {
    return 16 * T + 8 * G + 12 * N + 20 * E + 4;
}

// ---- Overlay file ----

// The sections in file order; their names are the ones the loader's
// messages give.
enum class IndexSection {
    header,
    overlayAdjacency,
    overlayEdgeLists,
    features,
    edgeTypeTable,
    postingLists,
    end
};
const char* sectionName(IndexSection s);

inline constexpr int32_t kHeaderCounts = 2;    // databaseSize, OVnodeNum
inline constexpr int32_t kRowsPerEntry = 4;    // edge label, neighbour, weight, edge number
inline constexpr int32_t kFeatureCounts = 2;   // featCap, avgEdgeNum
inline constexpr int32_t kTypeEntryValues = 5; // frLb, edgeLb, toLb, maxOVedgeWei, maxOVedgeFrNode
inline constexpr int32_t kTypeFrLb = 0, kTypeEdgeLb = 1, kTypeToLb = 2, kTypeMaxWei = 3,
                         kTypeMaxFrNode = 4;

// Follows an overlay file part by part. The caller reads the values of each
// part (from a buffer, a file or memory, in pieces of any size) and hands them
// over with take(), or passes over them with pass() where the walker does not
// need them; the walker keeps the counts that size the parts to come. It
// checks nothing but that those counts are not negative.
class OverlayWalker {
  public:
    enum class Part {
        databaseSize,
        nodeNum,         // OVnodeNum
        nodeDegrees,     // OVnodeDegAr
        nodeLabels,      // OVnodeLbAr
        rows,            // the rows of node item()
        edgeNum,         // totalOVedge
        edgeFrequencies, // OVedgeFreqAr
        edgeList,        // the graph ids of edge item()
        featCap,
        avgEdgeNum,
        featureOrEnd,  // blockBytes of feature item(), or kEndMark
        featureCounts, // T, G, N, E of its block
        featureArrays,
        support,
        supportIds,
        typeNum,     // unikEdgeNum
        bucketOrEnd, // the bucket of chain item(), or kEndMark
        chainLength,
        typeEntries,
        graphCounts, // graphCnt of every entry
        postingList, // the graph ids of entry item()
        end
    };

    OverlayWalker() = default;

    Part part() const { return at; }
    IndexSection section() const;
    // Node, edge, feature, chain or entry number of the part; -1 for the others.
    int64_t item() const { return number; }
    uint64_t valuesLeft() const { return left; }
    bool done() const { return at == Part::end; }
    // Whether the walker has to see the values of this part.
    bool needsValues() const;

    // The next n values of the current part (n at most valuesLeft()); moves on
    // when they complete it. False when a count is negative: problem() says which.
    bool take(const int32_t* v, uint64_t n);
    // Passes over n values that the walker does not need, across parts;
    // returns how many it passed: fewer when it reached a part that needs
    // its values (or the end).
    uint64_t pass(uint64_t n);
    const char* problem() const { return fault; }

    int32_t nodeNum() const { return nodes; }
    const std::vector<int32_t>& degrees() const { return degs; }
    const std::vector<int32_t>& frequencies() const { return freqs; }
    const std::vector<int32_t>& graphCounts() const { return cnts; }

  private:
    void enter(Part p, uint64_t n, int64_t item = -1);
    void next(); // the current part is complete: on to the next one that holds values
    void step(); // on to the next part
    // Keeps v, the value at position i of the current part, if the walker needs it.
    bool keep(int32_t v, uint64_t i);

    Part at = Part::databaseSize;
    int64_t number = -1;
    uint64_t left = 1, size = 1; // values left in the current part, and all of them
    const char* fault = nullptr;
    int32_t nodes = 0, edges = 0, chainLen = 0, supportNum = 0, head = 0;
    int64_t entries = 0;         // type entries in the chains read so far
    int32_t blockCounts[4] = {}; // T, G, N, E of the current feature
    std::vector<int32_t> degs, freqs, cnts;
};

// Values of the graph block whose kBlockHeadValues head is given.
inline int64_t graphBlockValues(const int32_t* head) {
    return kBlockHeadValues + blockArrayValues(head[1], head[2], head[3], head[4]);
}

} // namespace ov
