// The exact containment test (is a pattern graph a label-preserving,
// non-induced subgraph of the query?) and the verification stage that runs it
// on every remaining candidate.
#pragma once

#include "OVquery/answer_file.h"
#include "OVquery/index_loader.h"
#include "common/chunk_pool.h"
#include "common/graph_record.h"

#include <cstddef>
#include <cstdint>

namespace ov {

class ContainmentTest {
  public:
    ContainmentTest() = default;
    ~ContainmentTest();
    ContainmentTest(const ContainmentTest&) = delete;
    ContainmentTest& operator=(const ContainmentTest&) = delete;

    // Makes q the target of the following tests. Its per-vertex and per-edge
    // arrays come from scratch (valid until scratch is rewound) and every test
    // leaves them clean, so a test costs nothing in the size of the query.
    void setTarget(const GraphRecord& q, ChunkPool& scratch);

    // Whether p is contained in the target. The pattern's working arrays are
    // taken from scratch; the caller returns scratch to its mark afterwards.
    bool contains(const GraphRecord& p, ChunkPool& scratch);

  private:
    // Arrays larger than one pool block come from a heap buffer kept for reuse.
    struct HeapBuffer {
        int32_t* data = nullptr;
        size_t cap = 0;
    };
    static int32_t* workArray(size_t values, ChunkPool& scratch, HeapBuffer& heap);

    bool labelCountsFit(const GraphRecord& p) const;
    bool nextRoot(int32_t s, int32_t x, const GraphRecord& p);
    bool search(const GraphRecord& p, int32_t stepNum);

    const GraphRecord* target = nullptr;
    int32_t* tgtMapAr = nullptr;      // per query vertex: its pattern vertex, -1 if none
    int32_t* tgtEdgeUsedAr = nullptr; // per query edge: 0 while a step holds it, else -1

    // Pattern side, per test.
    int32_t* stepEdgeAr = nullptr;    // per step: its pattern edge
    int32_t* stepFromAr = nullptr;    // per step: its from-vertex
    int32_t* stepRootAr = nullptr;    // per step: -2, or for a component's first step the
                                      // current image of its root (-1 before the first)
    int32_t* stepNewTgtAr = nullptr;  // per step: query vertex it mapped anew, -1 if none
    int32_t* stepTgtFromAr = nullptr; // per step: query vertex its query edge leaves from
    int32_t* stepTgtPosAr = nullptr;  // per step: position of that edge in the vertex's list
    int32_t* patMapAr = nullptr;      // per pattern vertex: its image, -1 if none

    HeapBuffer targetHeap, patternHeap;
};

struct QueryStats {
    int64_t queries = 0;
    int64_t featureTests = 0;     // containment tests of FG features
    int64_t candidatesTested = 0; // containment tests of database graphs
    int64_t answers = 0;
};

// Tests every graph still at -1 in candAr, in ascending id, and adds the
// contained ones to the answer record. scratch returns to mark after each test.
void verifyCandidates(ContainmentTest& test, const QueryIndex& index, const int32_t* candAr,
                      ChunkPool& scratch, const ChunkPool::Mark& mark, AnswerFile& answers,
                      QueryStats& stats);

} // namespace ov
