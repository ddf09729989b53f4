#include "engine/count_mask.h"

#include <algorithm>
#include <bit>

namespace ov {

namespace {

// The finaliser of splitmix64: every input bit reaches every output bit.
uint64_t mix(uint64_t x) {
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9u;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBu;
    return x ^ (x >> 31);
}

uint64_t pairKey(int32_t a, int32_t b) {
    return static_cast<uint64_t>(static_cast<uint32_t>(a)) << 32 | static_cast<uint32_t>(b);
}

// Sets the bit that the top bits of h choose in a half of a mask.
void setBit(uint64_t* half, uint64_t h) {
    constexpr int kShift = 64 - std::countr_zero(static_cast<unsigned>(CountMask::kHalfBits));
    const uint64_t b = h >> kShift;
    half[b >> 6] |= uint64_t{1} << (b & 63);
}

// Degrees above this one are taken as this one: every degree feature a
// larger degree has is then still one of the smaller ones.
constexpr int32_t kMaxDegree = 15;
// Edge ends of one class at one vertex above this count are not counted.
constexpr uint32_t kMaxEnds = 15;

} // namespace

uint32_t CountMaskBuilder::countOf(uint64_t key) {
    for (size_t i = static_cast<size_t>(mix(key)) & tableMask;; i = (i + 1) & tableMask) {
        Slot& s = table[i];
        if (s.stamp != stamp) {
            s = {key, stamp, 1};
            return 1;
        }
        if (s.key == key) return ++s.count;
    }
}

void CountMaskBuilder::build(const GraphRecord& g, uint64_t* out) {
    std::fill(out, out + CountMask::kWords, uint64_t{0});
    out[0] = 1;
    uint64_t* const degreePart = out;
    uint64_t* const neighbourPart = out + CountMask::kHalfWords;

    // A label's vertices are in descending degree: the vertex of rank j in
    // its label is the j-th with a degree of at least d, for every d up to
    // its own.
    for (int32_t gi = 0; gi < g.lbGroupNum; ++gi) {
        const int32_t lb = g.lbGroupLbAr[gi], from = g.lbGroupStartAr[gi];
        for (int32_t v = from; v < g.lbGroupStartAr[gi + 1]; ++v) {
            const uint64_t rank = static_cast<uint64_t>(v - from + 1);
            const int32_t top = std::min(g.nodeDegAr[v], kMaxDegree);
            for (int32_t d = 0; d <= top; ++d)
                setBit(degreePart, mix(pairKey(lb, d) ^ rank * 0x9E3779B97F4A7C15u));
        }
    }

    // Every edge end by its vertex and class (edge label, label at the other
    // end); parallel edges count each, a self-loop twice, as in the query.
    classes.clear();
    for (int32_t e = 0; e < g.edgeNum; ++e) {
        const int32_t lb = g.edgeAr[3 * e], l = g.edgeAr[3 * e + 1], s = g.edgeAr[3 * e + 2];
        const uint64_t toS = mix(pairKey(lb, g.nodeLbAr[s])) >> 32,
                       toL = mix(pairKey(lb, g.nodeLbAr[l])) >> 32;
        classes.push_back(static_cast<uint64_t>(l) << 32 | toS);
        classes.push_back(static_cast<uint64_t>(s) << 32 | toL);
    }
    std::sort(classes.begin(), classes.end());
    const size_t slots = std::bit_ceil(2 * classes.size() + 2);
    if (table.size() < slots) {
        table.assign(slots, Slot{0, 0, 0});
        stamp = 0;
    }
    tableMask = table.size() - 1;
    if (++stamp == 0) {
        std::fill(table.begin(), table.end(), Slot{0, 0, 0});
        stamp = 1;
    }
    // The c-th end of a class at a vertex is a vertex feature; the j-th
    // vertex with it sets its bit.
    for (size_t k = 0; k < classes.size();) {
        size_t run = k + 1;
        while (run < classes.size() && classes[run] == classes[k])
            ++run;
        const int32_t v = static_cast<int32_t>(classes[k] >> 32);
        const uint64_t feature = pairKey(g.nodeLbAr[v], static_cast<int32_t>(classes[k]));
        const uint32_t ends = static_cast<uint32_t>(std::min<size_t>(run - k, kMaxEnds));
        for (uint32_t c = 1; c <= ends; ++c) {
            const uint64_t f = mix(feature ^ uint64_t{c} * 0xD6E8FEB86659FD93u);
            setBit(neighbourPart, mix(f ^ uint64_t{countOf(f)} * 0x9E3779B97F4A7C15u));
        }
        k = run;
    }
}

} // namespace ov
