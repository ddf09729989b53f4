// Fuzz target: the index loader on any pair of files. The input is split in
// two: its first 4 bytes give the length of the graph file (modulo what is
// left), the graph file follows, the overlay file is the rest. A pair that
// loads must be safe for the query loop: every database graph is then run as
// a query, and each must find itself among its answers when the index has no
// features (a feature's graph list is taken as given).
//
// A pair that loads also gets its acceleration file, built from it and then
// changed in a few values chosen by a hash of the input, with the checksum
// made to fit again or not: a file whose checksum is off must be refused, a
// sealed one that loads must be safe for the query loop, and an unchanged
// one must give the answers of the run without it.
#include "builder/accel_builder.h"
#include "builder/accel_writer.h"
#include "common/accel_format.h"
#include "common/graph_record.h"
#include "engine/query_processor.h"
#include "fuzz_support.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <vector>

namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "check failed: %s\n", what);
        abort();
    }
}

// The first graphs of the index as queries, answered into answers.
std::vector<std::vector<int32_t>> runGraphQueries(ov::QueryProcessor& qp,
                                                  const ovfuzz::MemFile& answers, int32_t queries) {
    const ov::QueryIndex& ix = qp.index();
    qp.openAnswers(answers.c_str());
    for (int32_t g = 0; g < queries; ++g)
        qp.answerQuery(*ix.graphTable[static_cast<size_t>(g)]);
    qp.closeAnswers();
    return ovfuzz::splitAnswers(answers.read());
}

void checkRecords(const std::vector<std::vector<int32_t>>& records, int32_t queries,
                  bool selfContained) {
    check(records.size() == static_cast<size_t>(queries), "one answer record per query");
    for (int32_t g = 0; g < queries; ++g) {
        const auto& r = records[static_cast<size_t>(g)];
        check(!r.empty() && r[0] == g, "answer records numbered in query order");
        for (size_t i = 2; i < r.size(); ++i)
            check(r[i - 1] < r[i], "answer ids ascending");
        if (selfContained) {
            bool self = false;
            for (size_t i = 1; i < r.size(); ++i)
                self |= r[i] == g;
            check(self, "a database graph contains itself");
        }
    }
}

// The acceleration file of the loaded index, changed as the input says.
void accelRun(ov::QueryProcessor& qp, const uint8_t* data, size_t size,
              const std::vector<std::vector<int32_t>>& plain, int32_t queries) {
    static ovfuzz::MemFile accelFile("accel"), answers("accel-answers");
    uint64_t h = 0xCBF29CE484222325ull;
    for (size_t i = 0; i < size; ++i)
        h = (h ^ data[i]) * 0x100000001B3ull;
    std::minstd_rand rng(static_cast<uint32_t>(h ^ (h >> 32)));
    ov::AccelHierarchy order;
    ov::AccelBuildStats stats;
    ov::buildAccelHierarchy(qp.prepared(), 1, order, stats);
    const std::vector<int32_t> built = ov::accelFileValues(
        order, qp.index().unikEdgeNum, ov::accel::graphTableDigest(qp.index().graphTable));
    std::vector<int32_t> v = built;
    const int32_t changes = static_cast<int32_t>(rng() % 4);
    for (int32_t k = 0; k < changes; ++k) {
        int32_t& x = v[rng() % v.size()];
        switch (rng() % 4) {
        case 0:
            x += 1;
            break;
        case 1:
            x -= 1;
            break;
        case 2:
            x = static_cast<int32_t>(rng() % (v.size() + 2)) - 1;
            break;
        default:
            x = v[rng() % v.size()];
            break;
        }
    }
    const bool changed = v != built;
    const bool sealed = !changed || rng() % 2;
    if (sealed && changed) {
        const size_t body = v.size() - ov::accel::kChecksumWords;
        const uint64_t sum = ov::accel::wordChecksum(v.data(), body);
        v[body] = static_cast<int32_t>(static_cast<uint32_t>(sum));
        v[body + 1] = static_cast<int32_t>(static_cast<uint32_t>(sum >> 32));
    }
    accelFile.write(v.data(), 4 * v.size());
    if (!qp.loadAccel(accelFile.c_str())) {
        check(!qp.error().empty() && qp.error().find('\n') == std::string::npos,
              "a refused acceleration file gives one line");
        check(changed, "the acceleration file built for the index loads");
        return;
    }
    check(sealed, "an acceleration file with a wrong checksum is refused");
    const auto records = runGraphQueries(qp, answers, queries);
    checkRecords(records, queries, false);
    if (!changed) check(records == plain, "the acceleration file changes no answer");
    qp.dropAccel();
}

} // namespace

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

// Half of the mutations work on whole 32-bit values of the files, which is
// how damage breaks the layout's rules one at a time: a value set to a
// neighbour, a boundary or another value of the file, or the files cut or
// grown by whole values.
extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize,
                                          unsigned seed) {
    std::minstd_rand rng(seed);
    if (size < 12 || rng() % 2) return LLVMFuzzerMutate(data, size, maxSize);
    const size_t values = (size - 4) / 4;
    auto at = [&](size_t i) { return data + 4 + 4 * i; };
    auto get = [&](size_t i) {
        int32_t v;
        memcpy(&v, at(i), 4);
        return v;
    };
    const size_t i = rng() % values;
    int32_t v = get(i);
    switch (rng() % 8) {
    case 0:
        v = static_cast<int32_t>(static_cast<uint32_t>(v) + 1);
        break;
    case 1:
        v = static_cast<int32_t>(static_cast<uint32_t>(v) - 1);
        break;
    case 2:
        v = 0;
        break;
    case 3:
        v = -1;
        break;
    case 4:
        v = rng() % 2 ? INT32_MAX : INT32_MIN;
        break;
    case 5:
        v = get(rng() % values);
        break;
    case 6: // drop the value
        memmove(at(i), at(i) + 4, size - 4 - 4 * (i + 1));
        return size - 4;
    default: // repeat the value
        if (size + 4 > maxSize) return size;
        memmove(at(i) + 4, at(i), size - 4 - 4 * i);
        return size + 4;
    }
    memcpy(at(i), &v, 4);
    return size;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The query loop's statistics line is of no interest here.
    if (!freopen("/dev/null", "w", stdout)) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static ovfuzz::MemFile idb("idb"), idx("idx"), answers("answers");
    if (size < 4) return 0;
    const uint32_t want = uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 |
                          uint32_t(data[3]) << 24;
    const size_t rest = size - 4;
    const size_t idbBytes = want % (rest + 1);
    idb.write(data + 4, idbBytes);
    idx.write(data + 4 + idbBytes, rest - idbBytes);

    // One processor for all runs (its buffers and pools are costly to set up
    // under the sanitizers); each run starts from an empty index.
    static ov::QueryProcessor qp;
    if (!qp.loadIndex(idx.c_str(), idb.c_str())) {
        check(!qp.error().empty() && qp.error().find('\n') == std::string::npos,
              "a failed load gives one line");
        return 0;
    }
    const ov::QueryIndex& ix = qp.index();
    const int32_t queries = std::min<int32_t>(ix.databaseSize, 8);
    const auto plain = runGraphQueries(qp, answers, queries);
    checkRecords(plain, queries, ix.FGfeatNum == 0);
    accelRun(qp, data, size, plain, queries);
    return 0;
}
