// Reads the graph file and the overlay file back into plain vectors, section
// by section, so that tests can compare what was written with what was meant.
// It decodes only; a file that does not follow the layout yields an error
// naming the section and the value position where decoding stopped.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace ov::test {

using Values = std::vector<int32_t>;

// All 32-bit little-endian values of a file; `error` is set when the file
// cannot be read or its length is not a multiple of 4.
inline Values readValues(const std::string& path, std::string* error = nullptr) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (error) {
        if (!in.good() && !in.eof())
            *error = "cannot read " + path;
        else if (bytes.size() % 4 != 0)
            *error = path + ": length " + std::to_string(bytes.size()) + " is not a multiple of 4";
    }
    Values v(bytes.size() / 4);
    for (size_t i = 0; i < v.size(); ++i) {
        const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + 4 * i);
        v[i] = static_cast<int32_t>(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 |
                                    uint32_t(b[3]) << 24);
    }
    return v;
}

struct DecodedBlock {
    int32_t blockBytes = 0, T = 0, G = 0, N = 0, E = 0;
    Values edgeTypeAr, edgeTypeCntAr, lbGroupLbAr, lbGroupStartAr, nodeLbAr, nodeDegAr;
    std::vector<Values> adj; // incident-edge list of each vertex
    Values edgeAr;
};

struct DecodedNode {
    int32_t deg = 0, lb = 0;
    Values edgeLb, toNode, wei, edgeNum;
};

struct DecodedTypeEntry {
    int32_t frLb, edgeLb, toLb, maxOVedgeWei, maxOVedgeFrNode;
    bool operator==(const DecodedTypeEntry&) const = default;
};

struct DecodedBucket {
    int32_t bucket = 0;
    std::vector<DecodedTypeEntry> entries;
};

struct DecodedFeature {
    DecodedBlock block;
    Values support;
};

struct DecodedOverlay {
    int32_t databaseSize = 0, OVnodeNum = 0;
    std::vector<DecodedNode> nodes;
    int32_t totalOVedge = 0;
    Values OVedgeFreqAr;
    std::vector<Values> edgeLists; // by edge number, empty for frequency 0
    int32_t featCap = 0, avgEdgeNum = 0;
    std::vector<DecodedFeature> features;
    int32_t unikEdgeNum = 0;
    std::vector<DecodedBucket> buckets;
    Values graphCnt;
    std::vector<Values> postings; // in write order
};

namespace detail {

class Cursor {
  public:
    explicit Cursor(const Values& v) : vals(v) {}

    bool take(int32_t& out, const char* what) {
        if (pos >= vals.size()) return fail(what);
        out = vals[pos++];
        return true;
    }
    bool take(Values& out, int64_t n, const char* what) {
        if (n < 0 || static_cast<uint64_t>(n) > vals.size() - pos) return fail(what);
        out.assign(vals.begin() + static_cast<std::ptrdiff_t>(pos),
                   vals.begin() + static_cast<std::ptrdiff_t>(pos + static_cast<size_t>(n)));
        pos += static_cast<size_t>(n);
        return true;
    }
    bool atEnd() const { return pos == vals.size(); }
    size_t position() const { return pos; }
    const std::string& error() const { return err; }
    bool fail(const std::string& what) {
        if (err.empty()) err = what + " (value " + std::to_string(pos) + ")";
        return false;
    }

  private:
    const Values& vals;
    size_t pos = 0;
    std::string err;
};

// The rest of a graph block whose blockBytes has been read.
inline bool takeBlockBody(Cursor& c, DecodedBlock& b) {
    if (!c.take(b.T, "T") || !c.take(b.G, "G") || !c.take(b.N, "N") || !c.take(b.E, "E"))
        return false;
    if (!c.take(b.edgeTypeAr, 3 * int64_t{b.T}, "edgeTypeAr") ||
        !c.take(b.edgeTypeCntAr, b.T, "edgeTypeCntAr") ||
        !c.take(b.lbGroupLbAr, b.G, "lbGroupLbAr") ||
        !c.take(b.lbGroupStartAr, int64_t{b.G} + 1, "lbGroupStartAr") ||
        !c.take(b.nodeLbAr, b.N, "nodeLbAr") || !c.take(b.nodeDegAr, b.N, "nodeDegAr"))
        return false;
    b.adj.assign(static_cast<size_t>(b.N), {});
    int64_t degSum = 0;
    for (int32_t v = 0; v < b.N; ++v) {
        degSum += b.nodeDegAr[static_cast<size_t>(v)];
        if (!c.take(b.adj[static_cast<size_t>(v)], b.nodeDegAr[static_cast<size_t>(v)],
                    "incident-edge list"))
            return false;
    }
    if (degSum != 2 * int64_t{b.E}) return c.fail("degrees do not add up to 2E");
    return c.take(b.edgeAr, 3 * int64_t{b.E}, "edgeAr");
}

inline bool takeBlock(Cursor& c, DecodedBlock& b) {
    return c.take(b.blockBytes, "blockBytes") && takeBlockBody(c, b);
}

} // namespace detail

struct GraphFileDecoding {
    std::vector<DecodedBlock> blocks;
    std::string error; // empty when the whole file decoded
};

inline GraphFileDecoding decodeGraphFile(const std::string& path) {
    GraphFileDecoding out;
    const Values v = readValues(path, &out.error);
    if (!out.error.empty()) return out;
    detail::Cursor c(v);
    while (!c.atEnd()) {
        DecodedBlock b;
        if (!detail::takeBlock(c, b)) {
            out.error = "graph block " + std::to_string(out.blocks.size()) + ": " + c.error();
            return out;
        }
        out.blocks.push_back(std::move(b));
    }
    return out;
}

struct OverlayFileDecoding {
    DecodedOverlay ov;
    std::string error; // empty when the whole file decoded and nothing was left over
};

inline OverlayFileDecoding decodeOverlayFile(const std::string& path) {
    OverlayFileDecoding out;
    const Values v = readValues(path, &out.error);
    if (!out.error.empty()) return out;
    detail::Cursor c(v);
    DecodedOverlay& o = out.ov;
    auto failed = [&](const std::string& section) {
        out.error = section + ": " + c.error();
        return out;
    };

    Values deg, lb;
    if (!c.take(o.databaseSize, "databaseSize") || !c.take(o.OVnodeNum, "OVnodeNum") ||
        !c.take(deg, o.OVnodeNum, "OVnodeDegAr") || !c.take(lb, o.OVnodeNum, "OVnodeLbAr"))
        return failed("header");
    o.nodes.resize(static_cast<size_t>(o.OVnodeNum));
    for (size_t n = 0; n < o.nodes.size(); ++n) {
        DecodedNode& nd = o.nodes[n];
        nd.deg = deg[n];
        nd.lb = lb[n];
        if (!c.take(nd.edgeLb, nd.deg, "edge labels") || !c.take(nd.toNode, nd.deg, "neighbours") ||
            !c.take(nd.wei, nd.deg, "weights") || !c.take(nd.edgeNum, nd.deg, "edge numbers"))
            return failed("adjacency of node " + std::to_string(n));
    }

    if (!c.take(o.totalOVedge, "totalOVedge") ||
        !c.take(o.OVedgeFreqAr, o.totalOVedge, "OVedgeFreqAr"))
        return failed("overlay edge lists");
    o.edgeLists.resize(o.OVedgeFreqAr.size());
    for (size_t e = 0; e < o.OVedgeFreqAr.size(); ++e)
        if (!c.take(o.edgeLists[e], o.OVedgeFreqAr[e], "graph-id list"))
            return failed("list of overlay edge " + std::to_string(e));

    if (!c.take(o.featCap, "featCap") || !c.take(o.avgEdgeNum, "avgEdgeNum"))
        return failed("features");
    while (true) {
        int32_t first;
        if (!c.take(first, "feature or end mark")) return failed("features");
        if (first == -1) break;
        // The value just read is the feature block's blockBytes.
        DecodedFeature f;
        f.block.blockBytes = first;
        if (!detail::takeBlockBody(c, f.block)) return failed("feature block");
        int32_t s;
        if (!c.take(s, "support") || !c.take(f.support, s, "support ids"))
            return failed("feature support");
        o.features.push_back(std::move(f));
    }

    if (!c.take(o.unikEdgeNum, "unikEdgeNum")) return failed("edge-type table");
    int64_t entries = 0;
    while (true) {
        int32_t bucket;
        if (!c.take(bucket, "bucket or end mark")) return failed("edge-type table");
        if (bucket == -1) break;
        DecodedBucket rec;
        rec.bucket = bucket;
        int32_t k;
        Values five;
        if (!c.take(k, "chain length")) return failed("edge-type table");
        for (int32_t i = 0; i < k; ++i) {
            if (!c.take(five, 5, "bucket entry")) return failed("edge-type table");
            rec.entries.push_back({five[0], five[1], five[2], five[3], five[4]});
        }
        entries += k;
        o.buckets.push_back(std::move(rec));
    }
    if (!c.take(o.graphCnt, entries, "graphCnt")) return failed("edge-type table");
    o.postings.resize(o.graphCnt.size());
    for (size_t t = 0; t < o.graphCnt.size(); ++t)
        if (!c.take(o.postings[t], o.graphCnt[t], "posting list"))
            return failed("posting list " + std::to_string(t));
    if (!c.atEnd()) {
        c.fail(std::to_string(v.size() - c.position()) + " values left over");
        return failed("end of file");
    }
    return out;
}

} // namespace ov::test
