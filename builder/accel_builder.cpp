#include "builder/accel_builder.h"

#include "builder/index_builder.h"

#include "common/chunk_pool.h"
#include "common/error.h"
#include "engine/accel_search.h"
#include "engine/query_workspace.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace ov {

namespace {

// Sizes in the order of the build: a graph contained in another one, and not
// isomorphic to it, has a smaller key.
uint64_t sizeKey(const GraphRecord& r) {
    return (static_cast<uint64_t>(r.edgeNum) << 32) | static_cast<uint32_t>(r.nodeNum);
}

// A hash of what isomorphic graphs share: the counts per edge type and per
// vertex label.
uint64_t classSignature(CandidateEntry e, const GraphRecord& r) {
    uint64_t h = 0xCBF29CE484222325ull;
    auto mix = [&](int32_t v) { h = (h ^ static_cast<uint32_t>(v)) * 0x100000001B3ull; };
    mix(e.nodeNum());
    mix(e.edgeNum());
    for (int32_t j = 0; j < e.typeNum(); ++j) {
        mix(e.typeIdx(j));
        mix(e.edgesOfType(j));
    }
    for (int32_t i = 0; i < r.lbGroupNum; ++i) {
        mix(r.lbGroupLbAr[i]);
        mix(r.lbGroupStartAr[i + 1] - r.lbGroupStartAr[i]);
    }
    return h;
}

// What one graph of a level turned out to be.
struct Outcome {
    int32_t rep = -1;          // its representative (itself when it is one)
    std::vector<int32_t> kids; // for a representative: its children
};

// The state of one build thread.
class BuildWorker {
  public:
    BuildWorker(const PreparedIndex& px, const AccelHierarchy& h, uint64_t maxSteps)
        : px(px), h(h) {
        test.setStepBudget(maxSteps);
        search.prepare(px.index->databaseSize);
        qTypeCnt.assign(static_cast<size_t>(px.index->unikEdgeNum), 0);
    }

    // Decides the graphs ids[from, to) of one signature run of a level into
    // out[from, to).
    void classify(const std::vector<int32_t>& ids, size_t from, size_t to,
                  std::vector<Outcome>& out) {
        reps.clear();
        for (size_t i = from; i < to; ++i) {
            const int32_t g = ids[i];
            Outcome& o = out[i];
            o.rep = twinOf(g);
            if (o.rep == g) {
                reps.push_back(g);
                childrenOf(g, o.kids);
            }
        }
    }

    AccelBuildStats stats;

  private:
    const GraphRecord& record(int32_t g) const {
        return *px.index->graphTable[static_cast<size_t>(g)];
    }

    void target(int32_t g) {
        scratch.rewind();
        test.setTarget(record(g), scratch);
        test.setCancel(cancel);
        mark = scratch.mark();
    }

    // The representative found so far in the class that g is isomorphic to,
    // or g itself.
    int32_t twinOf(int32_t g) {
        if (reps.empty()) return g;
        target(g);
        for (int32_t r : reps) {
            if (!test.countsFit(record(r))) continue;
            ++stats.tests;
            const bool same = test.containsPlanned(px.plans.of(r), scratch);
            scratch.restore(mark);
            if (same) return r;
            stats.undecided += test.undecided(); // then g stays a class of its own
        }
        return g;
    }

    // The maximal graphs of the order so far contained in g.
    void childrenOf(int32_t g, std::vector<int32_t>& kids) {
        target(g);
        const CandidateEntry e = h.entry(g);
        held.clear();
        for (int32_t j = 0; j < e.typeNum(); ++j) {
            qTypeCnt[static_cast<size_t>(e.typeIdx(j))] = e.edgesOfType(j);
            held.push_back(e.typeIdx(j));
        }
        found.clear();
        undecided.clear();
        AccelSearch::Counts counts;
        search.run(h, px.plans, test, scratch, mark, qTypeCnt.data(), held, counts, found,
                   undecided);
        stats.tests += counts.searched;
        stats.pairs += static_cast<int64_t>(found.size());
        stats.undecided += static_cast<int64_t>(undecided.size()); // none of them a child
        for (int32_t t : held)
            qTypeCnt[static_cast<size_t>(t)] = 0;
        kids.clear();
        for (int32_t f : found) {
            bool covered = false;
            for (int32_t p : h.parents[static_cast<size_t>(f)])
                covered = covered || search.contained(p);
            if (!covered) kids.push_back(f);
        }
        std::sort(kids.begin(), kids.end());
        if (static_cast<int64_t>(kids.size()) > AccelSearch::kMaxChildren)
            throw ErrorException(formatError(
                "OVindex --accel", "graph", g, 0,
                std::to_string(kids.size()) + " children in the containment order, more than " +
                    std::to_string(AccelSearch::kMaxChildren) + " (the most it can hold)"));
    }

    const PreparedIndex& px;
    const AccelHierarchy& h;
    ChunkPool scratch{ChunkPool::Mode::rewinding, 512};
    ChunkPool::Mark mark{};
    ContainmentTest test;

  public:
    const std::atomic<bool>* cancel = nullptr; // stops its tests too
    AccelSearch search;
    std::vector<int32_t> qTypeCnt, held, found, reps;
    std::vector<std::pair<int32_t, uint64_t>> undecided; // of the last search, with their steps
};

} // namespace

void buildAccelHierarchy(const PreparedIndex& px, int32_t threads, AccelHierarchy& h,
                         AccelBuildStats& stats, uint64_t maxSteps,
                         const std::atomic<bool>* cancel) {
    const QueryIndex& index = *px.index;
    const int32_t n = index.databaseSize;
    h.reset(px.candidates, n);

    // The graphs by size, and within a size by signature, so that every
    // class of possibly isomorphic graphs is one run.
    struct Item {
        uint64_t key, sig;
        int32_t g;
    };
    std::vector<Item> items(static_cast<size_t>(n));
    for (int32_t g = 0; g < n; ++g) {
        const GraphRecord& r = *index.graphTable[static_cast<size_t>(g)];
        items[static_cast<size_t>(g)] = {sizeKey(r), classSignature(h.entry(g), r), g};
    }
    std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
        if (a.key != b.key) return a.key < b.key;
        if (a.sig != b.sig) return a.sig < b.sig;
        return a.g < b.g;
    });

    threads = std::max(1, threads);
    std::vector<std::unique_ptr<BuildWorker>> workers;
    for (int32_t w = 0; w < threads; ++w) {
        workers.push_back(std::make_unique<BuildWorker>(px, h, maxSteps));
        workers.back()->cancel = cancel;
    }

    std::vector<int32_t> ids;
    std::vector<size_t> classStart;
    std::vector<Outcome> out;
    for (size_t a = 0; a < items.size();) {
        size_t b = a;
        while (b < items.size() && items[b].key == items[a].key)
            ++b;
        // One level: graphs of one size, which do not contain each other
        // unless isomorphic; each depends only on the smaller ones.
        ids.clear();
        classStart.clear();
        for (size_t i = a; i < b; ++i) {
            if (i == a || items[i].sig != items[i - 1].sig) classStart.push_back(ids.size());
            ids.push_back(items[i].g);
        }
        classStart.push_back(ids.size());
        out.assign(b - a, Outcome{});
        std::atomic<size_t> next{0};
        // A worker's failure stops the level: the first error is kept and
        // thrown once every thread has joined.
        std::mutex failureLock;
        std::optional<ErrorException> failure;
        auto work = [&](BuildWorker& w) {
            try {
                for (size_t c; (c = next.fetch_add(1)) + 1 < classStart.size();) {
                    if (cancel && cancel->load(std::memory_order_relaxed)) break;
                    w.classify(ids, classStart[c], classStart[c + 1], out);
                }
            } catch (const ErrorException& e) {
                std::lock_guard<std::mutex> hold(failureLock);
                if (!failure) failure.emplace(e);
                next = classStart.size();
            }
        };
        // Threads only pay for themselves on levels of some size.
        const size_t useThreads = b - a < 64 ? 1 : std::min(workers.size(), classStart.size() - 1);
        if (useThreads <= 1) {
            work(*workers[0]);
        } else {
            std::vector<std::thread> pool;
            for (size_t w = 0; w < useThreads; ++w)
                pool.emplace_back(work, std::ref(*workers[w]));
            for (std::thread& t : pool)
                t.join();
        }
        if (failure) throw *failure;
        if (cancel && cancel->load(std::memory_order_relaxed))
            throw ErrorException(interruptedError());
        std::vector<int32_t> added;
        for (size_t i = 0; i < out.size(); ++i)
            if (out[i].rep == ids[i]) {
                h.addRep(ids[i], out[i].kids);
                added.push_back(ids[i]);
                ++stats.classes;
            }
        // Twins in ascending id, so that every class lists its graphs in order.
        std::vector<std::pair<int32_t, int32_t>> twins;
        for (size_t i = 0; i < out.size(); ++i)
            if (out[i].rep != ids[i]) twins.emplace_back(ids[i], out[i].rep);
        std::sort(twins.begin(), twins.end());
        for (const auto& [g, r] : twins)
            h.addTwin(g, r);
        std::sort(added.begin(), added.end());
        h.extend(added);
        a = b;
    }
    for (const std::unique_ptr<BuildWorker>& w : workers) {
        stats.tests += w->stats.tests;
        stats.pairs += w->stats.pairs;
        stats.undecided += w->stats.undecided;
    }
}

} // namespace ov
