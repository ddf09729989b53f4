#include "common/accel_format.h"

namespace ov::accel {

namespace {

// Four independent multiply-rotate lanes, so that long inputs are not bound
// by one chain of multiplications: value i goes to lane i % 4. The lanes are
// kept rotated, the one that takes the next value first, so that they stay
// in registers instead of being indexed.
class Mixer {
  public:
    void add(const int32_t* v, size_t n) {
        size_t i = 0;
        for (; i + 4 <= n; i += 4) {
            next[0] = step(next[0], v[i]);
            next[1] = step(next[1], v[i + 1]);
            next[2] = step(next[2], v[i + 2]);
            next[3] = step(next[3], v[i + 3]);
        }
        for (; i < n; ++i)
            add1(v[i]);
        count += n;
    }
    void add(int32_t v) {
        add1(v);
        ++count;
    }
    uint64_t value() const {
        uint64_t h = count * kPrime;
        for (size_t k = 0; k < 4; ++k) // lane k in order
            h = rotl((h ^ next[(k - count) & 3]) * kPrime, 31) ^ (h >> 29);
        return h ^ (h >> 32);
    }

  private:
    static constexpr uint64_t kPrime = 0x9E3779B185EBCA87ull;
    static constexpr uint64_t kStep = 0x165667B19E3779F9ull;
    static uint64_t rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }
    static uint64_t step(uint64_t h, int32_t v) {
        return rotl((h ^ static_cast<uint32_t>(v)) * kPrime, 29) + kStep;
    }
    // One value into the next lane, the lanes turned by one (count is left
    // to the caller).
    void add1(int32_t v) {
        const uint64_t h = step(next[0], v);
        next[0] = next[1];
        next[1] = next[2];
        next[2] = next[3];
        next[3] = h;
    }

    uint64_t next[4] = {1, 2, 3, 4}; // next[k]: lane (count + k) % 4
    uint64_t count = 0;
};

} // namespace

uint64_t wordChecksum(const int32_t* v, size_t n) {
    Mixer m;
    m.add(v, n);
    return m.value();
}

uint64_t graphTableDigest(const std::vector<GraphRecord*>& graphs) {
    Mixer m;
    m.add(static_cast<int32_t>(graphs.size()));
    // The records lie apart from each other and from their arrays: those of
    // the graphs a little further on are fetched meanwhile.
    constexpr size_t kRecordsAhead = 16, kArraysAhead = 8;
    const size_t n = graphs.size();
    GraphRecord* const* table = graphs.data(); // GCC 12 dropped prefetches through operator[]
    for (size_t i = 0; i < n; ++i) {
        if (i + kRecordsAhead < n) __builtin_prefetch(table[i + kRecordsAhead]);
        if (i + kArraysAhead < n) {
            __builtin_prefetch(table[i + kArraysAhead]->nodeLbAr);
            __builtin_prefetch(table[i + kArraysAhead]->edgeAr);
        }
        const GraphRecord* r = table[i];
        m.add(r->nodeNum);
        m.add(r->edgeNum);
        m.add(r->nodeLbAr, static_cast<size_t>(r->nodeNum));
        m.add(r->edgeAr, 3 * static_cast<size_t>(r->edgeNum));
    }
    return m.value();
}

} // namespace ov::accel
