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
        groupStart[static_cast<size_t>(best) + 1] += 4 + 2 * (typesStart[g + 1] - typesStart[g]);
    }
    for (size_t t = 0; t + 1 < groupStart.size(); ++t)
        groupStart[t + 1] += groupStart[t];
    entries.resize(groupStart.back());
    std::vector<size_t> fill(groupStart.begin(), groupStart.end() - 1);
    for (size_t g = 0; g < graphNum; ++g) {
        const GraphRecord& r = *index.graphTable[g];
        int32_t* e = entries.data() + fill[static_cast<size_t>(groupOf[g])];
        const int32_t k = static_cast<int32_t>(typesStart[g + 1] - typesStart[g]);
        e[0] = static_cast<int32_t>(g);
        e[1] = r.nodeNum;
        e[2] = r.edgeNum;
        e[3] = k;
        for (int32_t j = 0; j < k; ++j) {
            const int32_t t = types[typesStart[g] + static_cast<size_t>(j)];
            e[4 + 2 * j] = t;
            e[5 + 2 * j] = edgesOfType(r, typeRow[static_cast<size_t>(t)].data());
        }
        fill[static_cast<size_t>(groupOf[g])] += 4 + 2 * static_cast<size_t>(k);
    }
}

std::vector<int32_t> CandidateIndex::graphOrder() const {
    std::vector<int32_t> ids;
    for (const int32_t* e = entries.data(); e < entries.data() + entries.size(); e += 4 + 2 * e[3])
        ids.push_back(e[0]);
    return ids;
}

void edgeTypeFilter(const QueryIndex& index, const GraphRecord& query, int32_t* candAr,
                    ChunkPool& scratch) {
    // Type indexes of the query's edge types that the index holds; a type the
    // index lacks is held by no database graph and excludes nothing.
    int32_t* qTypeIdxAr = scratch.takeInts(static_cast<size_t>(query.edgeTypeNum));
    int32_t qTypeFoundNum = 0;
    for (int32_t i = 0; i < query.edgeTypeNum; ++i) {
        const int32_t* row = query.edgeTypeAr + 3 * i;
        if (const QueryTypeEntry* e = index.find(row[0], row[1], row[2]))
            qTypeIdxAr[qTypeFoundNum++] = e->typeIdx;
    }
    std::sort(qTypeIdxAr, qTypeIdxAr + qTypeFoundNum);

    // Every other type of the index is lacking: apply its posting list.
    int32_t k = 0;
    for (int32_t t = 0; t < index.unikEdgeNum; ++t) {
        if (k < qTypeFoundNum && qTypeIdxAr[k] == t) {
            ++k;
            continue;
        }
        setAll(candAr, index.typePostingAar[static_cast<size_t>(t)],
               index.typeGraphCntAr[static_cast<size_t>(t)], 0);
    }
}

void featureFilter(const QueryIndex& index, int32_t* candAr, ContainmentTest& test,
                   ChunkPool& scratch, const ChunkPool::Mark& mark, QueryStats& stats,
                   std::vector<int32_t>& failed) {
    for (int32_t f = 0; f < index.FGfeatNum; ++f) {
        ++stats.featureTests;
        const bool contained = test.contains(*index.FGfeatRecAr[static_cast<size_t>(f)], scratch);
        scratch.restore(mark);
        if (contained) continue;
        setAll(candAr, index.FGfeatGidAar[static_cast<size_t>(f)],
               index.FGfeatSupAr[static_cast<size_t>(f)], 0);
        failed.push_back(f);
    }
}

void clearFeatureExclusions(const QueryIndex& index, int32_t* candAr,
                            const std::vector<int32_t>& failed) {
    for (int32_t f : failed)
        setAll(candAr, index.FGfeatGidAar[static_cast<size_t>(f)],
               index.FGfeatSupAr[static_cast<size_t>(f)], -1);
}

} // namespace ov
