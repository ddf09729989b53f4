/*
 * Flattens a containment order into one array of 32-bit words, then saves it. The checksum is
 * taken over the words in host order; conversion to little-endian happens only in the copy that is
 * written out.
 */
#include "builder/accel_writer.h"

#include "common/accel_format.h"
#include "common/file_io.h"

#include <cerrno>
#include <cstdio>

namespace ov {

std::vector<int32_t> accelFileValues(const AccelHierarchy& h, int32_t unikEdgeNum,
                                     uint64_t digest) {
    const int32_t n = h.graphNum();
    std::vector<int32_t> v(accel::kHeaderWords, 0);
    v[accel::kAtMagic] = accel::kMagic;
    v[accel::kAtVersion] = accel::kVersion;
    v[accel::kAtDatabaseSize] = n;
    v[accel::kAtUnikEdgeNum] = unikEdgeNum;
    v[accel::kAtDigestLo] = static_cast<int32_t>(static_cast<uint32_t>(digest));
    v[accel::kAtDigestHi] = static_cast<int32_t>(static_cast<uint32_t>(digest >> 32));
    v[accel::kAtChildNum] = static_cast<int32_t>(h.childNum);
    v.reserve(accel::fileValues(n, h.childNum));
    v.insert(v.end(), h.rep.begin(), h.rep.end());
    // Only lengths are stored: counts 2, 0, 3 mean the lists that follow start at 0, 2 and 2.
    for (size_t g = 0; g < h.children.listNum(); ++g)
        v.push_back(static_cast<int32_t>(h.children.size(g)));
    for (size_t g = 0; g < h.children.listNum(); ++g)
        v.insert(v.end(), h.children[g].begin(), h.children[g].end());
    // Summed before its own two words are appended, so it covers the header and all lists.
    const uint64_t sum = accel::wordChecksum(v.data(), v.size());
    v.push_back(static_cast<int32_t>(static_cast<uint32_t>(sum)));
    v.push_back(static_cast<int32_t>(static_cast<uint32_t>(sum >> 32)));
    return v;
}

MaybeError writeAccelFile(const char* path, const std::vector<int32_t>& values) {
    FILE* f = fopen(path, "wb");
    if (!f) return outputOpenError(path, errno);
    std::vector<int32_t> le(values.size());
    for (size_t i = 0; i < values.size(); ++i)
        le[i] = toLittle(values[i]);
    const bool wrote = fwrite(le.data(), 4, le.size(), f) == le.size();
    // Saved because fclose, which must run even after a short write, can overwrite errno; buffered
    // data may fail only at the close.
    const int err = errno;
    if (fclose(f) != 0 || !wrote) return writeError(path, wrote ? errno : err);
    return std::nullopt;
}

} // namespace ov
