// The distinct edge types (frLb, edgeLb, toLb) of a database in 4,096 chained
// buckets, with the posting list of each. Chains keep insertion order; the
// index files carry that order. The table owns the posting lists: the short
// ones live in the pool given to post(), the long ones (takeListArray) on
// the heap until releasePosting() or the table's end.
#pragma once

#include "common/chunk_pool.h"

#include <cstdint>

namespace ov {

inline constexpr int32_t kBucketNum = 4096;

inline int32_t bucketOf(int32_t frLb, int32_t edgeLb, int32_t toLb) {
    uint32_t h = static_cast<uint32_t>(frLb) * 11u + static_cast<uint32_t>(edgeLb) * 41u +
                 static_cast<uint32_t>(toLb) * 311u;
    return static_cast<int32_t>(h & 0xFFFu);
}

// Entry of the builder's table.
struct EdgeTypeEntry {
    int32_t frLb, edgeLb, toLb;
    int32_t maxOVedgeWei;    // heaviest overlay edge of this type, 0 while none
    int32_t maxOVedgeFrNode; // overlay node the heaviest edge starts from
    int32_t graphCnt;        // graphs holding the type, counted while the database is loaded
    int32_t postedNum;       // ids on the posting list so far
    int32_t* postingAr;      // ascending graph ids, exactly graphCnt slots
    EdgeTypeEntry* nextEntry;
};

class EdgeTypeTable {
  public:
    EdgeTypeTable();
    ~EdgeTypeTable();
    EdgeTypeTable(const EdgeTypeTable&) = delete;
    EdgeTypeTable& operator=(const EdgeTypeTable&) = delete;

    // Counts one more graph holding the type, creating its entry on first sight.
    void addGraphType(ChunkPool& pool, int32_t frLb, int32_t edgeLb, int32_t toLb);
    EdgeTypeEntry* find(int32_t frLb, int32_t edgeLb, int32_t toLb) const;

    // Appends graph g to the posting list of the type, which is made at its
    // full length (graphCnt) for the first graph; returns the type's entry.
    EdgeTypeEntry* post(ChunkPool& pool, int32_t g, int32_t frLb, int32_t edgeLb, int32_t toLb);
    // Frees the posting list of e if it is on the heap (a short one goes with
    // its pool).
    void releasePosting(EdgeTypeEntry& e);

    EdgeTypeEntry* head(int32_t bucket) const { return heads[bucket]; }
    int32_t unikEdgeNum = 0;

  private:
    EdgeTypeEntry** heads;
};

// Entry of the query side's rebuilt table; counts and lists are indexed by typeIdx.
struct QueryTypeEntry {
    int32_t frLb, edgeLb, toLb;
    int32_t typeIdx;
    QueryTypeEntry* nextEntry;
};

} // namespace ov
