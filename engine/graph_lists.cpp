/*
 * Keeps many id lists in one array, packed in a single pass and then changed list by list. Bulk
 * layouts drop the per-list room; set, push and reserve first restore it through keepRoom, then
 * call place when a list outgrows it. Since place may reallocate or compact the array, starts are
 * read again after it, and spans taken earlier may dangle.
 */
#include "engine/graph_lists.h"

#include "common/error.h"

#include <algorithm>
#include <cstdint>

namespace ov {

void GraphLists::reset(size_t listNum) {
    slots.assign(listNum, {0, 0});
    room = {};
    ids.clear();
    live = held = 0;
}

void GraphLists::checkSize(size_t words) const {
    // Slots hold 32-bit starts and lengths, so a larger array could not be addressed.
    if (words > UINT32_MAX) throw ErrorException(outOfMemory(words * sizeof(int32_t)));
}

void GraphLists::assign(const int32_t* counts, size_t listNum, const int32_t* from) {
    slots.resize(listNum);
    room = {};
    size_t total = 0;
    for (size_t i = 0; i < listNum; ++i) {
        slots[i] = {static_cast<uint32_t>(total), static_cast<uint32_t>(counts[i])};
        total += slots[i].num;
        checkSize(total);
    }
    ids.assign(from, from + total);
    live = held = total;
}

// With counts {2, 1} and from {0, 1, 1}, the lengths become {1, 2} and the ends {1, 3}; filling
// backwards gives list 0 = {0} and list 1 = {0, 1}, with starts {0, 1}.
void GraphLists::assignInverse(const int32_t* counts, size_t fromNum, const int32_t* from,
                               size_t listNum) {
    size_t fromTotal = 0;
    for (size_t i = 0; i < fromNum; ++i)
        fromTotal += static_cast<size_t>(counts[i]);
    slots.assign(listNum, {0, 0});
    for (size_t k = 0; k < fromTotal; ++k)
        if (from[k] >= 0 && static_cast<size_t>(from[k]) < listNum)
            ++slots[static_cast<size_t>(from[k])].num;
    // Each list's end first, then filled from the back so that its start
    // is left behind and its ids come out ascending.
    room = {};
    size_t total = 0;
    for (size_t j = 0; j < listNum; ++j) {
        total += slots[j].num;
        checkSize(total);
        slots[j].at = static_cast<uint32_t>(total);
    }
    ids.resize(total);
    size_t k = fromTotal;
    for (size_t i = fromNum; i-- > 0;)
        for (size_t end = k - static_cast<size_t>(counts[i]); k > end;) {
            const int32_t id = from[--k];
            if (id >= 0 && static_cast<size_t>(id) < listNum)
                ids[--slots[static_cast<size_t>(id)].at] = static_cast<int32_t>(i);
        }
    live = held = total;
}

// Gives list i room for newRoom ids: in place when it is the last one of the
// array, at the end otherwise (its old place goes stale).
void GraphLists::place(size_t i, size_t newRoom) {
    Slot& s = slots[i];
    if (s.at + room[i] == ids.size()) {
        // Checked before anything changes, so a throw leaves the lists as they were.
        checkSize(s.at + newRoom);
        ids.resize(s.at + newRoom);
    } else {
        const size_t to = ids.size();
        checkSize(to + newRoom);
        ids.resize(to + newRoom);
        std::copy_n(ids.data() + s.at, s.num, ids.data() + to);
        s.at = static_cast<uint32_t>(to);
    }
    held += newRoom - room[i];
    room[i] = static_cast<uint32_t>(newRoom);
    // Stale words must outweigh the held room by more than 4096, so small arrays are not repacked
    // again and again: with 1000 held, this happens above 6096 words.
    if (ids.size() - held > held + 4096) compact();
}

// Drops the stale copies: the lists back to back in list order, each with
// its room.
void GraphLists::compact() {
    std::vector<int32_t> packed(held);
    size_t to = 0;
    for (size_t i = 0; i < slots.size(); ++i) {
        // Only the ids in use are copied, but the next start skips the full room, so reserved
        // space survives.
        std::copy_n(ids.data() + slots[i].at, slots[i].num, packed.data() + to);
        slots[i].at = static_cast<uint32_t>(to);
        to += room[i];
    }
    ids.swap(packed);
}

// Must run before a length changes, while length and room are still equal.
void GraphLists::keepRoom() {
    if (!room.empty() || slots.empty()) return;
    room.resize(slots.size());
    for (size_t i = 0; i < slots.size(); ++i)
        room[i] = slots[i].num;
}

// The source must not lie in this array, as place can move it before the copy. A shorter list
// keeps its larger room.
void GraphLists::set(size_t i, const int32_t* from, size_t idNum) {
    keepRoom();
    if (idNum > room[i]) place(i, idNum);
    std::copy_n(from, idNum, ids.data() + slots[i].at);
    live += idNum;
    live -= slots[i].num;
    slots[i].num = static_cast<uint32_t>(idNum);
}

void GraphLists::push(size_t i, int32_t id) {
    keepRoom();
    // Room grows 0, 2, 4, 8, so repeated pushes seldom move the list.
    if (slots[i].num == room[i]) place(i, std::max<size_t>(2, 2 * size_t{room[i]}));
    ids[size_t{slots[i].at} + slots[i].num] = id;
    ++slots[i].num;
    ++live;
}

void GraphLists::reserve(size_t i, size_t idNum) {
    keepRoom();
    if (idNum > room[i]) place(i, idNum);
}

} // namespace ov
