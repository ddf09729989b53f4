#include "OVquery/candidate_filter.h"

#include <algorithm>

namespace ov {

namespace {

void exclude(int32_t* candAr, const int32_t* ids, int32_t n) {
    for (int32_t i = 0; i < n; ++i)
        candAr[ids[i]] = 0;
}

} // namespace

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
        exclude(candAr, index.typePostingAar[static_cast<size_t>(t)],
                index.typeGraphCntAr[static_cast<size_t>(t)]);
    }
}

void featureFilter(const QueryIndex& index, int32_t* candAr, ContainmentTest& test,
                   ChunkPool& scratch, const ChunkPool::Mark& mark, QueryStats& stats) {
    for (int32_t f = 0; f < index.FGfeatNum; ++f) {
        ++stats.featureTests;
        const bool contained = test.contains(*index.FGfeatRecAr[static_cast<size_t>(f)], scratch);
        scratch.restore(mark);
        if (!contained)
            exclude(candAr, index.FGfeatGidAar[static_cast<size_t>(f)],
                    index.FGfeatSupAr[static_cast<size_t>(f)]);
    }
}

} // namespace ov
