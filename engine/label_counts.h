// Vertices per label over a set of graphs, counted graph by graph: the
// rarity of a label that the matching plans start from.
#pragma once

#include "common/graph_record.h"

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace ov {

// A flat table while the labels added span a small range (a lookup per label
// group of every graph), a map once they span more.
class LabelCounts {
  public:
    // Adds the vertices of g's label groups.
    void add(const GraphRecord& g) {
        for (int32_t k = 0; k < g.lbGroupNum; ++k)
            add(g.lbGroupLbAr[k], g.lbGroupStartAr[k + 1] - g.lbGroupStartAr[k]);
    }
    void add(int32_t lb, int64_t vertices) {
        const int64_t at = static_cast<int64_t>(lb) - first;
        if (flat && at >= 0 && at < static_cast<int64_t>(table.size()))
            table[static_cast<size_t>(at)] += vertices;
        else
            addOutside(lb, vertices);
    }

    // The vertices of label lb added so far; lb must have been added.
    int64_t of(int32_t lb) const {
        return flat ? table[static_cast<size_t>(lb - first)] : sparse.find(lb)->second;
    }

  private:
    static constexpr int64_t kFlatSpan = 1 << 20;
    // A label outside the table: the table grows to it, or turns into the map.
    void addOutside(int32_t lb, int64_t vertices);
    void toSparse();

    bool flat = true;
    int64_t first = 0;
    std::vector<int64_t> table; // from label first on
    std::unordered_map<int32_t, int64_t> sparse;
};

} // namespace ov
