/*
 * Builds the containment order in linked form and flattens it for searching. After reset,
 * representatives are added children first and twins after their representative, which updates the
 * child, parent and twin links; finish then copies the parent links into one array. That array
 * does not follow later additions until finish runs again, while walkOrder reads the links
 * directly.
 */
#include "OVquery/accel_hierarchy.h"

#include "common/error.h"

#include <algorithm>

namespace ov {

// Types 3 and 35 share bit 3, so a mask can rule a containment out but never prove it.
uint32_t typeMask(CandidateEntry e) {
    uint32_t m = 0;
    for (int32_t j = 0; j < e.typeNum(); ++j)
        m |= typeBit(e.typeIdx(j));
    return m;
}

void AccelHierarchy::reset(const CandidateIndex& candidates, int32_t graphNum) {
    const size_t n = static_cast<size_t>(graphNum);
    rep.assign(n, -1);
    nextTwin.assign(n, -1);
    lastTwin.assign(n, -1);
    children.assign(n, {});
    parents.assign(n, {});
    leafGroups.assign(static_cast<size_t>(candidates.groupNum()), {});
    childNum = 0;
    entryOf.assign(n, nullptr);
    group.assign(n, -1);
    for (int32_t t = 0; t < candidates.groupNum(); ++t)
        for (CandidateEntry e : candidates.group(t)) {
            // The start of the entry is found by stepping back its own length from the next one.
            // The pointer leads into the candidate index and is not a copy.
            entryOf[static_cast<size_t>(e.graph())] = e.next() - CandidateEntry::words(e.typeNum());
            group[static_cast<size_t>(e.graph())] = t;
        }
    // Gives every graph an empty parent range, so the flat form can be read before anything is
    // added.
    finish();
}

void AccelHierarchy::addRep(int32_t g, const std::vector<int32_t>& kids) {
    const size_t i = static_cast<size_t>(g);
    rep[i] = g;
    // A representative starts as the end of its own chain, which lets addTwin link the first twin
    // without a special case.
    lastTwin[i] = g;
    children[i] = kids;
    childNum += static_cast<int64_t>(kids.size());
    // Parent lists stay ordered by (candidate group, id), the order of finish().
    const int32_t gg = group[i];
    for (int32_t c : kids) {
        std::vector<int32_t>& ps = parents[static_cast<size_t>(c)];
        // Keeps parents of one group side by side; finish starts a new run at each change of group
        // and would otherwise split a group into several runs.
        auto at = std::upper_bound(ps.begin(), ps.end(), g, [&](int32_t a, int32_t b) {
            const int32_t ga = a == g ? gg : group[static_cast<size_t>(a)];
            const int32_t gb = b == g ? gg : group[static_cast<size_t>(b)];
            return ga != gb ? ga < gb : a < b;
        });
        ps.insert(at, g);
    }
    if (kids.empty()) leafGroups[static_cast<size_t>(group[i])].push_back(g);
}

void AccelHierarchy::addTwin(int32_t g, int32_t r) {
    rep[static_cast<size_t>(g)] = r;
    // Appends without walking the chain: adding 5 and then 9 to representative 2 links 2 to 5 to
    // 9. Twins get no child or parent links of their own.
    nextTwin[static_cast<size_t>(lastTwin[static_cast<size_t>(r)])] = g;
    lastTwin[static_cast<size_t>(r)] = g;
}

std::vector<int32_t> AccelHierarchy::walkOrder() const {
    const size_t n = rep.size();
    std::vector<int32_t> order;
    order.reserve(n);
    std::vector<uint8_t> seen(n, 0);
    std::vector<std::pair<int32_t, size_t>> stack; // graph, next child to visit
    for (size_t root = 0; root < n; ++root) {
        // Skips twins, graphs not added (rep is -1) and graphs that are reached through a parent.
        if (rep[root] != static_cast<int32_t>(root) || !parents[root].empty()) continue;
        stack.push_back({static_cast<int32_t>(root), 0});
        seen[root] = 1;
        while (!stack.empty()) {
            auto& [g, next] = stack.back();
            const std::vector<int32_t>& kids = children[static_cast<size_t>(g)];
            if (next < kids.size()) {
                // next must advance before the push, which may move the stack and leave g and next
                // dangling.
                const int32_t c = kids[next++];
                // A graph with several parents is placed under the first one that reaches it.
                if (!seen[static_cast<size_t>(c)]) {
                    seen[static_cast<size_t>(c)] = 1;
                    stack.push_back({c, 0});
                }
                continue;
            }
            for (int32_t t = g; t >= 0; t = nextTwin[static_cast<size_t>(t)])
                order.push_back(t);
            stack.pop_back();
        }
    }
    return order;
}

void AccelHierarchy::finish() {
    const size_t n = rep.size();
    upStart.assign(n + 1, 0);
    up.clear();
    for (size_t g = 0; g < n; ++g) {
        const std::vector<int32_t>& ps = parents[g];
        size_t runAt = 0;
        for (size_t i = 0; i < ps.size(); ++i) {
            const int32_t grp = group[static_cast<size_t>(ps[i])];
            // The test on i comes first because runAt does not yet point at a run of this graph.
            if (i == 0 || grp != up[runAt]) {
                runAt = up.size();
                up.push_back(grp);
                // Placeholder for the number of parents, raised as they are added. Two parents in
                // group 3 give 3, 2 and then four values each, 10 in all.
                up.push_back(0);
            }
            ++up[runAt + 1]; // parents in the run
            up.push_back(ps[i]);
            up.push_back(static_cast<int32_t>(children[static_cast<size_t>(ps[i])].size()));
            const CandidateEntry e = entry(ps[i]);
            up.push_back(static_cast<int32_t>(typeMask(e)));
            // 5 edges and 4 vertices pack to 5 << 16 | 4 = 327684.
            up.push_back(std::min(e.edgeNum(), 0xFFFF) << 16 | std::min(e.nodeNum(), 0xFFFF));
        }
        // Offsets are stored in 32 bits, so the size is checked before the cast could cut it
        // short.
        if (up.size() > UINT32_MAX) throw ErrorException(outOfMemory(up.size() * sizeof(int32_t)));
        upStart[g + 1] = static_cast<uint32_t>(up.size());
    }
}

} // namespace ov
