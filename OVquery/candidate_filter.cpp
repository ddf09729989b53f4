#include "OVquery/candidate_filter.h"

#include <algorithm>
#include <array>

namespace ov {

namespace {

void setAll(int32_t* candAr, const int32_t* ids, int32_t n, int32_t value) {
    for (int32_t i = 0; i < n; ++i)
        candAr[ids[i]] = value;
}

bool typeLess(const int32_t* a, const int32_t* b) {
    if (a[0] != b[0]) return a[0] < b[0];
    if (a[1] != b[1]) return a[1] < b[1];
    return a[2] < b[2];
}

// Edges of r of the type t, 0 when r does not hold it.
int32_t edgesOfType(const GraphRecord& r, const int32_t* t) {
    int32_t lo = 0, hi = r.edgeTypeNum;
    while (lo < hi) {
        const int32_t mid = lo + (hi - lo) / 2;
        if (typeLess(r.edgeTypeAr + 3 * mid, t))
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo < r.edgeTypeNum && !typeLess(t, r.edgeTypeAr + 3 * lo) ? r.edgeTypeCntAr[lo] : 0;
}

} // namespace

void CandidateIndex::build(const QueryIndex& index) {
    const size_t graphNum = static_cast<size_t>(index.databaseSize);
    const int32_t typeNum = index.unikEdgeNum;

    std::vector<std::array<int32_t, 3>> typeRow(static_cast<size_t>(typeNum));
    for (const QueryTypeEntry* head : index.typeHeads)
        for (const QueryTypeEntry* e = head; e; e = e->nextEntry)
            typeRow[static_cast<size_t>(e->typeIdx)] = {e->frLb, e->edgeLb, e->toLb};

    // The posting lists turned around: per graph, the types it is listed under.
    std::vector<size_t> typesStart(graphNum + 1, 0);
    for (int32_t t = 0; t < typeNum; ++t)
        for (int32_t i = 0; i < index.typeGraphCntAr[static_cast<size_t>(t)]; ++i)
            ++typesStart[static_cast<size_t>(index.typePostingAar[static_cast<size_t>(t)][i]) + 1];
    for (size_t g = 0; g < graphNum; ++g)
        typesStart[g + 1] += typesStart[g];
    std::vector<int32_t> types(typesStart[graphNum]);
    {
        std::vector<size_t> fill(typesStart.begin(), typesStart.end() - 1);
        for (int32_t t = 0; t < typeNum; ++t)
            for (int32_t i = 0; i < index.typeGraphCntAr[static_cast<size_t>(t)]; ++i)
                types[fill[static_cast<size_t>(
                    index.typePostingAar[static_cast<size_t>(t)][i])]++] = t;
    }

    std::vector<int32_t> groupOf(graphNum);
    groupStart.assign(static_cast<size_t>(typeNum) + 2, 0);
    for (size_t g = 0; g < graphNum; ++g) {
        int32_t best = typeNum;
        for (size_t k = typesStart[g]; k < typesStart[g + 1]; ++k) {
            const int32_t t = types[k];
            if (best == typeNum || index.typeGraphCntAr[static_cast<size_t>(t)] <
                                       index.typeGraphCntAr[static_cast<size_t>(best)])
                best = t;
        }
        groupOf[g] = best;
        groupStart[static_cast<size_t>(best) + 1] +=
            CandidateEntry::words(static_cast<int32_t>(typesStart[g + 1] - typesStart[g]));
    }
    for (size_t t = 0; t + 1 < groupStart.size(); ++t)
        groupStart[t + 1] += groupStart[t];
    entries.resize(groupStart.back());
    std::vector<size_t> fill(groupStart.begin(), groupStart.end() - 1);
    for (size_t g = 0; g < graphNum; ++g) {
        const GraphRecord& r = *index.graphTable[g];
        int32_t* e = entries.data() + fill[static_cast<size_t>(groupOf[g])];
        const int32_t k = static_cast<int32_t>(typesStart[g + 1] - typesStart[g]);
        e[CandidateEntry::kGraph] = static_cast<int32_t>(g);
        e[CandidateEntry::kNodeNum] = r.nodeNum;
        e[CandidateEntry::kEdgeNum] = r.edgeNum;
        e[CandidateEntry::kTypeNum] = k;
        int32_t* row = e + CandidateEntry::kHeaderWords;
        for (int32_t j = 0; j < k; ++j, row += CandidateEntry::kTypeWords) {
            const int32_t t = types[typesStart[g] + static_cast<size_t>(j)];
            row[0] = t;
            row[1] = edgesOfType(r, typeRow[static_cast<size_t>(t)].data());
        }
        fill[static_cast<size_t>(groupOf[g])] += CandidateEntry::words(k);
    }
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
        setAll(candAr, index.FGfeatGidAar[static_cast<size_t>(f)],
               index.FGfeatSupAr[static_cast<size_t>(f)], 0);
        failed.push_back(f);
    }
    return index.FGfeatNum;
}

void clearFeatureExclusions(const QueryIndex& index, int32_t* candAr,
                            const std::vector<int32_t>& failed) {
    for (int32_t f : failed)
        setAll(candAr, index.FGfeatGidAar[static_cast<size_t>(f)],
               index.FGfeatSupAr[static_cast<size_t>(f)], -1);
}

} // namespace ov
