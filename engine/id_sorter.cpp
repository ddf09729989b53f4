#include "engine/id_sorter.h"

#include "common/invariant.h"

#include <algorithm>
#include <bit>

namespace ov {

namespace {
// Ids that std::sort puts in order by insertion, cheaper than counting.
constexpr size_t kFewIds = 16;
// The widest digit of a counting pass.
constexpr int kMaxDigitBits = 11;
} // namespace

void IdSorter::sortTail(std::vector<int32_t>& ids, size_t first) {
    const size_t n = ids.size() - first;
    if (n < 2) return;
    int32_t* const a = ids.data() + first;
    if (n <= kFewIds)
        std::sort(a, a + n);
    else
        countingSort(a, n);
    for (size_t i = 1; i < n; ++i)
        if (a[i] == a[i - 1]) throwBug("%zu graph ids sorted, %d repeated", n, a[i]);
}

// Counting sorts by digits of (id - lowest), lowest digit first: their loops
// run as many times whatever the ids are, where a sort's comparisons are
// hard to foresee. A digit takes about as many values as there are ids, so
// that a pass costs about twice the ids.
void IdSorter::countingSort(int32_t* a, size_t n) {
    int32_t lo = a[0], hi = a[0];
    for (size_t i = 1; i < n; ++i) {
        lo = std::min(lo, a[i]);
        hi = std::max(hi, a[i]);
    }
    const int span = std::bit_width(static_cast<uint32_t>(hi - lo));
    const int want = std::clamp(static_cast<int>(std::bit_width(n)), 4, kMaxDigitBits);
    const int passes = std::max(1, (span + want - 1) / want);
    const int digit = (span + passes - 1) / passes;
    const uint32_t mask = (uint32_t{1} << digit) - 1;
    spare.resize(n);
    count.resize(size_t{1} << digit);
    int32_t* from = a;
    int32_t* to = spare.data();
    for (int p = 0; p < passes; ++p) {
        const int shift = p * digit;
        std::fill(count.begin(), count.end(), 0);
        for (size_t i = 0; i < n; ++i)
            ++count[(static_cast<uint32_t>(from[i] - lo) >> shift) & mask];
        uint32_t sum = 0;
        for (uint32_t& c : count) {
            const uint32_t k = c;
            c = sum;
            sum += k;
        }
        for (size_t i = 0; i < n; ++i)
            to[count[(static_cast<uint32_t>(from[i] - lo) >> shift) & mask]++] = from[i];
        std::swap(from, to);
    }
    if (from != a) std::copy_n(from, n, a);
}

} // namespace ov
