/*
 * Groups the database graphs by their least common edge type, then rules out graphs for one query
 * before any search. build() runs once, lays the loader's entries out group after group and frees
 * their source; graphOrder() and GroupTest::run() walk that layout. featureFilter() writes zeros
 * into candAr, which run() reads when excluding is set, so it has to finish first for its
 * exclusions to count. The failed list it fills lets clearFeatureExclusions() undo those writes
 * without resetting the whole array.
 */
#include "engine/candidate_filter.h"

#include "common/invariant.h"

#include <algorithm>

namespace ov {

namespace {

void setAll(int32_t* candAr, const int32_t* ids, int32_t n, int32_t value) {
    for (int32_t i = 0; i < n; ++i)
        candAr[ids[i]] = value;
}

} // namespace

void CandidateIndex::build(QueryIndex& index) {
    const size_t graphNum = static_cast<size_t>(index.databaseSize);
    const int32_t typeNum = index.unikEdgeNum;
    const std::vector<int32_t>& made = index.graphEntries;
    // A lower bound only: an entry takes at least its header, and more for each type it lists. An
    // empty database passes.
    if (made.size() < CandidateEntry::kHeaderWords * graphNum)
        throwBug("candidate index built without the graphs' entries");

    // The group of each graph: its rarest type, the first in typeIdx order
    // among equally rare ones.
    std::vector<int32_t> groupOf(graphNum);
    // There are typeNum + 1 groups, the last for graphs without a type, and one closing offset.
    // Sizes are first added one slot up, so that the running sum turns them into starts: group
    // sizes of 6, 0 and 4 words are held as 0, 6, 0, 4 and become 0, 6, 6, 10.
    groupStart.assign(static_cast<size_t>(typeNum) + 2, 0);
    const int32_t* at = made.data();
    for (size_t g = 0; g < graphNum; ++g) {
        const CandidateEntry e(at);
        int32_t best = typeNum;
        for (int32_t j = 0; j < e.typeNum(); ++j) {
            const int32_t t = e.typeIdx(j);
            // The test for typeNum comes first because that value means "none yet" and must not be
            // used as an index.
            if (best == typeNum || index.typeGraphCntAr[static_cast<size_t>(t)] <
                                       index.typeGraphCntAr[static_cast<size_t>(best)])
                best = t;
        }
        groupOf[g] = best;
        groupStart[static_cast<size_t>(best) + 1] += CandidateEntry::words(e.typeNum());
        at = e.next();
    }
    for (size_t t = 0; t + 1 < groupStart.size(); ++t)
        groupStart[t + 1] += groupStart[t];
    // Reserving fixes the address without writing to the elements, so the advice is given before
    // resize() fills them with zeros.
    entries.reserve(groupStart.back());
    adviseHugePages(entries.data(), groupStart.back() * sizeof(int32_t));
    entries.resize(groupStart.back());
    // The next write position of each group, kept apart so that groupStart still holds the starts
    // afterwards. Graphs of one group keep their loader order.
    std::vector<size_t> fill(groupStart.begin(), groupStart.end() - 1);
    at = made.data();
    for (size_t g = 0; g < graphNum; ++g) {
        const CandidateEntry e(at);
        const size_t words = CandidateEntry::words(e.typeNum());
        std::copy_n(at, words, entries.data() + fill[static_cast<size_t>(groupOf[g])]);
        fill[static_cast<size_t>(groupOf[g])] += words;
        at = e.next();
    }
    // Released, not only emptied: the memory goes back before the queries.
    std::vector<int32_t>().swap(index.graphEntries);
}

std::vector<int32_t> CandidateIndex::graphOrder() const {
    std::vector<int32_t> ids;
    for (int32_t t = 0; t < groupNum(); ++t)
        for (const CandidateEntry e : group(t))
            ids.push_back(e.graph());
    return ids;
}

int64_t GroupTest::run(CandidateIndex::Group group, std::vector<int32_t>& toSearch) const {
    // Locals, so that appending to toSearch does not make the compiler read
    // the fields again for every entry.
    const int32_t* const cnt = queryTypeCnt;
    const int32_t* const excluded = excluding ? candAr : nullptr;
    const int32_t nodeNum = query->nodeNum, edgeNum = query->edgeNum;
    int64_t candidates = 0;
    for (const CandidateEntry e : group) {
        bool held = true, fit = true;
        for (int32_t j = 0; j < e.typeNum(); ++j) {
            const int32_t have = cnt[e.typeIdx(j)];
            // A type the query lacks clears held; too few edges of a type clears only fit. With 3
            // edges in the graph and 2 in the query, the graph still counts as a candidate but is
            // not searched. A graph without types keeps both true.
            held &= have > 0;
            fit &= e.edgesOfType(j) <= have;
        }
        if (!held || (excluded && excluded[e.graph()] == 0)) continue;
        ++candidates;
        if (!fit || e.nodeNum() > nodeNum || e.edgeNum() > edgeNum) continue;
        toSearch.push_back(e.graph());
    }
    return candidates;
}

int64_t featureFilter(const QueryIndex& index, int32_t* candAr, ContainmentTest& test,
                      ChunkPool& scratch, const ChunkPool::Mark& mark,
                      std::vector<int32_t>& failed) {
    for (int32_t f = 0; f < index.FGfeatNum; ++f) {
        const bool contained = test.contains(*index.FGfeatRecAr[static_cast<size_t>(f)], scratch);
        scratch.restore(mark);
        // An undecided test proves nothing, so its graphs stay in.
        if (contained || test.undecided()) continue; // only a decided miss excludes
        setAll(candAr, index.FGfeatGidAar[static_cast<size_t>(f)],
               index.FGfeatSupAr[static_cast<size_t>(f)], 0);
        failed.push_back(f);
    }
    return index.FGfeatNum;
}

void clearFeatureExclusions(const QueryIndex& index, int32_t* candAr,
                            const std::vector<int32_t>& failed) {
    // A graph on several failed lists is just set to -1 again; its value from before the filter is
    // not kept.
    for (int32_t f : failed)
        setAll(candAr, index.FGfeatGidAar[static_cast<size_t>(f)],
               index.FGfeatSupAr[static_cast<size_t>(f)], -1);
}

} // namespace ov
