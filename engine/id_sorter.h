// Puts the tail of a list of distinct graph ids in ascending order: many ids
// by counting sorts, whose loops run alike whatever the ids are, where a
// sort's comparisons are hard to foresee; a few by insertion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ov {

class IdSorter {
  public:
    // Sorts ids[first..] ascending; each id is at least 0 and occurs once
    // there.
    void sortTail(std::vector<int32_t>& ids, size_t first);

  private:
    void countingSort(int32_t* a, size_t n);

    std::vector<int32_t> spare;  // the other half of each counting pass
    std::vector<uint32_t> count; // per digit
};

} // namespace ov
