/*
 * Supplies the two sides of a colouring argument: an upper bound on the clique size of one graph,
 * and a clique actually built from the steps of a matching plan.
 * ContainmentTest::refutedByColouring() passes the first result as k to the second function. Both
 * are greedy, so true is a proof, while false leaves the question open: the colouring may use more
 * colours than needed and a larger clique may be missed.
 */
#include "engine/clique_bound.h"

#include "engine/containment.h"

#include <algorithm>
#include <numeric>

namespace ov {

int32_t greedyColourCount(int32_t n, const std::vector<int32_t>& start,
                          const std::vector<int32_t>& nbr) {
    std::vector<int32_t> order(static_cast<size_t>(n));
    std::iota(order.begin(), order.end(), 0);
    auto deg = [&](int32_t v) { return start[static_cast<size_t>(v) + 1] - start[v]; };
    // Stable, so vertices of equal degree stay in index order and the result is repeatable.
    std::stable_sort(order.begin(), order.end(),
                     [&](int32_t a, int32_t b) { return deg(a) > deg(b); });
    std::vector<int32_t> colour(static_cast<size_t>(n), -1);
    // Stamped with the vertex instead of a flag, so nothing has to be cleared between vertices. A
    // vertex has at most n - 1 other neighbours, so a free colour is found within the array.
    // Neighbours coloured 0, 1 and 3 give colour 2.
    std::vector<int32_t> seenBy(static_cast<size_t>(n) + 1, -1); // colour c taken for vertex v
    int32_t colours = 0;
    for (int32_t v : order) {
        for (int32_t k = start[v]; k < start[static_cast<size_t>(v) + 1]; ++k) {
            const int32_t c = colour[static_cast<size_t>(nbr[static_cast<size_t>(k)])];
            if (c >= 0 && nbr[static_cast<size_t>(k)] != v) seenBy[static_cast<size_t>(c)] = v;
        }
        int32_t c = 0;
        while (seenBy[static_cast<size_t>(c)] == v)
            ++c;
        colour[static_cast<size_t>(v)] = c;
        colours = std::max(colours, c + 1);
    }
    return colours;
}

bool planHasCliqueAbove(const int32_t* pw, int32_t k) {
    using namespace plan;
    const int32_t stepNum = pw[2];
    // Skips the header, two words per label group and one degree per vertex; the back edges follow
    // the last step.
    const int32_t* steps = pw + kHeaderWords + 2 * pw[1] + pw[0];
    const int32_t* backs = steps + static_cast<size_t>(stepNum) * kStepWords;
    std::vector<std::pair<int32_t, int32_t>> edges; // between steps, each once
    for (int32_t i = 0; i < stepNum; ++i) {
        const int32_t* st = steps + static_cast<size_t>(i) * kStepWords;
        if (st[kStepParent] >= 0) edges.push_back({i, st[kStepParent]});
        // A step stores only where its back edges end, so they begin at the previous step's end,
        // or at 0 for the first step.
        const int32_t* bb = backs + (i == 0 ? 0 : 3 * st[kStepBackEnd - kStepWords]);
        // A negative step marks a self-loop, which adds nothing to a clique. Back edges to the
        // parent are passed over because that pair was added above.
        for (const int32_t* b = bb; b < backs + 3 * st[kStepBackEnd]; b += 3)
            if (b[0] >= 0 && b[0] != st[kStepParent]) edges.push_back({i, b[0]});
    }
    std::vector<int32_t> deg(static_cast<size_t>(stepNum), 0);
    for (auto [a, b] : edges) {
        ++deg[static_cast<size_t>(a)];
        ++deg[static_cast<size_t>(b)];
    }
    // The vertices that can be in a clique of k + 1, numbered densely.
    std::vector<int32_t> dense(static_cast<size_t>(stepNum), -1);
    int32_t n = 0;
    for (int32_t v = 0; v < stepNum; ++v)
        if (deg[static_cast<size_t>(v)] >= k) dense[static_cast<size_t>(v)] = n++;
    // Fewer than k + 1 vertices cannot form the clique. The upper limit keeps the bit matrix at 2
    // MiB or less.
    if (n <= k || n > kMaxCliqueCandidates) return false;
    const size_t words = (static_cast<size_t>(n) + 63) / 64;
    std::vector<uint64_t> adj(static_cast<size_t>(n) * words, 0);
    for (auto [a, b] : edges) {
        const int32_t x = dense[static_cast<size_t>(a)], y = dense[static_cast<size_t>(b)];
        if (x < 0 || y < 0) continue;
        adj[static_cast<size_t>(x) * words + static_cast<size_t>(y) / 64] |= uint64_t{1}
                                                                             << (y % 64);
        adj[static_cast<size_t>(y) * words + static_cast<size_t>(x) / 64] |= uint64_t{1}
                                                                             << (x % 64);
    }
    // From every vertex, take the lowest vertex adjacent to all chosen so far
    // until none is left: the candidates are the intersection of their rows.
    std::vector<uint64_t> cand(words);
    for (int32_t s = 0; s < n; ++s) {
        std::copy_n(adj.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(s) * words),
                    words, cand.begin());
        int32_t size = 1;
        // The word index moves on only when its word is empty: the ANDs below never set a bit, so
        // earlier words stay empty. Row v lacks bit v, as self-loops were left out, so each round
        // removes at least v and the loop ends.
        for (size_t w = 0; w < words;) {
            if (cand[w] == 0) {
                ++w;
                continue;
            }
            const size_t v = w * 64 + static_cast<size_t>(__builtin_ctzll(cand[w]));
            ++size;
            for (size_t x = 0; x < words; ++x)
                cand[x] &= adj[v * words + x];
        }
        // size includes s itself. In a triangle with k = 2, vertex 0 leaves {1, 2}, taking 1
        // leaves {2}, and taking 2 gives size 3, which is above k.
        if (size > k) return true;
    }
    return false;
}

} // namespace ov
