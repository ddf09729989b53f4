// Fuzz target: the whole road of a database. The input bytes describe a small
// database of simple graphs and a few query graphs; OVindex's passes build and
// write the index, OVquery's load it and answer the queries, and every answer
// must be what a brute-force matcher finds, also after a bit or two of the
// index was flipped whenever the loader accepts the damaged files. Half of
// the runs answer through the acceleration file built for the index, which
// must load and give the same answers; a bit flipped in it must be refused.
#include "builder/accel_builder.h"
#include "builder/accel_writer.h"
#include "builder/database_loader.h"
#include "builder/index_builder.h"
#include "builder/index_writer.h"
#include "builder/integration.h"
#include "common/accel_format.h"
#include "engine/query_processor.h"
#include "fuzz_support.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Takes small numbers from the input, then zeros once it is used up.
class Bytes {
  public:
    Bytes(const uint8_t* d, size_t n) : data(d), size(n) {}
    int32_t next(int32_t range) {
        const uint8_t b = at < size ? data[at++] : 0;
        return range <= 1 ? 0 : b % range;
    }

  private:
    const uint8_t* data;
    size_t size, at = 0;
};

// Labels: mostly small ones, also 0, the largest value and two that share a
// bucket with 1 (1 + 4096 and 1 + 2 * 4096 hash alike in every position).
int32_t label(Bytes& in, int32_t kinds) {
    static const int32_t kLabels[] = {1, 2, 3, 0, 2147483647, 4097, 8193};
    return kLabels[in.next(kinds)];
}

// A graph of 1 to maxNodes vertices and at least one edge; simple unless
// loops and parallel edges are allowed (queries only).
ovfuzz::Graph makeGraph(Bytes& in, int32_t maxNodes, int32_t maxEdges, bool simple) {
    ovfuzz::Graph g;
    const int32_t n = (simple ? 2 : 1) + in.next(maxNodes - (simple ? 1 : 0));
    const int32_t vlabels = 1 + in.next(in.next(4) == 0 ? 7 : 3);
    for (int32_t v = 0; v < n; ++v)
        g.labels.push_back(label(in, vlabels));
    const int32_t m = 1 + in.next(maxEdges);
    for (int32_t k = 0; k < m; ++k) {
        const int32_t u = in.next(n), v = in.next(n), lb = label(in, in.next(4) == 0 ? 7 : 2);
        bool skip = false;
        if (simple) {
            skip = u == v;
            for (size_t e = 0; e < g.edgeNum() && !skip; ++e) {
                const int32_t a = g.edges[3 * e], b = g.edges[3 * e + 1];
                skip = (a == u && b == v) || (a == v && b == u);
            }
        }
        if (!skip) g.edges.insert(g.edges.end(), {u, v, lb});
    }
    if (g.edges.empty()) g.edges = {0, n - 1, 1};
    return g;
}

void check(bool ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "check failed: %s\n", what);
        abort();
    }
}

// Builds the acceleration file of the loaded index on one or two threads,
// sometimes with a bit flipped, and loads it. False when the flipped file is
// refused, as it must be.
bool useAccel(ov::QueryProcessor& qp, Bytes& in) {
    static ovfuzz::MemFile accelFile("accel");
    ov::AccelHierarchy order;
    ov::AccelBuildStats stats;
    ov::buildAccelHierarchy(qp.prepared(), 1 + in.next(2), order, stats);
    std::vector<int32_t> v = ov::accelFileValues(
        order, qp.index().unikEdgeNum, ov::accel::graphTableDigest(qp.index().graphTable));
    const bool flip = in.next(4) == 0;
    if (flip) {
        const auto pos = static_cast<size_t>(in.next(256) << 8 | in.next(256)) % v.size();
        v[pos] ^= static_cast<int32_t>(1u << in.next(32));
    }
    accelFile.write(v.data(), 4 * v.size());
    const bool loaded = qp.loadAccel(accelFile.c_str());
    if (flip) {
        check(!loaded && qp.error().find('\n') == std::string::npos,
              "a flipped acceleration file is refused with one line");
        return false;
    }
    if (!loaded) fprintf(stderr, "%s\n", qp.error().c_str());
    check(loaded, "the acceleration file built for the index loads");
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Both programs print progress and statistics; only findings matter here.
    if (!freopen("/dev/null", "w", stdout)) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static ovfuzz::MemFile dbText("db"), qText("queries"), idb("idb"), idx("idx"), ans("answers");
    Bytes in(data, size);
    std::vector<ovfuzz::Graph> db, queries;
    const int32_t graphs = 1 + in.next(10);
    for (int32_t i = 0; i < graphs; ++i)
        db.push_back(makeGraph(in, 6, 8, true));
    const int32_t queryNum = 1 + in.next(4);
    for (int32_t i = 0; i < queryNum; ++i) {
        // Often a database graph grown by a few vertices and edges, so that
        // answers are not rare.
        ovfuzz::Graph q;
        if (in.next(3) != 0) {
            q = db[static_cast<size_t>(in.next(graphs))];
            const int32_t extra = in.next(4);
            for (int32_t k = 0; k < extra; ++k) {
                q.labels.push_back(label(in, 7));
                const auto n = static_cast<int32_t>(q.labels.size());
                q.edges.insert(q.edges.end(), {in.next(n), n - 1, label(in, 3)});
            }
            // Shuffle the vertex numbering.
            const auto n = static_cast<int32_t>(q.labels.size());
            std::vector<int32_t> perm(static_cast<size_t>(n));
            for (int32_t v = 0; v < n; ++v)
                perm[static_cast<size_t>(v)] = v;
            for (int32_t v = n - 1; v > 0; --v)
                std::swap(perm[static_cast<size_t>(v)], perm[static_cast<size_t>(in.next(v + 1))]);
            ovfuzz::Graph s;
            s.labels.resize(q.labels.size());
            for (int32_t v = 0; v < n; ++v)
                s.labels[static_cast<size_t>(perm[static_cast<size_t>(v)])] =
                    q.labels[static_cast<size_t>(v)];
            for (size_t e = 0; e < q.edgeNum(); ++e)
                s.edges.insert(s.edges.end(),
                               {perm[static_cast<size_t>(q.edges[3 * e])],
                                perm[static_cast<size_t>(q.edges[3 * e + 1])], q.edges[3 * e + 2]});
            q = s;
        } else {
            q = makeGraph(in, 8, 12, false);
        }
        queries.push_back(q);
    }

    dbText.write(ovfuzz::graphText(db));
    qText.write(ovfuzz::graphText(queries));
    {
        ov::IndexBuilder builder;
        check(!ov::loadDatabase(builder, graphs, dbText.c_str()), "a generated database is bad");
        ov::runIntegration(builder);
        check(!ov::writeIndex(builder, idb.c_str(), idx.c_str()), "the index cannot be written");
    }
    // Sometimes a bit or two of the index flipped: the loader must then
    // either report the damage or load an index that answers as before (a
    // flip of a value that no rule constrains changes no answer).
    const int32_t flips = in.next(3) == 0 ? 1 + in.next(2) : 0;
    if (flips > 0) {
        std::vector<uint8_t> files[2] = {idb.read(), idx.read()};
        for (int32_t k = 0; k < flips; ++k) {
            std::vector<uint8_t>& f = files[in.next(2)];
            const auto pos = static_cast<size_t>(in.next(256) << 8 | in.next(256)) % f.size();
            f[pos] ^= static_cast<uint8_t>(1u << in.next(8));
        }
        idb.write(files[0].data(), files[0].size());
        idx.write(files[1].data(), files[1].size());
    }
    {
        ov::QueryProcessor qp;
        if (!qp.loadIndex(idx.c_str(), idb.c_str())) {
            if (flips > 0) return 0;
            fprintf(stderr, "%s\n", qp.error().c_str());
            check(false, "the index OVindex wrote loads");
        }
        if (in.next(2) == 0 && !useAccel(qp, in)) return 0;
        check(qp.runQueries(qText.c_str(), ans.c_str(), 1 + in.next(3)), "the queries are read");
    }

    const auto records = ovfuzz::splitAnswers(ans.read());
    check(records.size() == queries.size(), "one answer record per query");
    for (size_t q = 0; q < queries.size(); ++q) {
        std::vector<int32_t> expected = {static_cast<int32_t>(q)};
        for (size_t g = 0; g < db.size(); ++g)
            if (ovfuzz::bruteContains(db[g], queries[q]))
                expected.push_back(static_cast<int32_t>(g));
        if (records[q] != expected) {
            fprintf(stderr, "query %zu: %zu answers, brute force %zu\n", q, records[q].size() - 1,
                    expected.size() - 1);
            check(false, "answers equal brute force");
        }
    }
    return 0;
}
