#include "engine/graph_lists.h"

#include "common/error.h"

#include <algorithm>
#include <cstdint>

namespace ov {

void GraphLists::reset(size_t listNum) {
    at.assign(listNum, 0);
    num.assign(listNum, 0);
    room.assign(listNum, 0);
    ids.clear();
    live = held = 0;
}

void GraphLists::checkSize(size_t words) const {
    if (words > UINT32_MAX) throw ErrorException(outOfMemory(words * sizeof(int32_t)));
}

void GraphLists::assign(const int32_t* counts, size_t listNum, const int32_t* from) {
    at.resize(listNum);
    num.resize(listNum);
    size_t total = 0;
    for (size_t i = 0; i < listNum; ++i) {
        at[i] = static_cast<uint32_t>(total);
        num[i] = static_cast<uint32_t>(counts[i]);
        total += num[i];
        checkSize(total);
    }
    room = num;
    ids.assign(from, from + total);
    live = held = total;
}

void GraphLists::assignInverse(const GraphLists& lists, size_t listNum) {
    num.assign(listNum, 0);
    for (size_t i = 0; i < lists.listNum(); ++i)
        for (int32_t id : lists[i])
            if (id >= 0 && static_cast<size_t>(id) < listNum) ++num[static_cast<size_t>(id)];
    // Each list's end first, then filled from the back so that its start
    // is left behind and its ids come out ascending.
    at.resize(listNum);
    size_t total = 0;
    for (size_t j = 0; j < listNum; ++j) {
        total += num[j];
        checkSize(total);
        at[j] = static_cast<uint32_t>(total);
    }
    ids.resize(total);
    for (size_t i = lists.listNum(); i-- > 0;) {
        const std::span<const int32_t> from = lists[i];
        for (size_t k = from.size(); k-- > 0;) {
            const int32_t id = from[k];
            if (id >= 0 && static_cast<size_t>(id) < listNum)
                ids[--at[static_cast<size_t>(id)]] = static_cast<int32_t>(i);
        }
    }
    room = num;
    live = held = total;
}

// Gives list i room for newRoom ids: in place when it is the last one of the
// array, at the end otherwise (its old place goes stale).
void GraphLists::place(size_t i, size_t newRoom) {
    const size_t from = at[i];
    if (from + room[i] == ids.size()) {
        checkSize(from + newRoom);
        ids.resize(from + newRoom);
    } else {
        const size_t to = ids.size();
        checkSize(to + newRoom);
        ids.resize(to + newRoom);
        std::copy_n(ids.data() + from, num[i], ids.data() + to);
        at[i] = static_cast<uint32_t>(to);
    }
    held += newRoom - room[i];
    room[i] = static_cast<uint32_t>(newRoom);
    if (ids.size() - held > held + 4096) compact();
}

// Drops the stale copies: the lists back to back in list order, each with
// its room.
void GraphLists::compact() {
    std::vector<int32_t> packed(held);
    size_t to = 0;
    for (size_t i = 0; i < at.size(); ++i) {
        std::copy_n(ids.data() + at[i], num[i], packed.data() + to);
        at[i] = static_cast<uint32_t>(to);
        to += room[i];
    }
    ids.swap(packed);
}

void GraphLists::set(size_t i, const int32_t* from, size_t idNum) {
    if (idNum > room[i]) place(i, idNum);
    std::copy_n(from, idNum, ids.data() + at[i]);
    live += idNum;
    live -= num[i];
    num[i] = static_cast<uint32_t>(idNum);
}

void GraphLists::push(size_t i, int32_t id) {
    if (num[i] == room[i]) place(i, std::max<size_t>(2, 2 * size_t{room[i]}));
    ids[size_t{at[i]} + num[i]] = id;
    ++num[i];
    ++live;
}

void GraphLists::reserve(size_t i, size_t idNum) {
    if (idNum > room[i]) place(i, idNum);
}

} // namespace ov
