#include "engine/accel_hierarchy.h"

#include "common/chunk_pool.h"
#include "common/error.h"
#include "common/parallel_parts.h"

#include <algorithm>
#include <cstring>

namespace ov {

namespace {

// From how many graphs on assign() and finish() run on two threads.
constexpr size_t kGraphsForTwoThreads = size_t{1} << 16;
// How many graphs ahead finish() fetches what a graph's block reads.
constexpr size_t kEntriesAhead = 8;

} // namespace

// ORs together the bits of the entry's types, so a bit missing from the mask means that no type of
// the entry maps to it.
uint32_t typeMask(CandidateEntry e) {
    uint32_t m = 0;
    for (int32_t j = 0; j < e.typeNum(); ++j)
        m |= typeBit(e.typeIdx(j));
    return m;
}

void AccelHierarchy::reset(const CandidateIndex& candidates, int32_t graphNum) {
    const size_t n = static_cast<size_t>(graphNum);
    rep.assign(n, -1);
    nextTwin.assign(n, -1);
    lastTwin = {};
    children.reset(n);
    parents.reset(n);
    childNum = 0;
    entryOf.assign(n, nullptr);
    group.assign(n, -1);
    std::vector<int32_t> typeGraphs(static_cast<size_t>(candidates.groupNum() - 1), 0);
    for (int32_t t = 0; t < candidates.groupNum(); ++t)
        for (CandidateEntry e : candidates.group(t)) {
            entryOf[static_cast<size_t>(e.graph())] = e.next() - CandidateEntry::words(e.typeNum());
            group[static_cast<size_t>(e.graph())] = t;
            for (int32_t j = 0; j < e.typeNum(); ++j)
                ++typeGraphs[static_cast<size_t>(e.typeIdx(j))];
        }
    leaves.reset(candidates, graphNum, typeGraphs);
    // What finish() makes of an order that holds no graph (the leaf lists
    // hold none after their reset).
    blockAt.assign(n, 0);
    blocks.clear();
    liveWords = 0;
}

void AccelHierarchy::addRep(int32_t g, const int32_t* kids, size_t kidNum) {
    const size_t i = static_cast<size_t>(g);
    rep[i] = g;
    keepLastTwins();
    lastTwin[i] = g;
    children.set(i, kids, kidNum);
    childNum += static_cast<int64_t>(kidNum);
    for (size_t k = 0; k < kidNum; ++k)
        parents.push(static_cast<size_t>(kids[k]), g);
    if (kidNum == 0) leaves.add(group[i], g, entryOf[i]);
}

void AccelHierarchy::addTwin(int32_t g, int32_t r) {
    rep[static_cast<size_t>(g)] = r;
    keepLastTwins();
    nextTwin[static_cast<size_t>(lastTwin[static_cast<size_t>(r)])] = g;
    lastTwin[static_cast<size_t>(r)] = g;
}

void AccelHierarchy::assign(const int32_t* reps, const int32_t* childCnt, const int32_t* kids) {
    const size_t n = rep.size();
    // The parents on one thread of a large order, the rest on the other.
    const size_t parts = n < kGraphsForTwoThreads ? 1 : 2;
    runInParallel(parts, [&](size_t part) {
        if (part == parts - 1) parents.assignInverse(childCnt, n, kids, n);
        if (part == 0) {
            rep.assign(reps, reps + n);
            chainTwins();
            children.assign(childCnt, n, kids);
            childNum = static_cast<int64_t>(children.total());
            for (size_t g = 0; g < n; ++g)
                if (reps[g] == static_cast<int32_t>(g) && childCnt[g] == 0)
                    leaves.add(group[g], static_cast<int32_t>(g), entryOf[g]);
        }
    });
    finish();
}

// The last graph of every class, for adding to an order that assign() made
// (which leaves them out: the loader adds nothing).
void AccelHierarchy::keepLastTwins() {
    if (!lastTwin.empty()) return;
    lastTwin.assign(rep.size(), -1);
    for (size_t g = 0; g < rep.size(); ++g)
        if (rep[g] == static_cast<int32_t>(g)) {
            int32_t t = rep[g];
            while (nextTwin[static_cast<size_t>(t)] >= 0)
                t = nextTwin[static_cast<size_t>(t)];
            lastTwin[g] = t;
        }
}

// Links every class of rep as addTwin in id order does.
void AccelHierarchy::chainTwins() {
    // From the highest id down, each twin put first in its class: every
    // class comes out ascending.
    for (size_t g = rep.size(); g-- > 0;) {
        const size_t r = static_cast<size_t>(rep[g]);
        if (r == g) continue;
        nextTwin[g] = nextTwin[r];
        nextTwin[r] = static_cast<int32_t>(g);
    }
}

// Calls visit(g) for every graph in walkOrder().
template <class Visit> void AccelHierarchy::walk(Visit visit) const {
    const size_t n = rep.size();
    std::vector<uint64_t> seen((n + 63) / 64, 0);
    auto see = [&](size_t g) {
        const uint64_t bit = uint64_t{1} << (g & 63);
        const bool was = seen[g >> 6] & bit;
        seen[g >> 6] |= bit;
        return was;
    };
    std::vector<std::pair<int32_t, size_t>> stack; // graph, next child to visit
    for (size_t root = 0; root < n; ++root) {
        if (rep[root] != static_cast<int32_t>(root) || !parents.empty(root)) continue;
        stack.push_back({static_cast<int32_t>(root), 0});
        see(root);
        while (!stack.empty()) {
            auto& [g, next] = stack.back();
            const std::span<const int32_t> kids = children[static_cast<size_t>(g)];
            if (next == 0) // what the walk reads of the children when it gets there
                for (int32_t c : kids) {
                    children.prefetch(static_cast<size_t>(c));
                    __builtin_prefetch(nextTwin.data() + c);
                }
            if (next < kids.size()) {
                const int32_t c = kids[next++];
                if (!see(static_cast<size_t>(c))) stack.push_back({c, 0});
                continue;
            }
            for (int32_t t = g; t >= 0; t = nextTwin[static_cast<size_t>(t)])
                visit(t);
            stack.pop_back();
        }
    }
}

std::vector<int32_t> AccelHierarchy::walkOrder() const {
    std::vector<int32_t> order;
    order.reserve(rep.size());
    walk([&](int32_t g) { order.push_back(g); });
    return order;
}

// Appends the block of representative g and points blockAt[g] at it; the
// parents' block starts are left for linkParents.
void AccelHierarchy::writeBlock(int32_t g) {
    blockAt[static_cast<size_t>(g)] = static_cast<uint32_t>(blocks.size());
    const size_t at = blocks.size();
    const CandidateEntry e = entry(g);
    const std::span<const int32_t> ps = parents[static_cast<size_t>(g)];
    blocks.insert(blocks.end(),
                  {e.nodeNum(), e.edgeNum(), e.typeNum(), static_cast<int32_t>(ps.size()), 0});
    for (int32_t j = 0; j < e.typeNum(); ++j) {
        blocks.push_back(e.typeIdx(j));
        blocks.push_back(e.edgesOfType(j));
    }
    for (int32_t p : ps) {
        const CandidateEntry pe = entry(p);
        blocks.insert(blocks.end(),
                      {p, 0, static_cast<int32_t>(children.size(static_cast<size_t>(p))),
                       static_cast<int32_t>(typeMask(pe)),
                       std::min(pe.edgeNum(), 0xFFFF) << 16 | std::min(pe.nodeNum(), 0xFFFF),
                       group[static_cast<size_t>(p)]});
    }
    for (int32_t t = nextTwin[static_cast<size_t>(g)]; t >= 0;
         t = nextTwin[static_cast<size_t>(t)]) {
        blocks.push_back(t);
        ++blocks[at + block::kTwinNum];
    }
    if (blocks.size() > UINT32_MAX)
        throw ErrorException(outOfMemory(blocks.size() * sizeof(int32_t)));
    liveWords += blocks.size() - at;
}

// Writes into g's block where each of its parents' blocks starts.
void AccelHierarchy::linkParents(int32_t g) {
    // The parents' blocks must have been written already, as their starts are read from blockAt.
    int32_t* b = blocks.data() + blockAt[static_cast<size_t>(g)];
    int32_t* p = b + block::kHeaderWords + block::kTypeWords * b[block::kTypeNum];
    for (int32_t i = 0; i < b[block::kParentNum]; ++i, p += block::kParentWords)
        p[block::kParentBlock] =
            static_cast<int32_t>(blockAt[static_cast<size_t>(p[block::kParent])]);
}

// Writes g's block start into the entries that name g in its children's blocks.
void AccelHierarchy::linkChildrenTo(int32_t g) {
    // Needed when g's block has moved: children whose own blocks stay put still hold its old
    // start.
    for (int32_t c : children[static_cast<size_t>(g)]) {
        int32_t* b = blocks.data() + blockAt[static_cast<size_t>(c)];
        int32_t* p = b + block::kHeaderWords + block::kTypeWords * b[block::kTypeNum];
        for (int32_t i = 0; i < b[block::kParentNum]; ++i, p += block::kParentWords)
            if (p[block::kParent] == g)
                p[block::kParentBlock] = static_cast<int32_t>(blockAt[static_cast<size_t>(g)]);
    }
}

// The words of g's block, twins included, and (for a graph with children)
// what it gives its children's blocks but its block start.
void AccelHierarchy::sizeBlock(size_t g, uint32_t& words, ParentWords* asParent) const {
    const CandidateEntry e = entry(static_cast<int32_t>(g));
    size_t twinNum = 0;
    for (int32_t t = nextTwin[g]; t >= 0; t = nextTwin[static_cast<size_t>(t)])
        ++twinNum;
    words = static_cast<uint32_t>(block::kHeaderWords + block::kTypeWords * e.typeNum() +
                                  block::kParentWords * parents.size(g) + twinNum);
    if (children.empty(g)) return;
    *asParent = {static_cast<int32_t>(g),
                 0,
                 static_cast<int32_t>(children.size(g)),
                 static_cast<int32_t>(typeMask(e)),
                 std::min(e.edgeNum(), 0xFFFF) << 16 | std::min(e.nodeNum(), 0xFFFF),
                 group[g]};
}

// Writes the block of representative g at blockAt[g], its parents' block
// starts included: the same words writeBlock and linkParents give. asParent
// holds per graph with children the block::kParentWords its children's
// blocks give it.
void AccelHierarchy::placeBlock(int32_t g, const ParentWords* asParent) {
    int32_t* b = blocks.data() + blockAt[static_cast<size_t>(g)];
    const CandidateEntry e = entry(g);
    const std::span<const int32_t> ps = parents[static_cast<size_t>(g)];
    *b++ = e.nodeNum();
    *b++ = e.edgeNum();
    *b++ = e.typeNum();
    *b++ = static_cast<int32_t>(ps.size());
    int32_t* twinNum = b++;
    *twinNum = 0;
    for (int32_t j = 0; j < e.typeNum(); ++j) {
        *b++ = e.typeIdx(j);
        *b++ = e.edgesOfType(j);
    }
    for (int32_t p : ps) {
        memcpy(b, asParent[static_cast<size_t>(p)].data(), sizeof(ParentWords));
        b += block::kParentWords;
    }
    for (int32_t t = nextTwin[static_cast<size_t>(g)]; t >= 0;
         t = nextTwin[static_cast<size_t>(t)]) {
        *b++ = t;
        ++*twinNum;
    }
}

void AccelHierarchy::finish() {
    // The block sizes (in blockAt for now) and what each parent gives its
    // children's blocks in id order, the walk order meanwhile, then the
    // block starts in walk order and the blocks written in id order: the
    // graph data is read in memory order, not in the scattered walk order.
    // A large order does the parts that do not depend on each other on two
    // threads; the blocks are the same either way.
    const size_t n = rep.size();
    const size_t parts = n < kGraphsForTwoThreads ? 1 : 2;
    const auto asParent = std::make_unique_for_overwrite<ParentWords[]>(n);
    blockAt.assign(n, 0);
    std::vector<int32_t> order; // the representatives in walk order
    auto sizeBlocks = [&] {
        for (size_t g = 0; g < n; ++g) {
            if (g + kEntriesAhead < n) prefetchEntry(static_cast<int32_t>(g + kEntriesAhead));
            if (rep[g] == static_cast<int32_t>(g)) sizeBlock(g, blockAt[g], asParent.get() + g);
        }
    };
    auto walkReps = [&] {
        order.reserve(n);
        walk([&](int32_t g) {
            if (rep[static_cast<size_t>(g)] == g) order.push_back(g);
        });
    };
    runInParallel(parts, [&](size_t part) {
        if (part == 0) sizeBlocks();
        if (part == parts - 1) walkReps();
    });
    size_t total = 0;
    for (int32_t g : order) {
        const uint32_t words = blockAt[static_cast<size_t>(g)];
        blockAt[static_cast<size_t>(g)] = static_cast<uint32_t>(total);
        total += words;
        if (total > UINT32_MAX) throw ErrorException(outOfMemory(total * sizeof(int32_t)));
    }
    order = {};
    for (size_t g = 0; g < n; ++g)
        if (rep[g] == static_cast<int32_t>(g) && !children.empty(g))
            asParent[g][block::kParentBlock] = static_cast<int32_t>(blockAt[g]);
    blocks.clear();
    blocks.resize(total);
    adviseHugePages(blocks.data(), total * sizeof(int32_t)); // before its pages are touched
    // Each block is written by one thread, those of the graphs below the
    // middle id by the first.
    runInParallel(parts, [&](size_t part) {
        const size_t to = part + 1 == parts ? n : n / 2;
        for (size_t g = part == 0 ? 0 : n / 2; g < to; ++g) {
            // What the blocks a little further on read at random: their
            // entries and their parents' words.
            if (g + kEntriesAhead < to) {
                prefetchEntry(static_cast<int32_t>(g + kEntriesAhead));
                for (int32_t p : parents[g + kEntriesAhead])
                    __builtin_prefetch(asParent.get() + p);
            }
            if (rep[g] == static_cast<int32_t>(g))
                placeBlock(static_cast<int32_t>(g), asParent.get());
        }
    });
    liveWords = total;
    leaves.lay();
}

// added must be sorted for the binary search, and its graphs already entered by addRep. Their
// children's blocks gain a parent entry and so no longer fit in place; they are written again at
// the end.
void AccelHierarchy::extend(const std::vector<int32_t>& added) {
    // The added graphs and the children that gained them as parents.
    std::vector<int32_t> moved = added;
    for (int32_t g : added)
        moved.insert(moved.end(), children[static_cast<size_t>(g)].begin(),
                     children[static_cast<size_t>(g)].end());
    std::sort(moved.begin(), moved.end());
    moved.erase(std::unique(moved.begin(), moved.end()), moved.end());
    std::vector<uint8_t> isAdded(moved.size(), 0);
    for (size_t i = 0; i < moved.size(); ++i)
        isAdded[i] = std::binary_search(added.begin(), added.end(), moved[i]);
    for (size_t i = 0; i < moved.size(); ++i) {
        if (!isAdded[i]) {
            // The old copy goes stale.
            const int32_t* b = blockOf(moved[i]);
            // The old length comes from the old block's own counts, because blockWords would
            // include the new parents.
            liveWords -= static_cast<size_t>(block::twins(b) + b[block::kTwinNum] - b);
        }
        writeBlock(moved[i]);
    }
    // Rebuilds when stale words exceed a quarter of the live ones plus 4096: with 40000 live
    // words, above 54096 in total. finish sets the parents' starts too, hence the return before
    // the linking.
    if (blocks.size() > liveWords + liveWords / 4 + 4096) {
        finish();
        return;
    }
    // A separate pass, because a moved graph's parent may itself be moved later in the loop above,
    // and its new start is known only when that loop has ended.
    for (int32_t g : moved) {
        linkParents(g);
        linkChildrenTo(g);
    }
}

} // namespace ov
