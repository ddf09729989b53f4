// The index as OVquery keeps it, and the loader that rebuilds it from the
// overlay file and the graph file.
#pragma once

#include "common/chunk_pool.h"
#include "common/edge_type_table.h"
#include "common/error.h"
#include "common/file_io.h"
#include "common/graph_record.h"
#include "engine/label_counts.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ov {

// Everything the query loop reads: the graph table, the FG features with
// their graph lists and the edge-type table with a posting list per typeIdx.
// Records and short lists live in the loader's pool; the arrays listed in
// heapArrays are owned here.
struct QueryIndex {
    QueryIndex() = default;
    ~QueryIndex();
    QueryIndex(const QueryIndex&) = delete;
    QueryIndex& operator=(const QueryIndex&) = delete;

    int32_t databaseSize = 0;
    std::vector<GraphRecord*> graphTable; // record of each graph id
    LabelCounts labelVertices;            // of the database graphs

    int32_t featCap = 0;
    int32_t FGfeatNum = 0;
    std::vector<GraphRecord*> FGfeatRecAr;
    std::vector<int32_t*> FGfeatGidAar; // ascending ids of the graphs holding each feature
    std::vector<int32_t> FGfeatSupAr;

    int32_t unikEdgeNum = 0;
    std::vector<QueryTypeEntry*> typeHeads; // kBucketNum chain heads
    std::vector<int32_t> typeGraphCntAr;
    std::vector<int32_t*> typePostingAar; // ascending graph ids per typeIdx

    std::vector<void*> heapArrays; // lists of 1,024 values or more, oversized records

    // Per graph in id order, its candidate-index entry (see CandidateEntry:
    // id, vertex and edge counts, then its edge types' typeIdx and edges in
    // ascending typeIdx), made by the loader while it checks the posting
    // lists, for the candidate index, which releases it.
    std::vector<int32_t> graphEntries;

    const QueryTypeEntry* find(int32_t frLb, int32_t edgeLb, int32_t toLb) const {
        for (const QueryTypeEntry* e = typeHeads[bucketOf(frLb, edgeLb, toLb)]; e; e = e->nextEntry)
            if (e->frLb == frLb && e->edgeLb == edgeLb && e->toLb == toLb) return e;
        return nullptr;
    }
};

// Loads the overlay file (it holds databaseSize), then the graph file, through
// reader, whose 1 MB buffer is attached. Every rule of the layout that can be
// checked is: counts and end marks, graph ids below databaseSize and ascending,
// overlay rows and edge numbers, bucket order and hashing, every record in
// canonical form, and the posting lists against the graphs' edge types. On a
// damaged file the Error returned names the file and the section (nothing is
// printed). deepChecks false keeps only what reading itself needs (no count
// beyond the file, blockBytes by its formula, every graph's edge types in the
// table); it exists to measure what the other checks cost.
MaybeError readQueryIndex(QueryIndex& index, IndexFileReader& reader, ChunkPool& indexPool,
                          const char* idxPath, const char* idbPath, bool deepChecks = true);

// The bytes of one index file held in memory and the name messages give it.
struct IndexFileBytes {
    const std::string* bytes = nullptr;
    std::string name;
};

// The same from the two files' bytes in memory, with every check.
MaybeError readQueryIndex(QueryIndex& index, IndexFileReader& reader, ChunkPool& indexPool,
                          const IndexFileBytes& idx, const IndexFileBytes& idb);

// What keeps r from being a canonical record (nullptr when nothing does):
// label groups, vertex order, edge order, incident-edge lists and edge types
// must all be as the parser builds them, so that the filters and the
// containment test never index outside the record. work is scratch space.
const char* graphRecordProblem(const GraphRecord& r, std::vector<int32_t>& work);

} // namespace ov
