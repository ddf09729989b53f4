#include "engine/label_counts.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace ov {
namespace {

// Labels added in orders that move the flat table's range both ways and
// past its span (where it turns into a map): every count stays that of the
// labels added.
struct LabelCountsCase {
    const char* name;
    std::vector<std::pair<int32_t, int64_t>> adds; // label, vertices
};

class LabelCountsOrders : public ::testing::TestWithParam<LabelCountsCase> {};

TEST_P(LabelCountsOrders, CountsOfEveryLabelAdded) {
    LabelCounts counts;
    std::map<int32_t, int64_t> expected;
    for (const auto& [lb, n] : GetParam().adds) {
        counts.add(lb, n);
        expected[lb] += n;
        for (const auto& [seen, total] : expected)
            ASSERT_EQ(counts.of(seen), total) << "label " << seen << " after adding " << lb;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Orders, LabelCountsOrders,
    ::testing::Values(
        LabelCountsCase{"Ascending", {{1, 2}, {3, 1}, {7, 4}, {3, 5}}},
        LabelCountsCase{"Descending", {{9, 1}, {4, 2}, {0, 3}, {9, 1}}},
        LabelCountsCase{"BothWays", {{50, 1}, {10, 2}, {90, 3}, {0, 1}, {50, 6}}},
        LabelCountsCase{"BeyondTheSpanUpwards", {{0, 1}, {5, 2}, {1 << 21, 3}, {5, 1}, {7, 4}}},
        LabelCountsCase{"BeyondTheSpanDownwards", {{1 << 21, 2}, {3, 1}, {1 << 21, 1}, {4, 9}}},
        LabelCountsCase{"ExtremeLabels", {{INT32_MAX, 1}, {INT32_MIN, 2}, {0, 3}, {INT32_MAX, 4}}},
        LabelCountsCase{"JustWithinTheSpan", {{0, 1}, {(1 << 20) - 1, 2}, {0, 1}}}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace ov
