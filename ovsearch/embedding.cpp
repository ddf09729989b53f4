/*
 * Finds one embedding of a pattern graph in a query graph by backtracking: distinct pattern
 * vertices get distinct query vertices with equal labels, and the pattern's edges must be there
 * with their labels and multiplicities. The constructor of Search indexes both graphs' edges and
 * neighbours and fixes a matching order; run() then walks that order by mutual recursion of
 * place() and tryOn(). The map and the used flags are the shared state, set on the way down and
 * undone on the way back. Extra query edges between matched vertices do no harm.
 */
#include "ovsearch/embedding.h"

#include <algorithm>
#include <array>
#include <utility>

namespace ovsearch::detail {

namespace {

// Edges as (smaller, larger, label), sorted, so that the edges of a pair and
// label are counted by a binary search.
struct EdgeSet {
    std::vector<std::array<int32_t, 3>> edges;

    explicit EdgeSet(const ov::GraphRecord& g) {
        edges.reserve(static_cast<size_t>(g.edgeNum));
        for (int32_t e = 0; e < g.edgeNum; ++e) {
            const int32_t* t = g.edgeAr + 3 * e; // label, larger, smaller
            edges.push_back({t[2], t[1], t[0]});
        }
        std::sort(edges.begin(), edges.end());
    }
    // The number of parallel edges with this label, 0 when there is none; a and b may come in
    // either order.
    int32_t count(int32_t a, int32_t b, int32_t lb) const {
        const std::array<int32_t, 3> key{std::min(a, b), std::max(a, b), lb};
        const auto range = std::equal_range(edges.begin(), edges.end(), key);
        return static_cast<int32_t>(range.second - range.first);
    }
};

// The other endpoint of every edge at each vertex.
std::vector<std::vector<int32_t>> neighbours(const ov::GraphRecord& g) {
    std::vector<std::vector<int32_t>> out(static_cast<size_t>(g.nodeNum));
    for (int32_t e = 0; e < g.edgeNum; ++e) {
        const int32_t* t = g.edgeAr + 3 * e;
        out[static_cast<size_t>(t[1])].push_back(t[2]);
        if (t[1] != t[2]) out[static_cast<size_t>(t[2])].push_back(t[1]);
    }
    // Parallel edges list a neighbour repeatedly; without this the search would retry a candidate
    // that has just failed.
    for (auto& n : out) {
        std::sort(n.begin(), n.end());
        n.erase(std::unique(n.begin(), n.end()), n.end());
    }
    return out;
}

// A pattern vertex in matching order: a vertex placed before it whose image's
// neighbours are tried (-1 for a component's first vertex), and its edges to
// the vertices placed before it (itself included, for a self-loop).
struct Step {
    int32_t v, parent;
    std::vector<std::array<int32_t, 3>> back; // earlier vertex, label, multiplicity
};

class Search {
  public:
    Search(const ov::GraphRecord& p, const ov::GraphRecord& q, std::vector<int32_t>& map)
        : p(p), q(q), pEdges(p), qEdges(q), pNbrs(neighbours(p)), qNbrs(neighbours(q)), map(map) {
        used.assign(static_cast<size_t>(q.nodeNum), false);
        map.assign(static_cast<size_t>(p.nodeNum), -1);
        plan();
    }

    bool run() { return place(0); }

  private:
    // Breadth first from the highest-degree vertex of each component.
    void plan() {
        std::vector<int32_t> byDegree(static_cast<size_t>(p.nodeNum));
        for (int32_t v = 0; v < p.nodeNum; ++v)
            byDegree[static_cast<size_t>(v)] = v;
        // Stable, so vertices of equal degree stay in number order and the embedding found is
        // reproducible.
        std::stable_sort(byDegree.begin(), byDegree.end(),
                         [&](int32_t a, int32_t b) { return p.nodeDegAr[a] > p.nodeDegAr[b]; });
        std::vector<int32_t> stepOf(static_cast<size_t>(p.nodeNum), -1);
        for (int32_t root : byDegree) {
            if (stepOf[static_cast<size_t>(root)] >= 0) continue;
            // An index rather than an iterator, since addStep grows steps while the loop walks it.
            size_t head = steps.size();
            addStep(root, -1, stepOf);
            for (; head < steps.size(); ++head)
                for (int32_t w : pNbrs[static_cast<size_t>(steps[head].v)])
                    if (stepOf[static_cast<size_t>(w)] < 0) addStep(w, steps[head].v, stepOf);
        }
    }

    void addStep(int32_t v, int32_t parent, std::vector<int32_t>& stepOf) {
        // Set before the edges are scanned, so that a self-loop finds its own vertex placed and is
        // kept in back.
        stepOf[static_cast<size_t>(v)] = static_cast<int32_t>(steps.size());
        Step s{v, parent, {}};
        for (const auto& e : pEdges.edges) {
            if (e[0] != v && e[1] != v) continue;
            const int32_t w = e[0] == v ? e[1] : e[0];
            if (stepOf[static_cast<size_t>(w)] < 0) continue;
            // The edges are sorted, so equal ones are adjacent: two edges labelled 5 to w become
            // the single entry {w, 5, 2}.
            if (!s.back.empty() && s.back.back()[0] == w && s.back.back()[1] == e[2])
                ++s.back.back()[2];
            else
                s.back.push_back({w, e[2], 1});
        }
        steps.push_back(std::move(s));
    }

    bool fits(const Step& s, int32_t z) const {
        // Since the mapping is one to one, an image needs at least the degree of its pattern
        // vertex.
        if (used[static_cast<size_t>(z)] || q.nodeLbAr[z] != p.nodeLbAr[s.v] ||
            q.nodeDegAr[z] < p.nodeDegAr[s.v])
            return false;
        for (const auto& b : s.back) {
            // For a self-loop the image is z itself, as map is not yet set for this vertex.
            const int32_t w = b[0] == s.v ? z : map[static_cast<size_t>(b[0])];
            if (qEdges.count(z, w, b[1]) < b[2]) return false;
        }
        return true;
    }

    bool tryOn(size_t i, int32_t z) {
        const Step& s = steps[i];
        if (!fits(s, z)) return false;
        map[static_cast<size_t>(s.v)] = z;
        used[static_cast<size_t>(z)] = true;
        if (place(i + 1)) return true;
        used[static_cast<size_t>(z)] = false;
        map[static_cast<size_t>(s.v)] = -1;
        return false;
    }

    bool place(size_t i) {
        // Every vertex is placed; a pattern without vertices succeeds at once.
        if (i == steps.size()) return true;
        const Step& s = steps[i];
        if (s.parent >= 0) {
            for (int32_t z : qNbrs[static_cast<size_t>(map[static_cast<size_t>(s.parent)])])
                if (tryOn(i, z)) return true;
            return false;
        }
        for (int32_t z = 0; z < q.nodeNum; ++z)
            if (tryOn(i, z)) return true;
        return false;
    }

    const ov::GraphRecord& p;
    const ov::GraphRecord& q;
    EdgeSet pEdges, qEdges;
    std::vector<std::vector<int32_t>> pNbrs, qNbrs;
    std::vector<int32_t>& map;
    std::vector<bool> used;
    std::vector<Step> steps;
};

} // namespace

// On success map[v] is the query vertex for pattern vertex v; on failure every entry is -1.
// Previous contents are overwritten, and the search has no step limit.
bool findEmbedding(const ov::GraphRecord& p, const ov::GraphRecord& q, std::vector<int32_t>& map) {
    return Search(p, q, map).run();
}

} // namespace ovsearch::detail
