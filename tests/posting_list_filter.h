// The edge-type filter by posting lists: every graph listed under an index
// edge type that the query lacks is excluded. The query loop reaches the same
// graphs through its CandidateIndex; this is the plain form that tests hold
// it to, and that benchmarks time as the baseline.
#pragma once

#include "common/chunk_pool.h"
#include "common/graph_record.h"
#include "engine/index_loader.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace ov::test {

// Sets candAr[g] to 0 for every graph g on the posting list of an index edge
// type that the query does not hold; the other entries stay as they are. The
// query's type indexes go to scratch.
inline void postingListFilter(const ov::QueryIndex& index, const ov::GraphRecord& query,
                              int32_t* candAr, ov::ChunkPool& scratch) {
    // Type indexes of the query's edge types that the index holds; a type the
    // index lacks is held by no database graph and excludes nothing.
    int32_t* held = scratch.takeInts(static_cast<size_t>(query.edgeTypeNum));
    int32_t heldNum = 0;
    for (int32_t i = 0; i < query.edgeTypeNum; ++i) {
        const int32_t* row = query.edgeTypeAr + 3 * i;
        if (const ov::QueryTypeEntry* e = index.find(row[0], row[1], row[2]))
            held[heldNum++] = e->typeIdx;
    }
    std::sort(held, held + heldNum);

    // Every other type of the index is lacking: apply its posting list.
    int32_t k = 0;
    for (int32_t t = 0; t < index.unikEdgeNum; ++t) {
        if (k < heldNum && held[k] == t) {
            ++k;
            continue;
        }
        const int32_t* ids = index.typePostingAar[static_cast<size_t>(t)];
        for (int32_t i = 0; i < index.typeGraphCntAr[static_cast<size_t>(t)]; ++i)
            candAr[ids[i]] = 0;
    }
}

} // namespace ov::test
