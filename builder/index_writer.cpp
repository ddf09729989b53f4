#include "builder/index_writer.h"

#include "common/index_format.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace ov {

namespace {

// An overlay entry is frequent when its edge lies in at least kFreqShare of
// the database graphs and in at most kMaxFreqForFeatures: those entries are
// the candidates for FG features, printed on the console and counted. The
// count sizes featCap, the capacity the query loader gives its feature
// tables, which is never below kMinFeatCap; above kFreqEntryWarn entries the
// console prints a memory warning, and the index is written all the same. The figures, like every
// console line, are part of OVindex's output.
constexpr double kFreqShare = 0.05;
constexpr int32_t kMaxFreqForFeatures = 1048576;
constexpr int32_t kFreqEntryWarn = 524288;
constexpr int32_t kMinFeatCap = 128;

void appendGraphBlock(BufferedFileWriter& w, const GraphRecord& r) {
    const int32_t T = r.edgeTypeNum, G = r.lbGroupNum, N = r.nodeNum, E = r.edgeNum;
    w.putInt(static_cast<int32_t>(blockBytesOf(T, G, N, E)));
    w.putInt(T);
    w.putInt(G);
    w.putInt(N);
    w.putInt(E);
    w.putArray(r.edgeTypeAr, 3 * static_cast<size_t>(T));
    w.putArray(r.edgeTypeCntAr, static_cast<size_t>(T));
    w.putArray(r.lbGroupLbAr, static_cast<size_t>(G));
    w.putArray(r.lbGroupStartAr, static_cast<size_t>(G) + 1);
    w.putArray(r.nodeLbAr, static_cast<size_t>(N));
    w.putArray(r.nodeDegAr, static_cast<size_t>(N));
    w.putArray(r.nodeAdjAr[0], 2 * static_cast<size_t>(E));
    w.putArray(r.edgeAr, 3 * static_cast<size_t>(E));
}

// Where one file goes: the file at path, or memory when bytes is given.
struct Output {
    const char* path;
    std::string* bytes = nullptr;
    char* data = nullptr;
    size_t size = 0;

    void open(BufferedFileWriter& w) {
        if (bytes)
            w.openMemory(&data, &size, path);
        else
            w.open(path);
    }
    // After the writer's close: the bytes moved to their string.
    void finish() {
        if (!bytes) return;
        bytes->assign(data, size);
        free(data);
        data = nullptr;
    }
    ~Output() { free(data); }
};

void writeGraphFile(IndexBuilder& b, Output& out) {
    BufferedFileWriter& w = b.writer;
    w.attach(b.ioBuffer);
    out.open(w);
    for (int32_t d = 0; d < b.databaseSize; ++d) {
        appendGraphBlock(w, *b.graphTable[static_cast<size_t>(d)]);
        w.flushCheck();
    }
    w.flushAll();
    w.close();
    out.finish();
}

// Overlay edges by frequency, in the console's classes: below 10, 10 to 99,
// 100 to 499, 500 to 999, 1,000 to 2,999, 3,000 and more.
struct Histogram {
    int32_t f0 = 0, f10 = 0, f100 = 0, f500 = 0, f1000 = 0, f3000 = 0;
    void count(int32_t f) {
        if (f < 10)
            ++f0;
        else if (f < 100)
            ++f10;
        else if (f < 500)
            ++f100;
        else if (f < 1000)
            ++f500;
        else if (f < 3000)
            ++f1000;
        else
            ++f3000;
    }
    int32_t sum() const { return f0 + f10 + f100 + f500 + f1000 + f3000; }
};

// The header, the overlay adjacency rows with the edge numbers and the overlay edge lists.
// Returns the number of frequent entries.
int32_t writeOverlay(IndexBuilder& b) {
    BufferedFileWriter& w = b.writer;
    OverlayGraph& ov = b.ov;
    w.putWordDirect(b.databaseSize);
    w.putWordDirect(ov.OVnodeNum);
    w.writeDirect(ov.OVnodeDegAr, static_cast<size_t>(ov.OVnodeNum));
    w.writeDirect(ov.OVnodeLbAr, static_cast<size_t>(ov.OVnodeNum));
    b.console.print("OVnodeNum: %d \n", ov.OVnodeNum);

    const int32_t freqThr = static_cast<int32_t>(b.databaseSize * kFreqShare);
    const size_t edgeCap = static_cast<size_t>(std::max(0, ov.totalE - ov.totalComE));
    std::vector<int32_t> freqAr;
    std::vector<int32_t*> listAr;
    freqAr.reserve(edgeCap);
    listAr.reserve(edgeCap);
    std::vector<int32_t> numbers;
    int32_t freqEntryNum = 0;
    Histogram hist;

    for (int32_t n = 0; n < ov.OVnodeNum; ++n) {
        const int32_t d = ov.OVnodeDegAr[n];
        numbers.resize(static_cast<size_t>(d));
        for (int32_t i = 0; i < d; ++i) {
            const int32_t f = ov.OVtoEdgeFreqAar[n][i];
            const int32_t m = ov.OVtoNodeAar[n][i];
            int32_t* p = ov.OVtoEdgeGidAar[n][i];
            if (freqThr <= f && f <= kMaxFreqForFeatures) {
                b.console.print("%d ", f);
                ++freqEntryNum;
            }
            if (f != 0 && n < m) {
                // The lower endpoint numbers the edge; the number waits in the
                // list's first slot until the higher endpoint reads it back.
                const int32_t e = static_cast<int32_t>(freqAr.size());
                freqAr.push_back(p[0]);
                listAr.push_back(p);
                p[0] = e;
                numbers[static_cast<size_t>(i)] = e;
                hist.count(f);
            } else if (f != 0) {
                const int32_t e = p[0];
                p[0] = freqAr[static_cast<size_t>(e)];
                freqAr[static_cast<size_t>(e)] = f;
                numbers[static_cast<size_t>(i)] = e;
            } else {
                numbers[static_cast<size_t>(i)] = -1;
                if (n < m) {
                    freqAr.push_back(0);
                    listAr.push_back(nullptr);
                }
            }
        }
        w.putArray(ov.OVtoEdgeLbAar[n], static_cast<size_t>(d));
        w.putArray(ov.OVtoNodeAar[n], static_cast<size_t>(d));
        w.putArray(ov.OVtoEdgeWeiAar[n], static_cast<size_t>(d));
        w.putArray(numbers.data(), static_cast<size_t>(d));
        w.flushCheck();
    }
    b.console.print("\n");

    const int32_t totalOVedge = static_cast<int32_t>(freqAr.size());
    w.putInt(totalOVedge);
    w.putArray(freqAr.data(), freqAr.size());
    for (size_t e = 0; e < freqAr.size(); ++e)
        if (freqAr[e] != 0) w.putArray(listAr[e], static_cast<size_t>(freqAr[e]));

    if (freqEntryNum > kFreqEntryWarn) b.console.print("Mem Error: too many freq edges \n");
    b.console.print("totalOVedge=%d, totalEdge=%d, totalCommonEdge=%d \n", totalOVedge, ov.totalE,
                    ov.totalComE);
    b.console.print("f0=%d, f10=%d, f100=%d, f500=%d, f1000=%d, f3000=%d \n", hist.f0, hist.f10,
                    hist.f100, hist.f500, hist.f1000, hist.f3000);
    b.console.print("totalOVedge=%d=%d \n", totalOVedge, hist.sum());
    return freqEntryNum;
}

// The edge-type table (bucket records) and the posting lists with their graph counts.
void writeEdgeTypes(IndexBuilder& b) {
    BufferedFileWriter& w = b.writer;
    std::vector<EdgeTypeEntry*> order;
    order.reserve(static_cast<size_t>(b.types.unikEdgeNum));
    w.putInt(b.types.unikEdgeNum);
    for (int32_t bucket = 0; bucket < kBucketNum; ++bucket) {
        EdgeTypeEntry* head = b.types.head(bucket);
        if (!head) continue;
        int32_t k = 0;
        for (EdgeTypeEntry* e = head; e; e = e->nextEntry)
            ++k;
        w.putInt(bucket);
        w.putInt(k);
        for (EdgeTypeEntry* e = head; e; e = e->nextEntry) {
            w.putInt(e->frLb);
            w.putInt(e->edgeLb);
            w.putInt(e->toLb);
            w.putInt(e->maxOVedgeWei);
            w.putInt(e->maxOVedgeFrNode);
            b.console.print("%d ", e->maxOVedgeWei);
            order.push_back(e);
            w.flushCheck();
        }
    }
    w.putInt(kEndMark);
    std::vector<int32_t> counts;
    counts.reserve(order.size());
    for (EdgeTypeEntry* e : order)
        counts.push_back(e->graphCnt);
    w.putArray(counts.data(), counts.size());
    w.flushCheck();
    b.console.print("\n");
    for (EdgeTypeEntry* e : order) {
        b.console.print("%d ", e->graphCnt);
        w.putArray(e->postingAr, static_cast<size_t>(e->graphCnt));
        b.types.releasePosting(*e);
    }
    b.console.print("\n");
}

void writeFiles(IndexBuilder& b, Output& idb, Output& idx) {
    writeGraphFile(b, idb);

    BufferedFileWriter& w = b.writer;
    w.attach(b.ioBuffer);
    idx.open(w);
    const int32_t freqEntryNum = writeOverlay(b);

    // No FG features: capacity, average edges per graph, end mark.
    w.putInt(std::max(kMinFeatCap, freqEntryNum));
    w.putInt(b.databaseSize > 0 ? b.ov.totalE / b.databaseSize : 0);
    b.console.print("FGfeatNum=%d \n", 0);
    w.putInt(kEndMark);

    // The overlay graph is written: its heap lists and blocks go before the
    // posting lists are written.
    b.lists.releaseHeapLists(b.ov);
    b.ov.releaseHeapBlocks();
    b.scratchPool.rewind();
    writeEdgeTypes(b);
    w.flushAll();
    w.close();
    idx.finish();
}

} // namespace

MaybeError writeIndex(IndexBuilder& b, const char* idbPath, const char* idxPath) {
    Output idb{idbPath}, idx{idxPath};
    try {
        writeFiles(b, idb, idx);
    } catch (const ErrorException& e) {
        return e.error;
    }
    return std::nullopt;
}

MaybeError writeIndexToMemory(IndexBuilder& b, std::string& idbBytes, std::string& idxBytes) {
    Output idb{"database.idb", &idbBytes}, idx{"database.idx", &idxBytes};
    try {
        writeFiles(b, idb, idx);
    } catch (const ErrorException& e) {
        return e.error;
    }
    return std::nullopt;
}

} // namespace ov
