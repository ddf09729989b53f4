/*
 * Narrows the database to the graphs worth a containment search. CandidateIndex::build packs each
 * graph's size and edge-type counts into one flat array, grouped by rarest type, and uses up the
 * index's per-graph type lists on the way. For a query, featureFilter zeroes candAr for graphs
 * that hold a feature the query lacks, GroupTest::run scans a group and can honour those marks,
 * and clearFeatureExclusions resets them so that candAr can serve the next query.
 */
#include "OVquery/candidate_filter.h"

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
    // A second build stops here too, because the first one releases graphTypeStart.
    if (index.graphTypeStart.size() != graphNum + 1)
        fatalBug("candidate index built without the graphs' edge types");

    // Per graph, its (typeIdx, edges) pairs in ascending typeIdx (the order
    // of the posting lists) and the group of its rarest type.
    std::vector<int32_t> groupOf(graphNum);
    groupStart.assign(static_cast<size_t>(typeNum) + 2, 0);
    using TypeEdges = QueryIndex::TypeEdges;
    for (size_t g = 0; g < graphNum; ++g) {
        TypeEdges* first = index.graphTypes.data() + index.graphTypeStart[g];
        TypeEdges* last = index.graphTypes.data() + index.graphTypeStart[g + 1];
        std::sort(first, last,
                  [](const TypeEdges& a, const TypeEdges& b) { return a.typeIdx < b.typeIdx; });
        // typeNum stands for "no type yet" and remains for a graph without types, which puts it in
        // the last group. The strict comparison keeps the lowest index on a tie: with posting
        // counts 5, 2, 2 type 1 wins.
        int32_t best = typeNum;
        for (const TypeEdges* p = first; p < last; ++p) {
            const int32_t t = p->typeIdx;
            if (best == typeNum || index.typeGraphCntAr[static_cast<size_t>(t)] <
                                       index.typeGraphCntAr[static_cast<size_t>(best)])
                best = t;
        }
        groupOf[g] = best;
        // Sizes go one slot to the right, so that the running sum below turns them into starts:
        // group sizes 10, 0, 4 are stored as 0, 10, 0, 4 and become 0, 10, 10, 14.
        groupStart[static_cast<size_t>(best) + 1] +=
            CandidateEntry::words(static_cast<int32_t>(last - first));
    }
    for (size_t t = 0; t + 1 < groupStart.size(); ++t)
        groupStart[t + 1] += groupStart[t];
    entries.resize(groupStart.back());
    // fill holds the next free word of each group; taking the graphs in ascending id keeps each
    // group sorted by id.
    std::vector<size_t> fill(groupStart.begin(), groupStart.end() - 1);
    for (size_t g = 0; g < graphNum; ++g) {
        const GraphRecord& r = *index.graphTable[g];
        int32_t* e = entries.data() + fill[static_cast<size_t>(groupOf[g])];
        const size_t from = index.graphTypeStart[g];
        const int32_t k = static_cast<int32_t>(index.graphTypeStart[g + 1] - from);
        e[CandidateEntry::kGraph] = static_cast<int32_t>(g);
        e[CandidateEntry::kNodeNum] = r.nodeNum;
        e[CandidateEntry::kEdgeNum] = r.edgeNum;
        e[CandidateEntry::kTypeNum] = k;
        int32_t* row = e + CandidateEntry::kHeaderWords;
        for (int32_t j = 0; j < k; ++j, row += CandidateEntry::kTypeWords) {
            row[0] = index.graphTypes[from + static_cast<size_t>(j)].typeIdx;
            row[1] = index.graphTypes[from + static_cast<size_t>(j)].edges;
        }
        fill[static_cast<size_t>(groupOf[g])] += CandidateEntry::words(k);
    }
    // Released, not only emptied: the plans made next need the room.
    std::vector<size_t>().swap(index.graphTypeStart);
    std::vector<QueryIndex::TypeEdges>().swap(index.graphTypes);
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
        // held asks whether the query has every type of the graph, fit whether it has enough edges
        // of each. A graph with 3 edges of a type against the query's 2 still counts as a
        // candidate, unless excluded, but is not searched. Without types both stay true and the
        // totals decide.
        bool held = true, fit = true;
        for (int32_t j = 0; j < e.typeNum(); ++j) {
            const int32_t have = cnt[e.typeIdx(j)];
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
        if (contained || test.undecided()) continue; // only a decided miss excludes
        // Containment is transitive: a graph that holds the feature cannot lie inside a query that
        // lacks it.
        setAll(candAr, index.FGfeatGidAar[static_cast<size_t>(f)],
               index.FGfeatSupAr[static_cast<size_t>(f)], 0);
        failed.push_back(f);
    }
    return index.FGfeatNum;
}

void clearFeatureExclusions(const QueryIndex& index, int32_t* candAr,
                            const std::vector<int32_t>& failed) {
    // failed must name every feature excluded since the last reset, or its graphs stay at 0 for
    // the next query.
    for (int32_t f : failed)
        setAll(candAr, index.FGfeatGidAar[static_cast<size_t>(f)],
               index.FGfeatSupAr[static_cast<size_t>(f)], -1);
}

} // namespace ov
