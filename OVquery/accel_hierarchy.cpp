#include "OVquery/accel_hierarchy.h"

#include <algorithm>

namespace ov {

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
            entryOf[static_cast<size_t>(e.graph())] = e.next() - CandidateEntry::words(e.typeNum());
            group[static_cast<size_t>(e.graph())] = t;
        }
    finish();
}

void AccelHierarchy::addRep(int32_t g, const std::vector<int32_t>& kids) {
    const size_t i = static_cast<size_t>(g);
    rep[i] = g;
    lastTwin[i] = g;
    children[i] = kids;
    childNum += static_cast<int64_t>(kids.size());
    // Parent lists stay ordered by (candidate group, id), the order of finish().
    const int32_t gg = group[i];
    for (int32_t c : kids) {
        std::vector<int32_t>& ps = parents[static_cast<size_t>(c)];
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
    nextTwin[static_cast<size_t>(lastTwin[static_cast<size_t>(r)])] = g;
    lastTwin[static_cast<size_t>(r)] = g;
}

void AccelHierarchy::finish() {
    const size_t n = rep.size();
    childCnt.resize(n);
    runStart.assign(n + 1, 0);
    parentStart.assign(n + 1, 0);
    runs.clear();
    parentAr.clear();
    for (size_t g = 0; g < n; ++g) {
        const std::vector<int32_t>& ps = parents[g];
        childCnt[g] = static_cast<int32_t>(children[g].size());
        for (size_t i = 0; i < ps.size(); ++i) {
            const int32_t grp = group[static_cast<size_t>(ps[i])];
            if (i == 0 || grp != runs[runs.size() - 2]) {
                runs.push_back(grp);
                runs.push_back(0);
            }
            ++runs.back();
            parentAr.push_back(ps[i]);
        }
        runStart[g + 1] = runs.size();
        parentStart[g + 1] = parentAr.size();
    }
}

} // namespace ov
