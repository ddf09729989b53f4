#include "engine/leaf_lists.h"

#include "common/error.h"

#include <algorithm>
#include <cstdint>

namespace ov {

void LeafLists::reset(const CandidateIndex& index, int32_t graphNum,
                      const std::vector<int32_t>& typeGraphs) {
    candidates = &index;
    firstEntry = nullptr;
    for (int32_t t = 0; t < index.groupNum(); ++t)
        for (const CandidateEntry e : index.group(t)) {
            const int32_t* at = e.next() - CandidateEntry::words(e.typeNum());
            if (!firstEntry || at < firstEntry) firstEntry = at;
            break;
        }
    const size_t typeNum = typeGraphs.size();
    byRank.resize(typeNum);
    for (size_t t = 0; t < typeNum; ++t)
        byRank[t] = static_cast<int32_t>(t);
    std::sort(byRank.begin(), byRank.end(), [&](int32_t a, int32_t b) {
        const int32_t na = typeGraphs[static_cast<size_t>(a)],
                      nb = typeGraphs[static_cast<size_t>(b)];
        return na != nb ? na < nb : a < b;
    });
    rank.resize(typeNum);
    for (size_t r = 0; r < typeNum; ++r)
        rank[static_cast<size_t>(byRank[r])] = static_cast<uint32_t>(r);
    isLeaf.assign(static_cast<size_t>(graphNum), false);
    tails.assign(static_cast<size_t>(index.groupNum()), {});
    groupKeys.assign(static_cast<size_t>(index.groupNum()) + 1, 0);
    keyed.assign(1, Key{-1, 0});
    laid.clear();
    leafNum = 0;
}

void LeafLists::add(int32_t t, int32_t g, const int32_t* entry) {
    isLeaf[static_cast<size_t>(g)] = true;
    ++leafNum;
    tails[static_cast<size_t>(t)].push_back(wordsTo(entry));
}

// Where entry lies in words from the first entry; an index too large for
// that is refused, as the blocks are.
uint32_t LeafLists::wordsTo(const int32_t* entry) const {
    const size_t at = static_cast<size_t>(entry - firstEntry);
    if (at > UINT32_MAX) throw ErrorException(outOfMemory(at * sizeof(int32_t)));
    return static_cast<uint32_t>(at);
}

void LeafLists::lay() {
    // Every leaf is found again in the candidate index, which is read in its
    // order: the tails are only the leaves added since the last lay.
    for (std::vector<uint32_t>& t : tails)
        std::vector<uint32_t>().swap(t);
    laid.clear();
    laid.reserve(leafNum);
    keyed.clear();
    slot.assign(rank.size() + 1, -1);
    for (int32_t t = 0; t < groupNum(); ++t)
        layGroup(t);
    groupKeys[tails.size()] = static_cast<uint32_t>(keyed.size());
    keyed.push_back({-1, static_cast<uint32_t>(laid.size())});
}

// Appends the leaves of group t key by key, each key's in the order of
// their entries. The key of a leaf: its type of the lowest rank other than
// t, found without branches.
void LeafLists::layGroup(int32_t t) {
    group.clear();
    keyOfLeaf.clear();
    present.clear();
    for (const CandidateEntry e : candidates->group(t)) {
        if (!isLeaf[static_cast<size_t>(e.graph())]) continue;
        const uint32_t at = wordsTo(e.next() - CandidateEntry::words(e.typeNum()));
        WideTypeMask mask;
        uint32_t best = UINT32_MAX;
        for (int32_t j = 0; j < e.typeNum(); ++j) {
            const int32_t x = e.typeIdx(j);
            mask.add(x);
            best = std::min(best, x == t ? UINT32_MAX : rank[static_cast<size_t>(x)]);
        }
        group.push_back({mask.lo, mask.hi, at});
        const int32_t k = best == UINT32_MAX ? 0 : byRank[best] + 1;
        keyOfLeaf.push_back(k);
        if (slot[static_cast<size_t>(k)] < 0) {
            slot[static_cast<size_t>(k)] = 0;
            present.push_back(k);
        }
    }
    groupKeys[static_cast<size_t>(t)] = static_cast<uint32_t>(keyed.size());
    std::sort(present.begin(), present.end());
    place.assign(present.size(), 0);
    for (size_t j = 0; j < present.size(); ++j)
        slot[static_cast<size_t>(present[j])] = static_cast<int32_t>(j);
    for (int32_t k : keyOfLeaf)
        ++place[static_cast<size_t>(slot[static_cast<size_t>(k)])];
    uint32_t at = static_cast<uint32_t>(laid.size());
    for (size_t j = 0; j < present.size(); ++j) {
        keyed.push_back({present[j] - 1, at});
        const uint32_t n = place[j];
        place[j] = at;
        at += n;
    }
    laid.resize(at);
    for (size_t i = 0; i < group.size(); ++i)
        laid[place[static_cast<size_t>(slot[static_cast<size_t>(keyOfLeaf[i])])]++] = group[i];
    for (int32_t k : present)
        slot[static_cast<size_t>(k)] = -1;
}

} // namespace ov
