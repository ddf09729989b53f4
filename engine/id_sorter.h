// Puts the tail of a list of distinct graph ids in ascending order: many ids
// through one bit per graph, read word by word, which costs less than a
// sort's hard-to-foresee comparisons; few ids by sorting, where the words
// between them would cost more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ov {

class IdSorter {
  public:
    // Sorts ids[first..] ascending; each id lies in 0..graphNum-1 and
    // occurs once there.
    void sortTail(std::vector<int32_t>& ids, size_t first, int32_t graphNum);

  private:
    std::vector<uint64_t> bits; // per graph one bit, 0 between calls
};

} // namespace ov
