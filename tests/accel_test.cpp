// The acceleration file: the containment order that OVindex --accel builds,
// its loader's checks, and OVquery --accel answering as brute force with
// the same bytes as without the file.
#include "builder/accel_builder.h"
#include "common/accel_format.h"
#include "engine/accel_loader.h"
#include "engine/query_processor.h"
#include "query_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using ov::test::Graph;
using ov::test::oneLabel;
namespace fs = std::filesystem;

// A connected piece of m: from a random vertex, edges adjacent to the
// vertices reached so far, added one at a time up to edges of them.
Graph grownPiece(std::mt19937& rng, const Graph& m, int32_t edges) {
    std::vector<int32_t> pos(static_cast<size_t>(m.nodeNum()), -1);
    std::vector<bool> taken(static_cast<size_t>(m.edgeNum()), false);
    Graph p;
    auto place = [&](int32_t v) {
        if (pos[static_cast<size_t>(v)] < 0) {
            pos[static_cast<size_t>(v)] = p.nodeNum();
            p.labels.push_back(m.labels[static_cast<size_t>(v)]);
        }
    };
    place(static_cast<int32_t>(rng() % static_cast<uint32_t>(m.nodeNum())));
    for (int32_t k = 0; k < edges; ++k) {
        std::vector<int32_t> open;
        for (int32_t e = 0; e < m.edgeNum(); ++e)
            if (!taken[static_cast<size_t>(e)] &&
                (pos[static_cast<size_t>(m.edges[3 * e])] >= 0 ||
                 pos[static_cast<size_t>(m.edges[3 * e + 1])] >= 0))
                open.push_back(e);
        if (open.empty()) break;
        const int32_t e = open[rng() % open.size()];
        taken[static_cast<size_t>(e)] = true;
        place(m.edges[3 * e]);
        place(m.edges[3 * e + 1]);
        p.edge(pos[static_cast<size_t>(m.edges[3 * e])],
               pos[static_cast<size_t>(m.edges[3 * e + 1])], m.edges[3 * e + 2]);
    }
    return p;
}

// g with its vertices renumbered at random: an isomorphic copy.
Graph shuffled(std::mt19937& rng, const Graph& g) {
    std::vector<int32_t> perm(static_cast<size_t>(g.nodeNum()));
    for (size_t i = 0; i < perm.size(); ++i)
        perm[i] = static_cast<int32_t>(i);
    std::shuffle(perm.begin(), perm.end(), rng);
    Graph c;
    c.labels.resize(perm.size());
    for (size_t i = 0; i < perm.size(); ++i)
        c.labels[static_cast<size_t>(perm[i])] = g.labels[i];
    for (int32_t e = 0; e < g.edgeNum(); ++e)
        c.edge(perm[static_cast<size_t>(g.edges[3 * e + 1])],
               perm[static_cast<size_t>(g.edges[3 * e])], g.edges[3 * e + 2]);
    return c;
}

// A database with much containment between its graphs: pieces of a few
// larger graphs, isomorphic copies of earlier graphs, and unrelated graphs.
struct Workload {
    std::vector<Graph> db, queries;
};

struct WorkloadShape {
    const char* name;
    int32_t graphs, vlabels, elabels, copyPercent, randomPercent;
};

void PrintTo(const WorkloadShape& s, std::ostream* os) {
    *os << s.name;
}

Workload makeWorkload(const WorkloadShape& s, uint32_t seed) {
    std::mt19937 rng(seed);
    const ov::test::RandomShape big{6, 10, 5, s.vlabels, s.elabels, true, true};
    const ov::test::RandomShape small{2, 6, 2, s.vlabels, s.elabels, true, true};
    std::vector<Graph> mothers;
    for (int i = 0; i < 6; ++i)
        mothers.push_back(ov::test::randomGraph(rng, big));
    Workload w;
    while (static_cast<int32_t>(w.db.size()) < s.graphs) {
        const int32_t kind = static_cast<int32_t>(rng() % 100);
        if (kind < s.copyPercent && !w.db.empty())
            w.db.push_back(shuffled(rng, w.db[rng() % w.db.size()]));
        else if (kind < s.copyPercent + s.randomPercent)
            w.db.push_back(ov::test::randomGraph(rng, small));
        else
            w.db.push_back(grownPiece(rng, mothers[rng() % mothers.size()],
                                      1 + static_cast<int32_t>(rng() % 9)));
    }
    for (const Graph& m : mothers) {
        w.queries.push_back(m);
        w.queries.push_back(grownPiece(rng, m, 6));
    }
    for (int i = 0; i < 12; ++i) {
        w.queries.push_back(ov::test::randomGraph(rng, big));
        w.queries.push_back(w.db[rng() % w.db.size()]);
    }
    return w;
}

// Writes db.txt and runs OVindex on it, with extra options first.
ov::test::RunResult runOVindex(const ov::test::TempDir& dir, const std::vector<Graph>& db,
                               const std::string& name, std::vector<std::string> options) {
    ov::test::writeFile(dir / (name + ".txt"), ov::test::graphText(db));
    options.insert(options.end(),
                   {std::to_string(db.size()), (dir / (name + ".txt")).string(),
                    (dir / (name + ".idb")).string(), (dir / (name + ".idx")).string()});
    return ov::test::runProgram(OVINDEX_BIN, options, dir);
}

// The loaded index of name.idb/.idx and an order loaded from values.
struct Loaded {
    ov::QueryProcessor processor;
    ov::AccelHierarchy order;
    std::string error;

    Loaded(const ov::test::TempDir& dir, const std::string& name) {
        EXPECT_TRUE(
            processor.loadIndex((dir / (name + ".idx")).c_str(), (dir / (name + ".idb")).c_str()))
            << processor.error();
    }
    bool load(const std::vector<int32_t>& values) {
        const ov::MaybeError e = ov::loadAccel(values, processor.index(),
                                               processor.prepared().candidates, "a.acc", order);
        error = e ? e->message() : "";
        return !e;
    }
};

// Recomputes the checksum after a change, so that the other checks are reached.
void reseal(std::vector<int32_t>& v) {
    const size_t body = v.size() - ov::accel::kChecksumWords;
    const uint64_t sum = ov::accel::wordChecksum(v.data(), body);
    v[body] = static_cast<int32_t>(static_cast<uint32_t>(sum));
    v[body + 1] = static_cast<int32_t>(static_cast<uint32_t>(sum >> 32));
}

class AccelProgram : public ::testing::TestWithParam<WorkloadShape> {
  protected:
    // Writes w's index pair and acceleration file as "db" in dir.
    void indexWithOrder(const Workload& w) {
        const auto built = runOVindex(dir, w.db, "db", {"--accel", (dir / "db.acc").string()});
        ASSERT_EQ(built.status, 0) << built.out << built.err;
    }
    // Loads the acceleration file of "db" into ix.
    void loadOrder(Loaded& ix) {
        std::vector<int32_t> values;
        ASSERT_FALSE(ov::readAccelValues((dir / "db.acc").c_str(), values));
        ASSERT_TRUE(ix.load(values)) << ix.error;
    }

    ov::test::TempDir dir;
};

// The order in the file is the covering relation of containment between
// the classes of isomorphic graphs, each class under its smallest id.
TEST_P(AccelProgram, OrderIsTheCoveringRelationOfContainment) {
    const Workload w = makeWorkload(GetParam(), 5);
    ASSERT_NO_FATAL_FAILURE(indexWithOrder(w));
    Loaded ix(dir, "db");
    ASSERT_NO_FATAL_FAILURE(loadOrder(ix));

    const size_t n = w.db.size();
    std::vector<std::vector<bool>> in(n, std::vector<bool>(n)); // in[g][h]: h contained in g
    for (size_t g = 0; g < n; ++g)
        for (size_t h = 0; h < n; ++h)
            in[g][h] = ov::test::bruteContains(w.db[h], w.db[g]);
    size_t twins = 0, kids = 0;
    for (size_t g = 0; g < n; ++g) {
        size_t rep = g;
        for (size_t h = 0; h < g && rep == g; ++h)
            if (in[g][h] && in[h][g]) rep = h;
        ASSERT_EQ(ix.order.rep[g], static_cast<int32_t>(rep)) << "graph " << g;
        twins += rep != g;
        if (rep != g) continue;
        std::vector<int32_t> expected;
        for (size_t h = 0; h < n; ++h) {
            if (h == g || !in[g][h] || ix.order.rep[h] != static_cast<int32_t>(h) || in[h][g])
                continue;
            bool covered = false;
            for (size_t k = 0; k < n && !covered; ++k)
                covered = k != g && k != h && ix.order.rep[k] == static_cast<int32_t>(k) &&
                          in[g][k] && in[k][h] && !in[k][g] && !in[h][k];
            if (!covered) expected.push_back(static_cast<int32_t>(h));
        }
        EXPECT_EQ(std::vector<int32_t>(ix.order.children[g].begin(), ix.order.children[g].end()),
                  expected)
            << "graph " << g;
        kids += expected.size();
    }
    // The workload has both kinds of relation to check.
    EXPECT_GT(twins, 0u);
    EXPECT_GT(kids, n / 2);
}

// The blocks the loader lays out at once equal those the builder's
// level-by-level extend() gives, with every parent's block start right, and
// lie back to back in walk order.
TEST_P(AccelProgram, BlocksLaidOutAtOnceEqualThoseMadeByLevels) {
    const Workload w = makeWorkload(GetParam(), 7);
    ASSERT_NO_FATAL_FAILURE(indexWithOrder(w));
    Loaded ix(dir, "db");
    ASSERT_NO_FATAL_FAILURE(loadOrder(ix));
    const ov::AccelHierarchy& once = ix.order;
    const int32_t n = once.graphNum();

    ov::AccelHierarchy byLevels;
    byLevels.reset(ix.processor.prepared().candidates, n);
    for (int32_t g = 0; g < n; ++g) {
        if (once.rep[static_cast<size_t>(g)] != g) continue;
        // A representative joins with its twins, as the builder adds them.
        byLevels.addRep(g, once.children[static_cast<size_t>(g)]);
        for (int32_t t = once.nextTwin[static_cast<size_t>(g)]; t >= 0;
             t = once.nextTwin[static_cast<size_t>(t)])
            byLevels.addTwin(t, g);
        byLevels.extend({g});
    }

    // The words of g's block, each parent's block start replaced by whether
    // it is that parent's.
    auto blockWords = [](const ov::AccelHierarchy& h, int32_t g) {
        const int32_t* b = h.blockOf(g);
        const int32_t* end = ov::block::twins(b) + b[ov::block::kTwinNum];
        std::vector<int32_t> words(b, end);
        const size_t first = static_cast<size_t>(ov::block::parents(b) - b);
        for (int32_t i = 0; i < b[ov::block::kParentNum]; ++i) {
            int32_t& start = words[first + ov::block::kParentWords * static_cast<size_t>(i) +
                                   ov::block::kParentBlock];
            start = static_cast<uint32_t>(start) ==
                    h.blockAt[static_cast<size_t>(
                        words[first + ov::block::kParentWords * static_cast<size_t>(i)])];
        }
        return words;
    };
    size_t next = 0;
    for (int32_t g : once.walkOrder()) {
        if (once.rep[static_cast<size_t>(g)] != g) continue;
        EXPECT_EQ(once.blockAt[static_cast<size_t>(g)], next) << "graph " << g;
        const std::vector<int32_t> words = blockWords(once, g);
        next += words.size();
        EXPECT_EQ(words, blockWords(byLevels, g)) << "graph " << g;
    }
    EXPECT_EQ(next, once.blocks.size());
}

// The leaf lists hold every leaf once, in its candidate group, under a key
// that is its rarest type besides the group's (-1 when it has no other),
// with the mask of its types: what lets a query skip the keys it lacks.
// Keys ascend within a group and a key's leaves follow their entries in
// memory; a leaf added since the last layout (while building) is in its
// group's tail.
TEST_P(AccelProgram, LeafListsHoldEachLeafOnceUnderItsRarestOtherType) {
    const Workload w = makeWorkload(GetParam(), 11);
    ASSERT_NO_FATAL_FAILURE(indexWithOrder(w));
    Loaded ix(dir, "db");
    ASSERT_NO_FATAL_FAILURE(loadOrder(ix));
    const ov::CandidateIndex& candidates = ix.processor.prepared().candidates;
    const int32_t n = ix.order.graphNum();
    std::vector<int32_t> graphsOfType(static_cast<size_t>(candidates.groupNum() - 1), 0);
    for (int32_t t = 0; t < candidates.groupNum(); ++t)
        for (const ov::CandidateEntry e : candidates.group(t))
            for (int32_t j = 0; j < e.typeNum(); ++j)
                ++graphsOfType[static_cast<size_t>(e.typeIdx(j))];
    auto rarestBesides = [&](ov::CandidateEntry e, int32_t t) {
        int32_t best = -1;
        for (int32_t j = 0; j < e.typeNum(); ++j) {
            const int32_t x = e.typeIdx(j);
            const auto rank = [&](int32_t y) {
                return std::make_pair(graphsOfType[static_cast<size_t>(y)], y);
            };
            if (x != t && (best < 0 || rank(x) < rank(best))) best = x;
        }
        return best;
    };

    // How often each graph is listed, checking each laid leaf on the way.
    auto listed = [&](const ov::AccelHierarchy& h) {
        const ov::LeafLists& l = h.leaves;
        std::vector<int32_t> times(static_cast<size_t>(n), 0);
        for (int32_t t = 0; t < l.groupNum(); ++t) {
            for (const uint32_t at : l.tail(t)) {
                const ov::CandidateEntry e(l.entryAt(at));
                ++times[static_cast<size_t>(e.graph())];
                EXPECT_EQ(h.groupOf(e.graph()), t) << "graph " << e.graph();
            }
            for (uint32_t k = l.keyStart(t); k < l.keyStart(t + 1); ++k) {
                const ov::LeafLists::Key key = l.keys()[k];
                EXPECT_LT(key.start, l.keys()[k + 1].start) << "an empty key";
                if (k > l.keyStart(t)) {
                    EXPECT_LT(l.keys()[k - 1].type, key.type);
                }
                for (uint32_t i = key.start; i < l.keys()[k + 1].start; ++i) {
                    const ov::LeafEntry& leaf = l.leaves()[i];
                    const ov::CandidateEntry e(l.entryOf(leaf));
                    ++times[static_cast<size_t>(e.graph())];
                    EXPECT_EQ(h.groupOf(e.graph()), t) << "graph " << e.graph();
                    EXPECT_EQ(rarestBesides(e, t), key.type) << "graph " << e.graph();
                    ov::WideTypeMask mask;
                    for (int32_t j = 0; j < e.typeNum(); ++j)
                        mask.add(e.typeIdx(j));
                    EXPECT_TRUE(mask.lo == leaf.lo && mask.hi == leaf.hi) << "graph " << e.graph();
                    if (i > key.start) {
                        EXPECT_LT(l.leaves()[i - 1].entry, leaf.entry);
                    }
                }
            }
        }
        EXPECT_EQ(l.keys()[l.keyStart(l.groupNum())].start, l.laidNum());
        return times;
    };
    auto isLeaf = [&](int32_t g) {
        return ix.order.rep[static_cast<size_t>(g)] == g &&
               ix.order.children[static_cast<size_t>(g)].empty();
    };

    const std::vector<int32_t> laid = listed(ix.order);
    for (int32_t t = 0; t < ix.order.leaves.groupNum(); ++t)
        for (const uint32_t at : ix.order.leaves.tail(t))
            ADD_FAILURE() << "graph " << ov::CandidateEntry(ix.order.leaves.entryAt(at)).graph()
                          << " left in a tail";
    // Added one by one, as the builder does: laid out now and then, the
    // rest in the tails.
    ov::AccelHierarchy byLevels;
    byLevels.reset(candidates, n);
    for (int32_t g = 0; g < n; ++g) {
        if (!isLeaf(g)) continue;
        byLevels.addRep(g, {});
        byLevels.extend({g});
    }
    const std::vector<int32_t> added = listed(byLevels);
    for (int32_t g = 0; g < n; ++g) {
        EXPECT_EQ(laid[static_cast<size_t>(g)], isLeaf(g) ? 1 : 0) << "graph " << g;
        EXPECT_EQ(added[static_cast<size_t>(g)], isLeaf(g) ? 1 : 0) << "graph " << g;
    }
}

// OVquery --accel gives the answers of brute force and the same answer file
// and console lines as OVquery without it, on one thread and on three; the
// index files are those of OVindex without --accel.
TEST_P(AccelProgram, AnswersEqualBruteForceAndThePlainRun) {
    const Workload w = makeWorkload(GetParam(), 9);
    const auto plainBuild = runOVindex(dir, w.db, "plain", {});
    ASSERT_EQ(plainBuild.status, 0) << plainBuild.err;
    for (const std::vector<std::string>& opts :
         {std::vector<std::string>{"--accel", (dir / "db.acc").string()},
          std::vector<std::string>{"-j", "3", "--accel", (dir / "db3.acc").string()}}) {
        const auto r = runOVindex(dir, w.db, "db", opts);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(ov::test::slurp(dir / "db.idb"), ov::test::slurp(dir / "plain.idb"));
        EXPECT_EQ(ov::test::slurp(dir / "db.idx"), ov::test::slurp(dir / "plain.idx"));
        EXPECT_NE(r.out.find("\naccel: "), std::string::npos) << r.out;
    }
    // The thread count does not change the file.
    EXPECT_EQ(ov::test::slurp(dir / "db.acc"), ov::test::slurp(dir / "db3.acc"));

    ov::test::writeFile(dir / "q.txt", ov::test::graphText(w.queries));
    const std::vector<std::string> files = {(dir / "db.idb").string(), (dir / "db.idx").string(),
                                            (dir / "q.txt").string()};
    auto run = [&](std::vector<std::string> args, const std::string& ans) {
        args.insert(args.end(), files.begin(), files.end());
        args.push_back((dir / ans).string());
        return ov::test::runProgram(OVQUERY_BIN, args, dir);
    };
    const auto plain = run({}, "plain.ans");
    ASSERT_EQ(plain.status, 0) << plain.err;
    const auto expected = ov::test::bruteAnswers(w.db, w.queries);
    EXPECT_EQ(ov::test::splitAnswers(ov::test::readValues(dir / "plain.ans")), expected);
    for (const std::vector<std::string>& opts :
         {std::vector<std::string>{"--accel", (dir / "db.acc").string()},
          std::vector<std::string>{"-j", "3", "--accel", (dir / "db.acc").string()},
          std::vector<std::string>{"--accel", (dir / "db.acc").string(), "-j", "2"}}) {
        const auto r = run(opts, "accel.ans");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(ov::test::withoutTime(r.out), ov::test::withoutTime(plain.out));
        EXPECT_EQ(ov::test::slurp(dir / "accel.ans"), ov::test::slurp(dir / "plain.ans"))
            << opts[0] << " " << opts[1];
    }
    size_t total = 0;
    for (const auto& a : expected)
        total += a.second.size();
    EXPECT_GT(total, 2 * w.queries.size());
}

// The order loaded twice into one processor (the plans made for the first
// load are kept) and dropped again: the answers stay those of brute force.
TEST_P(AccelProgram, LoadedAgainAndDroppedInOneProcessor) {
    const Workload w = makeWorkload(GetParam(), 13);
    const auto built = runOVindex(dir, w.db, "db", {"--accel", (dir / "db.acc").string()});
    ASSERT_EQ(built.status, 0) << built.err;
    ov::QueryProcessor processor;
    ASSERT_TRUE(processor.loadIndex((dir / "db.idx").c_str(), (dir / "db.idb").c_str()));
    ov::ChunkPool pool(ov::ChunkPool::Mode::growing, 16);
    std::vector<ov::GraphRecord*> queries;
    for (const Graph& q : w.queries)
        queries.push_back(ov::buildGraphRecord(q.labels, q.edges, pool));
    const auto expected = ov::test::bruteAnswers(w.db, w.queries);
    // A file refused after the order was half rebuilt (a representative
    // above its graph), sealed so that the checks get that far: the
    // processor must go on without an order, not with the half-made one.
    std::vector<int32_t> damaged = ov::test::readValues(dir / "db.acc");
    damaged[ov::accel::kHeaderWords] = 1;
    reseal(damaged);
    ov::test::writeValues(dir / "bad.acc", damaged);
    const char* const steps[] = {"load", "load", "refused", "load", "refused", "drop"};
    for (const char* step : steps) {
        SCOPED_TRACE(step);
        if (strcmp(step, "load") == 0)
            ASSERT_TRUE(processor.loadAccel((dir / "db.acc").c_str())) << processor.error();
        else if (strcmp(step, "refused") == 0)
            ASSERT_FALSE(processor.loadAccel((dir / "bad.acc").c_str()));
        else
            processor.dropAccel();
        processor.openAnswers((dir / "r.ans").c_str());
        for (const ov::GraphRecord* q : queries)
            processor.answerQuery(*q);
        processor.closeAnswers();
        EXPECT_EQ(ov::test::splitAnswers(ov::test::readValues(dir / "r.ans")), expected);
    }
}

// g and h side by side, h's vertices after g's.
Graph besides(Graph g, const Graph& h) {
    const int32_t base = g.nodeNum();
    g.labels.insert(g.labels.end(), h.labels.begin(), h.labels.end());
    for (int32_t e = 0; e < h.edgeNum(); ++e)
        g.edge(base + h.edges[3 * e], base + h.edges[3 * e + 1], h.edges[3 * e + 2]);
    return g;
}

// With a step budget the order gives the answer file, the undecided lines and
// the status of the run without it. The nine-cycle is contained in the first
// query only through its last component: its search first wanders through
// K5,5, where no odd cycle exists, and runs out of steps. The cycle has
// children (paths), an isomorphic twin and a parent (the cycle with a
// pendant vertex of a label of its own, decided at once), which the plain run
// finds contained and the order must still reach past the undecided cycle.
TEST(AccelBudget, UndecidedGraphsAnswerAsInThePlainRun) {
    ov::test::TempDir dir;
    const Graph cycle = oneLabel(9, [](int32_t a, int32_t b) { return b == a + 1 || b - a == 8; });
    Graph withPendant = cycle;
    withPendant.labels.push_back(2);
    withPendant.edge(4, 9, 1);
    std::mt19937 rng(4);
    const std::vector<Graph> db = {
        oneLabel(3, [](int32_t a, int32_t b) { return b == a + 1; }), // path, child of the next
        oneLabel(8, [](int32_t a, int32_t b) { return b == a + 1; }), // path, child of the cycle
        cycle,
        shuffled(rng, cycle), // twin
        withPendant,          // parent
        Graph({3, 3}, {{0, 1, 1}}),
    };
    const Graph k55 = oneLabel(10, [](int32_t a, int32_t b) { return a % 2 != b % 2; });
    // The cycle with its pendant vertex after K5,5; then K5,5 alone, where
    // the cycle is not contained but undecided all the same.
    const std::vector<Graph> queries = {besides(k55, withPendant), k55, withPendant};
    ASSERT_EQ(runOVindex(dir, db, "db", {"--accel", (dir / "db.acc").string()}).status, 0);
    ov::test::writeFile(dir / "q.txt", ov::test::graphText(queries));
    auto run = [&](std::vector<std::string> args, const std::string& ans) {
        args.insert(args.end(),
                    {"--max-steps", "3000", (dir / "db.idb").string(), (dir / "db.idx").string(),
                     (dir / "q.txt").string(), (dir / ans).string()});
        return ov::test::runProgram(OVQUERY_BIN, args, dir);
    };
    const auto plain = run({}, "plain.ans");
    ASSERT_EQ(plain.status, 2) << plain.err;
    const ov::test::Answers want = {{0, {0, 1, 4}}, {1, {0, 1}}, {2, {0, 1, 2, 3, 4}}};
    ASSERT_EQ(ov::test::splitAnswers(ov::test::readValues(dir / "plain.ans")), want);
    const std::string q = (dir / "q.txt").string();
    auto line = [&](int query, int graph) {
        return q + ": query " + std::to_string(query) + ", graph " + std::to_string(graph) +
               ": undecided after 3000 steps (--max-steps); written as not contained\n";
    };
    ASSERT_EQ(plain.err, line(0, 2) + line(0, 3) + line(1, 2) + line(1, 3) +
                             "OVquery: 4 pairs undecided within 3000 steps each (--max-steps); "
                             "written as not contained\n");
    for (const std::vector<std::string>& opts :
         {std::vector<std::string>{"--accel", (dir / "db.acc").string()},
          std::vector<std::string>{"-j", "2", "--accel", (dir / "db.acc").string()}}) {
        SCOPED_TRACE(opts[0]);
        const auto r = run(opts, "accel.ans");
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, plain.err);
        EXPECT_EQ(ov::test::withoutTime(r.out), ov::test::withoutTime(plain.out));
        EXPECT_EQ(ov::test::slurp(dir / "accel.ans"), ov::test::slurp(dir / "plain.ans"));
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, AccelProgram,
                         ::testing::Values(WorkloadShape{"Nested", 120, 3, 2, 15, 10},
                                           WorkloadShape{"OneLabelManyTwins", 90, 1, 1, 30, 10},
                                           WorkloadShape{"MostlyUnrelated", 100, 4, 3, 5, 70}),
                         [](const auto& info) { return std::string(info.param.name); });

// Every fault of a damaged file is found before anything is used, with one
// line naming the file and what is wrong.
class AccelLoader : public ::testing::Test {
  protected:
    void SetUp() override {
        w = makeWorkload({"Nested", 60, 3, 2, 20, 10}, 3);
        const auto r = runOVindex(dir, w.db, "db", {"--accel", (dir / "db.acc").string()});
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_FALSE(ov::readAccelValues((dir / "db.acc").c_str(), good));
    }
    // The first graph with children, and a twin (a graph that is not its
    // own representative).
    int32_t parentWithKids(const std::vector<int32_t>& v) const {
        const int32_t n = v[ov::accel::kAtDatabaseSize];
        for (int32_t g = 0; g < n; ++g)
            if (v[static_cast<size_t>(ov::accel::kHeaderWords + n + g)] > 1) return g;
        return -1;
    }
    size_t firstChildAt(const std::vector<int32_t>& v, int32_t g) const {
        const int32_t n = v[ov::accel::kAtDatabaseSize];
        size_t at = static_cast<size_t>(ov::accel::kHeaderWords + 2 * n);
        for (int32_t k = 0; k < g; ++k)
            at += static_cast<size_t>(v[static_cast<size_t>(ov::accel::kHeaderWords + n + k)]);
        return at;
    }

    ov::test::TempDir dir;
    Workload w;
    std::vector<int32_t> good;
};

TEST_F(AccelLoader, DamagedFilesAreRefused) {
    using namespace ov::accel;
    const int32_t n = good[kAtDatabaseSize];
    const size_t repAt = kHeaderWords, cntAt = kHeaderWords + static_cast<size_t>(n);
    const int32_t p = parentWithKids(good);
    ASSERT_GE(p, 0);
    const size_t kid = firstChildAt(good, p);
    // Two twins, the graph with children last before the first twin, and
    // the last graph with children.
    std::vector<int32_t> twins;
    for (int32_t g = 0; g < n; ++g)
        if (good[repAt + static_cast<size_t>(g)] != g) twins.push_back(g);
    ASSERT_GE(twins.size(), 2u);
    const int32_t twin = twins[0];
    int32_t before = -1, last = -1;
    for (int32_t g = 0; g < n; ++g)
        if (good[cntAt + static_cast<size_t>(g)] > 0) (g < twin ? before : last) = g;
    ASSERT_GE(before, 0);
    last = std::max(last, before);
    struct Case {
        const char* name;
        bool seal;
        std::function<void(std::vector<int32_t>&)> damage;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"header only", false, [](auto& v) { v.resize(4); }, "too short for the header"},
        {"truncated", false, [](auto& v) { v.pop_back(); }, "its counts (databaseSize"},
        {"value added", true, [](auto& v) { v.insert(v.end() - 2, 0); },
         "its counts (databaseSize"},
        {"magic", true, [](auto& v) { v[kAtMagic] = 0x4C434342; }, "not an acceleration file"},
        {"version", true, [](auto& v) { v[kAtVersion] = 2; }, "not an acceleration file"},
        {"negative count", true, [](auto& v) { v[kAtChildNum] = -1; }, "negative count"},
        {"bit flipped", false, [&](auto& v) { v[kid] ^= 1; }, "checksum does not match"},
        {"checksum", false, [](auto& v) { v.back() ^= 1 << 20; }, "checksum does not match"},
        {"edge types", true, [](auto& v) { v[kAtUnikEdgeNum] += 1; }, "built for another index"},
        {"digest", true, [](auto& v) { v[kAtDigestLo] ^= 1; },
         "built for another index: the graph digest differs"},
        {"digest and a child", true,
         [&](auto& v) {
             v[kAtDigestLo] ^= 1;
             v[kid] = n;
         },
         "built for another index: the graph digest differs"},
        {"representative above", true,
         [&](auto& v) { v[repAt + static_cast<size_t>(twin)] = twin + 1; },
         "is not a representative at or below it"},
        {"representative not one", true,
         [&](auto& v) { v[repAt + static_cast<size_t>(twins[1])] = twin; },
         "is not a representative at or below it"},
        {"twin with children", true,
         [&](auto& v) {
             --v[cntAt + static_cast<size_t>(before)];
             ++v[cntAt + static_cast<size_t>(twin)];
         },
         "child count 1 does not fit"},
        {"child count beyond the list", true,
         [&](auto& v) { v[cntAt + static_cast<size_t>(p)] = n * 100; }, "does not fit"},
        {"child count negative", true, [&](auto& v) { v[cntAt + static_cast<size_t>(p)] = -1; },
         "does not fit"},
        {"child out of range", true, [&](auto& v) { v[kid] = n; }, "is not an ascending"},
        {"child negative", true, [&](auto& v) { v[kid] = -5; }, "is not an ascending"},
        {"child twice", true, [&](auto& v) { v[kid + 1] = v[kid]; }, "is not an ascending"},
        {"child is the parent", true, [&](auto& v) { v[kid] = p; }, "cannot be contained"},
        {"child is a twin", true, [&](auto& v) { v[kid] = twin; }, "is not an ascending"},
        {"counts short of the list", true, [&](auto& v) { --v[cntAt + static_cast<size_t>(last)]; },
         "child counts add up to"},
    };
    {
        Loaded ok(dir, "db");
        ASSERT_TRUE(ok.load(good)) << ok.error;
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int32_t> v = good;
        c.damage(v);
        if (c.seal) reseal(v);
        Loaded ix(dir, "db");
        EXPECT_FALSE(ix.load(v));
        EXPECT_EQ(ix.error.rfind("a.acc: acceleration file: ", 0), 0u) << ix.error;
        EXPECT_NE(ix.error.find(c.message), std::string::npos) << ix.error;
        EXPECT_EQ(ix.error.find('\n'), std::string::npos) << ix.error;
    }
}

// An order of more than one piece of checks (16,384 graphs each, checked
// on two threads): a bad child count early on moves where every later
// piece's children start, and those pieces must not read from there. The
// first fault is the one named, as by a check graph by graph.
TEST(AccelLoaderPieces, BadChildCountEarlyIsNamedAndNothingReadOutside) {
    using namespace ov::accel;
    ov::test::TempDir dir;
    const Workload w = makeWorkload({"TwoPieces", 17000, 3, 2, 20, 10}, 9);
    const auto built = runOVindex(dir, w.db, "db", {"--accel", (dir / "db.acc").string()});
    ASSERT_EQ(built.status, 0) << built.err;
    std::vector<int32_t> good;
    ASSERT_FALSE(ov::readAccelValues((dir / "db.acc").c_str(), good));
    const int32_t n = good[kAtDatabaseSize];
    ASSERT_GT(n, 1 << 14);
    const size_t cntAt = kHeaderWords + static_cast<size_t>(n);
    int32_t p = 0;
    while (p < n && good[cntAt + static_cast<size_t>(p)] == 0)
        ++p;
    ASSERT_LT(p, 1 << 14) << "no graph with children in the first piece";
    for (const int32_t count : {INT32_MIN, -300000, -1, INT32_MAX}) {
        SCOPED_TRACE(count);
        std::vector<int32_t> v = good;
        v[cntAt + static_cast<size_t>(p)] = count;
        reseal(v);
        Loaded ix(dir, "db");
        EXPECT_FALSE(ix.load(v));
        EXPECT_EQ(ix.error.rfind("a.acc: acceleration file: graph " + std::to_string(p) +
                                     ": child count " + std::to_string(count) + " does not fit",
                                 0),
                  0u)
            << ix.error;
    }
}

// A child must be possible by the counts: a larger graph under a smaller one
// (which would also let the order run in a circle) is refused.
TEST_F(AccelLoader, ChildLargerThanItsParentIsRefused) {
    using namespace ov::accel;
    const int32_t n = good[kAtDatabaseSize];
    int32_t small = -1, large = -1;
    for (int32_t g = 0; g < n; ++g) {
        if (good[static_cast<size_t>(kHeaderWords + g)] != g) continue;
        if (small < 0 ||
            w.db[static_cast<size_t>(g)].edgeNum() < w.db[static_cast<size_t>(small)].edgeNum())
            small = g;
        if (large < 0 ||
            w.db[static_cast<size_t>(g)].edgeNum() > w.db[static_cast<size_t>(large)].edgeNum())
            large = g;
    }
    // small gets large as its only child, taken from the end of the list.
    std::vector<int32_t> v = good;
    const size_t cntAt = kHeaderWords + static_cast<size_t>(n);
    ++v[cntAt + static_cast<size_t>(small)];
    const size_t at = firstChildAt(v, small);
    v.insert(v.begin() + static_cast<std::ptrdiff_t>(at), large);
    v.erase(v.end() - 3); // the last child of the last graph with children
    int32_t last = n - 1;
    while (v[cntAt + static_cast<size_t>(last)] == 0)
        --last;
    ASSERT_NE(last, small);
    --v[cntAt + static_cast<size_t>(last)];
    reseal(v);
    Loaded ix(dir, "db");
    EXPECT_FALSE(ix.load(v));
    EXPECT_NE(ix.error.find("cannot be contained"), std::string::npos) << ix.error;
}

// A child smaller in size is still refused when its edge types do not fit:
// one its parent lacks, or more edges of one than its parent has.
TEST_F(AccelLoader, ChildWhoseEdgeTypesDoNotFitIsRefused) {
    using namespace ov::accel;
    const int32_t n = good[kAtDatabaseSize];
    const size_t cntAt = kHeaderWords + static_cast<size_t>(n);
    Loaded ok(dir, "db");
    ASSERT_TRUE(ok.load(good)) << ok.error;
    const ov::AccelHierarchy& h = ok.order;
    enum Fault { kFits, kTypeMissing, kTooManyOfAType };
    auto typeFault = [](ov::CandidateEntry c, ov::CandidateEntry p) {
        for (int32_t i = 0; i < c.typeNum(); ++i) {
            int32_t j = 0;
            while (j < p.typeNum() && p.typeIdx(j) != c.typeIdx(i))
                ++j;
            if (j == p.typeNum()) return kTypeMissing;
            if (p.edgesOfType(j) < c.edgesOfType(i)) return kTooManyOfAType;
        }
        return kFits;
    };
    int32_t last = n - 1;
    while (good[cntAt + static_cast<size_t>(last)] == 0)
        --last;
    for (const Fault fault : {kTypeMissing, kTooManyOfAType}) {
        SCOPED_TRACE(fault == kTypeMissing ? "a type the parent lacks" : "more edges of a type");
        // Pairs of a representative p before the last one with children, and
        // one c smaller than p in size, not among p's children, whose types
        // fail: a dozen of them, spread over the graphs.
        std::vector<std::pair<int32_t, int32_t>> pairs;
        for (int32_t p = 0; p < last; ++p)
            for (int32_t c = 0; c < n; ++c) {
                if (p == c || h.rep[static_cast<size_t>(p)] != p ||
                    h.rep[static_cast<size_t>(c)] != c)
                    continue;
                const ov::CandidateEntry ep = h.entry(p), ec = h.entry(c);
                const auto kids = h.children[static_cast<size_t>(p)];
                if (ec.nodeNum() <= ep.nodeNum() && ec.edgeNum() < ep.edgeNum() &&
                    typeFault(ec, ep) == fault &&
                    std::find(kids.begin(), kids.end(), c) == kids.end())
                    pairs.emplace_back(p, c);
            }
        ASSERT_FALSE(pairs.empty()) << "the workload has no such pair";
        for (size_t k = 0; k < 12 && k < pairs.size(); ++k) {
            const auto [p, c] = pairs[k * pairs.size() / std::min<size_t>(12, pairs.size())];
            // c joins p's children in order; the last list gives up its last child.
            std::vector<int32_t> v = good;
            v.erase(v.begin() +
                    static_cast<std::ptrdiff_t>(
                        firstChildAt(good, last) +
                        static_cast<size_t>(good[cntAt + static_cast<size_t>(last)]) - 1));
            --v[cntAt + static_cast<size_t>(last)];
            const auto kids = h.children[static_cast<size_t>(p)];
            const auto place = std::lower_bound(kids.begin(), kids.end(), c) - kids.begin();
            v.insert(v.begin() + static_cast<std::ptrdiff_t>(firstChildAt(v, p)) + place, c);
            ++v[cntAt + static_cast<size_t>(p)];
            reseal(v);
            Loaded ix(dir, "db");
            EXPECT_FALSE(ix.load(v));
            EXPECT_NE(ix.error.find("graph " + std::to_string(p) + ": child " + std::to_string(c) +
                                    " cannot be contained"),
                      std::string::npos)
                << ix.error;
        }
    }
}

// OVquery stops with one line and no answer file on an unusable file: damaged,
// stale (the database changed since) or built for other graphs.
TEST_F(AccelLoader, OVqueryRefusesStaleForeignAndDamagedFiles) {
    Workload changed = w;
    changed.db[7] = changed.db[8]; // same counts of everything but one graph
    ASSERT_EQ(runOVindex(dir, changed.db, "new", {}).status, 0);
    // A chain of distinct labels ending in three vertices of one label; the
    // stale database has the chain twice, the current one the second copy
    // with the labels of its last two edges swapped: the same counts of
    // everything, records that differ only in their last edges, and graph 1
    // a twin of graph 0 by the stale file though it is not.
    Graph chain;
    for (int32_t v = 0; v < 11; ++v)
        chain.labels.push_back(std::min(v, 8) + 1);
    for (int32_t v = 0; v < 10; ++v)
        chain.edge(v, v + 1, v == 9 ? 2 : 1);
    Graph swapped = chain;
    swapped.edges[3 * 8 + 2] = 2;
    swapped.edges[3 * 9 + 2] = 1;
    ASSERT_EQ(
        runOVindex(dir, {chain, chain}, "lateOld", {"--accel", (dir / "late.acc").string()}).status,
        0);
    ASSERT_EQ(runOVindex(dir, {chain, swapped}, "late", {}).status, 0);
    std::vector<int32_t> flipped = good;
    flipped[flipped.size() / 2] ^= 4;
    ov::test::writeValues(dir / "flipped.acc", flipped);
    ov::test::writeFile(dir / "odd.acc", ov::test::slurp(dir / "db.acc") + "x");
    ov::test::writeFile(dir / "q.txt", ov::test::graphText(w.queries));
    ov::test::writeFile(dir / "empty.acc", "");
    // A good header on a file of 8 GB (sparse): refused before it is read.
    fs::copy_file(dir / "db.acc", dir / "huge.acc");
    fs::resize_file(dir / "huge.acc", uintmax_t{1} << 33);
    struct Case {
        std::string index, accel, message;
    };
    const std::vector<Case> cases = {
        {"new", "db.acc",
         "built for another index: the graph digest differs (the acceleration file and the "
         "index pair come from different OVindex runs)"},
        {"late", "late.acc",
         "built for another index: the graph digest differs (the acceleration file and the "
         "index pair come from different OVindex runs)"},
        {"db", "flipped.acc", "checksum does not match (damaged file)"},
        {"db", "odd.acc", "is not a multiple of 4"},
        {"db", "empty.acc", "acceleration file: 0 values, too short for the header"},
        {"db", "/dev/zero", "acceleration file: not an acceleration file of this version"},
        {"db", "huge.acc", "acceleration file: holds 2147483648 values, its counts"},
        {"db", "missing.acc", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.accel);
        const auto r = ov::test::runProgram(OVQUERY_BIN,
                                            {"--accel", (dir / c.accel).string(),
                                             (dir / (c.index + ".idb")).string(),
                                             (dir / (c.index + ".idx")).string(),
                                             (dir / "q.txt").string(), (dir / "q.ans").string()},
                                            dir);
        EXPECT_EQ(r.status, 1);
        EXPECT_FALSE(fs::exists(dir / "q.ans"));
        if (c.message.empty()) { // as for the index files: the open failure on standard output
            EXPECT_EQ(r.out, "Input File " + (dir / c.accel).string() +
                                 " cannot be opened. Program aborted.\n");
            continue;
        }
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_NE(r.err.find((dir / c.accel).string()), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    }
}

// The acceleration file through a pipe that goes on past the end its counts
// give: read no further than one value past it and refused.
TEST_F(AccelLoader, EndlessStreamIsReadNoFurtherThanItsCounts) {
    ov::test::writeFile(dir / "q.txt", ov::test::graphText(w.queries));
    const auto r = ov::test::runProgram(
        "/bin/sh",
        {"-c", "cat \"$1\" /dev/zero | exec \"$0\" --accel /dev/stdin \"$2\" \"$3\" \"$4\" \"$5\"",
         OVQUERY_BIN, (dir / "db.acc").string(), (dir / "db.idb").string(),
         (dir / "db.idx").string(), (dir / "q.txt").string(), (dir / "q.ans").string()},
        dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("/dev/stdin: acceleration file: holds more than the " +
                              std::to_string(good.size()) + " values its counts",
                          0),
              0u)
        << r.err;
    EXPECT_FALSE(fs::exists(dir / "q.ans"));
}

// A build whose cancel flag is set stops with the interruption, not with an
// order of the graphs it looked at.
TEST_F(AccelLoader, CancelledBuildThrowsTheInterruption) {
    Loaded ix(dir, "db");
    const std::atomic<bool> stop{true};
    ov::AccelHierarchy h;
    ov::AccelBuildStats stats;
    try {
        ov::buildAccelHierarchy(ix.processor.prepared(), 2, h, stats, 0, &stop);
        ADD_FAILURE() << "no error";
    } catch (const ov::ErrorException& e) {
        EXPECT_EQ(e.error.message(), "build: interrupted");
    }
}

TEST(AccelCommandLine, OptionsWithoutTheirValue) {
    ov::test::TempDir dir;
    struct Case {
        std::string program;
        std::vector<std::string> args;
        std::string err;
    };
    const std::vector<Case> cases = {
        {OVINDEX_BIN, {"--accel"}, "OVindex: --accel needs a file name\n"},
        {OVINDEX_BIN, {"-j", "x", "1", "a", "b", "c"}, "OVindex: -j takes a number"},
        {OVINDEX_BIN,
         {"--max-steps", "-1", "1", "a", "b", "c"},
         "OVindex: --max-steps takes a decimal number of steps (0: unlimited), not '-1'\n"},
        {OVINDEX_BIN, {"--max-steps"}, "OVindex: --max-steps takes a decimal number"},
        {OVQUERY_BIN, {"--accel"}, "OVquery: --accel needs a file name\n"},
        {OVQUERY_BIN, {"-j", "2", "--accel"}, "OVquery: --accel needs a file name\n"},
    };
    for (const Case& c : cases) {
        const auto r = ov::test::runProgram(c.program, c.args, dir);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    }
    // With the option but too few positional arguments: the usage line.
    const auto r = ov::test::runProgram(OVINDEX_BIN, {"--accel", "a.acc", "1", "x"}, dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "usage: OVindex databaseSize database database.idb database.idx\n");
}

// An odd cycle and a complete bipartite graph of its size: whether the cycle
// lies in the other graph takes the search longer than any budget, so the
// build leaves that pair out of the order, says so in one line, and queries
// through the order answer exactly as without it.
TEST(AccelStepBudget, UndecidedPairIsLeftOutOfTheOrder) {
    ov::test::TempDir dir;
    Graph cycle, bipartite, chorded;
    cycle.labels = bipartite.labels = chorded.labels = std::vector<int32_t>(17, 1);
    for (int32_t v = 0; v < 17; ++v)
        cycle.edge(v, (v + 1) % 17, 1);
    for (int32_t a = 0; a < 8; ++a)
        for (int32_t b = 8; b < 17; ++b)
            bipartite.edge(a, b, 1);
    chorded.edges = cycle.edges;
    chorded.edge(0, 5, 1);
    const auto built =
        runOVindex(dir, {cycle, bipartite}, "db", {"--accel", (dir / "db.acc").string()});
    ASSERT_EQ(built.status, 0) << built.err;
    EXPECT_EQ(built.err,
              "OVindex: 1 containment pairs undecided within 10000000 steps each (--max-steps); "
              "left out of the acceleration order, where queries test those graphs themselves\n");
    EXPECT_NE(built.out.find("\naccel: 2 graphs in 2 classes, 0 covering pairs, "),
              std::string::npos)
        << built.out;

    ov::test::writeFile(dir / "q.txt", ov::test::graphText({bipartite, cycle, chorded}));
    auto run = [&](std::vector<std::string> args, const std::string& ans) {
        args.insert(args.end(),
                    {"--max-steps", "100000", (dir / "db.idb").string(), (dir / "db.idx").string(),
                     (dir / "q.txt").string(), (dir / ans).string()});
        return ov::test::runProgram(OVQUERY_BIN, args, dir);
    };
    const auto plain = run({}, "plain.ans");
    const auto accel = run({"--accel", (dir / "db.acc").string()}, "accel.ans");
    // The bipartite query leaves the cycle undecided in both runs (status 2).
    ASSERT_EQ(plain.status, 2) << plain.err;
    EXPECT_EQ(accel.status, 2) << accel.err;
    EXPECT_EQ(accel.err, plain.err);
    EXPECT_EQ(ov::test::slurp(dir / "accel.ans"), ov::test::slurp(dir / "plain.ans"));
    const ov::test::Answers expected = {{0, {1}}, {1, {0}}, {2, {0}}};
    EXPECT_EQ(ov::test::splitAnswers(ov::test::readValues(dir / "accel.ans")), expected);
}

// The shared molecule data: the answers through the order are the exact ones.
// frag10k's order is large enough for the search to fetch ahead.
TEST(AccelSharedData, FragmentsAgainstNciQueries) {
    const fs::path data = ov::test::sharedData();
    if (data.empty()) GTEST_SKIP() << "../shared/data is absent: shared-data test skipped";
    for (const char* db : {"frag1k", "frag10k"}) {
        SCOPED_TRACE(db);
        ov::test::TempDir dir;
        const fs::path dbFile = data / (std::string(db) + ".db.txt"),
                       queries = data / "nci_q1000.txt";
        const std::string n = std::string(db) == "frag1k" ? "1000" : "10000";
        const auto built = ov::test::runProgram(OVINDEX_BIN,
                                                {"-j", "2", "--accel", (dir / "f.acc").string(), n,
                                                 dbFile.string(), (dir / "f.idb").string(),
                                                 (dir / "f.idx").string()},
                                                dir);
        ASSERT_EQ(built.status, 0) << built.out << built.err;
        const auto r = ov::test::runProgram(OVQUERY_BIN,
                                            {"--accel", (dir / "f.acc").string(),
                                             (dir / "f.idb").string(), (dir / "f.idx").string(),
                                             queries.string(), (dir / "q.ans").string()},
                                            dir);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(
            ov::test::splitAnswers(ov::test::readValues(dir / "q.ans")),
            ov::test::readAnswerTsv(data / "answers" / (std::string(db) + "__nci_q1000.ans.tsv")));
    }
}

} // namespace
