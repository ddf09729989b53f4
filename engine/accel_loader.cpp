#include "engine/accel_loader.h"

#include "common/accel_format.h"
#include "common/file_io.h"
#include "common/parallel_parts.h"
#include "engine/accel_search.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <latch>
#include <optional>

namespace ov {

namespace {

// Both halves pass through uint32_t first, or a negative lo would sign-extend over the upper half:
// lo = -1, hi = 1 gives 0x1FFFFFFFF.
uint64_t joinWords(int32_t lo, int32_t hi) {
    return static_cast<uint64_t>(static_cast<uint32_t>(lo)) |
           (static_cast<uint64_t>(static_cast<uint32_t>(hi)) << 32);
}

MaybeError failWith(const char* path, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
MaybeError failWith(const char* path, const char* fmt, ...) {
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    return formatError(path, "acceleration file", -1, 0, text);
}

// Whether the graph of entry c can be contained in the graph of entry p by
// the counts alone: no more vertices, edges or edges of any type, and a
// smaller size (fewer edges, or as many with fewer vertices).
bool canBeChild(CandidateEntry c, CandidateEntry p) {
    // Refusing equal size makes the relation strict: no graph is its own child, and no chain of
    // children leads back to its start.
    if (c.nodeNum() > p.nodeNum() || c.edgeNum() > p.edgeNum() ||
        (c.edgeNum() == p.edgeNum() && c.nodeNum() == p.nodeNum()))
        return false;
    // One merge pass, which relies on both entries listing their types in ascending order, so j
    // never moves back. With c holding types 2 and 5 and p holding 2, 3 and 5, j stops at 2, skips
    // 3 and matches 5; a type 4 in c would stop at 5 and fail.
    int32_t j = 0;
    for (int32_t i = 0; i < c.typeNum(); ++i) {
        const int32_t t = c.typeIdx(i);
        while (j < p.typeNum() && p.typeIdx(j) < t)
            ++j;
        if (j == p.typeNum() || p.typeIdx(j) != t || p.edgesOfType(j) < c.edgesOfType(i))
            return false;
    }
    return true;
}

// Necessary for isomorphism but no proof of it. typeNum is compared first, so one index serves
// both entries.
bool sameCounts(CandidateEntry a, CandidateEntry b) {
    if (a.nodeNum() != b.nodeNum() || a.edgeNum() != b.edgeNum() || a.typeNum() != b.typeNum())
        return false;
    for (int32_t j = 0; j < a.typeNum(); ++j)
        if (a.typeIdx(j) != b.typeIdx(j) || a.edgesOfType(j) != b.edgesOfType(j)) return false;
    return true;
}

// How many children ahead the checks of the order fetch a child's data.
constexpr int64_t kPrefetchChildren = 32;
// How many graphs ahead they fetch a graph's own entry.
constexpr int32_t kPrefetchGraphs = 8;
// How many graphs the checks take at a time.
constexpr int32_t kPieceGraphs = 1 << 14;

// One bit per graph, set for the graphs that rep names as their own
// representative: a lookup that stays in the cache, unlike rep itself.
class RepBits {
  public:
    RepBits(const int32_t* rep, int32_t n) : bits((static_cast<size_t>(n) + 63) / 64, 0) {
        for (int32_t g = 0; g < n; ++g)
            if (rep[g] == g) bits[static_cast<size_t>(g) >> 6] |= uint64_t{1} << (g & 63);
    }
    // g must lie in 0..n-1.
    bool has(int32_t g) const { return bits[static_cast<size_t>(g) >> 6] >> (g & 63) & 1; }

  private:
    std::vector<uint64_t> bits;
};

// canBeChild for the children of one parent at a time, with the parent's
// edges per type looked up by type instead of merged: the same answer for
// entries whose types ascend, as the candidate index's do.
class ParentTypes {
  public:
    // For entries whose type indexes lie in 0..typeNum-1.
    explicit ParentTypes(int32_t typeNum)
        : edges(static_cast<size_t>(std::max(typeNum, 0))),
          owner(static_cast<size_t>(std::max(typeNum, 0)), -1) {}
    void set(CandidateEntry p, int32_t g) {
        parent = g;
        fits = true;
        for (int32_t j = 0; j < p.typeNum(); ++j) {
            const int32_t t = p.typeIdx(j);
            fits =
                fits && static_cast<uint32_t>(t) < edges.size() && (j == 0 || t > p.typeIdx(j - 1));
            if (!fits) return;
            edges[static_cast<size_t>(t)] = p.edgesOfType(j);
            owner[static_cast<size_t>(t)] = g;
        }
    }
    bool canBeChild(CandidateEntry c, CandidateEntry p) const {
        if (!fits) return ov::canBeChild(c, p);
        if (c.nodeNum() > p.nodeNum() || c.edgeNum() > p.edgeNum() ||
            (c.edgeNum() == p.edgeNum() && c.nodeNum() == p.nodeNum()))
            return false;
        for (int32_t i = 0; i < c.typeNum(); ++i) {
            const int32_t t = c.typeIdx(i);
            if (static_cast<uint32_t>(t) >= edges.size() || (i > 0 && t <= c.typeIdx(i - 1)))
                return ov::canBeChild(c, p);
            if (owner[static_cast<size_t>(t)] != parent ||
                edges[static_cast<size_t>(t)] < c.edgesOfType(i))
                return false;
        }
        return true;
    }

  private:
    std::vector<int32_t> edges, owner; // per type: the parent's edges of it, whose they are
    int32_t parent = -1;
    bool fits = false; // the parent's types ascend within 0..typeNum-1
};

// The checks of the order of n graphs that rep, childCnt and the childNum
// values of child give (see loadAccel), against the entries of h, over any
// range of graphs: a range is checked graph by graph in id order, and the
// first fault of the first range with one is the first fault of the whole.
class OrderCheck {
  public:
    OrderCheck(const char* path, int32_t n, int32_t childNum, const int32_t* rep,
               const int32_t* childCnt, const int32_t* child, const AccelHierarchy& h,
               int32_t typeNum)
        : path(path), n(n), childNum(childNum), rep(rep), childCnt(childCnt), child(child), h(h),
          isRep(rep, n), typeNum(typeNum) {}

    // The first fault of the graphs from, .., to - 1, whose children start
    // at child + at.
    MaybeError range(int32_t from, int32_t to, int64_t at) const;

  private:
    // Graph g's child count k does not fit the list, at values of it used.
    MaybeError countFault(int32_t g, int32_t k, int64_t at) const {
        return failWith(path, "graph %d: child count %d does not fit (%lld of %d used)", g, k,
                        static_cast<long long>(at), childNum);
    }

    const char* path;
    int32_t n, childNum;
    const int32_t *rep, *childCnt, *child;
    const AccelHierarchy& h;
    RepBits isRep;
    int32_t typeNum;
};

MaybeError OrderCheck::range(int32_t from, int32_t to, int64_t at) const {
    // A start outside the list comes from a bad count in an earlier piece,
    // which reports it first; this piece must not read from there.
    if (from < to && (at < 0 || at > childNum)) return countFault(from, childCnt[from], at);
    ParentTypes types(typeNum);
    for (int32_t g = from; g < to; ++g) {
        // The entry of a graph a little further on, if the checks read it.
        if (const int32_t f = g + kPrefetchGraphs; f < n && (childCnt[f] != 0 || rep[f] != f))
            h.prefetchEntry(f);
        const int32_t r = rep[g], k = childCnt[g];
        if (r < 0 || r > g || !isRep.has(r))
            return failWith(path,
                            "graph %d: representative %d is not a representative "
                            "at or below it",
                            g, r);
        if (k < 0 || k > childNum - at || (r != g && k != 0) || k > AccelSearch::kMaxChildren)
            return countFault(g, k, at);
        if (r != g) {
            if (!sameCounts(h.entry(g), h.entry(r)))
                return failWith(path,
                                "graph %d: differs in its counts from its "
                                "representative %d",
                                g, r);
            continue;
        }
        if (k == 0) continue;
        const CandidateEntry parent = h.entry(g);
        types.set(parent, g);
        const int32_t* kids = child + at;
        for (int32_t i = 0; i < k; ++i, ++at) {
            // The children lie anywhere below: where the entries of the
            // children a little further on lie, then the entries, are
            // fetched meanwhile.
            if (at + 2 * kPrefetchChildren < childNum)
                h.prefetchSlot(child[at + 2 * kPrefetchChildren]);
            if (at + kPrefetchChildren < childNum) h.prefetchEntry(child[at + kPrefetchChildren]);
            const int32_t c = kids[i];
            if (c < 0 || c >= n || !isRep.has(c) || (i > 0 && c <= kids[i - 1]))
                return failWith(path,
                                "graph %d: child %d is not an ascending "
                                "representative below %d",
                                g, c, n);
            if (!types.canBeChild(h.entry(c), parent))
                return failWith(path, "graph %d: child %d cannot be contained in it", g, c);
        }
    }
    return std::nullopt;
}

} // namespace

MaybeError readAccelValues(const char* path, std::vector<int32_t>& values, int32_t databaseSize) {
    using namespace accel;
    values.clear();
    InputFile in;
    if (MaybeError e = in.open(path)) return e;
    // The header first: its counts tell how long the file is, so that no
    // more than that is read (a device or a huge file is refused at once).
    int32_t header[kHeaderWords];
    const size_t got = in.read(header, sizeof header);
    if (in.failure()) return in.failure();
    const int64_t size = in.size(); // -1 for a stream
    if (got % 4 != 0 || (size >= 0 && size % 4 != 0))
        return failWith(path, "length %lld bytes is not a multiple of 4",
                        static_cast<long long>(size >= 0 ? size : static_cast<int64_t>(got)));
    for (size_t i = 0; i < got / 4; ++i)
        values.push_back(fromLittle(header[i]));
    if (got >= 8 && (values[kAtMagic] != kMagic || values[kAtVersion] != kVersion))
        return failWith(path, "not an acceleration file of this version (magic %d, version %d)",
                        values[kAtMagic], values[kAtVersion]);
    if (got < sizeof header) return std::nullopt; // loadAccel refuses it as too short
    const int32_t n = values[kAtDatabaseSize], childNum = values[kAtChildNum];
    if (n < 0 || childNum < 0) return std::nullopt;
    if (databaseSize >= 0 && n != databaseSize)
        return failWith(path,
                        "built for another index: %d graphs, the index has %d (the acceleration "
                        "file and the index pair come from different OVindex runs)",
                        n, databaseSize);
    const uint64_t want = fileValues(n, childNum);
    if (size >= 0 && static_cast<uint64_t>(size) / 4 != want)
        return failWith(path,
                        "holds %llu values, its counts (databaseSize %d, childNum %d) give %llu",
                        static_cast<unsigned long long>(size / 4), n, childNum,
                        static_cast<unsigned long long>(want));
    // Read in pieces as the data arrives: a stream that claims more than it
    // holds costs no more than it holds. A file's length is known (and
    // matches its counts): its room is made at once.
    constexpr size_t kPieceValues = size_t{1} << 18;
    if (size >= 0) values.reserve(static_cast<size_t>(want));
    while (values.size() < want) {
        const size_t have = values.size();
        const size_t take = static_cast<size_t>(std::min<uint64_t>(kPieceValues, want - have));
        values.resize(have + take);
        const size_t bytes = in.read(values.data() + have, take * 4);
        if (in.failure()) return in.failure();
        values.resize(have + bytes / 4);
        for (size_t i = have; i < values.size(); ++i)
            values[i] = fromLittle(values[i]);
        if (bytes % 4 != 0)
            return failWith(path, "length %zu bytes is not a multiple of 4",
                            values.size() * 4 + bytes % 4);
        if (bytes < take * 4) break; // short: loadAccel names the counts
    }
    if (values.size() == want && !in.endsHere())
        return failWith(path,
                        "holds more than the %llu values its counts (databaseSize %d, "
                        "childNum %d) give",
                        static_cast<unsigned long long>(want), n, childNum);
    if (in.failure()) return in.failure();
    return std::nullopt;
}

MaybeError loadAccel(const std::vector<int32_t>& v, const QueryIndex& index,
                     const CandidateIndex& candidates, const char* path, AccelHierarchy& h) {
    using namespace accel;
    if (v.size() < static_cast<size_t>(kHeaderWords + kChecksumWords))
        return failWith(path, "%zu values, too short for the header", v.size());
    if (v[kAtMagic] != kMagic || v[kAtVersion] != kVersion)
        return failWith(path,
                        "not an acceleration file of this version (magic %d, "
                        "version %d)",
                        v[kAtMagic], v[kAtVersion]);
    const int32_t n = v[kAtDatabaseSize], childNum = v[kAtChildNum];
    if (n < 0 || childNum < 0)
        return failWith(path, "negative count (databaseSize %d, childNum %d)", n, childNum);
    if (fileValues(n, childNum) != v.size())
        return failWith(
            path, "holds %zu values, its counts (databaseSize %d, childNum %d) give %llu", v.size(),
            n, childNum, static_cast<unsigned long long>(fileValues(n, childNum)));
    const size_t body = v.size() - kChecksumWords;
    if (wordChecksum(v.data(), body) != joinWords(v[body], v[body + 1]))
        return failWith(path, "checksum does not match (damaged file)");
    if (n != index.databaseSize || v[kAtUnikEdgeNum] != index.unikEdgeNum)
        return failWith(path,
                        "built for another index: %d graphs and %d edge types, the index has "
                        "%d and %d",
                        n, v[kAtUnikEdgeNum], index.databaseSize, index.unikEdgeNum);
    // The graph digest and the order read different data: the digest runs
    // on a thread of its own (which then helps with the checks), beside the
    // checks and, once they pass, the order's set-up; its fault is named
    // first, as when it came first.
    const int32_t* rep = v.data() + kHeaderWords;
    const int32_t* childCnt = rep + n;
    const int32_t* child = childCnt + n;
    uint64_t digest = 0;
    // The graphs in pieces that the threads take as they come, each with
    // where its children start.
    struct Piece {
        int32_t from, to;
        int64_t at;
        MaybeError fault;
        bool checked; // false after a check that threw
    };
    std::vector<Piece> pieces;
    int64_t at = 0;
    std::optional<OrderCheck> check;
    std::latch ready(1); // the pieces and the checks are set up
    std::atomic<size_t> next{0}, done{0};
    // Whatever ends a step, the other thread never waits for it forever: the
    // latch and the count of pieces done are counted down on the way out.
    struct CountDown {
        std::latch& l;
        ~CountDown() { l.count_down(); }
    };
    struct CountDone {
        std::atomic<size_t>& d;
        ~CountDone() {
            d.fetch_add(1);
            d.notify_all();
        }
    };
    auto setUp = [&] {
        const CountDown whenSetUp{ready};
        h.reset(candidates, n);
        check.emplace(path, n, childNum, rep, childCnt, child, h, index.unikEdgeNum);
        for (int32_t from = 0; from < n || pieces.empty();) {
            const int32_t to =
                static_cast<int32_t>(std::min<int64_t>(n, int64_t{from} + kPieceGraphs));
            pieces.push_back({from, to, at, std::nullopt, false});
            for (int32_t g = from; g < to; ++g)
                at += childCnt[g];
            from = to;
        }
    };
    auto checkPieces = [&] {
        ready.wait();
        if (!check) return; // the set-up threw
        for (size_t p; (p = next.fetch_add(1)) < pieces.size();) {
            const CountDone whenDone{done};
            pieces[p].fault = check->range(pieces[p].from, pieces[p].to, pieces[p].at);
            pieces[p].checked = true;
        }
    };
    MaybeError fault;
    runInParallel(2, [&](size_t part) {
        if (part == 1) {
            digest = graphTableDigest(index.graphTable);
            checkPieces();
            return;
        }
        setUp();
        checkPieces();
        // Pieces the other thread took may still be under way.
        for (size_t d; (d = done.load()) < pieces.size();)
            done.wait(d);
        for (const Piece& p : pieces)
            if (!p.checked || p.fault) { // (a check that threw is thrown after the join)
                fault = p.fault;
                return;
            }
        if (at != childNum) {
            fault = failWith(path, "child counts add up to %lld, the header says %d",
                             static_cast<long long>(at), childNum);
            return;
        }
        h.assign(rep, childCnt, child);
    });
    if (digest != joinWords(v[kAtDigestLo], v[kAtDigestHi]))
        return failWith(path, "built for another index: the graph digest differs (the "
                              "acceleration file and the index pair come from different OVindex "
                              "runs)");
    return fault;
}

} // namespace ov
