// Layout of the acceleration file (written by OVindex --accel, read by
// OVquery --accel): the containment order of the database graphs, so that a
// query tests few of them and infers the rest.
//
// All values are little-endian 32-bit signed integers:
//   header    kHeaderWords values: kMagic, kVersion, databaseSize, unikEdgeNum,
//             graph digest (low word, high word), childNum
//   reps      databaseSize values: per graph id the smallest id of the graphs
//             isomorphic to it (its own id for the representative of a class)
//   childCnt  databaseSize values: per graph the number of its children
//             (0 for a graph that is not a representative)
//   children  childNum values: the children of every graph in id order, each
//             list ascending
//   checksum  2 values: wordChecksum of every value before it (low, high)
//
// The children of a representative g are the representatives contained in g,
// other than g, that are contained in no other such representative (the
// covering relation of containment). Every child has fewer edges than g, or
// as many edges and fewer vertices. The graph digest is graphTableDigest of
// the database graphs the file was built from: a file is only used with an
// index pair whose graphs give the same digest.
#pragma once

#include "common/graph_record.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ov::accel {

inline constexpr int32_t kMagic = 0x4C434341; // "ACCL" read as little-endian bytes
inline constexpr int32_t kVersion = 1;
inline constexpr int32_t kHeaderWords = 7;
inline constexpr int32_t kChecksumWords = 2;

// Positions in the header.
inline constexpr int32_t kAtMagic = 0;
inline constexpr int32_t kAtVersion = 1;
inline constexpr int32_t kAtDatabaseSize = 2;
inline constexpr int32_t kAtUnikEdgeNum = 3;
inline constexpr int32_t kAtDigestLo = 4;
inline constexpr int32_t kAtDigestHi = 5;
inline constexpr int32_t kAtChildNum = 6;

// Values in a file with databaseSize graphs and childNum children.
inline uint64_t fileValues(int64_t databaseSize, int64_t childNum) {
    return static_cast<uint64_t>(kHeaderWords + 2 * databaseSize + childNum + kChecksumWords);
}

// A 64-bit checksum of n values (not a cryptographic hash: it finds damage).
uint64_t wordChecksum(const int32_t* v, size_t n);

// A 64-bit digest of the database graphs as canonical records: every
// graph's counts, vertex labels and edges, in graph id order.
uint64_t graphTableDigest(const std::vector<GraphRecord*>& graphs);

} // namespace ov::accel
