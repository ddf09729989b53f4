#include "engine/containment.h"

#include "common/invariant.h"
#include "engine/clique_bound.h"
#include "engine/record_check.h"

#include "common/parallel_parts.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <thread>

namespace ov {

namespace {

using namespace plan;

// Two adjacent 32-bit values as one 64-bit key.
inline uint64_t pairKey(const int32_t* two) {
    uint64_t k;
    memcpy(&k, two, sizeof k);
    return k;
}

// The label group of g with label lb, or -1.
int32_t groupOf(const GraphRecord& g, int32_t lb) {
    int32_t lo = 0, hi = g.lbGroupNum;
    while (lo < hi) {
        const int32_t mid = lo + (hi - lo) / 2;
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

uint64_t stepSignature(const int32_t* st) {
    return static_cast<uint64_t>(static_cast<uint32_t>(st[kStepSigLo])) |
           static_cast<uint64_t>(static_cast<uint32_t>(st[kStepSigHi])) << 32;
}

// Sorts [first, last) by less, a strict total order on the elements that
// differ: by insertion when the range is as short as most vertex lists and
// plans' root lists are, where std::sort's set-up costs more than the sort.
template <typename T, typename Less> void sortSmall(T* first, T* last, Less less) {
    if (last - first > 16) {
        std::sort(first, last, less);
        return;
    }
    for (T* i = first + 1; i < last; ++i) {
        T x = *i;
        T* j = i;
        for (; j > first && less(x, *(j - 1)); --j)
            *j = *(j - 1);
        *j = x;
    }
}

// The distinct (neighbour, edge label) pairs of every vertex of g with their
// multiplicities, ascending per vertex: a self-loop is one pair with the
// vertex itself. start gets nodeNum + 1 offsets; out holds at most
// 2 * edgeNum entries. Returns the number of entries.
template <typename E> int32_t distinctNeighbours(const GraphRecord& g, int32_t* start, E* out) {
    const int32_t n = g.nodeNum, m = g.edgeNum;
    std::fill(start, start + n + 1, 0);
    for (int32_t e = 0; e < m; ++e) {
        const int32_t l = g.edgeAr[3 * e + 1], s = g.edgeAr[3 * e + 2];
        ++start[l + 1];
        if (l != s) ++start[s + 1];
    }
    for (int32_t v = 0; v < n; ++v)
        start[v + 1] += start[v];
    // Edges are sorted by (smaller end, label, larger end), so filling the
    // lists in edge order leaves them almost sorted; the sort below finishes.
    for (int32_t e = 0; e < m; ++e) {
        const int32_t lb = g.edgeAr[3 * e], l = g.edgeAr[3 * e + 1], s = g.edgeAr[3 * e + 2];
        E& a = out[start[l]++];
        a.v = s;
        a.lb = lb;
        a.mult = 1;
        if (l != s) {
            E& b = out[start[s]++];
            b.v = l;
            b.lb = lb;
            b.mult = 1;
        }
    }
    // start[v] now holds the end of v's list.
    int32_t w = 0, begin = 0;
    for (int32_t v = 0; v < n; ++v) {
        const int32_t endV = start[v];
        sortSmall(out + begin, out + endV,
                  [](const E& a, const E& b) { return a.v != b.v ? a.v < b.v : a.lb < b.lb; });
        start[v] = w;
        for (int32_t k = begin; k < endV; ++k) {
            if (w > start[v] && out[w - 1].v == out[k].v && out[w - 1].lb == out[k].lb)
                ++out[w - 1].mult;
            else
                out[w++] = out[k];
        }
        begin = endV;
    }
    start[n] = w;
    return w;
}

} // namespace

// Components start at their rarest vertex, the highest degree first. Then
// always the vertex with the most edges to those already placed, which is
// the most constrained; ties go to the rarer label, the higher degree, the
// lower index.
bool PlanBuilder::ranksBelow(const GraphRecord& p, int32_t a, int32_t b) const {
    const int32_t ca = placed[static_cast<size_t>(a)], cb = placed[static_cast<size_t>(b)];
    return ca != cb ? ca < cb : tieBelow(p, a, b);
}

// Of two vertices with as many edges to the placed: a ranks below b.
bool PlanBuilder::tieBelow(const GraphRecord& p, int32_t a, int32_t b) const {
    const int64_t ra = rare[static_cast<size_t>(a)], rb = rare[static_cast<size_t>(b)];
    if (ra != rb) return ra > rb;
    if (p.nodeDegAr[a] != p.nodeDegAr[b]) return p.nodeDegAr[a] < p.nodeDegAr[b];
    return a > b;
}

// Places u as the next step; its neighbours gain an edge to the placed.
template <typename Reached> void PlanBuilder::place(int32_t u, Reached reached) {
    stepOf[static_cast<size_t>(u)] = static_cast<int32_t>(order.size());
    order.push_back(u);
    for (int32_t k = nbrStart[static_cast<size_t>(u)]; k < nbrStart[static_cast<size_t>(u) + 1];
         ++k) {
        const int32_t w = nbrs[static_cast<size_t>(k)].v;
        if (w == u || stepOf[static_cast<size_t>(w)] != -1) continue;
        ++placed[static_cast<size_t>(w)];
        reached(w);
    }
}

// The order for up to 64 vertices: the candidates for the next step, the
// unplaced neighbours of the placed, as a bit set searched for the highest
// ranked; when it is empty, the next component's root among the unplaced.
void PlanBuilder::orderBySets(const GraphRecord& p) {
    uint64_t left = 0, reached = 0;
    for (int32_t v = 0; v < p.nodeNum; ++v)
        if (p.nodeDegAr[v] > 0) left |= uint64_t{1} << v;
    auto rootBefore = [&](int32_t a, int32_t b) {
        if (rare[static_cast<size_t>(a)] != rare[static_cast<size_t>(b)])
            return rare[static_cast<size_t>(a)] < rare[static_cast<size_t>(b)];
        return p.nodeDegAr[a] > p.nodeDegAr[b]; // the lower index on ties: a is
    };
    while (left != 0) {
        int32_t u;
        if (reached != 0) {
            u = std::countr_zero(reached);
            for (uint64_t r = reached & (reached - 1); r != 0; r &= r - 1)
                if (const int32_t v = std::countr_zero(r); ranksBelow(p, u, v)) u = v;
        } else {
            u = std::countr_zero(left);
            for (uint64_t r = left & (left - 1); r != 0; r &= r - 1)
                if (const int32_t v = std::countr_zero(r); rootBefore(v, u)) u = v;
        }
        left &= ~(uint64_t{1} << u);
        reached &= ~(uint64_t{1} << u);
        place(u, [&reached](int32_t w) { reached |= uint64_t{1} << w; });
    }
}

// The same order for any number of vertices: roots sorted, reached vertices
// in a heap whose entries carry the edge count they were pushed with and are
// skipped once stale.
void PlanBuilder::orderByHeap(const GraphRecord& p) {
    const int32_t n = p.nodeNum;
    roots.clear();
    for (int32_t v = 0; v < n; ++v)
        if (p.nodeDegAr[v] > 0) roots.push_back(v);
    const int32_t stepNum = static_cast<int32_t>(roots.size());
    sortSmall(roots.data(), roots.data() + roots.size(), [&](int32_t a, int32_t b) {
        if (rare[static_cast<size_t>(a)] != rare[static_cast<size_t>(b)])
            return rare[static_cast<size_t>(a)] < rare[static_cast<size_t>(b)];
        if (p.nodeDegAr[a] != p.nodeDegAr[b]) return p.nodeDegAr[a] > p.nodeDegAr[b];
        return a < b;
    });
    heap.clear();
    auto key = [&](int32_t v) {
        return static_cast<uint64_t>(static_cast<uint32_t>(placed[static_cast<size_t>(v)])) << 32 |
               static_cast<uint32_t>(v);
    };
    auto before = [&](uint64_t a, uint64_t b) {
        const uint32_t ca = static_cast<uint32_t>(a >> 32), cb = static_cast<uint32_t>(b >> 32);
        if (ca != cb) return ca < cb;
        return tieBelow(p, static_cast<int32_t>(a & 0xFFFFFFFFu),
                        static_cast<int32_t>(b & 0xFFFFFFFFu));
    };
    size_t nextRoot = 0;
    while (static_cast<int32_t>(order.size()) < stepNum) {
        int32_t u = -1;
        while (!heap.empty()) {
            std::pop_heap(heap.begin(), heap.end(), before);
            const uint64_t top = heap.back();
            heap.pop_back();
            const int32_t v = static_cast<int32_t>(top & 0xFFFFFFFFu);
            if (stepOf[static_cast<size_t>(v)] == -1 && key(v) == top) {
                u = v;
                break;
            }
        }
        if (u < 0) {
            while (stepOf[static_cast<size_t>(roots[nextRoot])] != -1)
                ++nextRoot;
            u = roots[nextRoot];
        }
        place(u, [&](int32_t w) {
            heap.push_back(key(w));
            std::push_heap(heap.begin(), heap.end(), before);
        });
    }
}

void PlanBuilder::build(const GraphRecord& p, const int64_t* groupRarity,
                        std::vector<int32_t>& out) {
    OV_ASSERT_CANONICAL(p, "pattern");
    const int32_t n = p.nodeNum, groupNum = p.lbGroupNum;
    const size_t un = static_cast<size_t>(n);
    nbrStart.resize(un + 1);
    nbrs.resize(2 * static_cast<size_t>(p.edgeNum));
    distinctNeighbours(p, nbrStart.data(), nbrs.data());

    rare.resize(un);
    for (int32_t g = 0; g < groupNum; ++g)
        for (int32_t v = p.lbGroupStartAr[g]; v < p.lbGroupStartAr[g + 1]; ++v)
            rare[static_cast<size_t>(v)] = groupRarity[g];

    stepOf.assign(un, -1);
    placed.assign(un, 0);
    order.clear();
    if (n <= 64)
        orderBySets(p);
    else
        orderByHeap(p);
    const int32_t stepNum = static_cast<int32_t>(order.size());

    // Everything but the back edges has its size known: written in place.
    const size_t base = out.size();
    out.resize(base + kHeaderWords + kGroupWords * static_cast<size_t>(groupNum) + un +
               kStepWords * static_cast<size_t>(stepNum));
    int32_t* w = out.data() + base;
    *w++ = n;
    *w++ = groupNum;
    *w++ = stepNum;
    *w++ = 0; // kBackNum, set below
    *w++ = 0; // kStepBound, two words, set at the end
    *w++ = 0;
    for (int32_t g = 0; g < groupNum; ++g) {
        *w++ = p.lbGroupLbAr[g];
        *w++ = p.lbGroupStartAr[g + 1] - p.lbGroupStartAr[g];
    }
    w = std::copy_n(p.nodeDegAr, n, w);
    backs.clear();
    for (int32_t i = 0; i < stepNum; ++i) {
        const int32_t u = order[static_cast<size_t>(i)];
        const Nbr* kb = nbrs.data() + nbrStart[static_cast<size_t>(u)];
        const Nbr* ke = nbrs.data() + nbrStart[static_cast<size_t>(u) + 1];
        // The parent: the neighbour placed first.
        const Nbr* parent = nullptr;
        int32_t parentStep = -1;
        uint64_t sig = 0;
        for (const Nbr* nb = kb; nb < ke; ++nb) {
            sig |= signatureBit(nb->lb, p.nodeLbAr[nb->v]);
            const int32_t s = stepOf[static_cast<size_t>(nb->v)];
            if (nb->v != u && s < i && (!parent || s < parentStep)) {
                parent = nb;
                parentStep = s;
            }
        }
        for (const Nbr* nb = kb; nb < ke; ++nb) {
            const int32_t s = stepOf[static_cast<size_t>(nb->v)];
            if ((nb == parent && nb->mult == 1) || (nb->v != u && s > i)) continue;
            backs.push_back(nb->v == u ? -1 : s);
            backs.push_back(nb->lb);
            backs.push_back(nb->mult);
        }
        w[kStepLb] = p.nodeLbAr[u];
        w[kStepDeg] = p.nodeDegAr[u];
        w[kStepParent] = parentStep;
        w[kStepParentLb] = parent ? parent->lb : 0;
        w[kStepBackEnd] = static_cast<int32_t>(backs.size() / kBackWords);
        w[kStepSigLo] = static_cast<int32_t>(static_cast<uint32_t>(sig));
        w[kStepSigHi] = static_cast<int32_t>(static_cast<uint32_t>(sig >> 32));
        w += kStepWords;
    }
    out[base + kBackNum] = static_cast<int32_t>(backs.size() / kBackWords);
    out.insert(out.end(), backs.begin(), backs.end());
    writeStepBound(out.data() + base, boundScratch);
}

// A step with a parent takes a free neighbour of the parent's image: at most
// D of them, less the image of the parent's own parent and those of the
// earlier steps with the same parent, all neighbours of it and taken.
void plan::writeStepBound(int32_t* pw, std::vector<int32_t>& taken) {
    constexpr int kDegrees = 7;
    const int32_t stepNum = pw[kStepNum];
    const int32_t* st = steps(pw);
    taken.assign(static_cast<size_t>(stepNum), 0); // per step: its earlier children
    std::array<double, kDegrees> product, sum;
    product.fill(1);
    sum.fill(0);
    int32_t roots = 0;
    for (int32_t i = 0; i < stepNum; ++i, st += kStepWords) {
        const int32_t parent = st[kStepParent];
        if (parent < 0) {
            ++roots;
        } else {
            const int32_t* ps = steps(pw) + static_cast<size_t>(parent) * kStepWords;
            const int32_t used =
                (ps[kStepParent] >= 0 ? 1 : 0) + taken[static_cast<size_t>(parent)]++;
            // Held at 2^40 (all that counts is whether the sum passes 2^31),
            // so that a long plan neither overflows nor meets 0 times infinity.
            for (int d = 0; d < kDegrees; ++d)
                product[static_cast<size_t>(d)] =
                    std::min(0x1p40, product[static_cast<size_t>(d)] * std::max(0, d + 1 - used));
        }
        for (int d = 0; d < kDegrees; ++d)
            sum[static_cast<size_t>(d)] =
                std::min(0x1p40, sum[static_cast<size_t>(d)] + product[static_cast<size_t>(d)]);
    }
    uint64_t bytes = static_cast<uint64_t>(std::min(roots, 255)) << 56;
    for (int d = 0; d < kDegrees; ++d) {
        const double s = sum[static_cast<size_t>(d)];
        // s is a whole number, exact in a double; 2^31 and more is too large
        // to be of use.
        const double eighths = s <= 1 ? 0 : std::ceil(8 * std::log2(s));
        const uint64_t b =
            s >= 0x1p31 ? 255 : std::min<uint64_t>(254, static_cast<uint64_t>(eighths));
        bytes |= b << (8 * d);
    }
    pw[kStepBound] = static_cast<int32_t>(static_cast<uint32_t>(bytes));
    pw[kStepBound + 1] = static_cast<int32_t>(static_cast<uint32_t>(bytes >> 32));
}

namespace {

// How many graphs ahead of the one being planned its record is fetched
// (and twice as far ahead its slot in the graph table).
constexpr size_t kPrefetchAhead = 8;

// Asks for the first cache lines of a record run (the record, its list
// pointers and the arrays that follow them) ahead of their use.
void prefetchRecord(const GraphRecord* r) {
    const char* p = reinterpret_cast<const char*>(r);
    for (int line = 0; line < 8; ++line)
        __builtin_prefetch(p + 64 * line);
}

} // namespace

void PatternPlans::prepare(const std::vector<GraphRecord*>& gs, const LabelCounts& labels) {
    graphs = &gs;
    // Rarity of a label: how many vertices of the database carry it.
    freq = labels;
    slots = std::make_unique<std::atomic<const int32_t*>[]>(gs.size());
    makers = std::make_unique<Maker[]>(kMakers);
}

const int32_t* PatternPlans::makeWith(Maker& m, int32_t g) const {
    const GraphRecord& r = *(*graphs)[static_cast<size_t>(g)];
    m.rarity.resize(static_cast<size_t>(r.lbGroupNum));
    for (int32_t k = 0; k < r.lbGroupNum; ++k)
        m.rarity[static_cast<size_t>(k)] = freq.of(r.lbGroupLbAr[k]);
    m.plan.clear();
    m.builder.build(r, m.rarity.data(), m.plan);
    int32_t* words = m.words.takeInts(m.plan.size());
    std::copy(m.plan.begin(), m.plan.end(), words);
    // Two threads may make the same plan at once: both are equal, the first
    // one published is kept.
    const int32_t* expected = nullptr;
    std::atomic<const int32_t*>& slot = slots[static_cast<size_t>(g)];
    return slot.compare_exchange_strong(expected, words, std::memory_order_acq_rel,
                                        std::memory_order_acquire)
               ? words
               : expected;
}

void PatternPlans::rebuild(int32_t g, PlanBuilder& b, std::vector<int32_t>& out) const {
    const GraphRecord& r = *(*graphs)[static_cast<size_t>(g)];
    std::vector<int64_t> rarity(static_cast<size_t>(r.lbGroupNum));
    for (int32_t k = 0; k < r.lbGroupNum; ++k)
        rarity[static_cast<size_t>(k)] = freq.of(r.lbGroupLbAr[k]);
    out.clear();
    b.build(r, rarity.data(), out);
}

const int32_t* PatternPlans::make(int32_t g) const {
    // A free maker, starting at one that depends on the thread, so that
    // threads making plans at the same time seldom meet.
    const size_t home = std::hash<std::thread::id>{}(std::this_thread::get_id()) % kMakers;
    for (size_t i = 0; i < kMakers; ++i) {
        Maker& m = makers[(home + i) % kMakers];
        std::unique_lock<std::mutex> hold(m.lock, std::try_to_lock);
        if (hold.owns_lock()) return makeWith(m, g);
    }
    Maker& m = makers[home];
    std::lock_guard<std::mutex> hold(m.lock);
    return makeWith(m, g);
}

void PatternPlans::layOut(const std::vector<int32_t>& layout, int32_t threads) {
    slots = std::make_unique<std::atomic<const int32_t*>[]>(graphs->size());
    makers = std::make_unique<Maker[]>(kMakers);
    // Each thread makes the plans of one slice of the layout with a maker of
    // its own, so each slice lies in memory in layout order.
    const size_t sliceNum =
        std::min(kMakers, std::clamp<size_t>(static_cast<size_t>(threads), 1,
                                             std::max<size_t>(1, layout.size() / 1024)));
    auto slice = [&](size_t s) {
        Maker& m = makers[s];
        std::lock_guard<std::mutex> hold(m.lock);
        const size_t from = layout.size() * s / sliceNum, to = layout.size() * (s + 1) / sliceNum;
        for (size_t i = from; i < to; ++i) {
            // The layout visits the records out of memory order: the record
            // a few graphs ahead is fetched while this one is planned.
            if (i + 2 * kPrefetchAhead < to)
                __builtin_prefetch(&(*graphs)[static_cast<size_t>(layout[i + 2 * kPrefetchAhead])]);
            if (i + kPrefetchAhead < to)
                prefetchRecord((*graphs)[static_cast<size_t>(layout[i + kPrefetchAhead])]);
            makeWith(m, layout[i]);
        }
    };
    runInParallel(sliceNum, slice);
}

void ContainmentTest::setTarget(const GraphRecord& q, ChunkPool& scratch) {
    OV_ASSERT_CANONICAL(q, "query");
    target = &q;
    targetColours = -1;
    const size_t n = static_cast<size_t>(q.nodeNum), m = static_cast<size_t>(q.edgeNum);
    adjStart = scratch.takeInts(n + 1);
    adj = static_cast<Entry*>(scratch.take(sizeof(Entry) * std::max<size_t>(1, 2 * m)));
    distinctNeighbours(q, adjStart, adj);
    info =
        static_cast<VertexInfo*>(scratch.takeAligned(sizeof(VertexInfo) * std::max<size_t>(1, n)));
    for (size_t v = 0; v < n; ++v) {
        uint64_t sig = 0;
        for (int32_t k = adjStart[v]; k < adjStart[v + 1]; ++k) {
            adj[k].vLb = q.nodeLbAr[adj[k].v];
            sig |= signatureBit(adj[k].lb, adj[k].vLb);
        }
        info[v] = {sig, q.nodeDegAr[v], 0};
    }
    targetMaxDeg = n == 0 ? 0 : *std::max_element(q.nodeDegAr, q.nodeDegAr + n);
    log2TargetNodes = n <= 1 ? 0 : std::log2(static_cast<double>(n));
    setBitTarget(scratch);
}

void ContainmentTest::setBitTarget(ChunkPool& scratch) {
    const GraphRecord& q = *target;
    const int32_t n = q.nodeNum;
    bits.on = false;
    if (!bitSetsAllowed || n == 0 || n > kMaxBitVertices) return;
    const int64_t vFirst = q.lbGroupLbAr[0], vSpan = q.lbGroupLbAr[q.lbGroupNum - 1] - vFirst + 1;
    if (vSpan > kMaxBitLabelSpan) return;
    int64_t eMin = INT64_MAX, eMax = INT64_MIN;
    int32_t maxDeg = 0;
    for (int32_t v = 0; v < n; ++v) {
        maxDeg = std::max(maxDeg, q.nodeDegAr[v]);
        for (int32_t k = adjStart[v]; k < adjStart[v + 1]; ++k) {
            // A self-loop or parallel edges need the multiplicities of search().
            if (adj[k].v == v || adj[k].mult > 1) return;
            eMin = std::min<int64_t>(eMin, adj[k].lb);
            eMax = std::max<int64_t>(eMax, adj[k].lb);
        }
    }
    const int64_t eSpan = eMin <= eMax ? eMax - eMin + 1 : 0;
    if (eSpan > kMaxBitEdgeLabelSpan) return;

    // A row per edge label and one of zeros, padded to a power of two.
    const int32_t rowShift = std::bit_width(static_cast<uint64_t>(eSpan));
    const size_t un = static_cast<size_t>(n), rows = size_t{1} << rowShift;
    const size_t labels = static_cast<size_t>(vSpan) + 1;
    const int32_t wordNum = n <= 64 ? 1 : n <= 128 ? 2 : 4;
    const size_t W = static_cast<size_t>(wordNum);
    const size_t words = W * (labels + static_cast<size_t>(maxDeg) + 2 + rows * un + 65);
    uint64_t* w = static_cast<uint64_t*>(scratch.takeAligned(sizeof(uint64_t) * words));
    std::fill(w, w + words, uint64_t{0});
    uint64_t* lbMask = w;
    uint64_t* degMask = lbMask + W * labels;
    uint64_t* nbrMask = degMask + W * (static_cast<size_t>(maxDeg) + 2);
    uint64_t* sigHas = nbrMask + W * rows * un;
    int32_t* lbRun = scratch.takeInts(2 * labels);
    std::fill(lbRun, lbRun + 2 * labels, 0);
    std::fill(sigHas + W * 64, sigHas + W * 65, ~uint64_t{0});
    // Sets bit v of mask k of an array.
    auto add = [W](uint64_t* masks, size_t k, int32_t v) {
        masks[W * k + static_cast<size_t>(v >> 6)] |= uint64_t{1} << (v & 63);
    };
    for (int32_t g = 0; g < q.lbGroupNum; ++g) {
        const int32_t from = q.lbGroupStartAr[g], to = q.lbGroupStartAr[g + 1];
        const size_t at = static_cast<size_t>(q.lbGroupLbAr[g] - vFirst);
        lbRun[2 * at] = from;
        lbRun[2 * at + 1] = to - from;
        for (int32_t v = from; v < to; ++v)
            add(lbMask, at, v);
    }
    for (int32_t v = 0; v < n; ++v) {
        for (int32_t d = 0; d <= q.nodeDegAr[v]; ++d)
            add(degMask, static_cast<size_t>(d), v);
        for (int32_t k = adjStart[v]; k < adjStart[v + 1]; ++k)
            add(nbrMask,
                (static_cast<size_t>(adj[k].v) << rowShift) + static_cast<size_t>(adj[k].lb - eMin),
                v);
        for (uint64_t s = info[v].sig; s != 0; s &= s - 1)
            add(sigHas, static_cast<size_t>(std::countr_zero(s)), v);
    }
    bits = {true,
            wordNum,
            static_cast<int32_t>(vFirst),
            static_cast<int32_t>(vSpan),
            static_cast<int32_t>(eSpan > 0 ? eMin : 0),
            static_cast<int32_t>(eSpan),
            maxDeg,
            rowShift,
            lbMask,
            lbRun,
            degMask,
            nbrMask,
            sigHas};
}

bool ContainmentTest::countsFit(const GraphRecord& p) const {
    const GraphRecord& q = *target;
    if (p.edgeTypeNum > q.edgeTypeNum || p.nodeNum > q.nodeNum || p.edgeNum > q.edgeNum)
        return false;
    return edgeTypesFit(p, q);
}

// Every label of the pattern has at least as many query vertices, and its
// vertices' degrees, largest first, are each at most the query's of the same
// rank: otherwise no one-to-one map onto vertices of at least the same degree
// exists.
bool ContainmentTest::labelsFit(const int32_t* pw) const {
    const GraphRecord& q = *target;
    const int32_t groupNum = pw[kGroupNum];
    const int32_t* groups = plan::groups(pw);
    const int32_t* deg = degrees(pw);
    int32_t j = 0;
    for (int32_t g = 0; g < groupNum; ++g) {
        const int32_t lb = groups[2 * g], cnt = groups[2 * g + 1];
        while (j < q.lbGroupNum && q.lbGroupLbAr[j] < lb)
            ++j;
        if (j == q.lbGroupNum || q.lbGroupLbAr[j] != lb) return false;
        const int32_t qs = q.lbGroupStartAr[j];
        if (cnt > q.lbGroupStartAr[j + 1] - qs) return false;
        for (int32_t k = 0; k < cnt; ++k)
            if (deg[k] > q.nodeDegAr[qs + k]) return false;
        deg += cnt;
    }
    return true;
}

// labelsFit() on the target's runs of vertices per label.
bool ContainmentTest::labelsFitBits(const int32_t* pw) const {
    const int32_t groupNum = pw[kGroupNum];
    const int32_t* groups = plan::groups(pw);
    const int32_t* deg = degrees(pw);
    const int32_t* qDeg = target->nodeDegAr;
    for (int32_t g = 0; g < groupNum; ++g) {
        const int32_t* run = bits.lbRun + 2 * bits.labelAt(groups[2 * g]);
        const int32_t cnt = groups[2 * g + 1];
        if (run[1] < cnt) return false;
        // Both runs are descending: when the pattern's largest degree is at
        // most the target's cnt-th, every rank fits.
        const int32_t* qd = qDeg + run[0];
        if (deg[0] > qd[cnt - 1])
            for (int32_t k = 0; k < cnt; ++k)
                if (deg[k] > qd[k]) return false;
        deg += cnt;
    }
    return true;
}

int32_t ContainmentTest::multiplicity(int32_t a, int32_t b, int32_t lb) const {
    int32_t lo = adjStart[a], hi = adjStart[a + 1];
    if (hi - lo > 8) {
        while (lo < hi) {
            const int32_t mid = lo + (hi - lo) / 2;
            if (adj[mid].v < b || (adj[mid].v == b && adj[mid].lb < lb))
                lo = mid + 1;
            else
                hi = mid;
        }
        return lo < adjStart[a + 1] && adj[lo].v == b && adj[lo].lb == lb ? adj[lo].mult : 0;
    }
    for (; lo < hi; ++lo)
        if (adj[lo].v == b && adj[lo].lb == lb) return adj[lo].mult;
    return 0;
}

bool ContainmentTest::contains(const GraphRecord& p, ChunkPool& scratch) {
    OV_ASSERT_CANONICAL(p, "pattern");
    stepCount = 0;
    outOfSteps = false;
    if (!countsFit(p)) return false;
    // A component starts where the query has the fewest vertices of its label.
    const GraphRecord& q = *target;
    rarityBuf.resize(static_cast<size_t>(p.lbGroupNum));
    for (int32_t g = 0; g < p.lbGroupNum; ++g) {
        const int32_t j = groupOf(q, p.lbGroupLbAr[g]);
        rarityBuf[static_cast<size_t>(g)] =
            j < 0 ? 0 : q.lbGroupStartAr[j + 1] - q.lbGroupStartAr[j];
    }
    planBuf.clear();
    builder.build(p, rarityBuf.data(), planBuf);
    return containsPlanned(planBuf.data(), scratch);
}

bool ContainmentTest::containsPlanned(const int32_t* pw, ChunkPool& scratch) {
    stepCount = 0;
    outOfSteps = false;
    return bits.on ? labelsFitBits(pw) && searchBits(pw) : labelsFit(pw) && search(pw, scratch);
}

// Made only for searches that run long: the target's colour count once per
// target, the pattern's clique for each such search.
bool ContainmentTest::refutedByColouring(const int32_t* pw) {
    if (targetColours < 0) {
        const int32_t n = target->nodeNum;
        std::vector<int32_t> start(static_cast<size_t>(n) + 1), nbr;
        for (int32_t v = 0; v < n; ++v) {
            for (int32_t k = adjStart[v]; k < adjStart[v + 1]; ++k)
                nbr.push_back(adj[k].v);
            start[static_cast<size_t>(v) + 1] = static_cast<int32_t>(nbr.size());
        }
        targetColours = greedyColourCount(n, start, nbr);
    }
    return planHasCliqueAbove(pw, targetColours);
}

// Backtracking over the steps: step i places its vertex on a free query
// vertex of its label, degree and signature that has every edge back to the
// steps before (a neighbour of its parent's image, or any vertex of the label
// for a component's first step); when no vertex is left, step i - 1 moves on.
bool ContainmentTest::search(const int32_t* pw, ChunkPool& scratch) {
    const int32_t stepNum = pw[kStepNum];
    image = nullptr;
    if (stepNum == 0) return true;
    const GraphRecord& q = *target;
    const int32_t* steps = plan::steps(pw);
    const int32_t* backs = steps + static_cast<size_t>(stepNum) * kStepWords;
    int32_t* img = scratch.takeInts(3 * static_cast<size_t>(stepNum));
    int32_t* cur = img + stepNum;
    int32_t* end = cur + stepNum;

    int32_t i = 0;
    bool fresh = true;
    const uint64_t limit = stepBudget == 0 ? UINT64_MAX : stepBudget;
    uint64_t checkAt = nextCheck(0, limit);
    for (;;) {
        if (++stepCount == checkAt) {
            // A long search: refuted outright, or given up once the budget is
            // spent or the caller cancels.
            const bool refuted = stepCount == kRefuteAfterSteps && refutedByColouring(pw);
            if (refuted || stepCount >= limit ||
                (cancel && cancel->load(std::memory_order_relaxed))) {
                outOfSteps = !refuted;
                for (int32_t s = 0; s < i; ++s)
                    info[img[s]].used = 0;
                return false;
            }
            checkAt = nextCheck(stepCount, limit);
        }
        const int32_t* st = steps + static_cast<size_t>(i) * kStepWords;
        const int32_t lb = st[kStepLb], deg = st[kStepDeg], parent = st[kStepParent];
        const uint64_t sig = stepSignature(st);
        const int32_t* bb = backs + (i == 0 ? 0 : 3 * st[kStepBackEnd - kStepWords]);
        const int32_t* be = backs + 3 * st[kStepBackEnd];
        int32_t k, e;
        if (!fresh) {
            k = cur[i];
            e = end[i];
        } else if (parent < 0) {
            const int32_t g = groupOf(q, lb);
            k = g < 0 ? 0 : q.lbGroupStartAr[g];
            e = g < 0 ? 0 : q.lbGroupStartAr[g + 1];
        } else {
            const int32_t f = img[parent];
            k = adjStart[f];
            e = adjStart[f + 1];
        }
        auto fits = [&](int32_t z) {
            const VertexInfo& vi = info[z];
            if (vi.used || vi.deg < deg || (sig & ~vi.sig) != 0) return false;
            for (const int32_t* b = bb; b < be; b += 3)
                if (multiplicity(z, b[0] < 0 ? z : img[b[0]], b[1]) < b[2]) return false;
            return true;
        };
        int32_t z = -1;
        if (parent < 0) {
            for (; k < e; ++k)
                if (fits(k)) break;
            z = k;
        } else {
            // Edge label and vertex label in the layout of Entry.
            const int32_t want[2] = {st[kStepParentLb], lb};
            const uint64_t key = pairKey(want);
            for (; k < e; ++k) {
                const Entry& en = adj[k];
                if (pairKey(&en.lb) == key && fits(en.v)) break;
            }
            if (k < e) z = adj[k].v;
        }
        if (k < e) {
            img[i] = z;
            info[z].used = 1;
            cur[i] = k + 1;
            end[i] = e;
            if (++i == stepNum) break;
            fresh = true;
        } else {
            if (i == 0) return false;
            --i;
            info[img[i]].used = 0;
            fresh = false;
        }
    }
    // Contained: give the target's arrays back clean for the next test.
    for (int32_t s = 0; s < stepNum; ++s)
        info[img[s]].used = 0;
    image = img;
    return true;
}

// search() on the bit sets of the target: a step's candidates are the
// vertices of its label, degree and signature, free, adjacent by the right
// label to the images of its parent and of every back edge, found with a few
// ANDs and kept for when the search comes back to the step; the lowest is
// taken. Candidates are tried in ascending order, as search() tries them, so
// both take the same steps, check the budget and the cancel flag at the same
// steps and find the same image.
bool ContainmentTest::searchBits(const int32_t* pw) {
    switch (bits.words) {
    case 1:
        return searchBitsOf<1>(pw);
    case 2:
        return searchBitsOf<2>(pw);
    default:
        return searchBitsOf<4>(pw);
    }
}

template <int W> bool ContainmentTest::searchBitsOf(const int32_t* pw) {
    using M = Mask<W>;
    const int32_t stepNum = pw[kStepNum];
    image = nullptr;
    if (stepNum == 0) return true;
    const int32_t* steps = plan::steps(pw);
    const int32_t* backs = steps + static_cast<size_t>(stepNum) * kStepWords;
    // The label check has let no more steps than target vertices through.
    constexpr int32_t kMaxSteps = 64 * W;
    if (stepNum > kMaxSteps) throwBug("bit-set search of %d steps", stepNum);
    int32_t* img = bitImage.data();
    M left[kMaxSteps], fit[kMaxSteps];
    int32_t known = 0; // steps whose fit is made
    // A copy, so that the stores into img and left do not make the compiler
    // read the target's fields again.
    const BitTarget t = bits;
    M used{};
    uint64_t count = stepCount;

    int32_t i = 0;
    bool fresh = true;
    const uint64_t limit = stepBudget == 0 ? UINT64_MAX : stepBudget;
    uint64_t checkAt = nextCheck(count, limit);
    for (;;) {
        if (++count == checkAt) {
            // The checks of search(), at the same steps.
            stepCount = count;
            const bool refuted = count == kRefuteAfterSteps && refutedByColouring(pw);
            if (refuted || count >= limit || (cancel && cancel->load(std::memory_order_relaxed))) {
                outOfSteps = !refuted;
                return false;
            }
            checkAt = nextCheck(count, limit);
        }
        const int32_t* st = steps + static_cast<size_t>(i) * kStepWords;
        M c;
        if (fresh) {
            // The vertices of the step's label, degree and signature, made
            // when the search first reaches the step.
            if (i == known) {
                M f = t.template ofSignature<W>(stepSignature(st));
                f &= t.template ofLabel<W>(st[kStepLb]);
                f &= t.template ofDegree<W>(st[kStepDeg]);
                fit[i] = f;
                ++known;
            }
            c = fit[i].without(used);
            if (st[kStepParent] >= 0)
                c &= t.template neighbours<W>(img[st[kStepParent]], st[kStepParentLb]);
            // The target has neither self-loops nor parallel edges: a back
            // edge that needs one leaves no candidate.
            const int32_t* be = backs + 3 * st[kStepBackEnd];
            for (const int32_t* b = backs + (i == 0 ? 0 : 3 * st[kStepBackEnd - kStepWords]);
                 b < be && c.any(); b += 3) {
                if (b[0] < 0 || b[2] > 1)
                    c = M{};
                else
                    c &= t.template neighbours<W>(img[b[0]], b[1]);
            }
        } else {
            c = left[i];
        }
        if (c.any()) {
            const int32_t z = c.takeLowest();
            img[i] = z;
            used.set(z);
            left[i] = c;
            if (++i == stepNum) break;
            fresh = true;
        } else {
            if (i == 0) break;
            --i;
            used.reset(img[i]);
            fresh = false;
        }
    }
    stepCount = count;
    if (i < stepNum) return false;
    image = img;
    return true;
}

void ContainmentTest::setStepBudget(uint64_t steps) {
    stepBudget = steps;
    // A margin below the budget less one keeps rounding on the safe side.
    log2BoundCap = steps < 2 ? -1 : std::log2(static_cast<double>(steps - 1)) - 1e-6;
}

// The search iterates once per placement and once per fresh arrival at a
// step, which follows a placement at the step before or starts the search:
// at most twice the placements plus one. A placement at step i extends one
// at step i - 1; a step without a parent has at most n candidates (the
// target's vertices), one with a parent at most those the plan's bound
// counts for the target's maximum degree D. So the steps are at most
// 2 n^roots S(D) + 1, and log2 of that less the one is what this returns;
// infinity when the plan does not bound it.
double ContainmentTest::log2StepBound(uint64_t bytes) const {
    const int32_t d = std::max(targetMaxDeg, 1); // the bound grows with D
    const uint32_t roots = static_cast<uint32_t>(bytes >> 56);
    const uint32_t eighths = d > 7 ? 255 : static_cast<uint32_t>(bytes >> (8 * (d - 1))) & 0xFF;
    if (roots == 255 || eighths == 255) return HUGE_VAL;
    return 1 + roots * log2TargetNodes + eighths / 8.0;
}

uint64_t ContainmentTest::stepBound(const int32_t* pw) const {
    const double e = log2StepBound(plan::stepBoundBytes(pw));
    return e >= 62 ? UINT64_MAX : static_cast<uint64_t>(std::ceil(std::exp2(e))) + 1;
}

bool ContainmentTest::boundEndsWithinBudget(uint64_t boundBytes) const {
    return stepBudget == 0 || log2StepBound(boundBytes) < log2BoundCap;
}

// The next step count at which search looks up: the refutation's, the
// budget's, and with a cancel flag every kCancelEvery steps.
uint64_t ContainmentTest::nextCheck(uint64_t steps, uint64_t limit) const {
    uint64_t at = limit;
    if (steps < kRefuteAfterSteps) at = std::min(at, kRefuteAfterSteps);
    if (cancel) at = std::min(at, steps + kCancelEvery);
    return at;
}

} // namespace ov
