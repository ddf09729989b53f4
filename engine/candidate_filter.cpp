#include "engine/candidate_filter.h"

#include "common/error.h"
#include "common/invariant.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace ov {

namespace {

void setAll(int32_t* candAr, const int32_t* ids, int32_t n, int32_t value) {
    for (int32_t i = 0; i < n; ++i)
        candAr[ids[i]] = value;
}

} // namespace

void CandidateIndex::build(QueryIndex& index) {
    const size_t graphNum = static_cast<size_t>(index.databaseSize);
    const int32_t typeNum = index.unikEdgeNum;
    const std::vector<int32_t>& made = index.graphEntries;
    if (made.size() < CandidateEntry::kHeaderWords * graphNum)
        throwBug("candidate index built without the graphs' entries");

    // The group of each graph: its rarest type, the first in typeIdx order
    // among equally rare ones; its run within the group: its second rarest
    // type likewise, typeNum for a graph of one type.
    std::vector<int32_t> groupOf(graphNum), runOf(graphNum);
    groupStart.assign(static_cast<size_t>(typeNum) + 2, 0);
    groupSlot.assign(static_cast<size_t>(typeNum) + 2, 0);
    std::vector<size_t> runCount(static_cast<size_t>(typeNum) + 2, 0);
    auto rarer = [&](int32_t a, int32_t b) {
        return index.typeGraphCntAr[static_cast<size_t>(a)] <
               index.typeGraphCntAr[static_cast<size_t>(b)];
    };
    const int32_t* at = made.data();
    for (size_t g = 0; g < graphNum; ++g) {
        const CandidateEntry e(at);
        int32_t best = typeNum, second = typeNum;
        for (int32_t j = 0; j < e.typeNum(); ++j) {
            const int32_t t = e.typeIdx(j);
            if (best == typeNum || rarer(t, best)) {
                second = best;
                best = t;
            } else if (second == typeNum || rarer(t, second)) {
                second = t;
            }
        }
        groupOf[g] = best;
        runOf[g] = second;
        groupStart[static_cast<size_t>(best) + 1] += CandidateEntry::words(e.typeNum());
        ++groupSlot[static_cast<size_t>(best) + 1];
        ++runCount[static_cast<size_t>(second) + 1];
        at = e.next();
    }
    for (size_t t = 0; t + 1 < groupStart.size(); ++t) {
        groupStart[t + 1] += groupStart[t];
        groupSlot[t + 1] += groupSlot[t];
        runCount[t + 1] += runCount[t];
    }
    // Each graph's slot: by group, within it by run, within that by id
    // (counting sorts by run, then by group).
    std::vector<int32_t> slotOf(graphNum), byRun(graphNum);
    for (size_t g = 0; g < graphNum; ++g)
        byRun[runCount[static_cast<size_t>(runOf[g])]++] = static_cast<int32_t>(g);
    {
        std::vector<size_t> fillSlot(groupSlot.begin(), groupSlot.end() - 1);
        for (int32_t g : byRun)
            slotOf[static_cast<size_t>(g)] = static_cast<int32_t>(
                fillSlot[static_cast<size_t>(groupOf[static_cast<size_t>(g)])]++);
    }

    // The entries lie group by group in id order; the slots point at them.
    entries.reserve(groupStart.back());
    adviseHugePages(entries.data(), groupStart.back() * sizeof(int32_t));
    entries.resize(groupStart.back());
    if (groupStart.back() > UINT32_MAX) throwBug("candidate index of more than 2^32 words");
    slots.resize(graphNum);
    entryAt.resize(graphNum);
    std::vector<int32_t>& runAtSlot = byRun; // byRun is done with
    std::vector<size_t> fill(groupStart.begin(), groupStart.end() - 1);
    at = made.data();
    for (size_t g = 0; g < graphNum; ++g) {
        const CandidateEntry e(at);
        const size_t words = CandidateEntry::words(e.typeNum());
        const size_t group = static_cast<size_t>(groupOf[g]);
        const size_t slot = static_cast<size_t>(slotOf[g]);
        std::copy_n(at, words, entries.data() + fill[group]);
        entryAt[slot] = static_cast<uint32_t>(fill[group]);
        fill[group] += words;
        // Made here and stored once: the slots are written out of order.
        Slot key;
        for (int32_t j = 0; j < e.typeNum(); ++j) {
            key.types.add(e.typeIdx(j));
            key.counts.add(e.typeIdx(j), e.edgesOfType(j));
        }
        slots[slot] = key;
        runAtSlot[slot] = runOf[g];
        at = e.next();
    }
    runType.clear();
    runSlot.clear();
    groupRun.assign(static_cast<size_t>(typeNum) + 2, 0);
    for (size_t t = 0; t + 1 < groupSlot.size(); ++t) {
        groupRun[t] = runType.size();
        for (size_t slot = groupSlot[t]; slot < groupSlot[t + 1]; ++slot)
            if (slot == groupSlot[t] || runAtSlot[slot] != runType.back()) {
                runType.push_back(runAtSlot[slot]);
                runSlot.push_back(slot);
            }
    }
    groupRun.back() = runType.size();
    runSlot.push_back(graphNum);
    // Released, not only emptied: the memory goes back before the queries.
    std::vector<int32_t>().swap(index.graphEntries);
    graphs = &index.graphTable;
    types = typeNum;
    const size_t maskBytes = std::max<size_t>(graphNum, 1) * sizeof(CountMask);
    masks.reset(static_cast<uint64_t*>(std::calloc(1, maskBytes)));
    if (!masks) throw ErrorException(outOfMemory(maskBytes));
    const size_t boundBytes = std::max<size_t>(graphNum, 1) * sizeof(uint64_t);
    bounds.reset(static_cast<uint64_t*>(std::calloc(1, boundBytes)));
    if (!bounds) throw ErrorException(outOfMemory(boundBytes));
}

const uint64_t* CandidateIndex::maskOf(size_t slot, int32_t g, CountMaskBuilder& maker) const {
    uint64_t* const m = masks.get() + slot * CountMask::kWords;
    if (std::atomic_ref<uint64_t>(m[0]).load(std::memory_order_acquire) != 0) return m;
    // Threads that make the same mask at once write the same words; word 0,
    // which says it is made, goes last.
    CountMask made;
    maker.build(*(*graphs)[static_cast<size_t>(g)], made.w.data());
    for (int k = CountMask::kWords - 1; k > 0; --k)
        std::atomic_ref<uint64_t>(m[k]).store(made.w[static_cast<size_t>(k)],
                                              std::memory_order_relaxed);
    std::atomic_ref<uint64_t>(m[0]).store(made.w[0], std::memory_order_release);
    return m;
}

uint32_t CandidateIndex::countMisses(size_t slot, int32_t g, const uint64_t* query,
                                     CountMaskBuilder& maker) const {
    const uint64_t* const m = maskOf(slot, g, maker);
    uint64_t extra[2] = {0, 0};
    for (int k = 0; k < CountMask::kWords; ++k)
        extra[k / CountMask::kHalfWords] |=
            std::atomic_ref<const uint64_t>(m[k]).load(std::memory_order_relaxed) & ~query[k];
    return (extra[0] != 0 ? kDegreeMiss : 0) | (extra[1] != 0 ? kNeighbourMiss : 0);
}

std::vector<int32_t> CandidateIndex::graphOrder() const {
    std::vector<int32_t> ids;
    for (int32_t t = 0; t < groupNum(); ++t)
        for (const CandidateEntry e : group(t))
            ids.push_back(e.graph());
    return ids;
}

int64_t GroupTest::run(const CandidateIndex& index, CandidateIndex::Group group,
                       std::vector<int32_t>& toSearch) const {
    // Locals, so that appending to toSearch does not make the compiler read
    // the fields again for every entry.
    const int32_t* const cnt = queryTypeCnt;
    const TypeMask held = queryTypes;
    const int32_t* const excluded = excluding ? candAr : nullptr;
    const uint64_t* const counts = queryCounts;
    const int32_t nodeNum = query->nodeNum, edgeNum = query->edgeNum;
    int64_t candidates = 0;
    // With no more types than mask bits, every type has a bit of its own and
    // the mask alone says whether the query holds a graph's types.
    const bool maskDecides = index.typeNum() <= TypeMask::kBits;
    // The masks turn most graphs with a type the query lacks away before
    // their entries are read, without a branch per graph; the types decide
    // the others. When the masks decide and no feature excluded a graph, the
    // masks of the edge counts turn most graphs with too many edges of a type
    // away there too.
    std::vector<uint32_t>& pass = *passed;
    pass.resize(group.lastSlot - group.firstSlot);
    size_t n = 0;
    // The runs of graphs whose second rarest type the query lacks hold no
    // candidate.
    for (size_t r = group.firstRun; r < group.lastRun; ++r) {
        const int32_t u = index.runTypeOf(r);
        if (u < index.typeNum() && cnt[u] == 0) continue;
        const size_t from = index.runFirstSlot(r), to = index.runFirstSlot(r + 1);
        if (maskDecides && !excluded) {
            const uint64_t qCounts = queryTypeCounts.bits;
            for (size_t s = from; s < to; ++s) {
                const CandidateIndex::Slot& key = index.slot(s);
                const bool has = !key.types.lacksIn(held);
                const bool small = (key.counts.bits & ~qCounts) == 0;
                candidates += has;
                pass[n] = static_cast<uint32_t>(s);
                n += has & small;
            }
        } else {
            for (size_t s = from; s < to; ++s) {
                pass[n] = static_cast<uint32_t>(s);
                n += !index.slot(s).types.lacksIn(held);
            }
        }
    }
    const bool counted = maskDecides && !excluded;
    // Each graph's entry and mask are fetched a few graphs ahead, and for a
    // mask still to be made, the graph's record after them.
    constexpr size_t kEntryAhead = 12, kSlotAhead = 6, kRecordAhead = 3;
    for (size_t k = 0; k < n; ++k) {
        if (k + kEntryAhead < n) index.prefetchEntry(pass[k + kEntryAhead]);
        if (counts && k + kSlotAhead < n) index.prefetchRecordSlot(pass[k + kSlotAhead]);
        if (counts && k + kRecordAhead < n) index.prefetchRecord(pass[k + kRecordAhead]);
        const size_t slot = pass[k];
        const CandidateEntry e = index.entry(slot);
        bool fit = true;
        if (!counted) {
            bool has = true;
            for (int32_t j = 0; j < e.typeNum(); ++j) {
                const int32_t have = cnt[e.typeIdx(j)];
                has &= have > 0;
                fit &= e.edgesOfType(j) <= have;
            }
            if (!has || (excluded && excluded[e.graph()] == 0)) continue;
            ++candidates;
            if (e.nodeNum() > nodeNum || e.edgeNum() > edgeNum) continue;
        } else {
            if (e.nodeNum() > nodeNum || e.edgeNum() > edgeNum) continue;
            for (int32_t j = 0; j < e.typeNum(); ++j)
                fit &= e.edgesOfType(j) <= cnt[e.typeIdx(j)];
        }
        if (!fit) continue;
        const uint32_t miss = counts ? index.countMisses(slot, e.graph(), counts, *maker) : 0;
        if ((miss & CandidateIndex::kDegreeMiss) || (miss && neighboursDecide)) continue;
        if (miss) {
            uint64_t bound;
            if (!index.knownStepBound(slot, bound)) {
                toSearch.push_back(~e.graph());
                boundSlots->push_back(static_cast<uint32_t>(slot));
                continue;
            }
            if (test->boundEndsWithinBudget(bound)) continue;
        }
        toSearch.push_back(e.graph());
    }
    return candidates;
}

int64_t featureFilter(const QueryIndex& index, int32_t* candAr, ContainmentTest& test,
                      ChunkPool& scratch, const ChunkPool::Mark& mark,
                      std::vector<int32_t>& failed) {
    for (int32_t f = 0; f < index.FGfeatNum; ++f) {
        const bool contained = test.contains(*index.FGfeatRecAr[static_cast<size_t>(f)], scratch);
        scratch.restore(mark);
        // An undecided test proves nothing, so its graphs stay in.
        if (contained || test.undecided()) continue; // only a decided miss excludes
        setAll(candAr, index.FGfeatGidAar[static_cast<size_t>(f)],
               index.FGfeatSupAr[static_cast<size_t>(f)], 0);
        failed.push_back(f);
    }
    return index.FGfeatNum;
}

void clearFeatureExclusions(const QueryIndex& index, int32_t* candAr,
                            const std::vector<int32_t>& failed) {
    // A graph on several failed lists is just set to -1 again; its value from before the filter is
    // not kept.
    for (int32_t f : failed)
        setAll(candAr, index.FGfeatGidAar[static_cast<size_t>(f)],
               index.FGfeatSupAr[static_cast<size_t>(f)], -1);
}

} // namespace ov
