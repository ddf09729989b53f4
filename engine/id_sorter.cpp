#include "engine/id_sorter.h"

#include "common/invariant.h"

#include <algorithm>

namespace ov {

namespace {
// Words of bits an id may cost rather than be sorted.
constexpr size_t kSortCost = 16;
// Ids that std::sort puts in order by insertion, cheaper than any word scan.
constexpr size_t kFewIds = 16;
} // namespace

void IdSorter::sortTail(std::vector<int32_t>& ids, size_t first, int32_t graphNum) {
    const size_t n = ids.size() - first, words = (static_cast<size_t>(graphNum) + 63) / 64;
    if (n < 2) return;
    if (n <= kFewIds || n * kSortCost < words) {
        std::sort(ids.begin() + static_cast<std::ptrdiff_t>(first), ids.end());
        return;
    }
    // Only the words from the lowest id's to the highest's are read, and
    // each is cleared as it is read.
    bits.resize(words, 0);
    size_t low = words, high = 0;
    for (size_t i = first; i < ids.size(); ++i) {
        const size_t w = static_cast<size_t>(ids[i]) >> 6;
        bits[w] |= uint64_t{1} << (ids[i] & 63);
        low = std::min(low, w);
        high = std::max(high, w);
    }
    size_t at = first;
    for (size_t w = low; w <= high; ++w) {
        for (uint64_t b = bits[w]; b; b &= b - 1)
            ids[at++] = static_cast<int32_t>(64 * w + static_cast<size_t>(__builtin_ctzll(b)));
        bits[w] = 0;
    }
    if (at != ids.size()) throwBug("%zu graph ids sorted, %zu of them distinct", n, at - first);
}

} // namespace ov
