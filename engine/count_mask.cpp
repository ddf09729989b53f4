#include "engine/count_mask.h"

#include <algorithm>
#include <bit>

namespace ov {

namespace {

// Multiplicative hashing: the top bits of products with odd constants.
constexpr uint64_t kMul = 0x9E3779B97F4A7C15u;
constexpr uint64_t kMulB = 0xD6E8FEB86659FD93u;
constexpr uint64_t kMulC = 0xC2B2AE3D27D4EB4Fu;

uint64_t hashOf(uint64_t a, uint64_t b) {
    const uint64_t h = (a * kMul) ^ (b * kMulB);
    return (h ^ (h >> 29)) * kMulC;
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
    for (size_t i = static_cast<size_t>((key * kMul) >> 32) & tableMask;; i = (i + 1) & tableMask) {
        Slot& s = table[i];
        if (s.stamp != stamp) {
            s = {key, stamp, 1};
            return 1;
        }
        if (s.key == key) return ++s.count;
    }
}

void CountMaskBuilder::build(const GraphRecord& g, uint64_t* out, bool neighbours) {
    std::fill(out, out + CountMask::kWords, uint64_t{0});
    out[0] = 1;
    uint64_t* const degreePart = out;
    uint64_t* const neighbourPart = out + CountMask::kHalfWords;
    const int32_t n = g.nodeNum, m = g.edgeNum;

    // A label's vertices are in descending degree: the vertex of rank j in
    // its label is the j-th with a degree of at least d, for every d up to
    // its own.
    for (int32_t gi = 0; gi < g.lbGroupNum; ++gi) {
        const uint64_t lb = static_cast<uint32_t>(g.lbGroupLbAr[gi]);
        const int32_t from = g.lbGroupStartAr[gi];
        for (int32_t v = from; v < g.lbGroupStartAr[gi + 1]; ++v) {
            const uint64_t at = lb << 32 | static_cast<uint32_t>(v - from + 1);
            const int32_t top = std::min(g.nodeDegAr[v], kMaxDegree);
            for (int32_t d = 0; d <= top; ++d)
                setBit(degreePart, hashOf(at, static_cast<uint64_t>(d)));
        }
    }

    if (!neighbours) {
        std::fill(neighbourPart, neighbourPart + CountMask::kHalfWords, ~uint64_t{0});
        return;
    }

    // Every edge end by its vertex, with its class (edge label, label at the
    // other end); parallel edges count each, a self-loop twice, as in the
    // query.
    endStart.assign(static_cast<size_t>(n) + 1, 0);
    for (int32_t e = 0; e < m; ++e) {
        ++endStart[static_cast<size_t>(g.edgeAr[3 * e + 1]) + 1];
        ++endStart[static_cast<size_t>(g.edgeAr[3 * e + 2]) + 1];
    }
    for (int32_t v = 0; v < n; ++v)
        endStart[static_cast<size_t>(v) + 1] += endStart[static_cast<size_t>(v)];
    classes.resize(2 * static_cast<size_t>(m));
    fillAt.assign(endStart.begin(), endStart.end() - 1);
    for (int32_t e = 0; e < m; ++e) {
        const int32_t lb = g.edgeAr[3 * e], l = g.edgeAr[3 * e + 1], s = g.edgeAr[3 * e + 2];
        const uint64_t edge = static_cast<uint64_t>(static_cast<uint32_t>(lb)) << 32;
        classes[fillAt[static_cast<size_t>(l)]++] =
            hashOf(edge | static_cast<uint32_t>(g.nodeLbAr[s]), 1) >> 32;
        classes[fillAt[static_cast<size_t>(s)]++] =
            hashOf(edge | static_cast<uint32_t>(g.nodeLbAr[l]), 1) >> 32;
    }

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
    for (int32_t v = 0; v < n; ++v) {
        uint64_t* const first = classes.data() + endStart[static_cast<size_t>(v)];
        uint64_t* const last = classes.data() + endStart[static_cast<size_t>(v) + 1];
        if (last - first <= 16) {
            for (uint64_t* i = first + 1; i < last; ++i)
                for (uint64_t* j = i; j > first && j[-1] > j[0]; --j)
                    std::swap(j[-1], j[0]);
        } else {
            std::sort(first, last);
        }
        const uint64_t vLb = static_cast<uint64_t>(static_cast<uint32_t>(g.nodeLbAr[v])) << 32;
        for (uint64_t* k = first; k < last;) {
            uint64_t* run = k + 1;
            while (run < last && *run == *k)
                ++run;
            const uint64_t feature = vLb | *k;
            const uint32_t ends = static_cast<uint32_t>(std::min<ptrdiff_t>(run - k, kMaxEnds));
            for (uint32_t c = 1; c <= ends; ++c) {
                const uint64_t f = hashOf(feature, c);
                setBit(neighbourPart, hashOf(f, countOf(f)));
            }
            k = run;
        }
    }
}

} // namespace ov
