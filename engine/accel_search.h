// The accelerated search of one target graph over a containment order: the
// graphs contained in a target form a down-closed set, so the search starts
// at the leaves that fit the target and moves up from a contained graph to a
// parent only once all the parent's children have been found contained. A
// graph that is not contained stops the climb through it; graphs above it
// are never looked at. A test that runs out of steps (undecided) does not
// stop the climb, so that every graph a run without the order would find
// contained is still tested.
//
// Every contained graph is tested, although most lie below a few large ones
// (of 263 per query on 10^5 fragments, 8 have no contained parent). Guessing
// upwards and settling the graphs below a contained guess without their
// tests halved the searches there but ran 20% slower: a graph settled that
// way still reads its child list, its plan's step bound and its block, cold,
// while the queue's tests find theirs fetched ahead.
#pragma once

#include "common/chunk_pool.h"
#include "engine/accel_hierarchy.h"
#include "engine/containment.h"
#include "engine/id_sorter.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace ov {

class AccelSearch {
  public:
    // Sizes the per-graph state for graphNum graphs.
    void prepare(int32_t graphNum);

    // What one run counted: graphs whose counts were compared with the
    // target's, and containment tests.
    struct Counts {
        int64_t looked = 0, searched = 0;
    };

    // Appends to found the representatives of h contained in the target of
    // test, each once, in no particular order, and to undecided those whose
    // test ran out of steps (with the steps). qTypeCnt: the target's edges
    // per typeIdx (0 for a type it lacks); heldTypes: the typeIdx it holds.
    // scratch returns to mark after each test.
    void run(const AccelHierarchy& h, const PatternPlans& plans, ContainmentTest& test,
             ChunkPool& scratch, const ChunkPool::Mark& mark, const int32_t* qTypeCnt,
             const std::vector<int32_t>& heldTypes, Counts& counts, std::vector<int32_t>& found,
             std::vector<std::pair<int32_t, uint64_t>>& undecided);

    // Appends to ids, ascending, the graphs of found (representatives of h
    // that a run found) and the graphs isomorphic to them.
    void appendAnswers(const AccelHierarchy& h, const std::vector<int32_t>& found,
                       std::vector<int32_t>& ids);

    // After run: whether representative g was found contained.
    bool contained(int32_t g) const { return state[static_cast<size_t>(g)] == kYes; }

    // The most children a graph may have for the search to count them.
    static constexpr int32_t kMaxChildren = 65532;

  private:
    // A representative and where its block starts in AccelHierarchy::blocks.
    struct Node {
        int32_t graph;
        uint32_t block;
    };
    struct Run;
    void settle(Run& run, int32_t g, bool yes);
    void countDownParents(Run& run, const int32_t* b);
    void fetchAhead(Run& run, Node n, bool parent) const;
    void screenLeaves(Run& run, const LeafEntry* first, const LeafEntry* last);
    void screenGroup(Run& run, const LeafLists& leaves, int32_t t);
    void screenRuns(Run& run, const LeafLists& leaves);
    void queueLeaves(Run& run);

    static constexpr uint16_t kYes = 0xFFFF;
    static constexpr uint16_t kNo = 0xFFFE;

    // Per graph, for the current run: 0 untouched, kYes, kNo, or one more
    // than the children not yet found contained. Two bytes, so that the
    // states of a large order stay in the cache; the graphs touched are
    // set back to 0 when the next run starts.
    std::vector<uint16_t> state;
    // The first touchedNum of touched; the first readyNum of ready, the
    // graphs whose children are all contained. Both only grow, so that
    // their ends are written without a branch.
    std::vector<int32_t> touched;
    size_t touchedNum = 0;
    std::vector<Node> ready;
    size_t readyNum = 0;
    int32_t* touchRoom(size_t n) {
        if (touched.size() < touchedNum + n) touched.resize(touchedNum + n);
        return touched.data() + touchedNum;
    }
    Node* readyRoom(size_t n) {
        if (ready.size() < readyNum + n) ready.resize(readyNum + n);
        return ready.data() + readyNum;
    }
    // The entries of the leaves whose masks fit the target: the first
    // maybeNum of maybe, which only grows.
    std::vector<const int32_t*> maybe;
    size_t maybeNum = 0;
    const int32_t** room(size_t n) {
        if (maybe.size() < maybeNum + n) maybe.resize(maybeNum + n);
        return maybe.data() + maybeNum;
    }
    std::vector<int32_t> fitting;                    // the leaves whose entries fit it
    std::vector<std::pair<uint32_t, uint32_t>> runs; // of leaves the target holds the key of
    std::vector<const int32_t*> canFit;              // parent entries of one graph that can fit
    std::vector<uint8_t> held; // per candidate group: the target holds its type
    IdSorter sorter;           // of the answers
};

} // namespace ov
