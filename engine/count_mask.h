// Hashed bit sets of what a graph's vertices have and how many vertices have
// it, so that one comparison of masks rejects most graphs that cannot be
// contained in a query.
//
// A vertex feature is something an embedding carries from a pattern vertex
// to its image: its label with a degree of at least d, or its label with at
// least c edge ends of one (edge label, neighbour label) class. A graph sets
// the bit of (feature, j) for j = 1 .. the number of its vertices with the
// feature; one-to-one embeddings give the query at least as many, so every
// bit of a contained pattern is set in the query's mask. Hash collisions only
// merge features or bits, which keeps that true.
#pragma once

#include "common/graph_record.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ov {

struct CountMask {
    // Two halves: the degree part (label, degree of at least d, rank j),
    // which the label and degree check of the containment test implies, and
    // the neighbour part, which it does not.
    static constexpr int kHalfWords = 2;
    static constexpr int kWords = 2 * kHalfWords;
    static constexpr int kHalfBits = 64 * kHalfWords;

    std::array<uint64_t, kWords> w;

    // Whether a query's mask would be sparse enough to turn graphs away: it
    // sets about one bit per vertex and two per edge in each half.
    static bool worthFor(const GraphRecord& q) {
        return static_cast<int64_t>(q.nodeNum) + 2 * static_cast<int64_t>(q.edgeNum) <= kHalfBits;
    }

    // Whether every bit of this mask is set in o.
    bool within(const uint64_t* o) const {
        uint64_t extra = 0;
        for (int k = 0; k < kWords; ++k)
            extra |= w[k] & ~o[k];
        return extra == 0;
    }
};

// Makes masks; the scratch vectors are reused from graph to graph.
class CountMaskBuilder {
  public:
    // Writes the mask of g to out (CountMask::kWords words). Bit 0 is always
    // set: a mask is never all zeros. Without neighbours the neighbour part
    // is not made but set to all ones, so that it turns nothing away.
    void build(const GraphRecord& g, uint64_t* out, bool neighbours = true);

  private:
    // Counts per hashed vertex feature, open addressing by stamp.
    struct Slot {
        uint64_t key;
        uint32_t stamp, count;
    };
    uint32_t countOf(uint64_t key);

    std::vector<Slot> table;
    uint32_t stamp = 0;
    size_t tableMask = 0;
    std::vector<int32_t> endStart, fillAt;
    std::vector<uint64_t> classes;
};

} // namespace ov
