// One list of graph ids per graph, all in one shared array instead of a
// vector each: per list where it starts, how many ids it holds and how many
// fit there. Lists laid out at once are packed back to back; a list that
// grows beyond its room moves to the end of the array with twice the room,
// and the copies left behind are dropped once they outweigh the live ids.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace ov {

class GraphLists {
  public:
    // listNum empty lists.
    void reset(size_t listNum);
    // The lists laid out at once: list i holds the counts[i] ids that follow
    // those of the lists before it in ids.
    void assign(const int32_t* counts, size_t listNum, const int32_t* ids);
    // The inverse over listNum ids of the fromNum lists that assign(counts,
    // fromNum, from) lays out: list j holds, ascending, every i whose list
    // holds j (ids outside 0..listNum-1 are ignored).
    void assignInverse(const int32_t* counts, size_t fromNum, const int32_t* from, size_t listNum);

    size_t listNum() const { return slots.size(); }
    size_t size(size_t i) const { return slots[i].num; }
    bool empty(size_t i) const { return slots[i].num == 0; }
    std::span<const int32_t> operator[](size_t i) const {
        return {ids.data() + slots[i].at, slots[i].num};
    }
    // Start fetching where list i lies.
    void prefetch(size_t i) const { __builtin_prefetch(slots.data() + i); }
    // Ids held by all the lists.
    size_t total() const { return live; }

    // Makes list i hold ids[0, idNum).
    void set(size_t i, const int32_t* from, size_t idNum);
    void push(size_t i, int32_t id);
    // Makes room in list i for idNum ids in all.
    void reserve(size_t i, size_t idNum);

  private:
    void keepRoom();
    void place(size_t i, size_t room);
    void compact();
    void checkSize(size_t words) const;

    struct Slot {
        uint32_t at, num; // where the list starts, how many ids it holds
    };
    std::vector<Slot> slots;
    // Per list how many ids fit where it lies; none while every list is
    // laid out at once (each list's room is its length).
    std::vector<uint32_t> room;
    std::vector<int32_t> ids;
    size_t live = 0; // ids in the lists (the rest are room and stale copies)
    size_t held = 0; // room of the lists (the rest are stale copies)
};

} // namespace ov
