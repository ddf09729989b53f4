/*
 * Condenses int32 sequences into 64-bit values, for checking a file's words and for identifying a
 * set of graphs. Both functions feed one Mixer, so changing its arithmetic invalidates the sums in
 * existing files.
 */
#include "common/accel_format.h"

namespace ov::accel {

namespace {

// Four independent multiply-rotate lanes, so that long inputs are not bound
// by one chain of multiplications.
class Mixer {
  public:
    void add(const int32_t* v, size_t n) {
        // pos carries over between calls, so adding 3 values and then 2 equals adding all 5 at
        // once.
        for (size_t i = 0; i < n; ++i) {
            uint64_t& h = lane[pos];
            h = rotl((h ^ static_cast<uint32_t>(v[i])) * kPrime, 29) + kStep;
            pos = (pos + 1) & 3;
        }
        count += n;
    }
    void add(int32_t v) { add(&v, 1); }
    uint64_t value() const {
        uint64_t h = count * kPrime;
        for (uint64_t l : lane)
            h = rotl((h ^ l) * kPrime, 31) ^ (h >> 29);
        return h ^ (h >> 32);
    }

  private:
    static constexpr uint64_t kPrime = 0x9E3779B185EBCA87ull;
    static constexpr uint64_t kStep = 0x165667B19E3779F9ull;
    static uint64_t rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

    // Distinct starts keep lanes that receive equal values apart.
    uint64_t lane[4] = {1, 2, 3, 4};
    size_t pos = 0;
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
    for (const GraphRecord* r : graphs) {
        // The counts go in before the arrays, marking where each graph's data ends.
        m.add(r->nodeNum);
        m.add(r->edgeNum);
        m.add(r->nodeLbAr, static_cast<size_t>(r->nodeNum));
        m.add(r->edgeAr, 3 * static_cast<size_t>(r->edgeNum));
    }
    return m.value();
}

} // namespace ov::accel
