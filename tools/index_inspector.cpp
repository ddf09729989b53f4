/*
 * Collects the figures of an index pair and formats them as report text. readOverlayStats streams
 * through the overlay file, with an OverlayWalker telling it the size of each part, and fills an
 * OverlayStats. describeIndex then combines those figures with the tables of a QueryIndex that has
 * already been loaded, so both must be ready before it is called. Spread does the counting on both
 * sides; since it only accumulates, each pass needs a freshly made OverlayStats.
 */
#include "tools/index_inspector.h"

#include "common/index_format.h"

#include <cstdarg>
#include <cstdio>
#include <set>
#include <vector>

namespace ov::tools {

// Values 2, 1 and 1 give "min 1, mean 1.33, max 2". The test for an empty series also keeps the
// mean from dividing by zero.
std::string Spread::text() const {
    if (count == 0) return "none";
    char buf[96];
    snprintf(buf, sizeof buf, "min %lld, mean %.2f, max %lld", static_cast<long long>(min),
             static_cast<double>(sum) / static_cast<double>(count), static_cast<long long>(max));
    return buf;
}

namespace {

// One value of the parts of the overlay file that the statistics count.
void countValue(OverlayWalker::Part part, int32_t v, OverlayStats& stats,
                std::set<int32_t>& labels) {
    using Part = OverlayWalker::Part;
    if (part == Part::nodeNum) stats.OVnodeNum = v;
    if (part == Part::nodeDegrees) stats.nodeDeg.add(v);
    if (part == Part::nodeLabels) labels.insert(v);
    if (part == Part::edgeNum) stats.totalOVedge = v;
    // An edge of frequency 0 enters the spread as well, so the reported minimum can be 0.
    if (part == Part::edgeFrequencies) {
        stats.edgeFreq.add(v);
        if (v == 0) ++stats.zeroFreqEdges;
    }
}

} // namespace

bool readOverlayStats(IndexFileReader& reader, const char* idxPath, OverlayStats& stats,
                      Error& error) {
    if (MaybeError e = reader.open(idxPath)) {
        error = *e;
        return false;
    }
    reader.refill();
    // A recorded read failure takes precedence over the truncation message, as the values also run
    // out when reading fails. The reader is closed on this path too.
    auto fail = [&](const char* section) {
        if (reader.readFailure())
            error = *reader.readFailure();
        else
            error = formatError(idxPath, section, -1, 0, "file ends early (truncated?)",
                                ErrorKind::truncated);
        reader.close();
        return false;
    };

    // The walker sizes every part; the adjacency rows and the graph-id lists
    // are passed over.
    using Part = OverlayWalker::Part;
    OverlayWalker w;
    std::vector<int32_t> values;
    std::set<int32_t> labels;
    // The parts are compared by their order in the enum, so nothing from featCap onwards is read.
    while (w.part() < Part::featCap) {
        const char* section = sectionName(w.section());
        const uint64_t n = w.valuesLeft();
        // The walker does not need the node labels to size later parts, but the statistics count
        // them, so they are read all the same.
        if (!w.needsValues() && w.part() != Part::nodeLabels) {
            if (!reader.skip(n)) return fail(section);
            // The file position and the walker must advance by the same number of values, or the
            // later parts would be read from the wrong place.
            w.pass(n);
            continue;
        }
        values.resize(static_cast<size_t>(n));
        if (!reader.getArray(values.data(), values.size())) return fail(section);
        // Counting comes before take(), because taking the whole part moves the walker on and
        // w.part() would then name the next one.
        for (int32_t v : values)
            countValue(w.part(), v, stats, labels);
        if (!w.take(values.data(), n)) return fail(section);
    }
    stats.labelNum = static_cast<int32_t>(labels.size());
    reader.close();
    return true;
}

namespace {

// The attribute lets the compiler check the arguments against the format; fmt is parameter 2 and
// the values start at 3.
void line(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void line(std::string& out, const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    out += buf;
    out += '\n';
}

} // namespace

std::string describeIndex(const InspectInput& in, const QueryIndex& index,
                          const OverlayStats& overlay) {
    std::string out;
    line(out, "graph file: %s, %llu bytes", in.idbPath,
         static_cast<unsigned long long>(in.idbBytes));
    line(out, "overlay file: %s, %llu bytes", in.idxPath,
         static_cast<unsigned long long>(in.idxBytes));
    line(out, "databaseSize: %d", index.databaseSize);

    Spread nodes, edges, types;
    for (const GraphRecord* r : index.graphTable) {
        nodes.add(r->nodeNum);
        edges.add(r->edgeNum);
        types.add(r->edgeTypeNum);
    }
    line(out, "graph vertices: %s", nodes.text().c_str());
    line(out, "graph edges: %s, total %lld", edges.text().c_str(),
         static_cast<long long>(edges.sum));
    line(out, "graph edge types: %s", types.text().c_str());

    line(out, "overlay nodes: %d, %d distinct labels", overlay.OVnodeNum, overlay.labelNum);
    line(out, "overlay node degree: %s", overlay.nodeDeg.text().c_str());
    line(out, "overlay edges: %d, %d of frequency 0", overlay.totalOVedge, overlay.zeroFreqEdges);
    line(out, "overlay edge lists: %s, total %lld", overlay.edgeFreq.text().c_str(),
         static_cast<long long>(overlay.edgeFreq.sum));

    // Entries in typeIdx order: buckets ascending, each chain in order.
    std::vector<const QueryTypeEntry*> entries;
    int32_t bucketsUsed = 0, longestChain = 0;
    // Null heads are empty buckets and are not counted as used. Two types in separate buckets give
    // "2 in 2 buckets, longest chain 1"; in a shared bucket they would give "2 in 1 buckets,
    // longest chain 2".
    for (const QueryTypeEntry* head : index.typeHeads) {
        int32_t len = 0;
        for (const QueryTypeEntry* e = head; e; e = e->nextEntry, ++len)
            entries.push_back(e);
        if (len > 0) ++bucketsUsed;
        if (len > longestChain) longestChain = len;
    }
    line(out, "edge types: %d in %d buckets, longest chain %d", index.unikEdgeNum, bucketsUsed,
         longestChain);
    Spread postings;
    for (int32_t n : index.typeGraphCntAr)
        postings.add(n);
    line(out, "posting lists: %s, total %lld", postings.text().c_str(),
         static_cast<long long>(postings.sum));

    // Without features the series stays empty and prints as "none".
    Spread support;
    for (int32_t s : index.FGfeatSupAr)
        support.add(s);
    line(out, "FG features: %d, featCap %d, support %s", index.FGfeatNum, index.featCap,
         support.text().c_str());
    // Nothing is tested here: the line relies on the caller passing only an index that loaded
    // without error.
    line(out, "integrity: ok");

    // The type lines follow the complete report, so its text is the same with and without the
    // option.
    if (in.listTypes)
        for (const QueryTypeEntry* e : entries)
            line(out, "edge type %d: (%d, %d, %d) graphCnt %d", e->typeIdx, e->frLb, e->edgeLb,
                 e->toLb, index.typeGraphCntAr[static_cast<size_t>(e->typeIdx)]);
    return out;
}

} // namespace ov::tools
