#include "engine/index_loader.h"

#include "common/index_format.h"
#include "engine/candidate_filter.h"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace ov {

QueryIndex::~QueryIndex() {
    for (void* p : heapArrays)
        free(p);
}

namespace {

bool typeLess(const int32_t* a, const int32_t* b) {
    if (a[0] != b[0]) return a[0] < b[0];
    if (a[1] != b[1]) return a[1] < b[1];
    return a[2] < b[2];
}

// One overlay edge as numbered by its entry at the lower endpoint.
struct OverlayEdge {
    int32_t lo, hi, edgeLb, weight;
    bool numbered; // the entries carry the number (frequency above 0), not -1
    bool claimed;  // the entry at the higher endpoint has been met
};

// Reads one index file section by section; every failure names the file and
// the section it was found in.
class Loader {
  public:
    Loader(QueryIndex& ix, IndexFileReader& r, ChunkPool& pool, MaybeError& err, bool deep)
        : index(ix), reader(r), indexPool(pool), error(err), deep(deep) {}

    bool overlayFile(const char* path);
    bool graphFile(const char* path);
    // Makes the next open read bytes, named by the path it is given, instead of a file.
    void readFromMemory(const std::string* bytes) { memory = bytes; }
    // What one file cannot show alone (the graphs' edge types against the
    // posting lists are checked graph by graph while reading): every posting
    // list used up, avgEdgeNum the average of the edges.
    bool acrossFiles();

  private:
    bool open(const char* p);
    bool close();
    bool fail(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    bool truncated();
    bool get(int32_t& v) { return reader.getArray(&v, 1) || truncated(); }
    bool getCount(int32_t& v, const char* what);
    bool getCounts(std::vector<int32_t>& out, int32_t n, const char* what);
    bool sumCounts(uint64_t n, uint64_t& sum, const char* what);
    bool skip(uint64_t n) { return reader.skip(n) || truncated(); }
    bool fitsInFile(uint64_t values, const char* what);
    bool checkIds(const int32_t* ids, int64_t n, int32_t& prev, int64_t& at, const char* what);
    bool scanIds(int64_t n, const char* what);
    void* take(size_t bytes);
    GraphRecord* readGraphBlock();
    bool pairMismatch();
    bool looksLikeGraphFile() const;
    bool startsWithGraphBlock();
    bool overlaySections(const char* p);
    int32_t* readIdList(int32_t n, const char* what);
    bool atEnd(const char* what);
    bool overlayRows(int32_t OVnodeNum, uint64_t degSum);
    void prefetchRows(int32_t& node, const int32_t*& at, int32_t upTo, int32_t OVnodeNum) const;
    bool overlayLists();
    bool typeTable();
    bool postedUnderItsTypes(int32_t d, const GraphRecord& r);
    bool postingWithoutType(size_t m);

    QueryIndex& index;
    IndexFileReader& reader;
    ChunkPool& indexPool;
    MaybeError& error;
    const bool deep; // the consistency checks beyond what reading needs
    const char* path = "";
    const char* idxPath = "";
    const char* section = "";
    int64_t sectionNum = -1; // the section is "<section> <sectionNum>" when not -1
    uint64_t fileBytes = 0;
    // A piped file read whole, so that every count is checked against its
    // size before anything is allocated for it.
    std::string streamCopy;
    const std::string* memory = nullptr;        // see readFromMemory
    int32_t firstValues[kBlockHeadValues] = {}; // of the file opened last
    size_t firstCount = 0;

    int32_t avgEdgeNum = 0;
    std::vector<int32_t> OVnodeDegAr, OVnodeLbAr, rows, counts;
    std::vector<OverlayEdge> overlayEdges;
    std::vector<const QueryTypeEntry*> typeByIdx;
    std::vector<int32_t> work;
    std::vector<int32_t> posted; // per typeIdx: ids of its posting list met so far
    int64_t edgeSum = 0;
};

bool Loader::open(const char* p) {
    path = p;
    if (memory) {
        const std::string* bytes = memory;
        memory = nullptr;
        if (MaybeError e = reader.openMemory(bytes->data(), bytes->size(), p)) {
            error = std::move(e);
            return false;
        }
        fileBytes = bytes->size();
    } else {
        if (MaybeError e = reader.openSized(p, streamCopy)) {
            error = std::move(e);
            return false;
        }
        const int64_t size = reader.input.size(); // -1 for the copy of a stream
        fileBytes = size >= 0 ? static_cast<uint64_t>(size) : streamCopy.size();
    }
    reader.refill();
    firstCount = std::min<size_t>(reader.remaining(), kBlockHeadValues);
    std::copy_n(reader.cursor, firstCount, firstValues);
    return true;
}

// Short data: the end of a damaged file, or what a failed read left.
bool Loader::truncated() {
    if (reader.readFailure()) {
        error = reader.readFailure();
        return false;
    }
    fail("file ends early (truncated?)");
    error->kind = ErrorKind::truncated;
    return false;
}

bool Loader::close() {
    section = "end of file";
    return reader.close() || fail("cannot close the file");
}

bool Loader::fail(const char* fmt, ...) {
    char what[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(what, sizeof what, fmt, ap);
    va_end(ap);
    error = formatError(path, section, sectionNum, 0, what);
    return false;
}

bool Loader::getCount(int32_t& v, const char* what) {
    if (!get(v)) return false;
    return v >= 0 || fail("negative %s %d", what, v);
}

// n counts into out, each checked to be non-negative.
bool Loader::getCounts(std::vector<int32_t>& out, int32_t n, const char* what) {
    if (!fitsInFile(static_cast<uint64_t>(n), what)) return false;
    out.resize(static_cast<size_t>(n));
    if (!reader.getArray(out.data(), out.size())) return truncated();
    for (int32_t v : out)
        if (v < 0) return fail("negative %s %d", what, v);
    return true;
}

// Adds up n counts without keeping them (the overlay degrees and frequencies,
// which only say how much to pass over).
bool Loader::sumCounts(uint64_t n, uint64_t& sum, const char* what) {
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
    if (values <= reader.remaining()) return true;
    const long pos = ftell(reader.input.stream());
    if (pos < 0 || fileBytes == UINT64_MAX) return true;
    const uint64_t consumed = static_cast<uint64_t>(pos) - reader.remaining() * 4;
    if (values <= (fileBytes - consumed) / 4) return true;
    fail("file ends early (truncated?): %s of %llu values", what,
         static_cast<unsigned long long>(values));
    error->kind = ErrorKind::truncated;
    return false;
}

// Graph ids of one list: below databaseSize (the filters index candAr with
// them) and strictly ascending. prev and at carry over between the pieces of
// a list that is checked piece by piece.
bool Loader::checkIds(const int32_t* ids, int64_t n, int32_t& prev, int64_t& at, const char* what) {
    for (int64_t i = 0; i < n; ++i, ++at) {
        const int32_t g = ids[i];
        if (g < 0 || g >= index.databaseSize)
            return fail("%s holds graph id %d, outside 0..%d", what, g, index.databaseSize - 1);
        if (g <= prev)
            return fail("%s not ascending: id %d at position %lld follows %d", what, g,
                        static_cast<long long>(at), prev);
        prev = g;
    }
    return true;
}

// Checks a list of n graph ids in the buffer without keeping it.
bool Loader::scanIds(int64_t n, const char* what) {
    int32_t prev = -1;
    int64_t at = 0;
    while (n > 0) {
        if (reader.remaining() == 0) {
            reader.refill();
            if (reader.remaining() == 0) return truncated();
        }
        const int64_t take = std::min<int64_t>(n, static_cast<int64_t>(reader.remaining()));
        if (!checkIds(reader.cursor, take, prev, at, what)) return false;
        reader.cursor += take;
        n -= take;
    }
    return true;
}

// Memory that lives until the end of the run: from the pool when it fits in a
// block, else its own heap allocation.
void* Loader::take(size_t bytes) {
    if (bytes + 8 <= kPoolBlockBytes) return indexPool.takeAligned(bytes);
    void* p = checkedMalloc(bytes);
    index.heapArrays.push_back(p);
    return p;
}

} // namespace

const char* graphRecordProblem(const GraphRecord& r, std::vector<int32_t>& work) {
    const int32_t T = r.edgeTypeNum, G = r.lbGroupNum, N = r.nodeNum, E = r.edgeNum;
    if (T < 0 || G < 0 || N < 0 || E < 0) return "negative count";

    // Label groups: ascending labels, starts ascending from 0 to nodeNum;
    // every vertex has its group's label, degrees descend within a group.
    const int32_t* start = r.lbGroupStartAr;
    if ((G == 0) != (N == 0)) return "label groups do not cover the vertices";
    if (start[0] != 0) return "label groups do not start at vertex 0";
    int64_t degSum = 0;
    for (int32_t g = 0; g < G; ++g) {
        const int32_t from = start[g], to = start[g + 1], lb = r.lbGroupLbAr[g];
        if (to <= from) return "label group starts not ascending";
        if (to > N) return "last label group does not end at nodeNum";
        if (g > 0 && lb <= r.lbGroupLbAr[g - 1]) return "label group labels not ascending";
        int32_t prevDeg = INT32_MAX;
        for (int32_t v = from; v < to; ++v) {
            const int32_t d = r.nodeDegAr[v];
            if (r.nodeLbAr[v] != lb) return "vertex label differs from its group";
            if (d < 0) return "negative vertex degree";
            if (d > prevDeg) return "vertex degrees not descending within a label group";
            prevDeg = d;
            degSum += d;
        }
    }
    if (start[G] != N) return "last label group does not end at nodeNum";
    if (degSum != 2 * static_cast<int64_t>(E)) return "degrees do not add up to 2 * edgeNum";

    // Edge types: strictly ascending, frLb <= toLb, counts adding up to edgeNum.
    int64_t cntSum = 0;
    for (int32_t t = 0; t < T; ++t) {
        const int32_t* x = r.edgeTypeAr + 3 * t;
        if (x[0] > x[2]) return "edge type with frLb above toLb";
        if (t > 0 && !typeLess(x - 3, x)) return "edge types not ascending";
        if (r.edgeTypeCntAr[t] < 1) return "edge type count below 1";
        cntSum += r.edgeTypeCntAr[t];
    }
    if (cntSum != E) return "edge type counts do not add up to edgeNum";

    // Edges (label, larger, smaller), ascending by (smaller, label, larger);
    // the incident-edge lists exactly what walking the edges in order gives,
    // each edge appended to its larger and then to its smaller endpoint; and
    // the edges' types counted into the edge types.
    // The lists lie back to back from nodeAdjAr[0]: next[v] is where vertex
    // v's next entry must be, up to the start of vertex v + 1's list.
    const size_t need = 2 * static_cast<size_t>(N) + 1 + static_cast<size_t>(T);
    if (work.size() < need) work.resize(need);
    int32_t* __restrict next = work.data();
    int32_t* __restrict end = next + N;
    int32_t* __restrict cnt = end + N + 1;
    const int32_t* __restrict deg = r.nodeDegAr;
    const int32_t* __restrict lbs = r.nodeLbAr;
    const int32_t* __restrict adj = N > 0 ? r.nodeAdjAr[0] : nullptr;
    int32_t at = 0;
    for (int32_t v = 0; v < N; ++v) {
        if (r.nodeAdjAr[v] != adj + at) return "incident-edge lists not back to back";
        next[v] = at;
        at += deg[v];
        end[v] = at;
    }
    std::fill_n(cnt, T, 0);
    const int32_t* __restrict types = r.edgeTypeAr;
    int32_t ps = -1, plb = 0, pl = 0, lastType = 0, frStart = 0;
    for (int32_t e = 0; e < E; ++e) {
        const int32_t* x = r.edgeAr + 3 * e;
        const int32_t lb = x[0], l = x[1], s = x[2];
        if (s < 0 || s > l || l >= N) return "edge endpoint out of range";
        if (s < ps || (s == ps && (lb < plb || (lb == plb && l < pl))))
            return "edges not in canonical order";
        ps = s, plb = lb, pl = l;
        if (next[l] >= end[l] || adj[next[l]] != e)
            return "incident-edge lists do not match the edges";
        ++next[l];
        if (next[s] >= end[s] || adj[next[s]] != e)
            return "incident-edge lists do not match the edges";
        ++next[s];
        // The edges' frLb (their smaller endpoint's label) never decreases,
        // so the types that can match start at a point that only moves on.
        const int32_t fr = lbs[s], to = lbs[l];
        if (frStart < T && types[3 * frStart] < fr) {
            while (frStart < T && types[3 * frStart] < fr)
                ++frStart;
            lastType = frStart;
        }
        const int32_t* last = types + 3 * lastType;
        if (lastType >= T || last[0] != fr || last[1] != lb || last[2] != to) {
            lastType = -1;
            for (int32_t t = frStart; t < T && types[3 * t] == fr; ++t)
                if (types[3 * t + 1] == lb && types[3 * t + 2] == to) {
                    lastType = t;
                    break;
                }
            if (lastType < 0) return "an edge's type is missing from the edge types";
        }
        ++cnt[lastType];
    }
    for (int32_t t = 0; t < T; ++t)
        if (cnt[t] != r.edgeTypeCntAr[t]) return "edge type counts do not match the edges";
    return nullptr;
}

namespace {

// One graph block: blockBytes, T, G, N, E, then the arrays in file order.
// The record, its incident-list pointers and its arrays are one run.
GraphRecord* Loader::readGraphBlock() {
    int32_t head[kBlockHeadValues];
    if (!reader.getArray(head, kBlockHeadValues)) {
        truncated();
        return nullptr;
    }
    const int32_t blockBytes = head[0], T = head[1], G = head[2], N = head[3], E = head[4];
    if (T < 0 || G < 0 || N < 0 || E < 0) {
        fail("negative count in block (T %d, G %d, N %d, E %d)", T, G, N, E);
        return nullptr;
    }
    if (blockBytes != blockBytesOf(T, G, N, E)) {
        fail("blockBytes %d does not match T %d, G %d, N %d, E %d", blockBytes, T, G, N, E);
        return nullptr;
    }
    const int64_t values = blockArrayValues(T, G, N, E);
    if (!fitsInFile(static_cast<uint64_t>(values), "graph block")) return nullptr;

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

    const BlockArrays at = blockArrays(T, G, N, E);
    rec->edgeTypeNum = T;
    rec->edgeTypeAr = ar + at.edgeTypeAr;
    rec->edgeTypeCntAr = ar + at.edgeTypeCntAr;
    rec->lbGroupNum = G;
    rec->lbGroupLbAr = ar + at.lbGroupLbAr;
    rec->lbGroupStartAr = ar + at.lbGroupStartAr;
    rec->nodeNum = N;
    rec->nodeLbAr = ar + at.nodeLbAr;
    rec->nodeDegAr = ar + at.nodeDegAr;
    int32_t* lists = ar + at.incidentLists;
    rec->edgeNum = E;
    rec->edgeAr = ar + at.edgeAr;
    // Pointers are set only as far as the degrees stay within the 2E slots.
    int64_t used = 0;
    for (int32_t v = 0; v < N; ++v) {
        rec->nodeAdjAr[v] = lists + std::min<int64_t>(used, 2 * static_cast<int64_t>(E));
        if (rec->nodeDegAr[v] > 0) used += rec->nodeDegAr[v];
    }
    if (deep)
        if (const char* problem = graphRecordProblem(*rec, work)) {
            fail("%s", problem);
            return nullptr;
        }
    return rec;
}

// A list of n graph ids (posting list or feature graph list).
int32_t* Loader::readIdList(int32_t n, const char* what) {
    if (n > index.databaseSize) {
        fail("%s of %d ids, more than databaseSize %d", what, n, index.databaseSize);
        return nullptr;
    }
    if (!fitsInFile(static_cast<uint64_t>(n), what)) return nullptr;
    int32_t* list = takeListArray(indexPool, n);
    if (isHeapList(n)) index.heapArrays.push_back(list);
    if (!reader.getArray(list, static_cast<size_t>(n))) {
        truncated();
        return nullptr;
    }
    int32_t prev = -1;
    int64_t at = 0;
    if (deep && !checkIds(list, n, prev, at, what)) return nullptr;
    return list;
}

// A fault that two good files give when they do not belong together: the
// message says so.
bool Loader::pairMismatch() {
    error->what += " (the two files come from different OVindex runs, or are swapped)";
    return false;
}

// The first five values of a graph file are a graph block's byte count and
// the four counts it is made of. An overlay file can meet that rule by
// chance, so it only explains an overlay file that failed.
bool Loader::startsWithGraphBlock() {
    reader.ensure(kBlockHeadValues);
    if (reader.remaining() < static_cast<size_t>(kBlockHeadValues)) return false;
    const int32_t* h = reader.cursor;
    return h[1] >= 0 && h[2] >= 0 && h[3] >= 0 && h[4] >= 0 &&
           h[0] == blockBytesOf(h[1], h[2], h[3], h[4]);
}

bool Loader::looksLikeGraphFile() const {
    const int32_t* h = firstValues;
    return firstCount == kBlockHeadValues && h[1] >= 0 && h[2] >= 0 && h[3] >= 0 && h[4] >= 0 &&
           h[0] == blockBytesOf(h[1], h[2], h[3], h[4]);
}

bool Loader::overlayFile(const char* p) {
    if (overlaySections(p)) return true;
    if (error && error->kind != ErrorKind::io && looksLikeGraphFile()) return pairMismatch();
    return false;
}

bool Loader::atEnd(const char* what) {
    if (reader.exhausted()) return true;
    return fail("data after %s", what);
}

// How many nodes ahead the overlay rows' lookups are fetched.
constexpr int32_t kRowsAhead = 8;

// Fetches the neighbour labels and named edges of the rows of node, node + 1,
// ... up to upTo that lie in the buffer from at on; node and at move past them.
void Loader::prefetchRows(int32_t& node, const int32_t*& at, int32_t upTo,
                          int32_t OVnodeNum) const {
    for (; node < upTo && node < OVnodeNum; ++node) {
        const size_t d = static_cast<size_t>(OVnodeDegAr[static_cast<size_t>(node)]);
        if (static_cast<size_t>(reader.end - at) < kRowsPerEntry * d) return;
        const int32_t *to = at + d, *num = at + 3 * d;
        for (size_t i = 0; i < d; ++i) {
            if (to[i] >= 0 && static_cast<size_t>(to[i]) < OVnodeLbAr.size())
                __builtin_prefetch(OVnodeLbAr.data() + to[i]);
            if (num[i] >= 0 && static_cast<size_t>(num[i]) < overlayEdges.capacity())
                __builtin_prefetch(overlayEdges.data() + num[i]);
        }
        at += kRowsPerEntry * d;
    }
}

// The overlay adjacency, row by row: neighbours are nodes other than the row's own, rows
// are in row order, and the edge numbers are those the writer hands out: in
// ascending node and row order at the lower endpoint, repeated (with the same
// label and weight) at the higher one, -1 for an edge of frequency 0.
bool Loader::overlayRows(int32_t OVnodeNum, uint64_t degSum) {
    section = sectionName(IndexSection::overlayAdjacency);
    if (!fitsInFile(kRowsPerEntry * degSum, "overlay rows")) return false;
    if (!deep) return skip(kRowsPerEntry * degSum);
    overlayEdges.clear();
    overlayEdges.reserve(static_cast<size_t>(degSum / 2));
    adviseHugePages(overlayEdges.data(), overlayEdges.capacity() * sizeof(OverlayEdge));
    int64_t minusLow = 0, minusHigh = 0, claims = 0, numbered = 0;
    // The rows of the nodes a few ahead, where they already lie in the
    // buffer: the neighbours' labels and the edges they name are fetched
    // before they are compared.
    int32_t ahead = 0;
    const int32_t* aheadAt = nullptr;
    const int32_t* expected = nullptr; // where the next rows lie unless the buffer moved
    for (int32_t n = 0; n < OVnodeNum; ++n) {
        const size_t d = static_cast<size_t>(OVnodeDegAr[static_cast<size_t>(n)]);
        // The four rows are checked where they lie in the buffer, unless
        // they are too long for it.
        const size_t values = kRowsPerEntry * d;
        const int32_t* lb;
        if (values <= kIoBufferBytes / 4) {
            reader.ensure(values);
            if (reader.remaining() < values) return truncated();
            lb = reader.cursor;
            reader.cursor += values;
            if (lb != expected || ahead <= n) {
                ahead = n;
                aheadAt = lb;
            }
            expected = lb + values;
            prefetchRows(ahead, aheadAt, n + kRowsAhead, OVnodeNum);
        } else {
            rows.resize(values);
            if (!reader.getArray(rows.data(), values)) return truncated();
            lb = rows.data();
            expected = nullptr;
        }
        const int32_t *to = lb + d, *wei = to + d, *num = wei + d;
        int32_t pnl = 0; // the label of the previous entry's neighbour
        for (size_t i = 0; i < d; ++i) {
            const int32_t m = to[i];
            if (m < 0 || m >= OVnodeNum || m == n)
                return fail("node %d entry %zu: neighbour %d is not another node of 0..%d", n, i, m,
                            OVnodeNum - 1);
            if (wei[i] < 0) return fail("node %d entry %zu: negative weight %d", n, i, wei[i]);
            const int32_t nl = OVnodeLbAr[static_cast<size_t>(m)];
            if (i > 0) {
                if (lb[i] < lb[i - 1] || (lb[i] == lb[i - 1] && nl < pnl) ||
                    (lb[i] == lb[i - 1] && nl == pnl && wei[i] > wei[i - 1]))
                    return fail("node %d entry %zu out of row order", n, i);
            }
            pnl = nl;
            if (m > n) {
                const auto k = static_cast<int64_t>(overlayEdges.size());
                if (num[i] != -1 && num[i] != k)
                    return fail("node %d entry %zu: edge number %d where %lld is next", n, i,
                                num[i], static_cast<long long>(k));
                overlayEdges.push_back({n, m, lb[i], wei[i], num[i] != -1, false});
                if (num[i] == -1)
                    ++minusLow;
                else
                    ++numbered;
            } else if (num[i] == -1) {
                ++minusHigh;
            } else {
                OverlayEdge* e = num[i] >= 0 && num[i] < static_cast<int64_t>(overlayEdges.size())
                                     ? &overlayEdges[static_cast<size_t>(num[i])]
                                     : nullptr;
                if (!e || !e->numbered || e->claimed || e->lo != m || e->hi != n ||
                    e->edgeLb != lb[i] || e->weight != wei[i])
                    return fail("node %d entry %zu: edge number %d does not name this edge at "
                                "node %d",
                                n, i, num[i], m);
                e->claimed = true;
                ++claims;
            }
        }
    }
    if (claims != numbered || minusLow != minusHigh)
        return fail("edges listed at only one endpoint");
    return true;
}

// The overlay edge lists: one frequency per edge number, 0 exactly for the edges that
// carry -1, then the ascending graph-id list of every other edge.
bool Loader::overlayLists() {
    section = sectionName(IndexSection::overlayEdgeLists);
    int32_t totalOVedge;
    if (!getCount(totalOVedge, "totalOVedge")) return false;
    if (!deep) {
        uint64_t freqSum;
        return sumCounts(static_cast<uint64_t>(totalOVedge), freqSum, "edge frequency") &&
               fitsInFile(freqSum, "overlay edge lists") && skip(freqSum);
    }
    if (static_cast<size_t>(totalOVedge) != overlayEdges.size())
        return fail("totalOVedge %d, but the adjacency rows number %zu edges", totalOVedge,
                    overlayEdges.size());
    if (!getCounts(counts, totalOVedge, "edge frequency")) return false;
    uint64_t freqSum = 0;
    for (size_t k = 0; k < counts.size(); ++k) {
        const int32_t f = counts[k];
        const OverlayEdge& e = overlayEdges[k];
        if (e.numbered ? f < 1 || f > index.databaseSize || f != e.weight : f != 0)
            return fail("edge %zu: frequency %d does not fit its entries (weight %d, number %s)", k,
                        f, e.weight, e.numbered ? "given" : "-1");
        freqSum += static_cast<uint64_t>(f);
    }
    if (!fitsInFile(freqSum, "overlay edge lists")) return false;
    for (size_t k = 0; k < counts.size(); ++k) {
        section = "overlay edge";
        sectionNum = static_cast<int64_t>(k);
        if (!scanIds(counts[k], "graph-id list")) return false;
    }
    sectionNum = -1;
    return true;
}

// The edge-type table: bucket records in ascending bucket order, each entry in the
// bucket its labels hash to, unikEdgeNum entries in all, no type twice.
bool Loader::typeTable() {
    section = sectionName(IndexSection::edgeTypeTable);
    index.typeHeads.assign(kBucketNum, nullptr);
    if (!getCount(index.unikEdgeNum, "unikEdgeNum")) return false;
    if (!fitsInFile(kTypeEntryValues * static_cast<uint64_t>(index.unikEdgeNum) + 1,
                    "edge-type entries"))
        return false;
    typeByIdx.clear();
    int32_t created = 0, lastBucket = -1;
    for (;;) {
        int32_t b, k;
        if (!get(b)) return false;
        if (b == kEndMark) break;
        if (b < 0 || b >= kBucketNum || b <= lastBucket)
            return fail("bucket %d out of range or out of order", b);
        if (!get(k)) return false;
        if (k < 1 || k > index.unikEdgeNum - created)
            return fail("bucket %d: chain length %d does not fit unikEdgeNum %d", b, k,
                        index.unikEdgeNum);
        auto* entries =
            static_cast<QueryTypeEntry*>(take(static_cast<size_t>(k) * sizeof(QueryTypeEntry)));
        for (int32_t i = 0; i < k; ++i) {
            int32_t v[kTypeEntryValues]; // the labels; the overlay maxima are only checked
            if (!reader.getArray(v, kTypeEntryValues)) return truncated();
            if (bucketOf(v[kTypeFrLb], v[kTypeEdgeLb], v[kTypeToLb]) != b)
                return fail("type (%d, %d, %d) does not belong in bucket %d", v[kTypeFrLb],
                            v[kTypeEdgeLb], v[kTypeToLb], b);
            if (deep) {
                if (v[kTypeFrLb] > v[kTypeToLb])
                    return fail("type (%d, %d, %d): frLb above toLb", v[kTypeFrLb], v[kTypeEdgeLb],
                                v[kTypeToLb]);
                // The heaviest overlay edge of the type starts at a node of label frLb.
                if (v[kTypeMaxWei] < 0 ||
                    (v[kTypeMaxWei] > 0 &&
                     (v[kTypeMaxFrNode] < 0 ||
                      static_cast<size_t>(v[kTypeMaxFrNode]) >= OVnodeLbAr.size() ||
                      OVnodeLbAr[static_cast<size_t>(v[kTypeMaxFrNode])] != v[kTypeFrLb])))
                    return fail("type (%d, %d, %d): maxOVedgeWei %d at node %d does not fit the "
                                "overlay graph",
                                v[kTypeFrLb], v[kTypeEdgeLb], v[kTypeToLb], v[kTypeMaxWei],
                                v[kTypeMaxFrNode]);
            }
            entries[i] = {v[kTypeFrLb], v[kTypeEdgeLb], v[kTypeToLb], created++,
                          i + 1 < k ? &entries[i + 1] : nullptr};
            typeByIdx.push_back(&entries[i]);
        }
        index.typeHeads[static_cast<size_t>(b)] = entries;
        lastBucket = b;
    }
    if (created != index.unikEdgeNum)
        return fail("%d entries, but unikEdgeNum is %d", created, index.unikEdgeNum);
    if (deep) {
        // Equal types hash to one bucket, so a repeated type sits in one chain.
        for (const QueryTypeEntry* head : index.typeHeads) {
            if (!head || !head->nextEntry) continue;
            std::vector<std::array<int32_t, 3>> chain;
            for (const QueryTypeEntry* e = head; e; e = e->nextEntry)
                chain.push_back({e->frLb, e->edgeLb, e->toLb});
            std::sort(chain.begin(), chain.end());
            const auto dup = std::adjacent_find(chain.begin(), chain.end());
            if (dup != chain.end())
                return fail("type (%d, %d, %d) listed twice", (*dup)[0], (*dup)[1], (*dup)[2]);
        }
    }
    return true;
}

bool Loader::overlaySections(const char* p) {
    idxPath = p;
    if (!open(p)) return false;
    int32_t OVnodeNum;
    uint64_t degSum = 0;

    section = sectionName(IndexSection::header);
    if (!getCount(index.databaseSize, "databaseSize") || !getCount(OVnodeNum, "OVnodeNum"))
        return false;
    if (deep) {
        if (!fitsInFile(2 * static_cast<uint64_t>(OVnodeNum), "node arrays") ||
            !getCounts(OVnodeDegAr, OVnodeNum, "node degree"))
            return false;
        OVnodeLbAr.resize(static_cast<size_t>(OVnodeNum));
        if (!reader.getArray(OVnodeLbAr.data(), OVnodeLbAr.size())) return truncated();
        for (int32_t d : OVnodeDegAr)
            degSum += static_cast<uint64_t>(d);
    } else if (!sumCounts(static_cast<uint64_t>(OVnodeNum), degSum, "node degree") ||
               !skip(static_cast<uint64_t>(OVnodeNum))) {
        return false;
    }

    // The adjacency and the edge lists hold the overlay graph, which no query stage reads.
    if (!overlayRows(OVnodeNum, degSum) || !overlayLists()) return false;
    // Released, not only emptied (`= {}` keeps the capacity): the records
    // read next need the room.
    std::vector<OverlayEdge>().swap(overlayEdges);
    for (std::vector<int32_t>* v : {&rows, &counts, &OVnodeDegAr})
        std::vector<int32_t>().swap(*v);

    section = sectionName(IndexSection::features);
    if (!getCount(index.featCap, "featCap") || !getCount(avgEdgeNum, "avgEdgeNum")) return false;
    for (;;) {
        reader.ensure(1);
        if (reader.remaining() == 0) return truncated();
        if (*reader.cursor == kEndMark) {
            ++reader.cursor;
            sectionNum = -1;
            break;
        }
        section = "FG feature";
        sectionNum = index.FGfeatNum;
        if (deep && index.FGfeatNum == index.featCap)
            return fail("more features than featCap %d", index.featCap);
        GraphRecord* rec = readGraphBlock();
        int32_t support;
        if (!rec || !getCount(support, "support")) return false;
        int32_t* gids = readIdList(support, "graph list");
        if (!gids) return false;
        index.FGfeatRecAr.push_back(rec);
        index.FGfeatGidAar.push_back(gids);
        index.FGfeatSupAr.push_back(support);
        ++index.FGfeatNum;
    }

    if (!typeTable()) return false;
    std::vector<int32_t>().swap(OVnodeLbAr);

    section = sectionName(IndexSection::postingLists);
    const auto typeNum = static_cast<size_t>(index.unikEdgeNum);
    if (!fitsInFile(typeNum, "graphCnt array")) return false;
    index.typeGraphCntAr.resize(typeNum);
    index.typePostingAar.resize(typeNum);
    if (!reader.getArray(index.typeGraphCntAr.data(), typeNum)) return truncated();
    for (size_t m = 0; m < typeNum; ++m) {
        if (index.typeGraphCntAr[m] < 0)
            return fail("negative graphCnt %d of type %zu", index.typeGraphCntAr[m], m);
        index.typePostingAar[m] = readIdList(index.typeGraphCntAr[m], "posting list");
        if (!index.typePostingAar[m]) return false;
    }
    if (!atEnd("the last posting list")) return false;
    return close();
}

bool Loader::graphFile(const char* p) {
    if (!open(p)) return false;
    section = "graph blocks";
    if (!fitsInFile(6 * static_cast<uint64_t>(index.databaseSize), "databaseSize blocks"))
        return !error || pairMismatch();
    index.graphTable.reserve(static_cast<size_t>(index.databaseSize));
    adviseHugePages(index.graphTable.data(), index.graphTable.capacity() * sizeof(GraphRecord*));
    index.graphTable.assign(static_cast<size_t>(index.databaseSize), nullptr);
    index.graphEntries.clear();
    int64_t posting = 0; // in a good pair, the edge types of all the graphs
    for (int32_t c : index.typeGraphCntAr)
        posting += c;
    index.graphEntries.reserve(CandidateEntry::kHeaderWords *
                                   static_cast<size_t>(index.databaseSize) +
                               CandidateEntry::kTypeWords * static_cast<size_t>(posting));
    adviseHugePages(index.graphEntries.data(), index.graphEntries.capacity() * sizeof(int32_t));
    // Next position in each posting list: graph by graph, every edge type of
    // the graph must find the graph there.
    posted.assign(typeByIdx.size(), 0);
    for (int32_t d = 0; d < index.databaseSize; ++d) {
        section = "graph";
        sectionNum = d;
        // Ends cleanly after whole blocks: fewer graphs than the overlay file counts.
        if (reader.exhausted() && !reader.readFailure()) {
            fail("file ends early (truncated?): %d graph blocks, databaseSize %d", d,
                 index.databaseSize);
            error->kind = ErrorKind::truncated;
            return pairMismatch();
        }
        GraphRecord* rec = readGraphBlock();
        if (!rec) return false;
        index.graphTable[static_cast<size_t>(d)] = rec;
        index.labelVertices.add(*rec);
        if (!postedUnderItsTypes(d, *rec)) return pairMismatch();
    }
    section = "end of file";
    sectionNum = -1;
    if (!reader.exhausted() && startsWithGraphBlock())
        return fail("data after the last of databaseSize %d graph blocks: more graph blocks",
                    index.databaseSize) ||
               pairMismatch();
    if (!atEnd("the last of databaseSize graph blocks")) return false;
    return close();
}

// Graph d must be the next id of the posting list of each of its edge types.
// A posting list that holds an id before d that its graph did not claim
// names a graph without the type. The graph's candidate-index entry is made
// on the way (without the deep checks too: the candidate index needs it).
bool Loader::postedUnderItsTypes(int32_t d, const GraphRecord& r) {
    edgeSum += r.edgeNum;
    std::vector<int32_t>& entries = index.graphEntries;
    const size_t at = entries.size();
    entries.resize(at + CandidateEntry::words(r.edgeTypeNum));
    int32_t* const head = entries.data() + at;
    head[CandidateEntry::kGraph] = d;
    head[CandidateEntry::kNodeNum] = r.nodeNum;
    head[CandidateEntry::kEdgeNum] = r.edgeNum;
    head[CandidateEntry::kTypeNum] = r.edgeTypeNum;
    int32_t* const rows = head + CandidateEntry::kHeaderWords;
    for (int32_t t = 0; t < r.edgeTypeNum; ++t) {
        const int32_t* x = r.edgeTypeAr + 3 * t;
        const QueryTypeEntry* e = index.find(x[0], x[1], x[2]);
        if (!e)
            return fail("edge type (%d, %d, %d) is not in the edge-type table", x[0], x[1], x[2]);
        // Inserted in ascending typeIdx; a graph's types have distinct ones.
        int32_t j = CandidateEntry::kTypeWords * t;
        for (; j > 0 && rows[j - CandidateEntry::kTypeWords] > e->typeIdx;
             j -= CandidateEntry::kTypeWords) {
            rows[j] = rows[j - CandidateEntry::kTypeWords];
            rows[j + 1] = rows[j - CandidateEntry::kTypeWords + 1];
        }
        rows[j] = e->typeIdx;
        rows[j + 1] = r.edgeTypeCntAr[t];
        if (!deep) continue;
        const auto m = static_cast<size_t>(e->typeIdx);
        int32_t& next = posted[m];
        const int32_t* list = index.typePostingAar[m];
        if (next < index.typeGraphCntAr[m] && list[next] < d) return postingWithoutType(m);
        if (next == index.typeGraphCntAr[m] || list[next] != d)
            return fail("missing from the posting list of its edge type (%d, %d, %d)", x[0], x[1],
                        x[2]);
        ++next;
    }
    return true;
}

bool Loader::postingWithoutType(size_t m) {
    const QueryTypeEntry& t = *typeByIdx[m];
    path = idxPath;
    section = sectionName(IndexSection::postingLists);
    sectionNum = -1;
    return fail("posting list of type (%d, %d, %d) holds graph %d, which has no such edge", t.frLb,
                t.edgeLb, t.toLb, index.typePostingAar[m][posted[m]]);
}

bool Loader::acrossFiles() {
    if (!deep) return true;
    for (size_t m = 0; m < typeByIdx.size(); ++m)
        if (posted[m] != index.typeGraphCntAr[m]) return postingWithoutType(m) || pairMismatch();
    path = idxPath;
    section = sectionName(IndexSection::features);
    if (index.databaseSize > 0 && edgeSum / index.databaseSize != avgEdgeNum)
        return fail("avgEdgeNum %d, but the graph file has %lld edges in %d graphs", avgEdgeNum,
                    static_cast<long long>(edgeSum), index.databaseSize) ||
               pairMismatch();
    return true;
}

} // namespace

MaybeError readQueryIndex(QueryIndex& index, IndexFileReader& reader, ChunkPool& indexPool,
                          const char* idxPath, const char* idbPath, bool deepChecks) {
    MaybeError error;
    Loader loader(index, reader, indexPool, error, deepChecks);
    try {
        if (loader.overlayFile(idxPath) && loader.graphFile(idbPath)) loader.acrossFiles();
    } catch (const ErrorException& e) {
        error = e.error; // the heap exhausted
    }
    reader.close();
    return error;
}

MaybeError readQueryIndex(QueryIndex& index, IndexFileReader& reader, ChunkPool& indexPool,
                          const IndexFileBytes& idx, const IndexFileBytes& idb) {
    MaybeError error;
    Loader loader(index, reader, indexPool, error, true);
    try {
        loader.readFromMemory(idx.bytes);
        if (loader.overlayFile(idx.name.c_str())) {
            loader.readFromMemory(idb.bytes);
            if (loader.graphFile(idb.name.c_str())) loader.acrossFiles();
        }
    } catch (const ErrorException& e) {
        error = e.error; // the heap exhausted
    }
    reader.close();
    return error;
}

} // namespace ov
