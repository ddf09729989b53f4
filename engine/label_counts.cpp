/*
 * Takes a label the flat table does not cover: the table is extended down or up to reach it, or,
 * past the span limit, its counts move to the map for good and later labels go straight there.
 */
#include "engine/label_counts.h"

namespace ov {

void LabelCounts::addOutside(int32_t lb, int64_t vertices) {
    if (flat) {
        if (table.empty()) {
            first = lb;
            table.push_back(0);
        }
        const int64_t last = first + static_cast<int64_t>(table.size()) - 1;
        if (lb < first) {
            if (last - lb >= kFlatSpan) {
                toSparse();
            } else {
                table.insert(table.begin(), static_cast<size_t>(first - lb), 0);
                first = lb;
            }
        } else if (lb > last) {
            // With first at 0, label 1,048,575 still grows the table, to 1,048,576 slots; label
            // 1,048,576 switches to the map.
            if (lb - first >= kFlatSpan)
                toSparse();
            else
                table.resize(static_cast<size_t>(lb - first + 1), 0);
        }
        if (flat) {
            table[static_cast<size_t>(lb - first)] += vertices;
            return;
        }
    }
    sparse[lb] += vertices;
}

void LabelCounts::toSparse() {
    for (size_t i = 0; i < table.size(); ++i)
        if (table[i] != 0) sparse[static_cast<int32_t>(first + static_cast<int64_t>(i))] = table[i];
    std::vector<int64_t>().swap(table);
    flat = false;
}

} // namespace ov
