// Independent checks of everything the integration pass promises about the
// overlay graph, the edge-type maxima and the posting lists. Returns the
// first violation found, or an empty string.
#pragma once

#include "builder/index_builder.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace ov::test {

namespace detail {

using OvEdge = std::tuple<int32_t, int32_t, int32_t>; // smaller node, larger node, label

// Is graph r laid one to one onto exactly the overlay edges in `edges`?
// Vertices are tried in breadth-first order, each among the overlay
// neighbours of an already placed neighbour, so molecules check quickly.
inline bool embeds(const GraphRecord& r, const std::set<OvEdge>& edges, const OverlayGraph& ov) {
    // Adjacency of the overlay part this graph claims to occupy. Its keys are exactly the overlay
    // nodes touched by those edges, so its size is the number of nodes to be covered.
    std::map<int32_t, std::vector<int32_t>> hAdj;
    for (auto& [a, b, l] : edges) {
        hAdj[a].push_back(b);
        hAdj[b].push_back(a);
    }
    auto other = [&](int32_t v, int32_t k) {
        // An edge is a triple of label and two endpoints, and nodeAdjAr holds edge indexes, hence
        // the factor 3.
        const int32_t* e = &r.edgeAr[3 * r.nodeAdjAr[v][k]];
        return e[1] == v ? e[2] : e[1];
    };
    std::vector<int32_t> order, parent(static_cast<size_t>(r.nodeNum), -1);
    std::vector<char> seen(static_cast<size_t>(r.nodeNum), 0);
    for (int32_t s = 0; s < r.nodeNum; ++s) {
        // Vertices without edges leave no trace in the overlay edges, so they are left out of the
        // order and never placed. Each remaining unseen vertex starts a new connected component.
        if (seen[static_cast<size_t>(s)] || r.nodeDegAr[s] == 0) continue;
        seen[static_cast<size_t>(s)] = 1;
        // h is read before s is pushed, so it is the index of s. The inner loop consumes the queue
        // up to end, and the outer loop then picks up whatever was appended meanwhile, until a
        // round adds nothing.
        for (size_t h = order.size(), end = (order.push_back(s), order.size()); h < end;
             end = order.size())
            for (; h < end; ++h)
                for (int32_t k = 0; k < r.nodeDegAr[order[h]]; ++k) {
                    int32_t u = other(order[h], k);
                    if (!seen[static_cast<size_t>(u)]) {
                        seen[static_cast<size_t>(u)] = 1;
                        parent[static_cast<size_t>(u)] = order[h];
                        order.push_back(u);
                    }
                }
    }
    // Equal node counts turn a one-to-one placement into one that covers every overlay node. This
    // also rejects a mismatch before the costly search.
    if (hAdj.size() != order.size()) return false;
    std::vector<int32_t> all;
    for (auto& [n, adj] : hAdj)
        all.push_back(n);
    std::vector<int32_t> map(static_cast<size_t>(r.nodeNum), -1);
    std::set<int32_t> used;
    auto consistent = [&](int32_t v) {
        for (int32_t k = 0; k < r.nodeDegAr[v]; ++k) {
            const int32_t* e = &r.edgeAr[3 * r.nodeAdjAr[v][k]];
            int32_t u = other(v, k);
            // Edges to unplaced neighbours are skipped, not accepted: they are checked when the
            // other endpoint is placed, so a complete placement has had every edge tested.
            if (map[static_cast<size_t>(u)] < 0) continue;
            int32_t a = map[static_cast<size_t>(v)], b = map[static_cast<size_t>(u)];
            if (!edges.count({std::min(a, b), std::max(a, b), e[0]})) return false;
        }
        return true;
    };
    auto rec = [&](auto&& self, size_t k) -> bool {
        if (k == order.size()) return true;
        const int32_t v = order[k], p = parent[static_cast<size_t>(v)];
        // A parent comes earlier in the order and is already placed, so its overlay neighbours are
        // the only possible images. Only the first vertex of a component has to try all nodes.
        const std::vector<int32_t>& cand = p < 0 ? all : hAdj[map[static_cast<size_t>(p)]];
        for (int32_t c : cand) {
            if (used.count(c) || ov.OVnodeLbAr[c] != r.nodeLbAr[v]) continue;
            map[static_cast<size_t>(v)] = c;
            used.insert(c);
            if (consistent(v) && self(self, k + 1)) return true;
            // Undoes the placement before the next candidate; otherwise consistent would test
            // later vertices against a stale image and the node would stay taken.
            used.erase(c);
            map[static_cast<size_t>(v)] = -1;
        }
        return false;
    };
    return rec(rec, 0);
}

} // namespace detail

// Walks every row once, collecting per graph the overlay edges that list it and per edge type the
// largest weight, then holds these against the graphs, the totals and the type table. Later steps
// rely on earlier ones, such as the sorted rows. Passing false for fullEmbedding skips the
// backtracking search but keeps the edge counts.
inline std::string checkOverlay(const IndexBuilder& b, bool fullEmbedding = true) {
    const OverlayGraph& ov = b.ov;
    auto at = [](int32_t n, int32_t i) {
        return " (node " + std::to_string(n) + ", entry " + std::to_string(i) + ")";
    };
    std::vector<std::set<detail::OvEdge>> perGraph(static_cast<size_t>(b.databaseSize));
    std::map<std::tuple<int32_t, int32_t, int32_t>, int32_t> maxWei;
    int64_t ovEdges = 0;
    for (int32_t n = 0; n < ov.OVnodeNum; ++n) {
        if (ov.OVcolorAr[n] != 0) return "colour not reset" + at(n, 0);
        const int32_t d = ov.OVnodeDegAr[n];
        for (int32_t i = 0; i < d; ++i) {
            const int32_t L = ov.OVtoEdgeLbAar[n][i], m = ov.OVtoNodeAar[n][i];
            const int32_t w = ov.OVtoEdgeWeiAar[n][i], f = ov.OVtoEdgeFreqAar[n][i];
            const int32_t* list = ov.OVtoEdgeGidAar[n][i];
            if (m < 0 || m >= ov.OVnodeNum || m == n) return "bad neighbour" + at(n, i);
            if (i > 0) {
                // Rows ascend by (edge label, neighbour label), and within an equal pair the
                // weight may not increase.
                auto prev = std::make_pair(ov.OVtoEdgeLbAar[n][i - 1], ov.nbLb(n, i - 1));
                auto here = std::make_pair(L, ov.nbLb(n, i));
                if (prev > here || (prev == here && ov.OVtoEdgeWeiAar[n][i - 1] < w))
                    return "row order broken" + at(n, i);
            }
            if (w != f || f < 1) return "weight differs from frequency" + at(n, i);
            // Both entries of an edge share one graph-id list, so the list pointer identifies the
            // reverse entry even when the same two nodes are joined by several edges. Since m
            // differs from n, an entry cannot match itself.
            int32_t twins = 0;
            for (int32_t j = 0; j < ov.OVnodeDegAr[m]; ++j)
                if (ov.OVtoNodeAar[m][j] == n && ov.OVtoEdgeGidAar[m][j] == list) {
                    ++twins;
                    if (ov.OVtoEdgeLbAar[m][j] != L || ov.OVtoEdgeWeiAar[m][j] != w ||
                        ov.OVtoEdgeFreqAar[m][j] != f)
                        return "the two entries of an edge disagree" + at(n, i);
                }
            if (twins != 1) return "edge without exactly one reverse entry" + at(n, i);
            const int32_t ln = ov.OVnodeLbAr[n], lm = ov.OVnodeLbAr[m];
            // Types are undirected: the smaller node label goes first, so both entries of an edge
            // feed the same maximum.
            auto key = std::make_tuple(std::min(ln, lm), L, std::max(ln, lm));
            maxWei[key] = std::max(maxWei[key], w);
            // Each edge sits in two rows. The checks above run for both, but counting and
            // collecting happen once, from the smaller node, which also gives the node order
            // OvEdge expects.
            if (n > m) continue;
            ++ovEdges;
            for (int32_t k = 0; k < f; ++k) {
                // Strictly ascending also means that no graph lies twice on the same overlay edge.
                if (list[k] < 0 || list[k] >= b.databaseSize || (k > 0 && list[k] <= list[k - 1]))
                    return "graph-id list not ascending or out of range" + at(n, i);
                perGraph[static_cast<size_t>(list[k])].insert({n, m, L});
            }
        }
    }
    int64_t totalE = 0;
    for (int32_t g = 0; g < b.databaseSize; ++g) {
        const GraphRecord& r = *b.graphTable[static_cast<size_t>(g)];
        totalE += r.edgeNum;
        // Must precede the embedding test, which shows only that each graph edge lands on a listed
        // overlay edge; with equal counts none is left over.
        if (static_cast<int32_t>(perGraph[static_cast<size_t>(g)].size()) != r.edgeNum)
            return "graph " + std::to_string(g) + " is on " +
                   std::to_string(perGraph[static_cast<size_t>(g)].size()) +
                   " overlay edges, has " + std::to_string(r.edgeNum);
        if (fullEmbedding && !detail::embeds(r, perGraph[static_cast<size_t>(g)], ov))
            return "graph " + std::to_string(g) + " is not laid one to one onto its overlay edges";
    }
    if (totalE != ov.totalE) return "totalE differs from the edges of all graphs";
    // totalComE counts the graph edges that reused an existing overlay edge. Two graphs of 3 edges
    // sharing 2 give 6 - 2 = 4 overlay edges.
    if (ov.totalE - ov.totalComE != ovEdges) return "totalE - totalComE differs from overlay edges";

    for (int32_t bucket = 0; bucket < kBucketNum; ++bucket)
        for (EdgeTypeEntry* e = b.types.head(bucket); e; e = e->nextEntry) {
            auto key = std::make_tuple(e->frLb, e->edgeLb, e->toLb);
            const std::string name = "type (" + std::to_string(e->frLb) + "," +
                                     std::to_string(e->edgeLb) + "," + std::to_string(e->toLb) +
                                     ")";
            if (e->maxOVedgeWei != maxWei[key]) return name + ": maxOVedgeWei is not the maximum";
            const int32_t fr = e->maxOVedgeFrNode;
            if (fr < 0 || fr >= ov.OVnodeNum || ov.OVnodeLbAr[fr] != e->frLb)
                return name + ": maxOVedgeFrNode has the wrong label";
            // Since rows put the heaviest entry of a group first, the first match must carry the
            // maximum. The bound q is tested before the row is read, as a missing group can yield
            // the row's end.
            const int32_t q = ov.lowerBound(fr, 0, e->edgeLb, e->toLb);
            if (q >= ov.OVnodeDegAr[fr] || ov.OVtoEdgeLbAar[fr][q] != e->edgeLb ||
                ov.nbLb(fr, q) != e->toLb || ov.OVtoEdgeWeiAar[fr][q] != e->maxOVedgeWei)
                return name + ": group at maxOVedgeFrNode does not start with the heaviest edge";
            // Rebuilt from the graphs' own type lists in ascending graph order, so the comparison
            // covers content, order and duplicates of the posting list.
            std::vector<int32_t> want;
            for (int32_t g = 0; g < b.databaseSize; ++g) {
                const GraphRecord& r = *b.graphTable[static_cast<size_t>(g)];
                for (int32_t t = 0; t < r.edgeTypeNum; ++t)
                    if (std::make_tuple(r.edgeTypeAr[3 * t], r.edgeTypeAr[3 * t + 1],
                                        r.edgeTypeAr[3 * t + 2]) == key)
                        want.push_back(g);
            }
            if (std::vector<int32_t>(e->postingAr, e->postingAr + e->graphCnt) != want)
                return name + ": posting list differs";
        }
    return "";
}

} // namespace ov::test
