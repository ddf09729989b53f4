#include "engine/accel_search.h"

#include <algorithm>
#include <cstring>

namespace ov {

namespace {

// Whether the graph of block b can be contained in a target of nodeNum
// vertices, edgeNum edges and qTypeCnt edges per type.
bool fits(const int32_t* b, int32_t nodeNum, int32_t edgeNum, const int32_t* qTypeCnt) {
    if (b[block::kNodeNum] > nodeNum || b[block::kEdgeNum] > edgeNum) return false;
    const int32_t* t = b + block::kHeaderWords;
    const int32_t* end = t + block::kTypeWords * b[block::kTypeNum];
    for (; t < end; t += block::kTypeWords)
        if (t[1] > qTypeCnt[t[0]]) return false;
    return true;
}

// The same from the graph's candidate-index entry.
bool fits(CandidateEntry e, int32_t nodeNum, int32_t edgeNum, const int32_t* qTypeCnt) {
    if (e.nodeNum() > nodeNum || e.edgeNum() > edgeNum) return false;
    for (int32_t j = 0; j < e.typeNum(); ++j)
        if (e.edgesOfType(j) > qTypeCnt[e.typeIdx(j)]) return false;
    return true;
}

// How far ahead of the graph being tested the queue's blocks, and their
// plans, are fetched: the graphs of one run lie scattered over the order,
// and fetching ahead lets their cache misses overlap.
constexpr size_t kBlockAhead = 8;
constexpr size_t kPlanAhead = 4;
constexpr size_t kEntryAhead = 16;
constexpr size_t kRunAhead = 4;
// Cache lines of 64 bytes fetched of a block: a typical block (a few edge
// types and parents) spans three.
constexpr int32_t kBlockLines = 3;
// Lines of a parent's block fetched after those first ones, a fixed number
// (the rest of a longer block is read when needed): seven lines hold a
// block of 16 parents.
constexpr uintptr_t kMoreLines = 4;
// Blocks of at most this many bytes: an order small enough for the cache
// (an order of 10^4 fragments, 1.5 MB, runs 6% faster without fetching).
constexpr size_t kNearBytes = size_t{4} << 20;

// Fetches the first lines of block b.
void fetchBlock(const int32_t* b) {
    for (int32_t line = 0; line < kBlockLines; ++line)
        __builtin_prefetch(b + 16 * line);
}

} // namespace

// What one run reads and writes besides the search's own state.
struct AccelSearch::Run {
    const AccelHierarchy& h;
    const PatternPlans& plans;
    ContainmentTest& test;
    ChunkPool& scratch;
    const ChunkPool::Mark& mark;
    const int32_t* qTypeCnt;
    uint32_t heldMask;
    WideTypeMask heldLeafMask;
    const uint8_t* heldGroup; // per candidate group: whether the target holds its type
    Counts& counts;
    std::vector<int32_t>& found;
    std::vector<std::pair<int32_t, uint64_t>>& undecided;

    const int32_t* blockOf(Node n) const { return h.blocks.data() + n.block; }
    const int32_t* planOf(Node n) const { return plans.of(n.graph); }
    bool fitsTarget(Node n) const {
        ++counts.looked;
        return fits(blockOf(n), test.query().nodeNum, test.query().edgeNum, qTypeCnt);
    }
    // Whether the parent of entry p can fit, from the values kept with the
    // entry: a type the target lacks, or more edges or vertices, rule it out.
    // Without branches: which parents pass is hard to foresee. notHeld is
    // ~heldMask; a difference below 0 sets bit 31 of over.
    bool parentCanFit(const int32_t* p, uint32_t notHeld, int32_t nodeNum, int32_t edgeNum) const {
        const uint32_t size = static_cast<uint32_t>(p[block::kParentSize]);
        const int32_t over = (edgeNum - static_cast<int32_t>(size >> 16)) |
                             (nodeNum - static_cast<int32_t>(size & 0xFFFF));
        return ((static_cast<uint32_t>(p[block::kParentMask]) & notHeld) |
                (static_cast<uint32_t>(over) >> 31) | (heldGroup[p[block::kParentGroup]] ^ 1u)) ==
               0;
    }
    // 1 contained, 0 not, -1 undecided.
    int verdict(Node n) {
        ++counts.searched;
        const bool yes = test.containsPlanned(planOf(n), scratch);
        scratch.restore(mark);
        return yes ? 1 : test.undecided() ? -1 : 0;
    }
};

void AccelSearch::prepare(int32_t graphNum) {
    state.assign(static_cast<size_t>(graphNum), 0);
    touchedNum = 0;
}

void AccelSearch::settle(Run& run, int32_t g, bool yes) {
    uint16_t& st = state[static_cast<size_t>(g)];
    if (st == 0) { // a leaf, met here first
        *touchRoom(1) = g;
        ++touchedNum;
    }
    st = yes ? kYes : kNo;
    if (yes) run.found.push_back(g);
}

// Counts down the parents of a graph found contained (or undecided) and
// queues those whose children are now all contained. The parents that can
// fit are picked out first: the others never get ready and need not be
// counted.
void AccelSearch::countDownParents(Run& run, const int32_t* b) {
    const int32_t* p = block::parents(b);
    const size_t parentNum = static_cast<size_t>(b[block::kParentNum]);
    if (canFit.size() < parentNum) canFit.resize(parentNum);
    const int32_t nodeNum = run.test.query().nodeNum, edgeNum = run.test.query().edgeNum;
    const int32_t** kept = canFit.data();
    size_t keptNum = 0;
    const uint32_t notHeld = ~run.heldMask;
    for (size_t i = 0; i < parentNum; ++i, p += block::kParentWords) {
        kept[keptNum] = p;
        keptNum += run.parentCanFit(p, notHeld, nodeNum, edgeNum);
    }
    // Without branches as well: whether a parent is met first, or gets
    // ready, is hard to foresee. A parent met first starts at one more than
    // its children (one with a single child is ready at once).
    uint16_t* st = state.data();
    int32_t* newTouched = touchRoom(keptNum);
    Node* newReady = readyRoom(keptNum);
    size_t touchedAdded = 0, readyAdded = 0;
    for (size_t i = 0; i < keptNum; ++i) {
        p = kept[i];
        const int32_t g = p[block::kParent];
        // s: the state, or for a parent met first one more than its
        // children. A decided parent keeps its state.
        const uint32_t was = st[g];
        const uint32_t first = was == 0;
        const uint32_t s =
            was | ((static_cast<uint32_t>(p[block::kParentKids]) + 1) & (0u - first));
        st[g] = static_cast<uint16_t>(s - (s < kNo));
        newTouched[touchedAdded] = g;
        touchedAdded += first;
        // The parent and where its block starts, side by side as in a Node.
        static_assert(block::kParentBlock == block::kParent + 1 && sizeof(Node) == 8);
        std::memcpy(newReady + readyAdded, p + block::kParent, sizeof(Node));
        readyAdded += s == 2; // its last child counted down
    }
    touchedNum += touchedAdded;
    readyNum += readyAdded;
}

// Fetches what deciding n will read: its plan if made (making one here
// would make plans for graphs that turn out not to fit), and for a parent,
// whose block's first lines are in the cache by now, the next lines of its
// parents.
void AccelSearch::fetchAhead(Run& run, Node n, bool parent) const {
    run.plans.prefetchPlan(n.graph);
    if (!parent) return;
    // A fixed number of lines, the last line of a shorter block fetched
    // again: a loop to the block's end would end at a point hard to foresee.
    const int32_t* b = run.blockOf(n);
    const uintptr_t at = reinterpret_cast<uintptr_t>(b);
    const uintptr_t last = reinterpret_cast<uintptr_t>(block::twins(b)) - 1;
    for (uintptr_t line = kBlockLines; line < kBlockLines + kMoreLines; ++line)
        __builtin_prefetch(reinterpret_cast<const void*>(std::min(at + 64 * line, last)));
}

// Keeps the leaves whose masks fit the target, reading the list in memory
// order.
void AccelSearch::screenLeaves(Run& run, const LeafEntry* first, const LeafEntry* last) {
    run.counts.looked += last - first;
    const WideTypeMask mask = run.heldLeafMask;
    // Without a branch: which leaves pass is hard to foresee.
    const int32_t** out = room(static_cast<size_t>(last - first));
    size_t kept = 0;
    const LeafLists& leaves = run.h.leaves;
    for (const LeafEntry* l = first; l < last; ++l) {
        out[kept] = leaves.entryOf(*l);
        kept += l->within(mask);
    }
    maybeNum += kept;
}

// Notes the runs of leaves of group t whose key the target holds; the
// group's tail goes to the entry check whole.
void AccelSearch::screenGroup(Run& run, const LeafLists& leaves, int32_t t) {
    const std::vector<uint32_t>& tail = leaves.tail(t);
    run.counts.looked += static_cast<int64_t>(tail.size());
    const int32_t** out = room(tail.size());
    for (size_t i = 0; i < tail.size(); ++i)
        out[i] = leaves.entryAt(tail[i]);
    maybeNum += tail.size();
    const LeafLists::Key* keys = leaves.keys();
    for (uint32_t k = leaves.keyStart(t); k < leaves.keyStart(t + 1); ++k)
        if (keys[k].type < 0 || run.heldGroup[keys[k].type])
            runs.push_back({keys[k].start, keys[k + 1].start});
}

// Screens the runs noted: they lie apart, so the first lines of each are
// fetched a few runs ahead.
void AccelSearch::screenRuns(Run& run, const LeafLists& leaves) {
    const LeafEntry* all = leaves.leaves();
    for (size_t i = 0; i < runs.size(); ++i) {
        if (i + kRunAhead < runs.size()) {
            const LeafEntry* r = all + runs[i + kRunAhead].first;
            __builtin_prefetch(r);
            __builtin_prefetch(reinterpret_cast<const char*>(r) + 64);
        }
        screenLeaves(run, all + runs[i].first, all + runs[i].second);
    }
}

// Queues the screened leaves whose entries fit the target: each entry is
// fetched a few leaves ahead, and where the leaf's block starts before
// that is read.
void AccelSearch::queueLeaves(Run& run) {
    const int32_t nodeNum = run.test.query().nodeNum, edgeNum = run.test.query().edgeNum;
    const uint32_t* blockAt = run.h.blockAt.data();
    fitting.clear();
    for (size_t i = 0; i < maybeNum; ++i) {
        if (i + kEntryAhead < maybeNum) __builtin_prefetch(maybe[i + kEntryAhead]);
        const CandidateEntry e(maybe[i]);
        if (!fits(e, nodeNum, edgeNum, run.qTypeCnt)) continue;
        __builtin_prefetch(blockAt + e.graph());
        fitting.push_back(e.graph());
    }
    Node* out = readyRoom(fitting.size());
    for (size_t i = 0; i < fitting.size(); ++i)
        out[i] = {fitting[i], blockAt[fitting[i]]};
    readyNum += fitting.size();
}

void AccelSearch::appendAnswers(const AccelHierarchy& h, const std::vector<int32_t>& found,
                                std::vector<int32_t>& ids) {
    const size_t first = ids.size();
    // A representative's block is read only if it has twins.
    for (int32_t r : found) {
        ids.push_back(r);
        if (h.nextTwin[static_cast<size_t>(r)] < 0) continue;
        const int32_t* b = h.blockOf(r);
        ids.insert(ids.end(), block::twins(b), block::twins(b) + b[block::kTwinNum]);
    }
    sorter.sortTail(ids, first);
}

void AccelSearch::run(const AccelHierarchy& h, const PatternPlans& plans, ContainmentTest& test,
                      ChunkPool& scratch, const ChunkPool::Mark& mark, const int32_t* qTypeCnt,
                      const std::vector<int32_t>& heldTypes, Counts& counts,
                      std::vector<int32_t>& found,
                      std::vector<std::pair<int32_t, uint64_t>>& undecided) {
    if (state.size() != static_cast<size_t>(h.graphNum())) prepare(h.graphNum());
    for (size_t i = 0; i < touchedNum; ++i)
        state[static_cast<size_t>(touched[i])] = 0;
    touchedNum = 0;
    const int32_t noTypeGroup = h.leaves.groupNum() - 1;
    uint32_t heldMask = 0;
    WideTypeMask heldLeafMask;
    for (int32_t t : heldTypes) {
        heldMask |= typeBit(t);
        heldLeafMask.add(t);
    }

    // The queue of graphs whose children are all contained, leaves first:
    // each is taken once, in the order it came, and fits the target.
    held.assign(static_cast<size_t>(h.leaves.groupNum()), 0);
    for (int32_t t : heldTypes)
        held[static_cast<size_t>(t)] = 1;
    held[static_cast<size_t>(noTypeGroup)] = 1;
    Run run{h,        plans,        test,        scratch, mark,  qTypeCnt,
            heldMask, heldLeafMask, held.data(), counts,  found, undecided};
    maybeNum = 0;
    runs.clear();
    for (int32_t t : heldTypes)
        screenGroup(run, h.leaves, t);
    screenGroup(run, h.leaves, noTypeGroup);
    screenRuns(run, h.leaves);
    readyNum = 0;
    queueLeaves(run);
    const size_t leafNum = readyNum;

    // An order whose blocks (and so, roughly, plans) stay in the cache
    // gains nothing from fetching ahead: the fetches only cost.
    const bool ahead = h.blocks.size() * sizeof(int32_t) > kNearBytes;
    for (size_t at = 0; at < readyNum; ++at) {
        if (ahead && at + kBlockAhead < readyNum) {
            // A leaf's block is read only after a test that finds it
            // contained: seldom worth fetching.
            if (at + kBlockAhead >= leafNum) fetchBlock(run.blockOf(ready[at + kBlockAhead]));
            plans.prefetchSlot(ready[at + kBlockAhead].graph);
        }
        if (ahead && at + kPlanAhead < readyNum)
            fetchAhead(run, ready[at + kPlanAhead], at + kPlanAhead >= leafNum);
        const Node n = ready[at];
        if (at >= leafNum && !run.fitsTarget(n)) {
            settle(run, n.graph, false);
            continue;
        }
        const int verdict = run.verdict(n);
        // The state of a leaf is read by nothing but contained(): one not
        // contained is left untouched.
        if (verdict == 1 || at >= leafNum) settle(run, n.graph, verdict == 1);
        if (verdict == 0) continue;
        if (verdict < 0) undecided.push_back({n.graph, test.lastSteps()});
        countDownParents(run, run.blockOf(n));
    }
}

} // namespace ov
