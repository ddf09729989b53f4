// Sizes and section constants of the graph file, overlay file and answer file.
#pragma once

#include <cstdint>

namespace ov {

inline constexpr int32_t kEndMark = -1;

// Values of a graph block after its blockBytes and four counts.
inline int64_t blockArrayValues(int64_t T, int64_t G, int64_t N, int64_t E) {
    return 4 * T + 2 * G + 2 * N + 5 * E + 1;
}
// The stored blockBytes: the reader's bytes for arrays plus N 32-bit list pointers.
inline int64_t blockBytesOf(int64_t T, int64_t G, int64_t N, int64_t E) {
    return 16 * T + 8 * G + 12 * N + 20 * E + 4;
}

} // namespace ov
