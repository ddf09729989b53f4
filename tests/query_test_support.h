// Helpers for the OVquery tests: small graphs, an independent brute-force
// containment matcher, index files laid out value by value, answer files and
// running the programs as processes.
#pragma once

#include "common/chunk_pool.h"
#include "common/edge_type_table.h"
#include "common/graph_record.h"
#include "common/index_format.h"
#include "index_decoder.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace ov::test {

// Field-by-field comparison of two canonical records.
inline std::vector<int32_t> arr(const int32_t* p, int64_t n) {
    return std::vector<int32_t>(p, p + n);
}

inline void expectSameRecord(const ov::GraphRecord& a, const ov::GraphRecord& b,
                             const std::string& what) {
    SCOPED_TRACE(what);
    ASSERT_EQ(a.edgeTypeNum, b.edgeTypeNum);
    ASSERT_EQ(a.lbGroupNum, b.lbGroupNum);
    ASSERT_EQ(a.nodeNum, b.nodeNum);
    ASSERT_EQ(a.edgeNum, b.edgeNum);
    EXPECT_EQ(arr(a.edgeTypeAr, 3 * a.edgeTypeNum), arr(b.edgeTypeAr, 3 * b.edgeTypeNum));
    EXPECT_EQ(arr(a.edgeTypeCntAr, a.edgeTypeNum), arr(b.edgeTypeCntAr, b.edgeTypeNum));
    EXPECT_EQ(arr(a.lbGroupLbAr, a.lbGroupNum), arr(b.lbGroupLbAr, b.lbGroupNum));
    EXPECT_EQ(arr(a.lbGroupStartAr, a.lbGroupNum + 1), arr(b.lbGroupStartAr, b.lbGroupNum + 1));
    EXPECT_EQ(arr(a.nodeLbAr, a.nodeNum), arr(b.nodeLbAr, b.nodeNum));
    EXPECT_EQ(arr(a.nodeDegAr, a.nodeNum), arr(b.nodeDegAr, b.nodeNum));
    for (int32_t v = 0; v < a.nodeNum; ++v)
        EXPECT_EQ(arr(a.nodeAdjAr[v], a.nodeDegAr[v]), arr(b.nodeAdjAr[v], b.nodeDegAr[v]))
            << "vertex " << v;
    EXPECT_EQ(arr(a.edgeAr, 3 * a.edgeNum), arr(b.edgeAr, 3 * b.edgeNum));
}

// Brute force: try every injective label-preserving vertex map; a map works
// when, for every vertex pair and edge label, the query has at least as many
// edges between the images as the pattern has between the pair. Pairs are
// checked as soon as both ends are mapped.
inline bool bruteContains(const Graph& p, const Graph& q) {
    const int32_t np = p.nodeNum(), nq = q.nodeNum();
    if (np > nq) return false;
    using Key = std::tuple<int32_t, int32_t, int32_t>;
    std::map<Key, int32_t> qCount, pCount;
    for (int32_t e = 0; e < q.edgeNum(); ++e) {
        int32_t u = q.edges[3 * e], v = q.edges[3 * e + 1];
        ++qCount[{std::min(u, v), std::max(u, v), q.edges[3 * e + 2]}];
    }
    for (int32_t e = 0; e < p.edgeNum(); ++e) {
        int32_t u = p.edges[3 * e], v = p.edges[3 * e + 1];
        ++pCount[{std::min(u, v), std::max(u, v), p.edges[3 * e + 2]}];
    }
    std::vector<std::vector<std::pair<Key, int32_t>>> checksAt(static_cast<size_t>(np));
    for (const auto& [k, c] : pCount)
        checksAt[static_cast<size_t>(std::get<1>(k))].push_back({k, c});
    std::vector<int32_t> img(static_cast<size_t>(np), -1);
    std::vector<bool> used(static_cast<size_t>(nq), false);
    std::function<bool(int32_t)> assign = [&](int32_t i) {
        if (i == np) return true;
        for (int32_t j = 0; j < nq; ++j) {
            if (used[static_cast<size_t>(j)] ||
                q.labels[static_cast<size_t>(j)] != p.labels[static_cast<size_t>(i)])
                continue;
            img[static_cast<size_t>(i)] = j;
            bool ok = true;
            for (const auto& [k, c] : checksAt[static_cast<size_t>(i)]) {
                int32_t a = img[static_cast<size_t>(std::get<0>(k))], b = j;
                auto it = qCount.find({std::min(a, b), std::max(a, b), std::get<2>(k)});
                if (it == qCount.end() || it->second < c) {
                    ok = false;
                    break;
                }
            }
            if (ok) {
                used[static_cast<size_t>(j)] = true;
                if (assign(i + 1)) return true;
                used[static_cast<size_t>(j)] = false;
            }
        }
        img[static_cast<size_t>(i)] = -1;
        return false;
    };
    return assign(0);
}

struct RandomShape {
    int32_t minNodes = 1, maxNodes = 7;
    int32_t maxExtraEdges = 4; // edges beyond a spanning tree
    int32_t vlabels = 3, elabels = 2;
    bool simple = false;   // no self-loops or parallel edges
    bool connected = true; // otherwise edges are placed at random
};

inline Graph randomGraph(std::mt19937& rng, const RandomShape& s) {
    auto pick = [&](int32_t lo, int32_t hi) {
        return std::uniform_int_distribution<int32_t>(lo, hi)(rng);
    };
    Graph g;
    const int32_t n = pick(s.minNodes, s.maxNodes);
    for (int32_t i = 0; i < n; ++i)
        g.labels.push_back(pick(1, s.vlabels));
    std::vector<std::pair<int32_t, int32_t>> pairs;
    auto add = [&](int32_t u, int32_t v) {
        if (s.simple) {
            if (u == v) return;
            auto key = std::minmax(u, v);
            if (std::find(pairs.begin(), pairs.end(), std::pair(key.first, key.second)) !=
                pairs.end())
                return;
            pairs.push_back({key.first, key.second});
        }
        g.edge(u, v, pick(1, s.elabels));
    };
    if (s.connected)
        for (int32_t v = 1; v < n; ++v)
            add(pick(0, v - 1), v);
    const int32_t extra = pick(s.connected ? 0 : 1, s.maxExtraEdges);
    for (int32_t i = 0; i < extra; ++i)
        add(pick(0, n - 1), pick(0, n - 1));
    if (g.edges.empty() && n >= 2) add(0, 1);
    return g;
}

// A pattern cut out of q: a random subset of its vertices (in shuffled order)
// with a random subset of the edges among them; sometimes one label changed.
inline Graph randomSubgraph(std::mt19937& rng, const Graph& q, bool perturb) {
    std::vector<int32_t> order(static_cast<size_t>(q.nodeNum()));
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = static_cast<int32_t>(i);
    std::shuffle(order.begin(), order.end(), rng);
    const int32_t keep = std::uniform_int_distribution<int32_t>(1, q.nodeNum())(rng);
    std::vector<int32_t> pos(order.size(), -1);
    Graph p;
    for (int32_t i = 0; i < keep; ++i) {
        pos[static_cast<size_t>(order[static_cast<size_t>(i)])] = i;
        p.labels.push_back(q.labels[static_cast<size_t>(order[static_cast<size_t>(i)])]);
    }
    for (int32_t e = 0; e < q.edgeNum(); ++e) {
        int32_t u = pos[static_cast<size_t>(q.edges[3 * e])],
                v = pos[static_cast<size_t>(q.edges[3 * e + 1])];
        if (u >= 0 && v >= 0 && rng() % 4 != 0) p.edge(u, v, q.edges[3 * e + 2]);
    }
    if (perturb) {
        if (!p.edges.empty() && rng() % 2)
            p.edges[2] += 1;
        else
            p.labels[0] += 1;
    }
    return p;
}

// Reads a graph text file that follows the format (test data only).
inline std::vector<Graph> readGraphText(const fs::path& path) {
    std::ifstream in(path);
    std::vector<Graph> graphs;
    std::string tag;
    while (in >> tag) {
        if (tag == "t") {
            std::string hash, id;
            in >> hash >> id;
            graphs.emplace_back();
        } else if (tag == "v") {
            int32_t id, lb;
            in >> id >> lb;
            graphs.back().labels.push_back(lb);
        } else {
            int32_t u, v, lb;
            in >> u >> v >> lb;
            graphs.back().edge(u, v, lb);
        }
    }
    return graphs;
}

// Answer records as (query number, contained ids); a value sequence that does
// not end in -1 leaves its last record out.
using Answers = std::vector<std::pair<int32_t, std::vector<int32_t>>>;
inline Answers splitAnswers(const std::vector<int32_t>& values) {
    Answers out;
    size_t i = 0;
    while (i < values.size()) {
        size_t j = i + 1;
        while (j < values.size() && values[j] != -1)
            ++j;
        if (j == values.size()) break;
        out.push_back({values[i], std::vector<int32_t>(values.begin() + long(i) + 1,
                                                       values.begin() + long(j))});
        i = j + 1;
    }
    return out;
}

inline Answers bruteAnswers(const std::vector<Graph>& db, const std::vector<Graph>& queries) {
    Answers out;
    for (size_t q = 0; q < queries.size(); ++q) {
        out.push_back({static_cast<int32_t>(q), {}});
        for (size_t g = 0; g < db.size(); ++g)
            if (bruteContains(db[g], queries[q]))
                out.back().second.push_back(static_cast<int32_t>(g));
    }
    return out;
}

// ---- Index files, laid out value by value ----

struct Feature {
    Graph graph;
    std::vector<int32_t> gids;
};

// Overlay-graph sections, which the query side checks but does not keep: a
// hub node joined to hubEdges leaves, and extraEdges more edges among the
// leaves (hubEdges at least 2 then). Every seventh edge has frequency 0.
struct OverlayFiller {
    int32_t hubEdges = 0;
    int32_t extraEdges = 0;
};

struct IndexImage {
    std::vector<int32_t> idb, idx;
    ov::test::OverlayPositions idxAt;         // where the parts of idx lie
    std::map<std::string, size_t> idxSection; // value position where each section starts
    std::vector<size_t> idbGraph;             // value position of each graph block
    // Edge types in typeIdx order, with their posting lists.
    std::vector<std::array<int32_t, 3>> types;
    std::vector<std::vector<int32_t>> postings;
};

inline void appendBlock(std::vector<int32_t>& out, const ov::GraphRecord& r) {
    const int32_t T = r.edgeTypeNum, G = r.lbGroupNum, N = r.nodeNum, E = r.edgeNum;
    out.insert(out.end(), {static_cast<int32_t>(ov::blockBytesOf(T, G, N, E)), T, G, N, E});
    auto put = [&](const int32_t* p, int64_t n) { out.insert(out.end(), p, p + n); };
    put(r.edgeTypeAr, 3 * T);
    put(r.edgeTypeCntAr, T);
    put(r.lbGroupLbAr, G);
    put(r.lbGroupStartAr, G + 1);
    put(r.nodeLbAr, N);
    put(r.nodeDegAr, N);
    if (N > 0) put(r.nodeAdjAr[0], 2 * E);
    put(r.edgeAr, 3 * E);
}

// The layout OVindex writes, with the overlay sections filled with junk
// (including -1 values) that a loader must pass over exactly.
inline IndexImage buildIndexImage(const std::vector<Graph>& db,
                                  const std::vector<Feature>& features = {},
                                  const OverlayFiller& filler = {}) {
    IndexImage im;
    ov::ChunkPool pool(ov::ChunkPool::Mode::rewinding, 16);
    std::vector<std::vector<std::array<int32_t, 3>>> chains(ov::kBucketNum);
    std::map<std::array<int32_t, 3>, std::vector<int32_t>> lists;
    for (size_t g = 0; g < db.size(); ++g) {
        pool.rewind();
        ov::GraphRecord* r = ov::buildGraphRecord(db[g].labels, db[g].edges, pool);
        im.idbGraph.push_back(im.idb.size());
        appendBlock(im.idb, *r);
        for (int32_t t = 0; t < r->edgeTypeNum; ++t) {
            std::array<int32_t, 3> type{r->edgeTypeAr[3 * t], r->edgeTypeAr[3 * t + 1],
                                        r->edgeTypeAr[3 * t + 2]};
            auto& list = lists[type];
            if (list.empty())
                chains[static_cast<size_t>(ov::bucketOf(type[0], type[1], type[2]))].push_back(
                    type);
            list.push_back(static_cast<int32_t>(g));
        }
    }

    auto& x = im.idx;
    uint32_t junk = 12345;
    auto junkValue = [&](uint32_t mod) {
        junk = junk * 1103515245u + 12345u;
        return static_cast<int32_t>((junk >> 8) % mod);
    };
    // The overlay graph laid out as OVindex writes it: rows in row order (edge
    // label, neighbour label, weight descending), edges numbered at their
    // lower endpoint, -1 for frequency 0, weight equal to frequency.
    const int32_t nodeNum = filler.hubEdges > 0 ? filler.hubEdges + 1 : 0;
    std::vector<int32_t> nodeLb(static_cast<size_t>(nodeNum));
    for (auto& lb : nodeLb)
        lb = junkValue(5);
    struct OvEdge {
        int32_t a, b, lb, freq, number = -1;
    };
    std::vector<OvEdge> ovEdges;
    const uint32_t maxFreq = static_cast<uint32_t>(std::min<size_t>(db.size(), 64));
    auto addEdge = [&](int32_t a, int32_t b) {
        const bool zero = ovEdges.size() % 7 == 6 || maxFreq == 0;
        ovEdges.push_back({a, b, 1 + junkValue(3), zero ? 0 : 1 + junkValue(maxFreq)});
    };
    for (int32_t leaf = 1; leaf <= filler.hubEdges; ++leaf)
        addEdge(0, leaf);
    for (int32_t i = 0; i < filler.extraEdges; ++i) {
        const int32_t a = 1 + junkValue(static_cast<uint32_t>(filler.hubEdges));
        const int32_t b =
            1 + (a + junkValue(static_cast<uint32_t>(filler.hubEdges - 1))) % filler.hubEdges;
        addEdge(std::min(a, b), std::max(a, b));
    }
    std::vector<std::vector<size_t>> rowsOf(static_cast<size_t>(nodeNum));
    for (size_t e = 0; e < ovEdges.size(); ++e) {
        rowsOf[static_cast<size_t>(ovEdges[e].a)].push_back(e);
        rowsOf[static_cast<size_t>(ovEdges[e].b)].push_back(e);
    }
    for (int32_t n = 0; n < nodeNum; ++n) {
        auto key = [&](size_t e) {
            const OvEdge& o = ovEdges[e];
            return std::tuple(o.lb, nodeLb[static_cast<size_t>(o.a == n ? o.b : o.a)], -o.freq);
        };
        std::stable_sort(rowsOf[static_cast<size_t>(n)].begin(),
                         rowsOf[static_cast<size_t>(n)].end(),
                         [&](size_t l, size_t r) { return key(l) < key(r); });
    }
    std::vector<size_t> byNumber;
    for (int32_t n = 0; n < nodeNum; ++n)
        for (size_t e : rowsOf[static_cast<size_t>(n)])
            if (ovEdges[e].a == n) {
                ovEdges[e].number = static_cast<int32_t>(byNumber.size());
                byNumber.push_back(e);
            }

    x.push_back(static_cast<int32_t>(db.size()));
    x.push_back(nodeNum);
    for (const auto& row : rowsOf)
        x.push_back(static_cast<int32_t>(row.size()));
    x.insert(x.end(), nodeLb.begin(), nodeLb.end());
    for (int32_t n = 0; n < nodeNum; ++n) {
        const auto& row = rowsOf[static_cast<size_t>(n)];
        for (size_t e : row)
            x.push_back(ovEdges[e].lb);
        for (size_t e : row)
            x.push_back(ovEdges[e].a == n ? ovEdges[e].b : ovEdges[e].a);
        for (size_t e : row)
            x.push_back(ovEdges[e].freq);
        for (size_t e : row)
            x.push_back(ovEdges[e].freq == 0 ? -1 : ovEdges[e].number);
    }
    x.push_back(static_cast<int32_t>(byNumber.size()));
    for (size_t e : byNumber)
        x.push_back(ovEdges[e].freq);
    std::vector<int32_t> ids(db.size());
    for (size_t e : byNumber) {
        // freq distinct ascending graph ids.
        for (size_t g = 0; g < ids.size(); ++g)
            ids[g] = static_cast<int32_t>(g);
        for (int32_t i = 0; i < ovEdges[e].freq; ++i)
            std::swap(ids[static_cast<size_t>(i)],
                      ids[static_cast<size_t>(i) +
                          static_cast<size_t>(junkValue(static_cast<uint32_t>(ids.size() - i)))]);
        std::sort(ids.begin(), ids.begin() + ovEdges[e].freq);
        x.insert(x.end(), ids.begin(), ids.begin() + ovEdges[e].freq);
    }
    int64_t totalE = 0;
    for (const Graph& g : db)
        totalE += g.edgeNum();

    x.push_back(std::max<int32_t>(128, static_cast<int32_t>(features.size())));
    x.push_back(db.empty() ? 0 : static_cast<int32_t>(totalE / static_cast<int64_t>(db.size())));
    for (const Feature& f : features) {
        pool.rewind();
        appendBlock(x, *ov::buildGraphRecord(f.graph.labels, f.graph.edges, pool));
        x.push_back(static_cast<int32_t>(f.gids.size()));
        x.insert(x.end(), f.gids.begin(), f.gids.end());
    }
    x.push_back(-1);

    x.push_back(static_cast<int32_t>(lists.size()));
    for (int32_t b = 0; b < ov::kBucketNum; ++b) {
        const auto& chain = chains[static_cast<size_t>(b)];
        if (chain.empty()) continue;
        x.push_back(b);
        x.push_back(static_cast<int32_t>(chain.size()));
        for (const auto& t : chain) {
            x.insert(x.end(), {t[0], t[1], t[2], 0, 0}); // no overlay maxima
            im.types.push_back(t);
            im.postings.push_back(lists[t]);
        }
    }
    x.push_back(-1);
    for (const auto& p : im.postings)
        x.push_back(static_cast<int32_t>(p.size()));
    for (const auto& p : im.postings)
        x.insert(x.end(), p.begin(), p.end());
    im.idxAt = ov::test::mapOverlay(x);
    for (const auto& [name, at] : im.idxAt.sections)
        im.idxSection[name] = at;
    return im;
}

struct IndexPaths {
    fs::path idb, idx;
};

inline IndexPaths writeIndexFiles(const TempDir& dir, const IndexImage& im,
                                  const std::string& name = "db") {
    IndexPaths p{dir / (name + ".idb"), dir / (name + ".idx")};
    writeValues(p.idb, im.idb);
    writeValues(p.idx, im.idx);
    return p;
}

struct RunResult {
    int status = -1;
    std::string out, err;
};

// Console output without the clock-tick line, which varies from run to run.
inline std::string withoutTime(const std::string& out) {
    std::istringstream in(out);
    std::string line, kept;
    while (std::getline(in, line))
        if (line.rfind("vldb Time: ", 0) != 0) kept += line + "\n";
    return kept;
}

inline std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs a program with arguments (no shell quoting needed: the arguments are
// put in single quotes), capturing its output.
inline RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                            const TempDir& dir) {
    std::string cmd = "'" + program + "'";
    for (const auto& a : args)
        cmd += " '" + a + "'";
    const fs::path out = dir / "stdout.txt", err = dir / "stderr.txt";
    cmd += " >'" + out.string() + "' 2>'" + err.string() + "'";
    const int raw = std::system(cmd.c_str());
    RunResult r;
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
}

// The shared data directory beside the repository, or empty when it is absent.
inline fs::path sharedData() {
    fs::path p = fs::path(OV_SOURCE_DIR) / ".." / "shared" / "data";
    return fs::exists(p) ? p : fs::path();
}

// Answers in the shared .ans.tsv form: position TAB count TAB ascending ids.
inline Answers readAnswerTsv(const fs::path& path) {
    std::ifstream in(path);
    Answers out;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream s(line);
        int32_t q, n, id;
        s >> q >> n;
        out.push_back({q, {}});
        while (s >> id)
            out.back().second.push_back(id);
        EXPECT_EQ(static_cast<size_t>(n), out.back().second.size()) << "line of query " << q;
    }
    return out;
}

} // namespace ov::test
