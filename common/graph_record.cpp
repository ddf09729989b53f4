/*
 * Turns one graph of text into a canonical record. parse() checks the text and collects labels and
 * edges in input order in the parser's vectors, then hands them to build(), which renumbers the
 * vertices, rewrites the edges in the new numbering and derives label groups, incidence lists and
 * edge types from it. The sorts pack their fields into 64-bit keys where these fit and compare
 * field by field where they do not. They share two scratch vectors, so the result of one sort must
 * be read out of the keys before the next one starts.
 */
#include "common/graph_record.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace ov {

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Describes the character found where something else was expected.
std::string describeFound(const char* c, const char* dataEnd) {
    // A zero byte means the end only at dataEnd; one inside the text falls through to the
    // hexadecimal message.
    if (*c == '\0' && c == dataEnd) return "unexpected end of file";
    if (*c == '\r') return "carriage return (only line feeds may end lines)";
    if (*c == '\n') return "line ends early";
    if (*c == '-' || *c == '+') return "sign in a number (numbers are unsigned)";
    if (*c == ' ') return "extra blank";
    // Blank and the signs are printable too, so their own tests have to come first. The cast keeps
    // bytes from 0x80 up from comparing as negative where char is signed.
    if (static_cast<unsigned char>(*c) >= 0x20 && static_cast<unsigned char>(*c) < 0x7f)
        return std::string("unexpected character '") + *c + "'";
    char buf[32];
    snprintf(buf, sizeof buf, "unexpected byte 0x%02x", static_cast<unsigned char>(*c));
    return buf;
}

// Sorts keys whose values are below 2^bits: by bytes from the lowest
// (a stable counting sort each) when there are enough of them and few
// bytes, otherwise by comparison.
void sortPacked(std::vector<uint64_t>& keys, int bits, std::vector<uint64_t>& spare) {
    const size_t n = keys.size();
    const int passes = (bits + 7) / 8;
    // For example, 20-bit keys need 3 passes, so 100 of them are sorted by bytes (at least 96) and
    // 90 by comparison.
    if (n < 64 || passes > 4 || n < size_t{32} * static_cast<size_t>(passes)) {
        std::sort(keys.begin(), keys.end());
        return;
    }
    spare.resize(n);
    uint64_t* from = keys.data();
    uint64_t* to = spare.data();
    for (int p = 0; p < passes; ++p) {
        const int shift = 8 * p;
        // Counts go one slot up, so that after the running sum at[b] is the number of keys whose
        // byte is below b, which is where the first key with byte b belongs. The extra slot takes
        // the count of byte 255.
        std::array<uint32_t, 257> at{};
        for (size_t i = 0; i < n; ++i)
            ++at[((from[i] >> shift) & 0xFF) + 1];
        for (size_t b = 1; b < at.size(); ++b)
            at[b] += at[b - 1];
        for (size_t i = 0; i < n; ++i)
            to[at[(from[i] >> shift) & 0xFF]++] = from[i];
        std::swap(from, to);
    }
    // After an odd number of passes the sorted keys lie in spare and have to be copied back.
    if (from != keys.data()) std::copy_n(from, n, keys.data());
}

// Sorts triples by (s, lb, l). Equal triples are alike, so any sort gives
// the same sequence: one on 64-bit keys when the three fields fit, with
// bits bits for s and l and the rest for lb relative to its smallest value.
void sortTriples(std::vector<GraphParser::Triple>& t, std::vector<uint64_t>& keys,
                 std::vector<uint64_t>& spare) {
    // Besides saving work, this keeps an empty vector from the range subtractions below, where the
    // INT64 start values would overflow.
    if (t.size() < 2) return;
    int64_t sMin = INT64_MAX, sMax = INT64_MIN, lbMin = INT64_MAX, lbMax = INT64_MIN,
            lMin = INT64_MAX, lMax = INT64_MIN;
    for (const GraphParser::Triple& x : t) {
        sMin = std::min<int64_t>(sMin, x.s);
        sMax = std::max<int64_t>(sMax, x.s);
        lMin = std::min<int64_t>(lMin, x.l);
        lMax = std::max<int64_t>(lMax, x.l);
        lbMin = std::min<int64_t>(lbMin, x.lb);
        lbMax = std::max<int64_t>(lbMax, x.lb);
    }
    // A field with the same value throughout has range 0 and takes no bits. The 64-bit minima and
    // maxima let the difference of two 32-bit values be taken without overflow.
    const int sBits = std::bit_width(static_cast<uint64_t>(sMax - sMin)),
              lBits = std::bit_width(static_cast<uint64_t>(lMax - lMin)),
              lbBits = std::bit_width(static_cast<uint64_t>(lbMax - lbMin));
    if (sBits + lBits + lbBits > 64) {
        std::sort(t.begin(), t.end(),
                  [](const GraphParser::Triple& x, const GraphParser::Triple& y) {
                      if (x.s != y.s) return x.s < y.s;
                      if (x.lb != y.lb) return x.lb < y.lb;
                      return x.l < y.l;
                  });
        return;
    }
    // s takes the top bits; when lb and l take all 64, s is always sMin.
    const int sShift = lbBits + lBits;
    keys.resize(t.size());
    for (size_t i = 0; i < t.size(); ++i) {
        const GraphParser::Triple& x = t[i];
        // With s in 0..5, lb in 10..12 and l in 3..9 the widths are 3, 2 and 3 bits, and (2, 11,
        // 7) becomes 2 << 5 | 1 << 3 | 4 = 76. The test for 64 is there because shifting a 64-bit
        // value by its full width is undefined.
        const uint64_t sPart = sShift == 64 ? 0 : static_cast<uint64_t>(x.s - sMin) << sShift;
        keys[i] = sPart | static_cast<uint64_t>(x.lb - lbMin) << lBits |
                  static_cast<uint64_t>(x.l - lMin);
    }
    sortPacked(keys, sShift + sBits, spare);
    // Each field spans at most 32 bits.
    const uint64_t lMask = (uint64_t{1} << lBits) - 1, lbMask = (uint64_t{1} << lbBits) - 1;
    // Undoes the packing: 76 gives l = 4 + 3, lb = 1 + 10 and s = 2 again. The triples are rebuilt
    // from the keys alone, so no index has to travel with them.
    for (size_t i = 0; i < t.size(); ++i) {
        const uint64_t k = keys[i];
        t[i].l = static_cast<int32_t>(static_cast<int64_t>(k & lMask) + lMin);
        t[i].lb = static_cast<int32_t>(static_cast<int64_t>((k >> lBits) & lbMask) + lbMin);
        t[i].s = static_cast<int32_t>(static_cast<int64_t>(sShift == 64 ? 0 : k >> sShift) + sMin);
    }
}

// The faults of parse(), out of line: building their messages stays off
// the path of good input.
[[gnu::cold, gnu::noinline]] void failWith(Error& err, int64_t line, ErrorKind kind,
                                           std::string what) {
    err.kind = kind;
    err.line = line;
    err.what = std::move(what);
}

[[gnu::cold, gnu::noinline]] void fieldFault(Error& err, int64_t line, const char* field,
                                             const char* c, const char* dataEnd) {
    failWith(err, line, ErrorKind::format, std::string(field) + ": " + describeFound(c, dataEnd));
}

[[gnu::cold, gnu::noinline]] void tooLargeNumber(Error& err, int64_t line, const char* field) {
    failWith(err, line, ErrorKind::format, std::string(field) + ": number does not fit in 32 bits");
}

[[gnu::cold, gnu::noinline]] void charFault(Error& err, int64_t line, char want, const char* field,
                                            const char* c, const char* dataEnd) {
    // Text that stops right where a line feed is due gets its own message, in place of the general
    // one for an unexpected end.
    if (want == '\n' && *c == '\0' && c == dataEnd)
        failWith(err, line, ErrorKind::format, "missing final line feed");
    else
        fieldFault(err, line, field, c, dataEnd);
}

} // namespace

// Scans without comparing c to dataEnd at each step: the '\0' stored there is no digit and matches
// no expected character, so every loop stops on it. The work is done on local copies, and cursor
// and lineNo change only on success; after a fault they still stand at the graph's header.
GraphRecord* GraphParser::parse(const char*& cursor, const char* dataEnd, ChunkPool& pool,
                                int64_t& lineNo, Error& err) {
    const char* c = cursor;
    int64_t line = lineNo;
    // Captures line by reference, so a message names the line being read at the time of the fault.
    // It returns nullptr so that callers can return its result directly.
    auto fail = [&](std::string what, ErrorKind kind = ErrorKind::format) -> GraphRecord* {
        failWith(err, line, kind, std::move(what));
        return nullptr;
    };
    // Reads an unsigned decimal that must fit in 32 bits.
    auto number = [&](int32_t& out, const char* field) -> bool {
        if (!isDigit(*c)) [[unlikely]] {
            fieldFault(err, line, field, c, dataEnd);
            return false;
        }
        int64_t v = 0;
        do {
            v = v * 10 + (*c - '0');
            // Tested after each digit, so v is at most INT32_MAX before the next multiplication
            // and cannot overflow 64 bits however long the number is. 2147483647 passes and
            // 2147483648 is refused.
            if (v > INT32_MAX) [[unlikely]] {
                tooLargeNumber(err, line, field);
                return false;
            }
            ++c;
        } while (isDigit(*c));
        out = static_cast<int32_t>(v);
        return true;
    };
    auto expect = [&](char want, const char* field) -> bool {
        if (*c == want) [[likely]] {
            ++c;
            return true;
        }
        charFault(err, line, want, field, c, dataEnd);
        return false;
    };

    int32_t dummy;
    if (!(c[0] == 't' && c[1] == ' ' && c[2] == '#' && c[3] == ' '))
        return fail("header is not 't # id'");
    c += 4;
    // The graph id, like the vertex ids below, must be a valid number but its value is dropped; a
    // vertex is known by the position of its line, counted from 0.
    if (!number(dummy, "graph id") || !expect('\n', "graph id")) return nullptr;
    ++line;

    labels.clear();
    while (*c == 'v') {
        ++c;
        int32_t lb;
        if (!expect(' ', "vertex line") || !number(dummy, "vertex id") ||
            !expect(' ', "vertex id") || !number(lb, "vertex label") ||
            !expect('\n', "vertex label"))
            return nullptr;
        // Tested before the push, so exactly maxNodes vertices are accepted. As the limit is an
        // int32_t, the count also fits the cast to nodeNum below.
        if (static_cast<int64_t>(labels.size()) >= limits.maxNodes)
            return fail("more than " + std::to_string(limits.maxNodes) + " vertices",
                        ErrorKind::limit);
        labels.push_back(lb);
        ++line;
    }
    if (labels.empty()) return fail(*c == '\n' ? "blank line" : "graph has no vertex line");
    const int32_t nodeNum = static_cast<int32_t>(labels.size());

    rawEdges.clear();
    while (*c == 'e') {
        ++c;
        int32_t u, v, lb;
        if (!expect(' ', "edge line") || !number(u, "edge endpoint") ||
            !expect(' ', "edge endpoint") || !number(v, "edge endpoint") ||
            !expect(' ', "edge endpoint") || !number(lb, "edge label") ||
            !expect('\n', "edge label"))
            return nullptr;
        // number() yields no negative values, so the upper bound is enough. build() uses the
        // endpoints as array indexes without a further test and relies on this one.
        if (u >= nodeNum || v >= nodeNum)
            return fail("edge endpoint " + std::to_string(std::max(u, v)) +
                        " is not below the vertex count " + std::to_string(nodeNum));
        if (static_cast<int64_t>(rawEdges.size() / 3) >= limits.maxEdges)
            return fail("more than " + std::to_string(limits.maxEdges) + " edges",
                        ErrorKind::limit);
        rawEdges.push_back(u);
        rawEdges.push_back(v);
        rawEdges.push_back(lb);
        ++line;
    }
    if (rawEdges.empty()) {
        if (*c == '\n') return fail("blank line");
        return fail("graph has no edge line");
    }
    // A graph ends at the next header or at the end of the data.
    if (!(*c == 't' || (*c == '\0' && c == dataEnd))) {
        if (*c == 'v') return fail("vertex line after the edge lines");
        if (*c == '\n') return fail("blank line");
        return fail(describeFound(c, dataEnd));
    }

    GraphRecord* rec = build(labels.data(), nodeNum, rawEdges.data(),
                             static_cast<int32_t>(rawEdges.size() / 3), pool);
    cursor = c;
    lineNo = line;
    return rec;
}

// Expects at least one vertex, endpoints in 0..nodeNum-1 and three values per edge, and checks
// none of this. Labels may be negative, since they are only compared and taken relative to the
// smallest one.
GraphRecord* GraphParser::build(const int32_t* lab, int32_t nodeNum, const int32_t* raw,
                                int32_t edgeNum, ChunkPool& pool) {
    auto* rec = static_cast<GraphRecord*>(pool.takeAligned(sizeof(GraphRecord)));
    const size_t n = static_cast<size_t>(nodeNum);
    const size_t m = static_cast<size_t>(edgeNum);

    // A self-loop adds 2 to its vertex's degree, so the degrees always sum to 2 * m, the size of
    // the incidence block allocated later.
    deg.assign(n, 0);
    for (size_t e = 0; e < m; ++e) {
        ++deg[static_cast<size_t>(raw[3 * e])];
        ++deg[static_cast<size_t>(raw[3 * e + 1])];
    }

    // Canonical vertex order: label ascending, degree descending, input order.
    perm.resize(n);
    for (size_t i = 0; i < n; ++i)
        perm[i] = static_cast<int32_t>(i);
    int32_t maxDeg = 0;
    int64_t lbMin = INT64_MAX, lbMax = INT64_MIN;
    for (size_t i = 0; i < n; ++i) {
        maxDeg = std::max(maxDeg, deg[i]);
        lbMin = std::min<int64_t>(lbMin, lab[i]);
        lbMax = std::max<int64_t>(lbMax, lab[i]);
    }
    const int iBits = std::bit_width(std::max<size_t>(n, 1) - 1),
              dBits = std::bit_width(static_cast<uint32_t>(maxDeg)),
              lbBits = std::bit_width(static_cast<uint64_t>(lbMax - lbMin));
    if (n < 2) {
        // Nothing to order.
    } else if (lbBits + dBits + iBits <= 64) {
        // One key per vertex: label, then maxDeg - degree, then index.
        sortKeys.resize(n);
        const int lbShift = dBits + iBits;
        for (size_t i = 0; i < n; ++i) {
            const uint64_t lbPart =
                lbShift == 64 ? 0 : static_cast<uint64_t>(lab[i] - lbMin) << lbShift;
            // Taking the degree from maxDeg puts higher degrees first in an ascending sort. With 5
            // vertices, maxDeg 3 and labels 10..12, vertex 4 with label 11 and degree 1 gets 1 <<
            // 5 | 2 << 3 | 4 = 52. The index in the low bits makes the keys distinct, keeps input
            // order among ties and is all that is needed to recover perm.
            sortKeys[i] = lbPart | static_cast<uint64_t>(maxDeg - deg[i]) << iBits | i;
        }
        sortPacked(sortKeys, lbBits + dBits + iBits, sortSpare);
        const uint64_t iMask = (uint64_t{1} << iBits) - 1;
        for (size_t i = 0; i < n; ++i)
            perm[i] = static_cast<int32_t>(sortKeys[i] & iMask);
    } else {
        // std::sort is not stable, so the index comparison is what keeps input order among
        // vertices of equal label and degree.
        std::sort(perm.begin(), perm.end(), [&](int32_t a, int32_t b) {
            if (lab[a] != lab[b]) return lab[a] < lab[b];
            if (deg[a] != deg[b]) return deg[a] > deg[b];
            return a < b;
        });
    }
    // perm leads from record position to input vertex; inv is its inverse and translates the edge
    // endpoints below.
    inv.resize(n);
    for (size_t i = 0; i < n; ++i)
        inv[static_cast<size_t>(perm[i])] = static_cast<int32_t>(i);

    rec->nodeNum = nodeNum;
    rec->nodeLbAr = pool.takeInts(n);
    rec->nodeDegAr = pool.takeInts(n);
    for (size_t i = 0; i < n; ++i) {
        rec->nodeLbAr[i] = lab[perm[i]];
        rec->nodeDegAr[i] = deg[static_cast<size_t>(perm[i])];
    }

    // Label groups.
    int32_t groups = 1;
    // Equal labels are adjacent after the sort, so each change of label starts a group. Counting
    // first gives the exact array sizes to take from the pool.
    for (size_t i = 1; i < n; ++i)
        groups += rec->nodeLbAr[i] != rec->nodeLbAr[i - 1];
    rec->lbGroupNum = groups;
    rec->lbGroupLbAr = pool.takeInts(static_cast<size_t>(groups));
    rec->lbGroupStartAr = pool.takeInts(static_cast<size_t>(groups) + 1);
    int32_t g = 0;
    for (size_t i = 0; i < n; ++i) {
        if (i == 0 || rec->nodeLbAr[i] != rec->nodeLbAr[i - 1]) {
            rec->lbGroupLbAr[g] = rec->nodeLbAr[i];
            rec->lbGroupStartAr[g] = static_cast<int32_t>(i);
            ++g;
        }
    }
    // The closing entry lets group g be read as the positions from start[g] up to but not
    // including start[g + 1], the last group included. Labels 3, 3, 5 give groups 3 and 5 with
    // starts 0, 2, 3.
    rec->lbGroupStartAr[groups] = nodeNum;

    // Edges in canonical numbering, sorted by (smaller, label, larger).
    auto& keys = edgeKeys;
    keys.resize(m);
    for (size_t e = 0; e < m; ++e) {
        int32_t a = inv[static_cast<size_t>(raw[3 * e])],
                b = inv[static_cast<size_t>(raw[3 * e + 1])];
        // Ordering the endpoints makes an edge independent of the direction it was written in.
        // Repeated edges are kept as separate entries.
        keys[e] = {std::min(a, b), raw[3 * e + 2], std::max(a, b)};
    }
    // Overwrites sortKeys, which is possible because perm has already been read out of it.
    sortTriples(keys, sortKeys, sortSpare);
    rec->edgeNum = edgeNum;
    rec->edgeAr = pool.takeInts(3 * m);
    for (size_t e = 0; e < m; ++e) {
        // The stored order (label, larger, smaller) differs from the sort order, so edgeAr does
        // not look sorted when read triple by triple from the left.
        rec->edgeAr[3 * e] = keys[e].lb;
        rec->edgeAr[3 * e + 1] = keys[e].l;
        rec->edgeAr[3 * e + 2] = keys[e].s;
    }

    // Incident-edge lists, back to back in vertex order.
    rec->nodeAdjAr = pool.takePtrs<int32_t>(n);
    // One block holds all the lists; each vertex's pointer is advanced by the degrees of those
    // before it.
    int32_t* adj = pool.takeInts(2 * m);
    for (size_t i = 0; i < n; ++i) {
        rec->nodeAdjAr[i] = adj;
        adj += rec->nodeDegAr[i];
    }
    fill.assign(n, 0);
    // Edges are visited in ascending index, so each list comes out ascending. A self-loop enters
    // its vertex's list twice, which matches its degree of 2.
    for (size_t e = 0; e < m; ++e) {
        size_t l = static_cast<size_t>(keys[e].l), s = static_cast<size_t>(keys[e].s);
        rec->nodeAdjAr[l][fill[l]++] = static_cast<int32_t>(e);
        rec->nodeAdjAr[s][fill[s]++] = static_cast<int32_t>(e);
    }

    // Distinct edge types with their counts.
    types.resize(m);
    // Vertices are numbered by ascending label, so the smaller end never has the larger label, and
    // the same pair of labels gives one type whichever way the edge was written. The types go to a
    // vector of their own, leaving the edge order in keys intact.
    for (size_t e = 0; e < m; ++e)
        types[e] = {rec->nodeLbAr[keys[e].s], keys[e].lb, rec->nodeLbAr[keys[e].l]};
    sortTriples(types, sortKeys, sortSpare);
    int32_t tn = 0;
    // Counts the distinct types first to size the arrays; the loop below must use the same test
    // for a new type. Types (1,0,2), (1,0,2), (1,4,3) give two entries with counts 2 and 1.
    for (size_t e = 0; e < m; ++e)
        tn += e == 0 || types[e].s != types[e - 1].s || types[e].lb != types[e - 1].lb ||
              types[e].l != types[e - 1].l;
    rec->edgeTypeNum = tn;
    rec->edgeTypeAr = pool.takeInts(3 * static_cast<size_t>(tn));
    rec->edgeTypeCntAr = pool.takeInts(static_cast<size_t>(tn));
    int32_t t = -1;
    for (size_t e = 0; e < m; ++e) {
        if (e == 0 || types[e].s != types[e - 1].s || types[e].lb != types[e - 1].lb ||
            types[e].l != types[e - 1].l) {
            ++t;
            rec->edgeTypeAr[3 * t] = types[e].s;
            rec->edgeTypeAr[3 * t + 1] = types[e].lb;
            rec->edgeTypeAr[3 * t + 2] = types[e].l;
            rec->edgeTypeCntAr[t] = 0;
        }
        ++rec->edgeTypeCntAr[t];
    }
    return rec;
}

GraphRecord* buildGraphRecord(const std::vector<int32_t>& labels,
                              const std::vector<int32_t>& rawEdges, ChunkPool& pool) {
    // build() does not consult the limits, so their choice has no effect here. The parser and its
    // scratch vectors end with this call, while the record and its arrays lie in the pool.
    GraphParser parser(kQueryLimits);
    return parser.build(labels.data(), static_cast<int32_t>(labels.size()), rawEdges.data(),
                        static_cast<int32_t>(rawEdges.size() / 3), pool);
}

} // namespace ov
