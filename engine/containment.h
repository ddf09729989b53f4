// The exact containment test (is a pattern graph a label-preserving,
// non-induced subgraph of the query?) and the matching plans it runs on.
//
// A pattern is matched vertex by vertex in the order of its plan: a
// component's first vertex takes any free query vertex of its label, every
// later vertex a free neighbour of the image of a vertex placed before it,
// and each placement must find every pattern edge to the vertices placed so
// far (with its multiplicity) between the images. The plan also carries what
// the cheap rejections before the search need. Plans of database graphs are
// made once, when first needed; other patterns get one per test.
#pragma once

#include "common/chunk_pool.h"
#include "common/graph_record.h"
#include "engine/label_counts.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace ov {

// Layout of a plan, in 32-bit words:
//   header   nodeNum, groupNum, stepNum, backNum, step bound (two words, see
//            writeStepBound)
//   groups   groupNum x (label, vertex count), labels ascending
//   degrees  nodeNum: the vertex degrees group by group, each group descending
//   steps    stepNum x kStepWords (see the kStep... offsets)
//   backs    backNum x (step, edge label, multiplicity); step -1: a self-loop
// A step's back edges follow those of the step before it. Isolated vertices
// get no step: the label counts decide them.
namespace plan {
inline constexpr int32_t kNodeNum = 0; // header words
inline constexpr int32_t kGroupNum = 1;
inline constexpr int32_t kStepNum = 2;
inline constexpr int32_t kBackNum = 3;
inline constexpr int32_t kStepBound = 4; // two words
inline constexpr int32_t kHeaderWords = 6;
inline constexpr int32_t kGroupWords = 2; // label, vertex count
inline constexpr int32_t kStepWords = 7;
inline constexpr int32_t kStepLb = 0;       // vertex label
inline constexpr int32_t kStepDeg = 1;      // vertex degree
inline constexpr int32_t kStepParent = 2;   // earlier step whose image's neighbours are tried, -1
inline constexpr int32_t kStepParentLb = 3; // label of an edge to the parent
inline constexpr int32_t kStepBackEnd = 4;  // end of the step's back edges: every edge to an
                                            // earlier step but the one to the parent, unless
                                            // that one has parallel edges
inline constexpr int32_t kStepSigLo = 5;    // neighbourhood signature, see signatureBit
inline constexpr int32_t kStepSigHi = 6;
inline constexpr int32_t kBackWords = 3; // step, edge label, multiplicity

inline const int32_t* groups(const int32_t* planWords) {
    return planWords + kHeaderWords;
}
inline const int32_t* degrees(const int32_t* planWords) {
    return groups(planWords) + kGroupWords * planWords[kGroupNum];
}
inline const int32_t* steps(const int32_t* planWords) {
    return degrees(planWords) + planWords[kNodeNum];
}

// What bounds the steps of a search of the plan, from the steps alone: in
// byte D - 1 for D = 1 .. 7, ceil(8 log2 S(D)) (255: too large), where S(D)
// is, for a target whose vertices have at most D neighbours, the sum over
// steps i of the product over the steps j <= i with a parent of the
// candidates step j can have (see ContainmentTest::stepBound); in byte 7
// the steps without a parent (255: too many).
// scratch: reused from plan to plan.
void writeStepBound(int32_t* planWords, std::vector<int32_t>& scratch);
inline uint64_t stepBoundBytes(const int32_t* planWords) {
    return static_cast<uint32_t>(planWords[kStepBound]) |
           uint64_t{static_cast<uint32_t>(planWords[kStepBound + 1])} << 32;
}
} // namespace plan

// One bit per (edge label, neighbour label) pair that a vertex has: a
// pattern vertex can only go to a query vertex whose bits include its own.
inline uint64_t signatureBit(int32_t edgeLb, int32_t nbrLb) {
    const uint32_t h = static_cast<uint32_t>(edgeLb) * 0x9E3779B1u ^
                       (static_cast<uint32_t>(nbrLb) + 0x7F4A7C15u) * 0x85EBCA77u;
    return uint64_t{1} << (h >> 26);
}

// Builds plans; the scratch vectors are reused from pattern to pattern.
class PlanBuilder {
  public:
    // Appends the plan of p to out. groupRarity: per label group of p, a
    // value that is smaller for labels expected on fewer query vertices; a
    // component starts at its rarest vertex.
    void build(const GraphRecord& p, const int64_t* groupRarity, std::vector<int32_t>& out);
    // The vertex of each step of the plan built last.
    const std::vector<int32_t>& stepVertices() const { return order; }

  private:
    struct Nbr {
        int32_t v, lb, mult;
    };
    bool ranksBelow(const GraphRecord& p, int32_t a, int32_t b) const;
    bool tieBelow(const GraphRecord& p, int32_t a, int32_t b) const;
    template <typename Reached> void place(int32_t u, Reached reached);
    void orderBySets(const GraphRecord& p);
    void orderByHeap(const GraphRecord& p);

    std::vector<int32_t> nbrStart, stepOf, order, roots, placed, backs, boundScratch;
    std::vector<Nbr> nbrs;
    std::vector<int64_t> rare;
    std::vector<uint64_t> heap;
};

// The plans of the database graphs, each started by the labels that are
// rarest among all the graphs' vertices. A plan is made the first time any
// thread asks for it and kept; of() may be called by any number of threads
// at once.
class PatternPlans {
  public:
    PatternPlans() = default;
    PatternPlans(PatternPlans&&) = default;
    PatternPlans& operator=(PatternPlans&&) = default;

    // Plans of graphs (which must outlive them), none made yet; labels:
    // the graphs' vertices per label.
    void prepare(const std::vector<GraphRecord*>& graphs, const LabelCounts& labels);

    // Drops the plans made so far and makes the plans of the ids in layout
    // now, in that order, on up to threads threads: laid out in memory in the
    // order a search will walk them.
    void layOut(const std::vector<int32_t>& layout, int32_t threads = 1);

    // Makes the plan of g again with b, into out (equal to of(g)); b's
    // stepVertices() then gives the vertex of each of its steps.
    void rebuild(int32_t g, PlanBuilder& b, std::vector<int32_t>& out) const;

    const int32_t* of(int32_t g) const {
        const int32_t* p = slots[static_cast<size_t>(g)].load(std::memory_order_acquire);
        return p ? p : make(g);
    }
    // Starts fetching where the plan of g lies, for an of(g) soon after.
    void prefetchSlot(int32_t g) const { __builtin_prefetch(&slots[static_cast<size_t>(g)]); }
    // Starts fetching the first lines of g's plan if it is made, its slot
    // fetched before: what the label check and the steps of most plans read;
    // if it is not, those of g's record, which making it reads.
    // lines: how many (a step bound needs only the first).
    static constexpr int kPlanLines = 8;
    void prefetchPlan(int32_t g, int lines = kPlanLines) const {
        const char* p = reinterpret_cast<const char*>(
            slots[static_cast<size_t>(g)].load(std::memory_order_relaxed));
        if (!p) p = reinterpret_cast<const char*>((*graphs)[static_cast<size_t>(g)]);
        for (int line = 0; line < lines; ++line)
            __builtin_prefetch(p + 64 * line);
    }

  private:
    // One builder with the memory its plans live in; a thread that makes a
    // plan holds one maker's lock.
    struct Maker {
        std::mutex lock;
        PlanBuilder builder;
        std::vector<int32_t> plan;
        std::vector<int64_t> rarity;
        ChunkPool words{ChunkPool::Mode::growing, 64, true};
    };
    static constexpr size_t kMakers = 16;

    const int32_t* make(int32_t g) const;
    const int32_t* makeWith(Maker& m, int32_t g) const;

    const std::vector<GraphRecord*>* graphs = nullptr;
    LabelCounts freq;
    std::unique_ptr<std::atomic<const int32_t*>[]> slots;
    std::unique_ptr<Maker[]> makers;
};

class ContainmentTest {
  public:
    // Makes q the target of the following tests. Its arrays come from scratch
    // (valid until scratch is rewound) and every test leaves them clean, so a
    // test costs nothing in the size of the query.
    void setTarget(const GraphRecord& q, ChunkPool& scratch);

    // Whether p is contained in the target. The search arrays are taken from
    // scratch; the caller returns scratch to its mark afterwards.
    bool contains(const GraphRecord& p, ChunkPool& scratch);

    // The same with a plan made by PlanBuilder for a pattern whose counts
    // (vertices, edges, edge types) the caller has already found to fit.
    bool containsPlanned(const int32_t* planWords, ChunkPool& scratch);

    // The quick rejections of contains() that need the record: vertex, edge
    // and edge-type counts.
    bool countsFit(const GraphRecord& p) const;

    const GraphRecord& query() const { return *target; }

    // Whether targets that allow it are searched as bit sets (the default);
    // off, every test takes the general search. Applies from the next
    // setTarget. Both decide the same and take the same steps.
    void setBitSets(bool on) { bitSetsAllowed = on; }
    // Whether the current target is searched as bit sets.
    bool bitSetsInUse() const { return bits.on; }

    // Search steps (placements and retreats) one test may take; 0: no limit.
    void setStepBudget(uint64_t steps);
    // After a test that returned false: true when it ran out of steps
    // instead of deciding (the pair may or may not be contained).
    bool undecided() const { return outOfSteps; }
    // The steps the last test took.
    uint64_t lastSteps() const { return stepCount; }
    // An upper bound on the steps a search of the plan takes on the current
    // target when nothing stops it; UINT64_MAX when the plan's bound is too
    // large to say or reaches 2^62.
    uint64_t stepBound(const int32_t* planWords) const;
    // Whether a search of the plan surely ends within the step budget. A
    // pair that a filter has shown not to be contained may then be reported
    // as such without the search: the search would say the same, where
    // otherwise it might run out of steps and be reported undecided.
    bool endsWithinBudget(const int32_t* planWords) const {
        return boundEndsWithinBudget(plan::stepBoundBytes(planWords));
    }
    // The same from the plan's step bound words (plan::stepBoundBytes), kept
    // elsewhere.
    bool boundEndsWithinBudget(uint64_t boundBytes) const;
    // A test that sees *flag set gives up at its next check (every
    // kCancelEvery steps) as if out of steps; nullptr: never.
    void setCancel(const std::atomic<bool>* flag) { cancel = flag; }
    // After a test that returned true: the query vertex of each step of the
    // plan, valid until the next test or until scratch is returned to the
    // caller's mark.
    const int32_t* lastImage() const { return image; }

    static constexpr uint64_t kCancelEvery = 1 << 14;

    // Steps after which a search tries the clique-and-colouring refutation.
    static constexpr uint64_t kRefuteAfterSteps = 1 << 16;

  private:
    struct Entry {
        int32_t v, mult; // neighbour, parallel edges of the label
        int32_t lb, vLb; // edge label, neighbour's label: compared as one 64-bit key
    };
    struct VertexInfo {
        uint64_t sig; // neighbourhood signature
        int32_t deg;
        int32_t used; // 1 while a pattern vertex is on it
    };

    // A set of query vertices in W 64-bit words: bit v % 64 of word v / 64.
    template <int W> struct Mask {
        std::array<uint64_t, W> w;

        static Mask load(const uint64_t* p) {
            Mask m;
            for (int k = 0; k < W; ++k)
                m.w[k] = p[k];
            return m;
        }
        Mask& operator&=(const Mask& o) {
            for (int k = 0; k < W; ++k)
                w[k] &= o.w[k];
            return *this;
        }
        Mask& operator&=(const uint64_t* p) {
            for (int k = 0; k < W; ++k)
                w[k] &= p[k];
            return *this;
        }
        Mask without(const Mask& o) const {
            Mask m;
            for (int k = 0; k < W; ++k)
                m.w[k] = w[k] & ~o.w[k];
            return m;
        }
        bool any() const {
            uint64_t a = 0;
            for (int k = 0; k < W; ++k)
                a |= w[k];
            return a != 0;
        }
        // Takes the lowest vertex out of a set that is not empty.
        int32_t takeLowest() {
            int k = 0;
            while (k < W - 1 && w[k] == 0)
                ++k;
            const int32_t z = 64 * k + std::countr_zero(w[k]);
            w[k] &= w[k] - 1;
            return z;
        }
        void set(int32_t v) { w[v >> 6] |= uint64_t{1} << (v & 63); }
        void reset(int32_t v) { w[v >> 6] &= ~(uint64_t{1} << (v & 63)); }
    };

    // The target as bit sets, for targets of up to 256 vertices without
    // self-loops or parallel edges of one label whose labels span little:
    // bit v stands for query vertex v. Every mask has the same number of
    // words, the fewest of 1, 2 or 4 that hold the target's vertices.
    struct BitTarget {
        bool on = false;
        int32_t words = 1;                 // per mask
        int32_t vLbFirst = 0, vLbSpan = 0; // vertex labels vLbFirst .. + vLbSpan - 1
        int32_t eLbFirst = 0, eLbSpan = 0; // edge labels likewise
        int32_t maxDeg = 0;
        int32_t rowShift = 0;
        const uint64_t* lbMask = nullptr;  // per vertex label; entry vLbSpan: 0
        const int32_t* lbRun = nullptr;    // per vertex label: first vertex, vertex count
        const uint64_t* degMask = nullptr; // per degree d <= maxDeg + 1: vertices of degree >= d
        const uint64_t* nbrMask = nullptr; // per (vertex, edge label): neighbours by that label,
                                           // 1 << rowShift labels a vertex, the last: 0
        const uint64_t* sigHas = nullptr;  // per signature bit: the vertices whose signature has
                                           // it; entry 64: all

        uint32_t labelAt(int32_t lb) const {
            const uint32_t at = static_cast<uint32_t>(lb) - static_cast<uint32_t>(vLbFirst);
            return at < static_cast<uint32_t>(vLbSpan) ? at : static_cast<uint32_t>(vLbSpan);
        }
        // The masks below, for W == words.
        template <int W> const uint64_t* ofLabel(int32_t lb) const {
            return lbMask + size_t{W} * labelAt(lb);
        }
        template <int W> const uint64_t* ofDegree(int32_t deg) const {
            return degMask + size_t{W} * static_cast<size_t>(std::min(deg, maxDeg + 1));
        }
        // The vertices whose signatures hold every bit of sig. Most have at
        // most three bits: those are taken without a branch (entry 64 of
        // sigHas, for no bit, holds every vertex).
        template <int W> Mask<W> ofSignature(uint64_t sig) const {
            Mask<W> m = Mask<W>::load(sigHas + W * std::countr_zero(sig));
            sig &= sig - 1;
            m &= sigHas + W * std::countr_zero(sig);
            sig &= sig - 1;
            m &= sigHas + W * std::countr_zero(sig);
            for (sig &= sig - 1; sig != 0; sig &= sig - 1)
                m &= sigHas + W * std::countr_zero(sig);
            return m;
        }
        template <int W> const uint64_t* neighbours(int32_t v, int32_t lb) const {
            const uint32_t at = static_cast<uint32_t>(lb) - static_cast<uint32_t>(eLbFirst);
            const uint32_t row =
                at < static_cast<uint32_t>(eLbSpan) ? at : static_cast<uint32_t>(eLbSpan);
            return nbrMask + size_t{W} * ((static_cast<size_t>(v) << rowShift) + row);
        }
    };
    static constexpr int32_t kMaxBitVertices = 256;
    static constexpr int64_t kMaxBitLabelSpan = 4096;
    static constexpr int64_t kMaxBitEdgeLabelSpan = 64;
    void setBitTarget(ChunkPool& scratch);

    bool labelsFit(const int32_t* planWords) const;
    bool labelsFitBits(const int32_t* planWords) const;
    bool search(const int32_t* planWords, ChunkPool& scratch);
    bool searchBits(const int32_t* planWords);
    template <int W> bool searchBitsOf(const int32_t* planWords);
    bool refutedByColouring(const int32_t* planWords);
    int32_t multiplicity(int32_t a, int32_t b, int32_t lb) const;

    const GraphRecord* target = nullptr;
    int32_t* adjStart = nullptr; // per query vertex: its first entry; nodeNum + 1 values
    Entry* adj = nullptr;        // distinct (neighbour, edge label) per vertex, ascending
    VertexInfo* info = nullptr;  // per query vertex
    BitTarget bits;
    std::array<int32_t, kMaxBitVertices> bitImage; // the image of a bit-set search
    bool bitSetsAllowed = true;

    uint64_t nextCheck(uint64_t steps, uint64_t limit) const;

    uint64_t stepBudget = 0, stepCount = 0;
    bool outOfSteps = false;
    const std::atomic<bool>* cancel = nullptr;
    const int32_t* image = nullptr;
    int32_t targetColours = -1; // of the greedy colouring of the target, -1 until needed
    int32_t targetMaxDeg = 0;   // the most edges at one vertex of the target
    double log2TargetNodes = 0; // log2 of its vertices (0 for none)
    double log2BoundCap = 0;    // stepBound() below 2^this is below the budget
    double log2StepBound(uint64_t boundBytes) const;

    PlanBuilder builder;
    std::vector<int32_t> planBuf;
    std::vector<int64_t> rarityBuf;
};

} // namespace ov
