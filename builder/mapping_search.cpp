/*
 * Finds how one graph can be laid onto the overlay graph so that its edges reuse overlay edges.
 * Each occurrence of a seed edge type is pinned to one overlay edge and extended by a greedy
 * depth-first walk; the attempt matching the most edges wins. Colours tie the two sides together:
 * 0 is unvisited, k is the k-th pair mapped and still on the stack, -1 is finished. The arrays
 * come from the scratch pool, so the returned Mapping must be used before that pool is rewound.
 */
#include "builder/mapping_search.h"

#include "common/invariant.h"

#include <cstdio>
#include <cstdlib>

namespace ov {

namespace {

MatchedSet takeSet(ChunkPool& pool, size_t n) {
    return {pool.takeInts(n), pool.takeInts(n), pool.takeInts(n), pool.takeInts(n)};
}

} // namespace

MappingSearch::MappingSearch(const GraphRecord& graph, OverlayGraph& overlay, ChunkPool& scratch)
    : g(graph), ov(overlay) {
    const size_t n = static_cast<size_t>(g.nodeNum), m = static_cast<size_t>(g.edgeNum);
    adjLbAar = scratch.takePtrs<int32_t>(n);
    adjNodeAar = scratch.takePtrs<int32_t>(n);
    int32_t* lbStore = scratch.takeInts(2 * m);
    int32_t* nodeStore = scratch.takeInts(2 * m);
    // Rows are cut from one block by degree: degrees 2, 1, 1 start them at 0, 2 and 3. The degrees
    // must sum to 2m, as each edge is stored at both ends.
    for (size_t v = 0; v < n; ++v) {
        adjLbAar[v] = lbStore;
        adjNodeAar[v] = nodeStore;
        lbStore += g.nodeDegAr[v];
        nodeStore += g.nodeDegAr[v];
    }
    seedFrNodeAr = scratch.takeInts(m);
    seedAdjPosAr = scratch.takeInts(m);
    parentAr = scratch.takeInts(n);
    coloredOVnodeAr = scratch.takeInts(n);
    colorAr = scratch.takeInts(n);
    vertexMap = scratch.takeInts(n);
    stackNodeAr = scratch.takeInts(n);
    stackOVnodeAr = scratch.takeInts(n);
    stackAdjPosAr = scratch.takeInts(n);
    stackOVposAr = scratch.takeInts(n);
    best = takeSet(scratch, m);
    cur = takeSet(scratch, m);
    for (size_t v = 0; v < n; ++v)
        colorAr[v] = 0;
    buildLocalAdjacency();
}

// Per vertex: (edge label, neighbour) of each incident edge, ordered by edge
// label and, within one label, by neighbour index (hence neighbour label).
void MappingSearch::buildLocalAdjacency() {
    const int32_t n = g.nodeNum;
    int32_t* fill = coloredOVnodeAr; // free until the first attempt
    for (int32_t v = 0; v < n; ++v)
        fill[v] = 0;
    for (int32_t e = 0; e < g.edgeNum; ++e) {
        const int32_t L = g.edgeAr[3 * e], b = g.edgeAr[3 * e + 1], s = g.edgeAr[3 * e + 2];
        adjLbAar[s][fill[s]] = L;
        adjNodeAar[s][fill[s]++] = b;
        adjLbAar[b][fill[b]] = L;
        adjNodeAar[b][fill[b]++] = s;
    }
    for (int32_t v = 0; v < n; ++v) {
        int32_t* lb = adjLbAar[v];
        int32_t* nd = adjNodeAar[v];
        // Insertion sort by label only; it is stable, so neighbours keep their edgeAr order within
        // a label. The walk depends on the resulting order, because its overlay cursor only moves
        // forward.
        for (int32_t i = 1; i < g.nodeDegAr[v]; ++i) {
            const int32_t kl = lb[i], kn = nd[i];
            int32_t j = i;
            while (j > 0 && lb[j - 1] > kl) {
                lb[j] = lb[j - 1];
                nd[j] = nd[j - 1];
                --j;
            }
            lb[j] = kl;
            nd[j] = kn;
        }
    }
}

int32_t MappingSearch::findSeedPos(int32_t seedFrom, int32_t seedLb, int32_t toLb) const {
    const int32_t pos = ov.lowerBound(seedFrom, 0, seedLb, toLb);
    if (pos >= ov.OVnodeDegAr[seedFrom] || ov.OVtoEdgeLbAar[seedFrom][pos] != seedLb ||
        ov.nbLb(seedFrom, pos) != toLb)
        throwBug("seed type (%d, %d, %d) has no overlay edge at node %d", seedFrLb, seedLb, toLb,
                 seedFrom);
    return pos;
}

// The entry of seedTo's row that is the other half of the seed edge (seedFrom, seedPos):
// neighbour seedFrom, label seedLb and the same graph-id list.
int32_t MappingSearch::findReverse(int32_t seedTo, int32_t seedFrom, int32_t seedLb,
                                   int32_t seedPos) const {
    // Both halves of an edge hold the same list pointer, which tells it from another edge between
    // the same two nodes.
    int32_t* const list = ov.OVtoEdgeGidAar[seedFrom][seedPos];
    const int32_t d = ov.OVnodeDegAr[seedTo];
    for (int32_t q = ov.lowerBound(seedTo, 0, seedLb, ov.OVnodeLbAr[seedFrom]);
         q < d && ov.OVtoEdgeLbAar[seedTo][q] == seedLb; ++q)
        if (ov.OVtoNodeAar[seedTo][q] == seedFrom && ov.OVtoEdgeGidAar[seedTo][q] == list) return q;
    throwBug("overlay edge %d-%d has no reverse entry", seedFrom, seedTo);
}

// Graph colours are cleared in full, overlay colours only at the nodes this attempt coloured, so
// the cost does not grow with the overlay.
void MappingSearch::resetColors(int32_t colorCount) {
    for (int32_t v = 0; v < g.nodeNum; ++v)
        colorAr[v] = 0;
    for (int32_t k = 0; k < colorCount; ++k)
        ov.OVcolorAr[coloredOVnodeAr[k]] = 0;
}

Mapping MappingSearch::run(const SeedType& seed) {
    seedFrLb = seed.frLb;
    // Seed occurrences, each listed once from its smaller vertex.
    seedNum = 0;
    for (int32_t v = 0; v < g.nodeNum; ++v) {
        if (g.nodeLbAr[v] != seed.frLb) continue;
        for (int32_t i = 0; i < g.nodeDegAr[v]; ++i) {
            const int32_t w = adjNodeAar[v][i];
            // The test w > v takes an edge from one of its two rows, which keeps seedNum within
            // the m slots.
            if (w > v && adjLbAar[v][i] == seed.edgeLb && g.nodeLbAr[w] == seed.toLb) {
                seedFrNodeAr[seedNum] = v;
                seedAdjPosAr[seedNum++] = i;
            }
        }
    }
    const int32_t seedFrom = seed.fromNode;
    const int32_t seedPos = findSeedPos(seedFrom, seed.edgeLb, seed.toLb);
    const int32_t seedTo = ov.OVtoNodeAar[seedFrom][seedPos];
    maxMatchedNum = 0;
    done = false;
    attempts(seedFrom, seedTo, seedPos);
    // With equal end labels an occurrence also fits the seed edge the other way round; swapping
    // the overlay ends covers that without listing occurrences twice.
    if (!done && seed.frLb == seed.toLb && maxMatchedNum < g.edgeNum)
        attempts(seedTo, seedFrom, findReverse(seedTo, seedFrom, seed.edgeLb, seedPos));

#ifndef NDEBUG
    // Full check of the colour invariant; release builds check the nodes each
    // attempt coloured, which are the only ones a search can touch.
    for (int32_t k = 0; k < ov.OVnodeNum; ++k)
        if (ov.OVcolorAr[k] != 0) throwBug("OVcolorAr[k] != 0");
#endif
    mapVertices();
    return {best, maxMatchedNum, vertexMap};
}

void MappingSearch::mapVertices() {
    for (int32_t v = 0; v < g.nodeNum; ++v)
        vertexMap[v] = -1;
    for (int32_t i = 0; i < maxMatchedNum; ++i) {
        // Positions are resolved to nodes here, before the caller raises entries and shifts the
        // rows. A vertex in several matched edges gets the same node each time, since the walk
        // compares colours.
        vertexMap[best.frVertex[i]] = best.ovNode[i];
        vertexMap[best.toVertex[i]] = ov.OVtoNodeAar[best.ovNode[i]][best.ovPos[i]];
    }
}

void MappingSearch::attempts(int32_t fromNode, int32_t toNode, int32_t seedPos) {
    for (int32_t j = 0; j < seedNum && !done; ++j) {
        const int32_t v = seedFrNodeAr[j];
        const int32_t w = adjNodeAar[v][seedAdjPosAr[j]];
        // Entry 0 of every attempt is the seed entry of the direction in use.
        cur.ovNode[0] = fromNode;
        cur.ovPos[0] = seedPos;
        const int32_t matched = walk(v, w, fromNode, toNode);
        // Strictly more, so on a tie the earlier attempt stays. The swap exchanges array pointers
        // only, which leaves the former best in cur to be overwritten.
        if (matched > maxMatchedNum) {
            maxMatchedNum = matched;
            MatchedSet t = best;
            best = cur;
            cur = t;
            if (matched == g.edgeNum) done = true;
        }
    }
}

// Returns the number of matched edges, at least 1 because the seed edge counts; attempts has
// already filled its ovNode[0] and ovPos[0]. Choices are not undone: stepping back a level only
// resumes the parent's row.
int32_t MappingSearch::walk(int32_t v, int32_t w, int32_t fromNode, int32_t toNode) {
    int32_t* const color = ov.OVcolorAr;
    cur.frVertex[0] = v;
    cur.toVertex[0] = w;
    int32_t matchedNum = 1;
    coloredOVnodeAr[0] = fromNode;
    coloredOVnodeAr[1] = toNode;
    colorAr[v] = 1;
    color[fromNode] = 1;
    colorAr[w] = 2;
    color[toNode] = 2;
    int32_t colorCount = 2;
    parentAr[v] = -1;
    parentAr[w] = v;
    stackNodeAr[0] = v;
    stackOVnodeAr[0] = fromNode;
    stackNodeAr[1] = w;
    stackOVnodeAr[1] = toNode;
    stackAdjPosAr[0] = stackAdjPosAr[1] = 0;
    stackOVposAr[0] = stackOVposAr[1] = 0;
    int32_t level = 1;

    while (level >= 0) {
        const int32_t x = stackNodeAr[level], xNode = stackOVnodeAr[level];
        if (colorAr[x] != color[xNode]) throwBug("colorAr[frNodeId] != OVcolorAr[OVfrNodeId] ");
        const int32_t deg = g.nodeDegAr[x];
        const int32_t ovDeg = ov.OVnodeDegAr[xNode];
        const int32_t* ovLb = ov.OVtoEdgeLbAar[xNode];
        const int32_t* ovTo = ov.OVtoNodeAar[xNode];
        bool pushed = false;
        for (int32_t i = stackAdjPosAr[level]; i < deg; ++i) {
            const int32_t y = adjNodeAar[x][i], L = adjLbAar[x][i];
            const int32_t c = colorAr[y];
            // A finished neighbour already had its turn at this edge, and the edge to the parent
            // was recorded when x was pushed.
            if (c == -1 || (c >= 1 && y == parentAr[x])) continue;
            const int32_t yl = g.nodeLbAr[y];
            // The cursor can start from the last result because the wanted (L, yl) does not
            // decrease along x's row. It stays at the start of the block, not past the entry
            // taken, so the next neighbour with the same labels scans the block again.
            const int32_t q = ov.lowerBound(xNode, stackOVposAr[level], L, yl);
            stackOVposAr[level] = q;
            if (q >= ovDeg) break; // end of the row: x is done
            if (c == 0) {
                int32_t p = q;
                // Skips nodes already used in this attempt, open or finished, so no two vertices
                // share one. If the block is 3 to 5 and only the node at 3 is coloured, p becomes
                // 4; if all are coloured, y stays 0 and may still be reached from another vertex.
                while (p < ovDeg && ovLb[p] == L && ov.OVnodeLbAr[ovTo[p]] == yl &&
                       color[ovTo[p]] != 0)
                    ++p;
                if (p < ovDeg && ovLb[p] == L && ov.OVnodeLbAr[ovTo[p]] == yl) {
                    const int32_t yNode = ovTo[p];
                    const int32_t k = ++colorCount;
                    coloredOVnodeAr[k - 1] = yNode;
                    colorAr[y] = k;
                    color[yNode] = k;
                    parentAr[y] = x;
                    cur.ovNode[matchedNum] = xNode;
                    cur.ovPos[matchedNum] = p;
                    cur.frVertex[matchedNum] = x;
                    cur.toVertex[matchedNum] = y;
                    ++matchedNum;
                    stackAdjPosAr[level] = i + 1;
                    ++level;
                    stackNodeAr[level] = y;
                    stackOVnodeAr[level] = yNode;
                    stackAdjPosAr[level] = 0;
                    stackOVposAr[level] = 0;
                    pushed = true;
                    break;
                }
            } else {
                // Here y is an ancestor on the stack, so the edge closes a cycle and fits only an
                // overlay edge leading to the node y is mapped to, the one with colour c.
                for (int32_t p = q; p < ovDeg && ovLb[p] == L && ov.OVnodeLbAr[ovTo[p]] == yl; ++p)
                    if (color[ovTo[p]] == c) {
                        cur.ovNode[matchedNum] = xNode;
                        cur.ovPos[matchedNum] = p;
                        cur.frVertex[matchedNum] = x;
                        cur.toVertex[matchedNum] = y;
                        ++matchedNum;
                        break;
                    }
            }
        }
        if (pushed) continue;
        // Marked -1 and not 0, so the pair stays taken for the rest of this attempt.
        color[xNode] = -1;
        colorAr[x] = -1;
        --level;
    }
    resetColors(colorCount);
    for (int32_t k = 0; k < colorCount; ++k)
        if (color[coloredOVnodeAr[k]] != 0) throwBug("OVcolorAr[k] != 0");
    return matchedNum;
}

} // namespace ov
