#include "OVquery/containment.h"

#include <cstdlib>
#include <cstring>

namespace ov {

namespace {

constexpr int32_t kNotRoot = -2;

// The other endpoint of edge e (label, larger, smaller) seen from vertex x.
inline int32_t otherEnd(const int32_t* edgeAr, int32_t e, int32_t x) {
    const int32_t larger = edgeAr[3 * e + 1];
    return larger == x ? edgeAr[3 * e + 2] : larger;
}

// The label group of g with label lb, or -1.
int32_t groupOf(const GraphRecord& g, int32_t lb) {
    int32_t lo = 0, hi = g.lbGroupNum;
    while (lo < hi) {
        const int32_t mid = (lo + hi) / 2;
        if (g.lbGroupLbAr[mid] < lb)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo < g.lbGroupNum && g.lbGroupLbAr[lo] == lb ? lo : -1;
}

// Every edge type of p occurs in q at least as often (both lists ascending).
bool edgeTypesFit(const GraphRecord& p, const GraphRecord& q) {
    int32_t i = 0, j = 0;
    while (i < p.edgeTypeNum && j < q.edgeTypeNum) {
        const int32_t* a = p.edgeTypeAr + 3 * i;
        const int32_t* b = q.edgeTypeAr + 3 * j;
        if (a[0] == b[0] && a[1] == b[1] && a[2] == b[2]) {
            if (p.edgeTypeCntAr[i] > q.edgeTypeCntAr[j]) return false;
            ++i;
            ++j;
        } else if (a[0] < b[0] ||
                   (a[0] == b[0] && (a[1] < b[1] || (a[1] == b[1] && a[2] < b[2])))) {
            return false; // row i of p cannot occur further on in q
        } else {
            ++j;
        }
    }
    return i == p.edgeTypeNum;
}

} // namespace

ContainmentTest::~ContainmentTest() {
    free(targetHeap.data);
    free(patternHeap.data);
}

int32_t* ContainmentTest::workArray(size_t values, ChunkPool& scratch, HeapBuffer& heap) {
    if (values * 4 <= kPoolBlockBytes) return scratch.takeInts(values);
    if (heap.cap < values) {
        free(heap.data);
        heap.data = static_cast<int32_t*>(checkedMalloc(values * 4));
        heap.cap = values;
    }
    return heap.data;
}

void ContainmentTest::setTarget(const GraphRecord& q, ChunkPool& scratch) {
    target = &q;
    const size_t nq = static_cast<size_t>(q.nodeNum), eq = static_cast<size_t>(q.edgeNum);
    int32_t* w = workArray(nq + eq, scratch, targetHeap);
    memset(w, 0xFF, (nq + eq) * 4);
    tgtMapAr = w;
    tgtEdgeUsedAr = w + nq;
}

// Isolated pattern vertices need distinct unused query vertices of their
// label. Every embedding of the other vertices uses exactly as many query
// vertices of each label as they have, so this holds for one embedding iff it
// holds for all: it is enough that no label is more frequent in p than in q.
bool ContainmentTest::labelCountsFit(const GraphRecord& p) const {
    const GraphRecord& q = *target;
    int32_t j = 0;
    for (int32_t g = 0; g < p.lbGroupNum; ++g) {
        while (j < q.lbGroupNum && q.lbGroupLbAr[j] < p.lbGroupLbAr[g])
            ++j;
        if (j == q.lbGroupNum || q.lbGroupLbAr[j] != p.lbGroupLbAr[g]) return false;
        if (p.lbGroupStartAr[g + 1] - p.lbGroupStartAr[g] >
            q.lbGroupStartAr[j + 1] - q.lbGroupStartAr[j])
            return false;
    }
    return true;
}

bool ContainmentTest::contains(const GraphRecord& p, ChunkPool& scratch) {
    const GraphRecord& q = *target;

    // Quick rejections by the counts.
    if (p.edgeTypeNum > q.edgeTypeNum || p.nodeNum > q.nodeNum || p.edgeNum > q.edgeNum)
        return false;
    if (!edgeTypesFit(p, q)) return false;

    const size_t ep = static_cast<size_t>(p.edgeNum), np = static_cast<size_t>(p.nodeNum);
    int32_t* w = workArray(7 * ep + 3 * np, scratch, patternHeap);
    memset(w, 0xFF, (7 * ep + 3 * np) * 4);
    int32_t* patEdgeDoneAr = w;
    stepEdgeAr = w + ep;
    stepFromAr = w + 2 * ep;
    stepRootAr = w + 3 * ep;
    stepNewTgtAr = w + 4 * ep;
    stepTgtFromAr = w + 5 * ep;
    stepTgtPosAr = w + 6 * ep;
    int32_t* patParentAr = w + 7 * ep;
    int32_t* patAdjPosAr = patParentAr + np;
    patMapAr = patAdjPosAr + np;

    // Matching order: a depth-first walk over the edges from vertex 0, each
    // vertex's incident edges in list order, returning through the vertex it
    // was entered from. A pattern of several components continues with the
    // lowest vertex not yet entered, as the root of the next component.
    int32_t stepNum = 0;
    bool isolated = false;
    for (int32_t root = 0; root < p.nodeNum; ++root) {
        if (patParentAr[root] != -1) continue;
        if (p.nodeDegAr[root] == 0) {
            isolated = true;
            continue;
        }
        patParentAr[root] = root;
        int32_t x = root;
        bool first = true;
        for (;;) {
            const int32_t* adj = p.nodeAdjAr[x];
            int32_t pos = patAdjPosAr[x] + 1;
            while (pos < p.nodeDegAr[x] && patEdgeDoneAr[adj[pos]] == 0)
                ++pos;
            if (pos < p.nodeDegAr[x]) {
                const int32_t e = adj[pos];
                patAdjPosAr[x] = pos;
                patEdgeDoneAr[e] = 0;
                stepEdgeAr[stepNum] = e;
                stepFromAr[stepNum] = x;
                stepRootAr[stepNum] = first ? -1 : kNotRoot;
                ++stepNum;
                first = false;
                const int32_t y = otherEnd(p.edgeAr, e, x);
                if (patParentAr[y] == -1) {
                    patParentAr[y] = x;
                    x = y;
                }
            } else {
                if (x == root) break;
                x = patParentAr[x];
            }
        }
    }
    if (isolated && !labelCountsFit(p)) return false;
    if (stepNum == 0) return true;
    return search(p, stepNum);
}

// Maps the root of step s's component onto the next free query vertex of its
// label after the current one; false when there is none.
bool ContainmentTest::nextRoot(int32_t s, int32_t x, const GraphRecord& p) {
    const GraphRecord& q = *target;
    const int32_t g = groupOf(q, p.nodeLbAr[x]);
    if (g < 0) return false;
    int32_t r = stepRootAr[s] == -1 ? q.lbGroupStartAr[g] : stepRootAr[s] + 1;
    const int32_t end = q.lbGroupStartAr[g + 1];
    while (r < end && tgtMapAr[r] != -1)
        ++r;
    if (r >= end) {
        stepRootAr[s] = -1;
        return false;
    }
    stepRootAr[s] = r;
    patMapAr[x] = r;
    tgtMapAr[r] = x;
    return true;
}

// Backtracking over the steps: step s maps its pattern edge (x to y) onto an
// unused query edge of the same label leaving x's image, whose other end is
// y's image, or a free vertex of y's label when y has none yet.
bool ContainmentTest::search(const GraphRecord& p, int32_t stepNum) {
    const GraphRecord& q = *target;
    int32_t s = 0;
    bool fresh = true;
    for (;;) {
        const int32_t e = stepEdgeAr[s], x = stepFromAr[s];
        const int32_t y = otherEnd(p.edgeAr, e, x);
        const int32_t eLb = p.edgeAr[3 * e], yLb = p.nodeLbAr[y];
        const bool isRoot = stepRootAr[s] != kNotRoot;
        int32_t pos = fresh ? -1 : stepTgtPosAr[s];
        bool mapped = !fresh || !isRoot || nextRoot(s, x, p);
        int32_t t = -1, z = -1;
        while (mapped) {
            const int32_t f = patMapAr[x];
            const int32_t yImg = patMapAr[y];
            const int32_t* adj = q.nodeAdjAr[f];
            for (++pos; pos < q.nodeDegAr[f]; ++pos) {
                t = adj[pos];
                if (tgtEdgeUsedAr[t] != -1 || q.edgeAr[3 * t] != eLb) continue;
                z = otherEnd(q.edgeAr, t, f);
                if (yImg == -1 ? tgtMapAr[z] == -1 && q.nodeLbAr[z] == yLb : z == yImg) break;
            }
            if (pos < q.nodeDegAr[f]) break;
            if (!isRoot) {
                mapped = false;
                break;
            }
            // The root's image is used up: try the next one.
            tgtMapAr[f] = -1;
            patMapAr[x] = -1;
            mapped = nextRoot(s, x, p);
            pos = -1;
        }
        if (mapped) {
            tgtEdgeUsedAr[t] = 0;
            if (patMapAr[y] == -1) {
                patMapAr[y] = z;
                tgtMapAr[z] = y;
                stepNewTgtAr[s] = z;
            } else {
                stepNewTgtAr[s] = -1;
            }
            stepTgtFromAr[s] = patMapAr[x];
            stepTgtPosAr[s] = pos;
            if (s + 1 == stepNum) break;
            ++s;
            fresh = true;
            continue;
        }
        // Step s is exhausted: undo step s - 1 and continue its scan.
        stepTgtPosAr[s] = -1;
        if (s == 0) return false;
        --s;
        tgtEdgeUsedAr[q.nodeAdjAr[stepTgtFromAr[s]][stepTgtPosAr[s]]] = -1;
        if (stepNewTgtAr[s] != -1) {
            patMapAr[tgtMapAr[stepNewTgtAr[s]]] = -1;
            tgtMapAr[stepNewTgtAr[s]] = -1;
            stepNewTgtAr[s] = -1;
        }
        fresh = false;
    }
    // Contained: give the target's arrays back clean for the next test.
    for (int32_t i = 0; i < stepNum; ++i)
        tgtEdgeUsedAr[q.nodeAdjAr[stepTgtFromAr[i]][stepTgtPosAr[i]]] = -1;
    for (int32_t v = 0; v < p.nodeNum; ++v)
        if (patMapAr[v] != -1) tgtMapAr[patMapAr[v]] = -1;
    return true;
}

void verifyCandidates(ContainmentTest& test, const QueryIndex& index, const int32_t* candAr,
                      ChunkPool& scratch, const ChunkPool::Mark& mark, AnswerFile& answers,
                      QueryStats& stats) {
    for (int32_t g = 0; g < index.databaseSize; ++g) {
        if (candAr[g] != -1) continue;
        ++stats.candidatesTested;
        const bool contained = test.contains(*index.graphTable[static_cast<size_t>(g)], scratch);
        scratch.restore(mark);
        if (contained) {
            answers.addGraph(g);
            ++stats.answers;
        }
    }
}

} // namespace ov
