/*
 * Counts in a chained hash table how many graphs hold each edge type, then collects the ids of
 * those graphs. The order of calls matters: addGraphType() must have seen every graph before
 * post() begins, because the first post() for a type sizes its list from graphCnt. The entries lie
 * in the pool, which must outlive the table since the destructor walks them.
 */
#include "common/edge_type_table.h"

#include <cstdlib>

namespace ov {

EdgeTypeTable::EdgeTypeTable() {
    heads = static_cast<EdgeTypeEntry**>(checkedMalloc(sizeof(EdgeTypeEntry*) * kBucketNum));
    for (int32_t b = 0; b < kBucketNum; ++b)
        heads[b] = nullptr;
}

EdgeTypeTable::~EdgeTypeTable() {
    for (int32_t b = 0; b < kBucketNum; ++b)
        for (EdgeTypeEntry* e = heads[b]; e; e = e->nextEntry)
            releasePosting(*e);
    free(heads);
}

// To be called once per graph for each of its distinct types; a repeat would count the graph
// twice.
void EdgeTypeTable::addGraphType(ChunkPool& pool, int32_t frLb, int32_t edgeLb, int32_t toLb) {
    int32_t b = bucketOf(frLb, edgeLb, toLb);
    EdgeTypeEntry* last = nullptr;
    for (EdgeTypeEntry* e = heads[b]; e; e = e->nextEntry) {
        if (e->frLb == frLb && e->edgeLb == edgeLb && e->toLb == toLb) {
            ++e->graphCnt;
            return;
        }
        last = e;
    }
    auto* e = static_cast<EdgeTypeEntry*>(pool.takeAligned(sizeof(EdgeTypeEntry)));
    *e = {frLb, edgeLb, toLb, 0, -1, 1, 0, nullptr, nullptr};
    if (last)
        last->nextEntry = e;
    else
        heads[b] = e;
    ++unikEdgeNum;
}

EdgeTypeEntry* EdgeTypeTable::find(int32_t frLb, int32_t edgeLb, int32_t toLb) const {
    for (EdgeTypeEntry* e = heads[bucketOf(frLb, edgeLb, toLb)]; e; e = e->nextEntry)
        if (e->frLb == frLb && e->edgeLb == edgeLb && e->toLb == toLb) return e;
    return nullptr;
}

// The type must already have an entry, and its posts may not exceed graphCnt, the length of the
// list.
EdgeTypeEntry* EdgeTypeTable::post(ChunkPool& pool, int32_t g, int32_t frLb, int32_t edgeLb,
                                   int32_t toLb) {
    EdgeTypeEntry* e = find(frLb, edgeLb, toLb);
    if (!e->postingAr) e->postingAr = takeListArray(pool, e->graphCnt);
    e->postingAr[e->postedNum++] = g;
    return e;
}

void EdgeTypeTable::releasePosting(EdgeTypeEntry& e) {
    if (!isHeapList(e.graphCnt)) return; // the pool's
    free(e.postingAr);
    // Cleared so that the destructor, which visits the entry again, frees a null pointer, and that
    // does nothing.
    e.postingAr = nullptr;
}

} // namespace ov
