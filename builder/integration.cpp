#include "builder/integration.h"

#include "common/invariant.h"

#include <cstdio>

namespace ov {

namespace {

// Position of the entry in m's row that is the other half of the edge whose
// graph-id list is list (neighbour h, edge label L).
int32_t findReverseEntry(const OverlayGraph& ov, int32_t m, int32_t h, int32_t L,
                         const int32_t* list) {
    const int32_t d = ov.OVnodeDegAr[m];
    for (int32_t q = ov.lowerBound(m, 0, L, ov.OVnodeLbAr[h]);
         q < d && ov.OVtoEdgeLbAar[m][q] == L && ov.nbLb(m, q) == ov.OVnodeLbAr[h]; ++q)
        if (ov.OVtoNodeAar[m][q] == h && ov.OVtoEdgeGidAar[m][q] == list) return q;
    throwBug("overlay edge %d-%d has no reverse entry", h, m);
}

// After a raise moved an entry of node n from oldPos to newPos, the later
// matched edges recorded at n inside the shifted range follow their entries.
void followShift(MatchedSet& ms, int32_t from, int32_t count, int32_t n, int32_t newPos,
                 int32_t oldPos) {
    if (newPos == oldPos) return;
    for (int32_t k = from; k < count; ++k)
        if (ms.ovNode[k] == n && ms.ovPos[k] >= newPos && ms.ovPos[k] < oldPos) ++ms.ovPos[k];
}

// Raises every overlay edge the mapping matched (both entries, with the
// graph added to its list) and the maxima of their types. The matched pairs
// are left with the smaller vertex first.
void applyMapping(IndexBuilder& b, Mapping& mapping, int32_t g) {
    OverlayGraph& ov = b.ov;
    MatchedSet& ms = mapping.matched;
    const int32_t num = mapping.num;
    for (int32_t i = 0; i < num; ++i) {
        if (ms.toVertex[i] < ms.frVertex[i]) {
            const int32_t t = ms.frVertex[i];
            ms.frVertex[i] = ms.toVertex[i];
            ms.toVertex[i] = t;
        }
    }
    ov.totalComE += num;

    for (int32_t i = 0; i < num; ++i) {
        const int32_t h = ms.ovNode[i];
        const int32_t oldP = ms.ovPos[i];
        const int32_t L = ov.OVtoEdgeLbAar[h][oldP];
        const int32_t m = ov.OVtoNodeAar[h][oldP];
        const int32_t p = ov.raiseEntry(h, oldP, 1);
        followShift(ms, i + 1, num, h, p, oldP);

        const int32_t n = ov.OVtoEdgeFreqAar[h][p];
        int32_t* const oldList = ov.OVtoEdgeGidAar[h][p];
        int32_t* const list = b.lists.append(b.mainPool, oldList, n, g);
        ov.OVtoEdgeGidAar[h][p] = list;
        ov.OVtoEdgeFreqAar[h][p] = n + 1;

        const int32_t oldQ = findReverseEntry(ov, m, h, L, oldList);
        const int32_t q = ov.raiseEntry(m, oldQ, 1);
        followShift(ms, i + 1, num, m, q, oldQ);
        ov.OVtoEdgeFreqAar[m][q] += 1;
        ov.OVtoEdgeGidAar[m][q] = list;
        if (ov.OVtoEdgeWeiAar[h][p] != ov.OVtoEdgeWeiAar[m][q] ||
            ov.OVtoEdgeFreqAar[h][p] != ov.OVtoEdgeFreqAar[m][q])
            throwBug("weight or freq mismatch");

        // Heaviest edge of the type, seen from its smaller-label end (the
        // neighbour side when both ends carry one label).
        const int32_t lh = ov.OVnodeLbAr[h], lm = ov.OVnodeLbAr[m];
        const bool hFirst = lh < lm;
        const int32_t frNode = hFirst ? h : m;
        const int32_t wei = hFirst ? ov.OVtoEdgeWeiAar[h][p] : ov.OVtoEdgeWeiAar[m][q];
        EdgeTypeEntry* t = hFirst ? b.types.find(lh, L, lm) : b.types.find(lm, L, lh);
        if (t->maxOVedgeWei < wei) {
            t->maxOVedgeWei = wei;
            t->maxOVedgeFrNode = frNode;
        }
    }
}

// A new overlay edge for the graph edge between s and big (label L): at the
// nodes the vertices are mapped to, or at new nodes for unmapped vertices,
// which map records.
void addEdge(IndexBuilder& b, int32_t s, int32_t big, int32_t L, int32_t g, const GraphRecord& gr,
             int32_t* map) {
    OverlayGraph& ov = b.ov;
    int32_t h = map[s];
    const int32_t o = map[big];
    const int32_t ls = gr.nodeLbAr[s], lb = gr.nodeLbAr[big];
    int32_t* const list = b.lists.newList(b.mainPool, g);
    if (h == -1) {
        const int32_t nb = o != -1 ? o : ov.OVnodeNum + 1;
        h = ov.createNode(b.mainPool, ls, L, nb, 1, 1, list);
        map[s] = h;
    } else {
        const int32_t nb = o != -1 ? o : ov.OVnodeNum;
        ov.insertEntry(b.mainPool, h, L, nb, lb, 1, 1, list);
    }
    if (o != -1)
        ov.insertEntry(b.mainPool, o, L, h, ls, 1, 1, list);
    else
        map[big] = ov.createNode(b.mainPool, lb, L, h, 1, 1, list);

    EdgeTypeEntry* t = b.types.find(ls, L, lb);
    if (t->maxOVedgeWei == 0) {
        t->maxOVedgeWei = 1;
        t->maxOVedgeFrNode = h;
    }
}

// Adds every edge of the graph that the mapping did not match.
void addUnmatchedEdges(IndexBuilder& b, Mapping& mapping, const GraphRecord& gr, int32_t g) {
    MatchedSet& ms = mapping.matched;
    const int32_t num = mapping.num;
    // Matched pairs by (smaller, larger) vertex, stable.
    for (int32_t i = 1; i < num; ++i) {
        const int32_t a = ms.frVertex[i], c = ms.toVertex[i];
        int32_t j = i;
        while (j > 0 &&
               (ms.frVertex[j - 1] > a || (ms.frVertex[j - 1] == a && ms.toVertex[j - 1] > c))) {
            ms.frVertex[j] = ms.frVertex[j - 1];
            ms.toVertex[j] = ms.toVertex[j - 1];
            --j;
        }
        ms.frVertex[j] = a;
        ms.toVertex[j] = c;
    }
    // The graph's edges as (smaller, larger, label), sorted by vertex pair, stable.
    const int32_t E = gr.edgeNum;
    int32_t* es = b.scratchPool.takeInts(static_cast<size_t>(E));
    int32_t* eb = b.scratchPool.takeInts(static_cast<size_t>(E));
    int32_t* el = b.scratchPool.takeInts(static_cast<size_t>(E));
    for (int32_t e = 0; e < E; ++e) {
        const int32_t sv = gr.edgeAr[3 * e + 2], bv = gr.edgeAr[3 * e + 1], L = gr.edgeAr[3 * e];
        int32_t j = e;
        while (j > 0 && (es[j - 1] > sv || (es[j - 1] == sv && eb[j - 1] > bv))) {
            es[j] = es[j - 1];
            eb[j] = eb[j - 1];
            el[j] = el[j - 1];
            --j;
        }
        es[j] = sv;
        eb[j] = bv;
        el[j] = L;
    }

    int32_t* map = mapping.vertexMap;
    int32_t i = 0, j = 0;
    do {
        if (j >= E) break;
        if (ms.frVertex[i] == es[j] && ms.toVertex[i] == eb[j]) {
            ++i;
        } else {
            if (ms.frVertex[i] == es[j]) {
                if (ms.toVertex[i] < eb[j]) throwBug("maxMatched4[i] < curMatched2[j]");
            } else if (ms.frVertex[i] < es[j]) {
                throwBug("maxMatched3[i] < curMatched1[j]");
            }
            addEdge(b, es[j], eb[j], el[j], g, gr, map);
        }
        ++j;
    } while (i < num);
    for (; j < E; ++j)
        addEdge(b, es[j], eb[j], el[j], g, gr, map);
}

// A graph with no seed: every edge new.
void addWholeGraph(IndexBuilder& b, const GraphRecord& gr, int32_t g) {
    int32_t* map = b.scratchPool.takeInts(static_cast<size_t>(gr.nodeNum));
    for (int32_t v = 0; v < gr.nodeNum; ++v)
        map[v] = -1;
    for (int32_t e = 0; e < gr.edgeNum; ++e)
        addEdge(b, gr.edgeAr[3 * e + 2], gr.edgeAr[3 * e + 1], gr.edgeAr[3 * e], g, gr, map);
}

// Posts the graph under its types and lays it onto the overlay graph.
void integrateGraph(IndexBuilder& b, int32_t g) {
    const GraphRecord& gr = *b.graphTable[static_cast<size_t>(g)];
    int32_t bestWei = 0, bestIdx = -1, seedNode = -1;
    for (int32_t t = 0; t < gr.edgeTypeNum; ++t) {
        const int32_t* ty = &gr.edgeTypeAr[3 * t];
        EdgeTypeEntry* e = b.types.post(b.mainPool, g, ty[0], ty[1], ty[2]);
        if (e->maxOVedgeWei > bestWei) {
            bestWei = e->maxOVedgeWei;
            bestIdx = t;
            seedNode = e->maxOVedgeFrNode;
        }
    }
    b.ov.totalE += gr.edgeNum;
    if (bestWei == 0) {
        ++b.unseededGraphs;
        addWholeGraph(b, gr, g);
    } else {
        const int32_t* ty = &gr.edgeTypeAr[3 * bestIdx];
        MappingSearch search(gr, b.ov, b.scratchPool);
        Mapping mapping = search.run({ty[0], ty[1], ty[2], gr.edgeTypeCntAr[bestIdx], seedNode});
        applyMapping(b, mapping, g);
        addUnmatchedEdges(b, mapping, gr, g);
    }
    b.totalNode += gr.nodeNum;
    b.scratchPool.rewind();
}

} // namespace

void runIntegration(IndexBuilder& b) {
    // The console lines of the pass are part of OVindex's output; the label
    // maxOVedgeFreq0 counts the graphs laid down whole.
    const char* summary = "\n%d graphs processed (maxOVedgeFreq0=%d, totalE=%d, totalComE=%d, "
                          "totalNode=%d, OVnode=%d) \n";
    b.ov.initialise();
    b.console.print(summary, 0, 0, 0, 0, 0, 0);
    b.lists.reset();
    b.unseededGraphs = 0;
    b.totalNode = 0;
    for (int32_t g = 0; g < b.databaseSize; ++g) {
        if (g % 1000 == 0) b.console.print("%d ", g);
        if (b.cancelled()) throw ErrorException(interruptedError());
        integrateGraph(b, g);
    }
    b.console.print(summary, b.databaseSize, b.unseededGraphs, b.ov.totalE, b.ov.totalComE,
                    b.totalNode, b.ov.OVnodeNum);
}

} // namespace ov
