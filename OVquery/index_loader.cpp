/*
 * Reads the two index files into a QueryIndex, checking counts, ranges and structure before query
 * code uses them as array indexes. The overlay file goes first, because it supplies databaseSize,
 * which bounds the graph ids in its lists and says how many blocks the graph file must hold. Both
 * files store graphs in the same block form, so features and database graphs share one reader.
 * Sections are consumed strictly in file order through one buffered reader, and the first failure
 * stops the load with a message built from the current path and section. Loaded arrays live in the
 * caller's pool or, when too large, in heapArrays.
 */
#include "OVquery/index_loader.h"

#include "common/index_format.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace ov {

// Frees only the oversized arrays. The others belong to the pool given to loadIndex, so that pool
// must live as long as the index is used.
QueryIndex::~QueryIndex() {
    for (void* p : heapArrays)
        free(p);
}

namespace {

// Reads one index file section by section; every failure names the file and
// the section it was found in.
class Loader {
  public:
    Loader(QueryIndex& ix, IndexFileReader& r, ChunkPool& pool, std::string& err)
        : index(ix), reader(r), indexPool(pool), error(err) {}

    bool overlayFile(const char* path);
    bool graphFile(const char* path);

  private:
    void open(const char* p);
    bool fail(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    bool truncated() { return fail("file ends early (truncated?)"); }
    bool get(int32_t& v) { return reader.getArray(&v, 1) || truncated(); }
    bool getCount(int32_t& v, const char* what);
    bool sumCounts(uint64_t n, uint64_t& sum, const char* what);
    bool skip(uint64_t n) { return reader.skip(n) || truncated(); }
    bool fitsInFile(uint64_t values, const char* what);
    void* take(size_t bytes);
    // Null means that the error text is already set; the caller only has to return. The same holds
    // for readIdList.
    GraphRecord* readGraphBlock();
    int32_t* readIdList(int32_t n, const char* what);
    bool atEnd(const char* what);

    QueryIndex& index;
    IndexFileReader& reader;
    ChunkPool& indexPool;
    std::string& error;
    const char* path = "";
    // Points at a literal or at sectionBuf and is read only when fail runs, so it must be set
    // before the reads it describes.
    const char* section = "";
    char sectionBuf[64];
    uint64_t fileBytes = 0;
};

void Loader::open(const char* p) {
    path = p;
    reader.open(p);
    std::error_code ec;
    fileBytes = std::filesystem::file_size(p, ec);
    // An unknown size turns off the early check in fitsInFile; short files are then caught by the
    // reads themselves.
    if (ec) fileBytes = UINT64_MAX;
    reader.refill();
}

// Returns false in every case, so a bool method can report and leave in one statement. Detail text
// beyond 255 characters is cut off.
bool Loader::fail(const char* fmt, ...) {
    char what[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(what, sizeof what, fmt, ap);
    va_end(ap);
    error = std::string(path) + ": " + section + ": " + what;
    return false;
}

bool Loader::getCount(int32_t& v, const char* what) {
    if (!get(v)) return false;
    return v >= 0 || fail("negative %s %d", what, v);
}

// Adds up n counts without keeping them (the overlay degrees and frequencies,
// which only say how much to pass over).
bool Loader::sumCounts(uint64_t n, uint64_t& sum, const char* what) {
    // Works directly on the reader's buffer, one window at a time: with n = 10 and 6 values
    // buffered it adds 6, refills, then adds 4. There are fewer than 2^31 counts, each below 2^31,
    // so the sum stays below 2^62 and even 4 * sum fits in 64 bits.
    sum = 0;
    while (n > 0) {
        if (reader.remaining() == 0) {
            reader.refill();
            if (reader.remaining() == 0) return truncated();
        }
        const size_t take = static_cast<size_t>(std::min<uint64_t>(n, reader.remaining()));
        for (size_t i = 0; i < take; ++i) {
            if (reader.cursor[i] < 0) return fail("negative %s %d", what, reader.cursor[i]);
            sum += static_cast<uint64_t>(reader.cursor[i]);
        }
        reader.cursor += take;
        n -= take;
    }
    return true;
}

// Rejects counts that promise more values than the rest of the file holds
// before anything is allocated for them.
bool Loader::fitsInFile(uint64_t values, const char* what) {
    // Values already buffered need no file position, which keeps the common case cheap.
    if (values <= reader.remaining()) return true;
    const long pos = ftell(reader.file);
    if (pos < 0 || fileBytes == UINT64_MAX) return true;
    // ftell gives the position after the buffered data, so the unread part is subtracted. At
    // position 4096 with 24 values buffered, 4000 bytes are consumed; a file of 4400 bytes then
    // has room for 100 more values.
    const uint64_t consumed = static_cast<uint64_t>(pos) - reader.remaining() * 4;
    if (values <= (fileBytes - consumed) / 4) return true;
    return fail("file ends early (truncated?): %s of %llu values", what,
                static_cast<unsigned long long>(values));
}

// Memory that lives until the end of the run: from the pool when it fits in a
// block, else its own heap allocation.
void* Loader::take(size_t bytes) {
    if (bytes + 8 <= kPoolBlockBytes) return indexPool.takeAligned(bytes);
    void* p = checkedMalloc(bytes);
    // Registered before anything is read into it, so a load that fails later still has the array
    // freed by the destructor.
    index.heapArrays.push_back(p);
    return p;
}

// Whether the record's indexes stay inside its own arrays; a record that
// passes cannot make the containment test read out of bounds.
const char* recordProblem(const GraphRecord& r) {
    // Valid starts for two groups over five vertices are 0, 2, 5: G + 1 entries, strictly
    // ascending, so no group is empty and the last entry closes the final group. A record without
    // groups must have no vertices.
    if (r.lbGroupNum == 0 ? r.nodeNum != 0 : r.lbGroupStartAr[0] != 0)
        return "label groups do not start at vertex 0";
    for (int32_t g = 0; g < r.lbGroupNum; ++g)
        if (r.lbGroupStartAr[g + 1] <= r.lbGroupStartAr[g])
            return "label group starts not ascending";
    if (r.lbGroupNum > 0 && r.lbGroupStartAr[r.lbGroupNum] != r.nodeNum)
        return "last label group does not end at nodeNum";
    // 64 bits wide, because many large degrees could overflow 32 bits and appear to match. Each
    // edge appears in two incident lists, hence the sum 2 * edgeNum.
    int64_t degSum = 0;
    for (int32_t v = 0; v < r.nodeNum; ++v) {
        if (r.nodeDegAr[v] < 0) return "negative vertex degree";
        degSum += r.nodeDegAr[v];
    }
    if (degSum != 2 * static_cast<int64_t>(r.edgeNum))
        return "degrees do not add up to 2 * edgeNum";
    // The incident lists lie back to back from the first vertex's list, so one loop covers them
    // all. It is bounded only because the degree sum was checked first.
    const int32_t* adj = r.nodeNum > 0 ? r.nodeAdjAr[0] : nullptr;
    for (int64_t i = 0; i < degSum; ++i)
        if (adj[i] < 0 || adj[i] >= r.edgeNum) return "incident edge out of range";
    for (int32_t e = 0; e < r.edgeNum; ++e) {
        const int32_t l = r.edgeAr[3 * e + 1], s = r.edgeAr[3 * e + 2];
        if (l < 0 || l >= r.nodeNum || s < 0 || s >= r.nodeNum) return "edge endpoint out of range";
    }
    return nullptr;
}

// One graph block: blockBytes, T, G, N, E, then the arrays in file order.
// The record, its incident-list pointers and its arrays are one run.
GraphRecord* Loader::readGraphBlock() {
    int32_t head[5];
    if (!reader.getArray(head, 5)) {
        truncated();
        return nullptr;
    }
    const int32_t blockBytes = head[0], T = head[1], G = head[2], N = head[3], E = head[4];
    if (T < 0 || G < 0 || N < 0 || E < 0) {
        fail("negative count in block (T %d, G %d, N %d, E %d)", T, G, N, E);
        return nullptr;
    }
    // The block states its size twice, directly and through its counts. Both must agree before the
    // counts are used to size the allocation.
    if (blockBytes != blockBytesOf(T, G, N, E)) {
        fail("blockBytes %d does not match T %d, G %d, N %d, E %d", blockBytes, T, G, N, E);
        return nullptr;
    }
    const int64_t values = blockArrayValues(T, G, N, E);
    if (!fitsInFile(static_cast<uint64_t>(values), "graph block")) return nullptr;

    // The pointer array comes before the 32-bit values so that it stays aligned right behind the
    // record. For T 1, G 2, N 3, E 2 the run is the record, 3 pointers and 4 + 5 + 6 + 10 = 25
    // values.
    const size_t ptrBytes = static_cast<size_t>(N) * sizeof(int32_t*);
    auto* mem =
        static_cast<char*>(take(sizeof(GraphRecord) + ptrBytes + static_cast<size_t>(values) * 4));
    auto* rec = reinterpret_cast<GraphRecord*>(mem);
    rec->nodeAdjAr = reinterpret_cast<int32_t**>(mem + sizeof(GraphRecord));
    int32_t* ar = reinterpret_cast<int32_t*>(mem + sizeof(GraphRecord) + ptrBytes);
    if (!reader.getArray(ar, static_cast<size_t>(values))) {
        truncated();
        return nullptr;
    }

    rec->edgeTypeNum = T;
    rec->edgeTypeAr = ar;
    // From here each array starts where the previous one ends, so the order of these assignments
    // is the file format. The starts take G + 1 slots, the incident lists 2E and the edges 3E.
    rec->edgeTypeCntAr = ar + 3 * static_cast<size_t>(T);
    rec->lbGroupNum = G;
    rec->lbGroupLbAr = rec->edgeTypeCntAr + T;
    rec->lbGroupStartAr = rec->lbGroupLbAr + G;
    rec->nodeNum = N;
    rec->nodeLbAr = rec->lbGroupStartAr + G + 1;
    rec->nodeDegAr = rec->nodeLbAr + N;
    int32_t* lists = rec->nodeDegAr + N;
    rec->edgeNum = E;
    rec->edgeAr = lists + 2 * static_cast<size_t>(E);
    // Pointers are set only as far as the degrees stay within the 2E slots.
    int64_t at = 0;
    for (int32_t v = 0; v < N; ++v) {
        // Runs before the degrees are verified, so offsets are clamped. With E = 2 and degrees 3,
        // 3, 1 the offsets are 0, 3 and 4 instead of 6; recordProblem then rejects the record
        // because 7 is not 4.
        rec->nodeAdjAr[v] = lists + std::min<int64_t>(at, 2 * static_cast<int64_t>(E));
        if (rec->nodeDegAr[v] > 0) at += rec->nodeDegAr[v];
    }
    if (const char* problem = recordProblem(*rec)) {
        fail("%s", problem);
        return nullptr;
    }
    return rec;
}

// A list of n graph ids (posting list or feature graph list), each checked
// against databaseSize because the filters index candAr with them.
int32_t* Loader::readIdList(int32_t n, const char* what) {
    // A graph appears at most once in a list, so a longer list is damaged. With databaseSize 0
    // only empty lists pass.
    if (n > index.databaseSize) {
        fail("%s of %d ids, more than databaseSize %d", what, n, index.databaseSize);
        return nullptr;
    }
    if (!fitsInFile(static_cast<uint64_t>(n), what)) return nullptr;
    int32_t* list = takeListArray(indexPool, n);
    // Lists that takeListArray puts on the heap are recorded before the read, so a failed read
    // cannot leak them.
    if (isHeapList(n)) index.heapArrays.push_back(list);
    if (!reader.getArray(list, static_cast<size_t>(n))) {
        truncated();
        return nullptr;
    }
    for (int32_t i = 0; i < n; ++i)
        if (list[i] < 0 || list[i] >= index.databaseSize) {
            fail("%s holds graph id %d, outside 0..%d", what, list[i], index.databaseSize - 1);
            return nullptr;
        }
    return list;
}

bool Loader::atEnd(const char* what) {
    if (reader.exhausted()) return true;
    return fail("data after %s", what);
}

bool Loader::overlayFile(const char* p) {
    open(p);
    int32_t OVnodeNum, totalOVedge;
    uint64_t degSum, freqSum;

    section = "header";
    // databaseSize must be stored first, since readIdList checks against it. The node degrees are
    // summed and the array of OVnodeNum values behind them is passed over.
    if (!getCount(index.databaseSize, "databaseSize") || !getCount(OVnodeNum, "OVnodeNum") ||
        !sumCounts(static_cast<uint64_t>(OVnodeNum), degSum, "node degree") ||
        !skip(static_cast<uint64_t>(OVnodeNum)))
        return false;

    // Sections 2 and 3 hold the overlay graph, which no query stage reads.
    section = "overlay adjacency";
    // Each adjacency entry takes four values: degrees 2 and 3 mean 5 entries, so 20 values are
    // skipped.
    if (!skip(4 * degSum)) return false;
    section = "overlay edge lists";
    if (!getCount(totalOVedge, "totalOVedge") ||
        !sumCounts(static_cast<uint64_t>(totalOVedge), freqSum, "edge frequency") || !skip(freqSum))
        return false;

    section = "FG features";
    int32_t avgEdgeNum;
    if (!get(index.featCap) || !get(avgEdgeNum)) return false;
    for (;;) {
        reader.ensure(1);
        if (reader.remaining() == 0) return truncated();
        // The value is only peeked at, because unless it is the end mark it is the blockBytes that
        // readGraphBlock reads itself.
        if (*reader.cursor == kEndMark) {
            ++reader.cursor;
            break;
        }
        snprintf(sectionBuf, sizeof sectionBuf, "FG feature %d", index.FGfeatNum);
        section = sectionBuf;
        GraphRecord* rec = readGraphBlock();
        int32_t support;
        if (!rec || !getCount(support, "support")) return false;
        int32_t* gids = readIdList(support, "graph list");
        if (!gids) return false;
        // Appended only after block, support and list have all been accepted, so the three arrays
        // stay parallel and FGfeatNum matches their length.
        index.FGfeatRecAr.push_back(rec);
        index.FGfeatGidAar.push_back(gids);
        index.FGfeatSupAr.push_back(support);
        ++index.FGfeatNum;
    }

    section = "edge-type table";
    index.typeHeads.assign(kBucketNum, nullptr);
    if (!getCount(index.unikEdgeNum, "unikEdgeNum")) return false;
    // created numbers the types in file order across all buckets and becomes typeIdx. lastBucket
    // starts at -1 so that bucket 0 is accepted, and ascending order rules out a bucket that
    // appears twice.
    int32_t created = 0, lastBucket = -1;
    for (;;) {
        int32_t b, k;
        if (!get(b)) return false;
        if (b == kEndMark) break;
        if (b < 0 || b >= kBucketNum || b <= lastBucket)
            return fail("bucket %d out of range or out of order", b);
        if (!get(k)) return false;
        // Checked before allocating: with unikEdgeNum 10 and 7 types created, a chain of 4 is
        // rejected. An empty chain is invalid too, since a bucket is listed only if it has
        // entries.
        if (k < 1 || k > index.unikEdgeNum - created)
            return fail("bucket %d: chain length %d does not fit unikEdgeNum %d", b, k,
                        index.unikEdgeNum);
        auto* entries =
            static_cast<QueryTypeEntry*>(take(static_cast<size_t>(k) * sizeof(QueryTypeEntry)));
        for (int32_t i = 0; i < k; ++i) {
            int32_t v[5]; // frLb, edgeLb, toLb; the overlay maxima are not kept
            if (!reader.getArray(v, 5)) return truncated();
            // An entry stored under another bucket would be missed by a lookup that starts from
            // bucketOf.
            if (bucketOf(v[0], v[1], v[2]) != b)
                return fail("type (%d, %d, %d) does not belong in bucket %d", v[0], v[1], v[2], b);
            // The chain is one array whose links run to the next element. With created at 5 and k
            // = 3 the entries get typeIdx 5, 6 and 7, and the last link is null.
            entries[i] = {v[0], v[1], v[2], created++, i + 1 < k ? &entries[i + 1] : nullptr};
        }
        index.typeHeads[static_cast<size_t>(b)] = entries;
        lastBucket = b;
    }
    // Too many entries are already refused per chain, so this catches a table that ends too soon.
    if (created != index.unikEdgeNum)
        return fail("%d entries, but unikEdgeNum is %d", created, index.unikEdgeNum);

    section = "posting lists";
    const auto typeNum = static_cast<size_t>(index.unikEdgeNum);
    if (!fitsInFile(typeNum, "graphCnt array")) return false;
    index.typeGraphCntAr.resize(typeNum);
    index.typePostingAar.resize(typeNum);
    if (!reader.getArray(index.typeGraphCntAr.data(), typeNum)) return truncated();
    for (size_t m = 0; m < typeNum; ++m) {
        // The counts were read in one piece, without getCount, so the sign is checked here before
        // readIdList uses the value as a length.
        if (index.typeGraphCntAr[m] < 0)
            return fail("negative graphCnt %d of type %zu", index.typeGraphCntAr[m], m);
        index.typePostingAar[m] = readIdList(index.typeGraphCntAr[m], "posting list");
        if (!index.typePostingAar[m]) return false;
    }
    if (!atEnd("the last posting list")) return false;
    reader.close();
    return true;
}

bool Loader::graphFile(const char* p) {
    open(p);
    section = "graph blocks";
    // The smallest block has 5 head values and one group start, so 1000 graphs need at least 6000
    // values. This bounds the table before it is allocated.
    if (!fitsInFile(6 * static_cast<uint64_t>(index.databaseSize), "databaseSize blocks"))
        return false;
    index.graphTable.assign(static_cast<size_t>(index.databaseSize), nullptr);
    for (int32_t d = 0; d < index.databaseSize; ++d) {
        snprintf(sectionBuf, sizeof sectionBuf, "graph %d", d);
        section = sectionBuf;
        // The position in the file is the graph id, the same numbering that the posting and
        // feature lists use.
        index.graphTable[static_cast<size_t>(d)] = readGraphBlock();
        if (!index.graphTable[static_cast<size_t>(d)]) return false;
    }
    section = "end of file";
    if (!atEnd("the last of databaseSize graph blocks")) return false;
    reader.close();
    return true;
}

} // namespace

// A failure in the first file skips the second. The index may then be partly filled and must not
// be queried; the closing call here also covers the early returns, which leave the reader open.
bool loadIndex(QueryIndex& index, IndexFileReader& reader, ChunkPool& indexPool,
               const char* idxPath, const char* idbPath, std::string& error) {
    Loader loader(index, reader, indexPool, error);
    const bool ok = loader.overlayFile(idxPath) && loader.graphFile(idbPath);
    reader.close();
    return ok;
}

} // namespace ov
