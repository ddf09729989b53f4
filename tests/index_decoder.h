// Reads the graph file and the overlay file back into plain vectors, section
// by section, so that tests can compare what was written with what was meant.
// It decodes only; a file that does not follow the layout yields an error
// naming the section and the value position where decoding stopped.
#pragma once

#include "common/index_format.h"
#include "test_support.h"

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace ov::test {

using Values = std::vector<int32_t>;

// One graph block as stored. The head fixes the lengths: edgeTypeAr holds 3T values,
// lbGroupStartAr G+1, edgeAr 3E, and the lists in adj together hold 2E.
struct DecodedBlock {
    int32_t blockBytes = 0, T = 0, G = 0, N = 0, E = 0;
    Values edgeTypeAr, edgeTypeCntAr, lbGroupLbAr, lbGroupStartAr, nodeLbAr, nodeDegAr;
    std::vector<Values> adj; // incident-edge list of each vertex
    Values edgeAr;
};

// An overlay vertex with four parallel rows of deg values each; index i in every row belongs to
// the same entry.
struct DecodedNode {
    int32_t deg = 0, lb = 0;
    Values edgeLb, toNode, wei, edgeNum;
};

// The entries are filled by position in storePart, so the order of the members must match the
// order of the values there. Equality compares all five.
struct DecodedTypeEntry {
    int32_t frLb, edgeLb, toLb, maxOVedgeWei, maxOVedgeFrNode;
    bool operator==(const DecodedTypeEntry&) const = default;
};

// A hash chain with its bucket number; buckets are listed as they occur in the file, not indexed
// by number.
struct DecodedBucket {
    int32_t bucket = 0;
    std::vector<DecodedTypeEntry> entries;
};

struct DecodedFeature {
    DecodedBlock block;
    Values support;
};

// Filled in file order: a count or an array of counts sizes the vectors that later parts then fill
// by item number.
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

// Offsets and lengths are 64-bit so that products such as three times a count cannot overflow. The
// range is not checked here; callers make sure it lies within the values read.
inline Values slice(const int32_t* p, int64_t from, int64_t n) {
    return Values(p + from, p + from + n);
}

// The arrays of a graph block whose head (counts) b holds, from a.
inline bool decodeBlockArrays(const int32_t* a, DecodedBlock& b, std::string& error) {
    // Offsets in values, relative to a, which points just past the head.
    const BlockArrays at = blockArrays(b.T, b.G, b.N, b.E);
    b.edgeTypeAr = slice(a, at.edgeTypeAr, 3 * int64_t{b.T});
    b.edgeTypeCntAr = slice(a, at.edgeTypeCntAr, b.T);
    b.lbGroupLbAr = slice(a, at.lbGroupLbAr, b.G);
    b.lbGroupStartAr = slice(a, at.lbGroupStartAr, int64_t{b.G} + 1);
    b.nodeLbAr = slice(a, at.nodeLbAr, b.N);
    b.nodeDegAr = slice(a, at.nodeDegAr, b.N);
    int64_t degSum = 0;
    // The sum alone is not enough: with E = 2, degrees 5 and -1 add up to the required 4, but the
    // first list would run past the four stored values.
    for (int32_t d : b.nodeDegAr) {
        if (d < 0) {
            error = "negative degree";
            return false;
        }
        degSum += d;
    }
    // The space for the incident lists follows from E, their lengths from the degrees. The two
    // must agree before any list is cut out, or the slices would leave that space.
    if (degSum != 2 * int64_t{b.E}) {
        error = "degrees do not add up to 2E";
        return false;
    }
    b.adj.clear();
    // The lists lie back to back without stored starts, so each begins where the degrees before it
    // end: degrees 2, 1, 3 put them at offsets 0, 2 and 3.
    int64_t from = at.incidentLists;
    for (int32_t d : b.nodeDegAr) {
        b.adj.push_back(slice(a, from, d));
        from += d;
    }
    b.edgeAr = slice(a, at.edgeAr, 3 * int64_t{b.E});
    return true;
}

// Adds the position to an error text, counted in 32-bit values from the start of the file, not in
// bytes.
inline std::string at(const char* where, size_t pos) {
    return std::string(where) + " (value " + std::to_string(pos) + ")";
}

} // namespace detail

struct GraphFileDecoding {
    std::vector<DecodedBlock> blocks;
    std::string error; // empty when the whole file decoded
};

// Decodes blocks until the values run out; there is no count of blocks in front. On an error the
// blocks decoded so far stay in the result, and a file without values gives no blocks and no
// error.
inline GraphFileDecoding decodeGraphFile(const std::string& path) {
    GraphFileDecoding out;
    const Values v = readValues(path, &out.error);
    if (!out.error.empty()) return out;
    for (size_t pos = 0; pos < v.size();) {
        const std::string name = "graph block " + std::to_string(out.blocks.size()) + ": ";
        DecodedBlock b;
        // The head must be complete before its counts are read. pos never exceeds the size, so the
        // subtraction cannot wrap.
        if (v.size() - pos < kBlockHeadValues) {
            out.error = name + detail::at("block head", pos);
            return out;
        }
        const int32_t* head = v.data() + pos;
        b.blockBytes = head[0];
        b.T = head[1];
        b.G = head[2];
        b.N = head[3];
        b.E = head[4];
        // Negative counts are refused first, so the block size is computed from valid counts only.
        // That size includes the head, which is why it is compared with everything left from pos.
        if (b.T < 0 || b.G < 0 || b.N < 0 || b.E < 0 ||
            static_cast<uint64_t>(graphBlockValues(head)) > v.size() - pos) {
            out.error = name + detail::at("block arrays", pos);
            return out;
        }
        std::string problem;
        if (!detail::decodeBlockArrays(head + kBlockHeadValues, b, problem)) {
            out.error = name + detail::at(problem.c_str(), pos);
            // The position is that of the block's head, not of the value at fault.
            return out;
        }
        // The step comes from the counts; blockBytes is kept as read and plays no part in finding
        // the next block.
        pos += static_cast<size_t>(graphBlockValues(head));
        out.blocks.push_back(std::move(b));
    }
    return out;
}

struct OverlayFileDecoding {
    DecodedOverlay ov;
    std::string error; // empty when the whole file decoded and nothing was left over
};

// Stores the values p of the walker's current part.
inline bool storePart(const OverlayWalker& w, const int32_t* p, uint64_t n, DecodedOverlay& o,
                      std::string& error) {
    using Part = OverlayWalker::Part;
    // For parts that repeat, the walker's item number selects the vertex, edge or table entry. It
    // is valid only until take moves the walker on.
    const auto item = static_cast<size_t>(w.item());
    const Values all(p, p + n);
    switch (w.part()) {
    case Part::databaseSize:
        o.databaseSize = p[0];
        break;
    case Part::nodeNum:
        o.OVnodeNum = p[0];
        // A negative count must not reach resize, where the cast would turn it into a huge size.
        if (p[0] > 0) o.nodes.resize(static_cast<size_t>(p[0]));
        break;
    case Part::nodeDegrees:
        for (size_t i = 0; i < n; ++i)
            o.nodes[i].deg = p[i];
        break;
    case Part::nodeLabels:
        for (size_t i = 0; i < n; ++i)
            o.nodes[i].lb = p[i];
        break;
    // The four rows follow one another, each as long as the degree stored by the earlier
    // nodeDegrees part: with degree 3 they start at 0, 3, 6 and 9.
    case Part::rows: {
        DecodedNode& nd = o.nodes[item];
        const int64_t d = nd.deg;
        nd.edgeLb = detail::slice(p, 0, d);
        nd.toNode = detail::slice(p, d, d);
        nd.wei = detail::slice(p, 2 * d, d);
        nd.edgeNum = detail::slice(p, 3 * d, d);
        break;
    }
    case Part::edgeNum:
        o.totalOVedge = p[0];
        break;
    case Part::edgeFrequencies:
        o.OVedgeFreqAr = all;
        // Gives every edge an empty list at once, so edges whose list is not in the file keep one.
        o.edgeLists.resize(n);
        break;
    case Part::edgeList:
        o.edgeLists[item] = all;
        break;
    case Part::featCap:
        o.featCap = p[0];
        break;
    case Part::avgEdgeNum:
        o.avgEdgeNum = p[0];
        break;
    case Part::featureOrEnd:
        // The same value is either a new feature's block size or the end mark. A new feature is
        // appended here, and the parts that follow fill the last one.
        if (p[0] != kEndMark) o.features.emplace_back().block.blockBytes = p[0];
        break;
    case Part::featureCounts: {
        DecodedBlock& b = o.features.back().block;
        b.T = p[0];
        b.G = p[1];
        b.N = p[2];
        b.E = p[3];
        break;
    }
    case Part::featureArrays:
        // The one part that can fail here, because its degrees are checked against the edge count
        // read just before.
        return detail::decodeBlockArrays(p, o.features.back().block, error);
    // The count is not kept: the length of the support vector filled by the next part carries it.
    case Part::support:
        break;
    case Part::supportIds:
        o.features.back().support = all;
        break;
    case Part::typeNum:
        o.unikEdgeNum = p[0];
        break;
    case Part::bucketOrEnd:
        if (p[0] != kEndMark) o.buckets.push_back({p[0], {}});
        break;
    case Part::chainLength:
        break;
    case Part::typeEntries:
        // Steps by whole entries; the kType constants give the place of each field within an
        // entry.
        for (size_t i = 0; i < n; i += kTypeEntryValues)
            o.buckets.back().entries.push_back({p[i + kTypeFrLb], p[i + kTypeEdgeLb],
                                                p[i + kTypeToLb], p[i + kTypeMaxWei],
                                                p[i + kTypeMaxFrNode]});
        break;
    case Part::graphCounts:
        o.graphCnt = all;
        // One posting list per graph count, empty until its own part arrives.
        o.postings.resize(n);
        break;
    case Part::postingList:
        o.postings[item] = all;
        break;
    case Part::end:
        break;
    }
    return true;
}

// Lets the walker say which part comes next and how many values it has, stores those values, then
// hands them to the walker, which derives the next part from them. On an error, what was stored
// before it stays in the result.
inline OverlayFileDecoding decodeOverlayFile(const std::string& path) {
    OverlayFileDecoding out;
    const Values v = readValues(path, &out.error);
    if (!out.error.empty()) return out;
    OverlayWalker w;
    size_t pos = 0;
    while (!w.done()) {
        // Fetched before take, which may move the walker into another section.
        const char* section = sectionName(w.section());
        const uint64_t n = w.valuesLeft();
        // Three sources can set this: a short file, storePart with its own message, or the walker.
        // Storing comes before take because it needs the current part and item, and the length
        // check comes before both because they read n values.
        std::string problem;
        if (n > v.size() - pos)
            problem = "file ends";
        else if (!storePart(w, v.data() + pos, n, out.ov, problem)) {
        } else if (!w.take(v.data() + pos, n))
            problem = w.problem();
        if (!problem.empty()) {
            out.error = std::string(section) + ": " + detail::at(problem.c_str(), pos);
            return out;
        }
        pos += n;
    }
    // The walker can finish before the file does; values behind the end are an error too.
    if (pos != v.size())
        out.error = "end of file: " +
                    detail::at((std::to_string(v.size() - pos) + " values left over").c_str(), pos);
    return out;
}

// Where the parts of an overlay file lie, in values from its start, found by
// the walker: for tests that change one value of a given meaning.
struct OverlayPositions {
    std::vector<std::pair<std::string, size_t>> sections; // name, first value, in file order
    size_t degrees = 0, labels = 0;
    std::vector<size_t> rows; // per node: its kRowsPerEntry rows
    size_t edgeNum = 0, frequencies = 0;
    std::vector<size_t> edgeLists;
    size_t featCap = 0, avgEdgeNum = 0;
    struct Feature {
        size_t block, support, ids;
    };
    std::vector<Feature> features;
    size_t typeNum = 0;
    struct Chain {
        size_t bucket, entries; // entry i at entries + i * kTypeEntryValues
    };
    std::vector<Chain> chains;
    size_t graphCounts = 0;
    std::vector<size_t> postings; // per entry in table order
    std::string error;            // empty when the whole file was walked

    // Returns the start of a section by its name, or SIZE_MAX when the walk stopped before
    // reaching it.
    size_t section(IndexSection s) const {
        for (const auto& [name, at] : sections)
            if (name == sectionName(s)) return at;
        return SIZE_MAX;
    }
};

// Follows the same walk as decodeOverlayFile but records positions instead of values. After an
// error the positions found so far remain, while the filling of empty parts at the end is left
// out.
inline OverlayPositions mapOverlay(const Values& x) {
    using Part = OverlayWalker::Part;
    OverlayPositions m;
    // Sets v[i] to pos; the parts before it that held no value lie there too.
    auto setAt = [](std::vector<size_t>& v, int64_t i, size_t pos) {
        // With an empty v, item 2 at position 40 sets slots 0, 1 and 2 to 40; item 5 at 52 then
        // sets 3, 4 and 5 to 52.
        if (v.size() <= static_cast<size_t>(i)) v.resize(static_cast<size_t>(i) + 1, pos);
        v[static_cast<size_t>(i)] = pos;
    };
    OverlayWalker w;
    size_t pos = 0;
    int next = 0; // the next section to record
    while (!w.done()) {
        // Catches up to the current section, so a section passed over without values gets the same
        // position as the one after it.
        for (; next <= static_cast<int>(w.section()); ++next)
            m.sections.push_back({sectionName(static_cast<IndexSection>(next)), pos});
        const uint64_t n = w.valuesLeft();
        if (n > x.size() - pos) {
            m.error = std::string(sectionName(w.section())) + ": file ends";
            return m;
        }
        switch (w.part()) {
        case Part::nodeDegrees:
            m.degrees = pos;
            break;
        case Part::nodeLabels:
            m.labels = pos;
            break;
        case Part::rows:
            setAt(m.rows, w.item(), pos);
            break;
        case Part::edgeNum:
            m.edgeNum = pos;
            break;
        case Part::edgeFrequencies:
            m.frequencies = pos;
            break;
        case Part::edgeList:
            setAt(m.edgeLists, w.item(), pos);
            break;
        case Part::featCap:
            m.featCap = pos;
            break;
        case Part::avgEdgeNum:
            m.avgEdgeNum = pos;
            break;
        case Part::featureOrEnd:
            // The two zeros are placeholders until the support part of this feature is reached.
            if (x[pos] != kEndMark) m.features.push_back({pos, 0, 0});
            break;
        case Part::support:
            m.features.back().support = pos;
            // The ids start right after the single value that counts them.
            m.features.back().ids = pos + 1;
            break;
        case Part::typeNum:
            m.typeNum = pos;
            break;
        case Part::bucketOrEnd:
            // The chain's length lies between the bucket number and the entries, hence the step of
            // two.
            if (x[pos] != kEndMark) m.chains.push_back({pos, pos + 2});
            break;
        case Part::graphCounts:
            m.graphCounts = pos;
            break;
        case Part::postingList:
            setAt(m.postings, w.item(), pos);
            break;
        default:
            break;
        }
        if (!w.take(x.data() + pos, n)) {
            m.error = std::string(sectionName(w.section())) + ": " + w.problem();
            return m;
        }
        pos += n;
    }
    // Sections without values at the end of the walk are recorded at its last position; the end
    // marker itself gets no entry.
    for (; next < static_cast<int>(IndexSection::end); ++next)
        m.sections.push_back({sectionName(static_cast<IndexSection>(next)), pos});
    // Empty parts at the end of a section lie where the next section starts.
    m.rows.resize(static_cast<size_t>(w.nodeNum()), m.section(IndexSection::overlayEdgeLists));
    // Resizing fills only the slots that are added, so positions found during the walk stay as
    // they are.
    m.edgeLists.resize(w.frequencies().size(), m.section(IndexSection::features));
    m.postings.resize(w.graphCounts().size(), pos);
    if (pos != x.size()) m.error = std::to_string(x.size() - pos) + " values left over";
    return m;
}

} // namespace ov::test
