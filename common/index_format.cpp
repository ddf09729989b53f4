/*
 * Tracks the position in an overlay file as a state machine. The caller hands in values with
 * take() or skips them with pass(); when left drops to 0, next() calls step(), which picks the
 * following part and works out its size from counts that keep() stored earlier. Repeated parts,
 * such as the rows of a node or the graph ids of an edge, use number as their loop counter. Values
 * must arrive in file order, because a part's size is known only once the counts before it have
 * been taken.
 */
#include "common/index_format.h"

#include <algorithm>

namespace ov {

const char* sectionName(IndexSection s) {
    switch (s) {
    case IndexSection::header:
        return "header";
    case IndexSection::overlayAdjacency:
        return "overlay adjacency";
    case IndexSection::overlayEdgeLists:
        return "overlay edge lists";
    case IndexSection::features:
        return "FG features";
    case IndexSection::edgeTypeTable:
        return "edge-type table";
    case IndexSection::postingLists:
        return "posting lists";
    case IndexSection::end:
        break;
    }
    return "end of file";
}

IndexSection OverlayWalker::section() const {
    using P = Part;
    switch (at) {
    case P::databaseSize:
    case P::nodeNum:
    case P::nodeDegrees:
    case P::nodeLabels:
        return IndexSection::header;
    case P::rows:
        return IndexSection::overlayAdjacency;
    case P::edgeNum:
    case P::edgeFrequencies:
    case P::edgeList:
        return IndexSection::overlayEdgeLists;
    case P::featCap:
    case P::avgEdgeNum:
    case P::featureOrEnd:
    case P::featureCounts:
    case P::featureArrays:
    case P::support:
    case P::supportIds:
        return IndexSection::features;
    case P::typeNum:
    case P::bucketOrEnd:
    case P::chainLength:
    case P::typeEntries:
        return IndexSection::edgeTypeTable;
    case P::graphCounts:
    case P::postingList:
        return IndexSection::postingLists;
    case P::end:
        break;
    }
    return IndexSection::end;
}

// True for parts whose values size a later part or decide whether a table goes on. keep() has to
// store what these parts hold, and pass() stops in front of them.
bool OverlayWalker::needsValues() const {
    using P = Part;
    switch (at) {
    case P::nodeNum:
    case P::nodeDegrees:
    case P::edgeNum:
    case P::edgeFrequencies:
    case P::featureOrEnd:
    case P::featureCounts:
    case P::support:
    case P::bucketOrEnd:
    case P::chainLength:
    case P::graphCounts:
        return true;
    default:
        return false;
    }
}

// Sets left and size together, so that size - left is the position within the part. Parts without
// an item number get -1.
void OverlayWalker::enter(Part p, uint64_t n, int64_t item) {
    at = p;
    number = item;
    left = size = n;
}

bool OverlayWalker::keep(int32_t v, uint64_t i) {
    using P = Part;
    // These two parts are exempt because they may hold kEndMark, which is negative. For a bucket,
    // other negative values are refused below.
    if (v < 0 && at != P::featureOrEnd && at != P::bucketOrEnd) {
        fault = "negative count";
        return false;
    }
    switch (at) {
    case P::nodeNum:
        nodes = v;
        break;
    case P::nodeDegrees:
        degs.push_back(v);
        break;
    case P::edgeNum:
        edges = v;
        break;
    case P::edgeFrequencies:
        freqs.push_back(v);
        break;
    case P::featureOrEnd:
        head = v;
        break;
    case P::featureCounts:
        blockCounts[i] = v;
        break;
    case P::support:
        supportNum = v;
        break;
    case P::bucketOrEnd:
        head = v;
        if (v < 0 && v != kEndMark) {
            fault = "negative bucket";
            return false;
        }
        break;
    case P::chainLength:
        chainLen = v;
        break;
    case P::graphCounts:
        cnts.push_back(v);
        break;
    default:
        break;
    }
    return true;
}

bool OverlayWalker::take(const int32_t* v, uint64_t n) {
    // Values beyond the current part are ignored, so a caller must cap n at valuesLeft() and call
    // again for the next part.
    n = std::min(n, left);
    if (needsValues())
        for (uint64_t i = 0; i < n; ++i)
            if (!keep(v[i], size - left + i)) return false;
    left -= n;
    if (left == 0) next();
    return true;
}

uint64_t OverlayWalker::pass(uint64_t n) {
    uint64_t passed = 0;
    // Crosses part borders. With two nodes of degrees 1 and 2, pass(10) at the labels takes 2
    // labels, 4 row values of node 0 and 4 of the 8 of node 1.
    while (passed < n && !done() && !needsValues()) {
        const uint64_t step = std::min(n - passed, left);
        passed += step;
        left -= step;
        if (left == 0) next();
    }
    return passed;
}

void OverlayWalker::next() {
    // Parts of no values (nodes of degree 0, edges of frequency 0, empty
    // lists) are passed at once.
    do
        step();
    while (left == 0 && at != Part::end);
}

void OverlayWalker::step() {
    using P = Part;
    const auto u = [](int64_t v) { return static_cast<uint64_t>(v); };
    switch (at) {
    case P::databaseSize:
        return enter(P::nodeNum, 1);
    case P::nodeNum:
        return enter(P::nodeDegrees, u(nodes));
    case P::nodeDegrees:
        return enter(P::nodeLabels, u(nodes));
    case P::nodeLabels:
    case P::rows: {
        // Coming from the labels starts at node 0, coming from rows goes to the following node.
        // Degrees {2, 0} give 8 values, then an empty part that next() steps over, then edgeNum.
        const int64_t n = at == P::rows ? number + 1 : 0;
        if (n < nodes) return enter(P::rows, kRowsPerEntry * u(degs[u(n)]), n);
        return enter(P::edgeNum, 1);
    }
    case P::edgeNum:
        return enter(P::edgeFrequencies, u(edges));
    case P::edgeFrequencies:
    case P::edgeList: {
        const int64_t e = at == P::edgeList ? number + 1 : 0;
        if (e < edges) return enter(P::edgeList, u(freqs[u(e)]), e);
        return enter(P::featCap, 1);
    }
    case P::featCap:
        return enter(P::avgEdgeNum, 1);
    case P::avgEdgeNum:
        return enter(P::featureOrEnd, 1, 0);
    case P::featureOrEnd:
        // The end mark takes the place of a blockBytes value, so the feature list needs no count
        // in front.
        if (head == kEndMark) return enter(P::typeNum, 1);
        return enter(P::featureCounts, 4, number);
    case P::featureCounts: {
        const int32_t* c = blockCounts;
        // For T = 1, G = 2, N = 2, E = 1 this gives 18 values: 4 for edge types, 5 for label
        // groups, 4 for vertices and 5 for edges.
        return enter(P::featureArrays, u(blockArrayValues(c[0], c[1], c[2], c[3])), number);
    }
    case P::featureArrays:
        return enter(P::support, 1, number);
    case P::support:
        return enter(P::supportIds, u(supportNum), number);
    case P::supportIds:
        // The item number grows only here, so the parts of one feature share it.
        return enter(P::featureOrEnd, 1, number + 1);
    case P::typeNum:
        return enter(P::bucketOrEnd, 1, 0);
    case P::bucketOrEnd:
        // entries now covers the chains read, which is the number of graph counts that follow.
        if (head == kEndMark) return enter(P::graphCounts, u(entries));
        return enter(P::chainLength, 1, number);
    case P::chainLength:
        // Chains of 2 and 3 entries have 10 and 15 values and leave entries at 5.
        entries += chainLen;
        return enter(P::typeEntries, kTypeEntryValues * u(chainLen), number);
    case P::typeEntries:
        return enter(P::bucketOrEnd, 1, number + 1);
    case P::graphCounts:
    case P::postingList: {
        // Lists follow the order in which the graph counts were taken; with no entries the walk
        // goes straight to the end.
        const int64_t t = at == P::postingList ? number + 1 : 0;
        if (t < static_cast<int64_t>(cnts.size())) return enter(P::postingList, u(cnts[u(t)]), t);
        return enter(P::end, 0);
    }
    case P::end:
        return;
    }
}

} // namespace ov
