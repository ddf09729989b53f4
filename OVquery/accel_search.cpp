#include "OVquery/accel_search.h"

#include <algorithm>

namespace ov {

namespace {

// Whether the graph of entry e can be contained in a target of nodeNum
// vertices, edgeNum edges and qTypeCnt edges per type.
bool fits(CandidateEntry e, int32_t nodeNum, int32_t edgeNum, const int32_t* qTypeCnt) {
    if (e.nodeNum() > nodeNum || e.edgeNum() > edgeNum) return false;
    for (int32_t j = 0; j < e.typeNum(); ++j)
        if (e.edgesOfType(j) > qTypeCnt[e.typeIdx(j)]) return false;
    return true;
}

} // namespace

void AccelSearch::prepare(int32_t graphNum) {
    state.assign(static_cast<size_t>(graphNum), 0);
    touched.clear();
}

void AccelSearch::run(const AccelHierarchy& h, const PatternPlans& plans, ContainmentTest& test,
                      ChunkPool& scratch, const ChunkPool::Mark& mark, const int32_t* qTypeCnt,
                      const std::vector<int32_t>& heldTypes, Counts& counts,
                      std::vector<int32_t>& found,
                      std::vector<std::pair<int32_t, uint64_t>>& undecided) {
    if (state.size() != static_cast<size_t>(h.graphNum())) prepare(h.graphNum());
    for (int32_t g : touched)
        state[static_cast<size_t>(g)] = 0;
    touched.clear();
    const GraphRecord& q = test.query();
    const int32_t noTypeGroup = static_cast<int32_t>(h.leafGroups.size()) - 1;
    held.resize(h.leafGroups.size());
    uint32_t heldMask = 0;
    for (int32_t t : heldTypes) {
        held[static_cast<size_t>(t)] = 1;
        heldMask |= typeBit(t);
    }
    held[static_cast<size_t>(noTypeGroup)] = 1;

    ready.clear();
    auto leaves = [&](int32_t group) {
        for (int32_t g : h.leafGroups[static_cast<size_t>(group)]) {
            ++counts.looked;
            if (!fits(h.entry(g), q.nodeNum, q.edgeNum, qTypeCnt)) continue;
            state[static_cast<size_t>(g)] = 1;
            touched.push_back(g);
            ready.push_back(g);
        }
    };
    for (int32_t t : heldTypes)
        leaves(t);
    leaves(noTypeGroup);

    // A parent can only fit if the target holds the type of its group; all
    // its children reach it through that group.
    const int32_t* up = h.up.data();
    while (!ready.empty()) {
        const int32_t g = ready.back();
        ready.pop_back();
        ++counts.searched;
        const bool yes = test.containsPlanned(plans.of(g), scratch);
        scratch.restore(mark);
        uint16_t& st = state[static_cast<size_t>(g)];
        if (st == 0) touched.push_back(g); // a parent with one child, made ready untouched
        st = yes ? kYes : kNo;
        if (yes)
            found.push_back(g);
        else if (test.undecided())
            undecided.push_back({g, test.lastSteps()});
        else
            continue;
        const int32_t* p = up + h.upStart[static_cast<size_t>(g)];
        const int32_t* end = up + h.upStart[static_cast<size_t>(g) + 1];
        while (p < end) {
            const int32_t* runEnd = p + 2 + kUpWords * p[1];
            if (!held[static_cast<size_t>(p[0])]) {
                p = runEnd;
                continue;
            }
            // The parents' states are scattered: fetch them all before the
            // first is needed.
            for (const int32_t* q = p + 2; q < runEnd; q += kUpWords)
                __builtin_prefetch(&state[static_cast<size_t>(q[0])]);
            for (p += 2; p < runEnd; p += kUpWords) {
                // A parent with a type the target lacks, or more edges or
                // vertices, never gets ready: its state need not be counted down.
                if ((static_cast<uint32_t>(p[2]) & ~heldMask) || (p[3] >> 16) > q.edgeNum ||
                    (p[3] & 0xFFFF) > q.nodeNum)
                    continue;
                if (p[1] == 1) { // g is its only child: ready now, no count to keep
                    ++counts.looked;
                    if (fits(h.entry(p[0]), q.nodeNum, q.edgeNum, qTypeCnt)) ready.push_back(p[0]);
                    continue;
                }
                uint16_t& s = state[static_cast<size_t>(p[0])];
                if (s == 0) {
                    s = static_cast<uint16_t>(p[1] + 1);
                    touched.push_back(p[0]);
                }
                if (--s != 1) continue;
                ++counts.looked;
                if (fits(h.entry(p[0]), q.nodeNum, q.edgeNum, qTypeCnt))
                    ready.push_back(p[0]);
                else
                    s = kNo;
            }
        }
    }
    for (int32_t t : heldTypes)
        held[static_cast<size_t>(t)] = 0;
}

} // namespace ov
