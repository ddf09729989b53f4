#include "engine/query_workspace.h"

#include "common/error.h"

#include <algorithm>
#include <string>

namespace ov {

void QueryWorkspace::prepare(const PreparedIndex& px) {
    candAr.assign(static_cast<size_t>(px.index->databaseSize), -1);
    qTypeCntAr.assign(static_cast<size_t>(px.index->unikEdgeNum), 0);
}

void QueryWorkspace::holdTypes(const QueryIndex& index, const GraphRecord& query) {
    heldTypes.clear();
    heldMask = {};
    heldCounts = {};
    for (int32_t i = 0; i < query.edgeTypeNum; ++i) {
        const int32_t* row = query.edgeTypeAr + 3 * i;
        if (const QueryTypeEntry* t = index.find(row[0], row[1], row[2])) {
            qTypeCntAr[static_cast<size_t>(t->typeIdx)] = query.edgeTypeCntAr[i];
            heldTypes.push_back(t->typeIdx);
            heldMask.add(t->typeIdx);
            heldCounts.add(t->typeIdx, query.edgeTypeCntAr[i]);
        }
    }
}

// Each representative found and the graphs isomorphic to it; the feature
// filter is not needed, the order decides every graph.
void QueryWorkspace::answerAccelerated(const PreparedIndex& px, const ChunkPool::Mark& mark,
                                       QueryStats& stats, std::vector<int32_t>& ids) {
    const AccelHierarchy& h = *px.accel;
    holdTypes(*px.index, containment.query());
    accelFound.clear();
    accelUndecided.clear();
    AccelSearch::Counts counts;
    accelSearch.run(h, px.plans, containment, scratchPool, mark, qTypeCntAr.data(), heldTypes,
                    counts, accelFound, accelUndecided);
    for (int32_t t : heldTypes)
        qTypeCntAr[static_cast<size_t>(t)] = 0;
    stopRequested(*current);
    stats.candidatesTested += counts.looked;
    stats.searches += counts.searched;
    accelSearch.appendAnswers(h, accelFound, ids);
    for (const auto& [r, steps] : accelUndecided)
        for (int32_t g = r; g >= 0; g = h.nextTwin[static_cast<size_t>(g)])
            undecided.push_back({g, steps});
    std::sort(undecided.begin(), undecided.end(),
              [](const UndecidedPair& a, const UndecidedPair& b) { return a.graph < b.graph; });
}

void QueryWorkspace::collectByTypes(const PreparedIndex& px, const GraphRecord& query,
                                    bool excluding, QueryStats& stats) {
    const QueryIndex& index = *px.index;
    // Only the groups of the types the query holds can hold candidates.
    holdTypes(index, query);
    const bool counting = CountMask::worthFor(query);
    // A search with a step budget may run out of steps on a graph that is not
    // contained, which is reported: then only the degree part of the masks,
    // which the containment test's label check implies, turns graphs away at
    // once, and those the neighbour part refutes are dropped only where their
    // search would surely end within the budget (verify() decides those whose
    // plan's step bound is not known yet).
    if (counting) countMaker.build(query, queryCounts.w.data());
    const GroupTest test{qTypeCntAr.data(),
                         heldMask,
                         heldCounts,
                         &query,
                         candAr.data(),
                         excluding,
                         counting ? queryCounts.w.data() : nullptr,
                         current->maxSteps == 0,
                         &containment,
                         &countMaker,
                         &passedSlots,
                         &boundSlots};
    boundSlots.clear();
    const CandidateIndex& groups = px.candidates;
    for (size_t k = 0; k < heldTypes.size(); ++k) {
        groups.prefetchGroup(k + 1 < heldTypes.size() ? heldTypes[k + 1] : index.unikEdgeNum);
        stats.candidatesTested += test.run(groups, groups.group(heldTypes[k]), toSearch);
    }
    stats.candidatesTested += test.run(groups, groups.group(index.unikEdgeNum), toSearch);
    for (int32_t t : heldTypes)
        qTypeCntAr[static_cast<size_t>(t)] = 0;
}

void QueryWorkspace::collectAll(const PreparedIndex& px, bool excluding, QueryStats& stats) {
    const QueryIndex& index = *px.index;
    for (int32_t g = 0; g < index.databaseSize; ++g) {
        // Skipped before the counter, so candidatesTested leaves out what a feature excluded.
        if (excluding && candAr[static_cast<size_t>(g)] == 0) continue;
        ++stats.candidatesTested;
        if (containment.countsFit(*index.graphTable[static_cast<size_t>(g)])) toSearch.push_back(g);
    }
}

void QueryWorkspace::verify(const PreparedIndex& px, const ChunkPool::Mark& mark, QueryStats& stats,
                            std::vector<int32_t>& ids) {
    const size_t first = ids.size();
    // The plans are spread over memory: each one's slot and first lines are
    // fetched a few tests ahead.
    constexpr size_t kSlotAhead = 16, kPlanAhead = 8;
    // An entry ~g: the count masks refute g, which is searched only if the
    // search might run out of steps (and so be reported undecided); its plan's
    // step bound is kept for the next query that meets g so.
    auto graphAt = [this](size_t k) { return toSearch[k] < 0 ? ~toSearch[k] : toSearch[k]; };
    size_t nextBound = 0;
    for (size_t k = 0; k < toSearch.size(); ++k) {
        if (k + kSlotAhead < toSearch.size()) px.plans.prefetchSlot(graphAt(k + kSlotAhead));
        if (k + kPlanAhead < toSearch.size())
            px.plans.prefetchPlan(graphAt(k + kPlanAhead),
                                  toSearch[k + kPlanAhead] < 0 ? 1 : PatternPlans::kPlanLines);
        const int32_t g = graphAt(k);
        if (stopRequested(*current)) break;
        const int32_t* plan = px.plans.of(g);
        if (toSearch[k] < 0) {
            px.candidates.keepStepBound(boundSlots[nextBound++], plan::stepBoundBytes(plan));
            if (containment.endsWithinBudget(plan)) continue;
        }
        ++stats.searches;
        if (containment.containsPlanned(plan, scratchPool))
            ids.push_back(g);
        else if (containment.undecided())
            undecided.push_back({g, containment.lastSteps()});
        scratchPool.restore(mark);
    }
    // The candidate index yields the graphs group by group.
    sorter.sortTail(ids, first);
    std::sort(undecided.begin(), undecided.end(),
              [](const UndecidedPair& a, const UndecidedPair& b) { return a.graph < b.graph; });
}

void QueryWorkspace::answer(const PreparedIndex& px, const GraphRecord& query,
                            const QueryOptions& options, QueryStats& stats,
                            std::vector<int32_t>& ids) {
    const QueryIndex& index = *px.index;
    if (candAr.size() != static_cast<size_t>(index.databaseSize) ||
        qTypeCntAr.size() != static_cast<size_t>(index.unikEdgeNum))
        prepare(px);
    // The target is set before the mark is taken, so whatever it places in the pool survives each
    // restore to that mark.
    containment.setTarget(query, scratchPool);
    containment.setStepBudget(options.maxSteps);
    containment.setCancel(options.cancel);
    // Borrowed from the caller, so it is good only while this call runs.
    current = &options;
    stopped = false;
    undecided.clear();
    const ChunkPool::Mark mark = scratchPool.mark();
    failedFeatures.clear();
    const size_t first = ids.size();
    if (px.accel) {
        answerAccelerated(px, mark, stats, ids);
    } else {
        if (options.featureFilter)
            stats.featureTests +=
                featureFilter(index, candAr.data(), containment, scratchPool, mark, failedFeatures);
        const bool excluding = !failedFeatures.empty();
        toSearch.clear();
        if (options.edgeTypeFilter)
            collectByTypes(px, query, excluding, stats);
        else
            collectAll(px, excluding, stats);
        verify(px, mark, stats, ids);
    }
    if (options.mappings && !stopRequested(options)) mapAnswers(px, mark, ids, first);
    // This also runs after a cancel, since the next query expects every graph to be a candidate
    // again.
    clearFeatureExclusions(index, candAr.data(), failedFeatures);
    ++stats.queries;
    stats.answers += static_cast<int64_t>(ids.size() - first);
    scratchPool.rewind();
}

// The plan is the graph's own, made again with its step order: the test
// decides as it did for the answer. Vertices without an edge take free query
// vertices of their label, which the label counts guarantee.
void QueryWorkspace::mapAnswers(const PreparedIndex& px, const ChunkPool::Mark& mark,
                                const std::vector<int32_t>& ids, size_t first) {
    mapWords.clear();
    mapStart.clear();
    const GraphRecord& q = containment.query();
    std::vector<char> taken(static_cast<size_t>(q.nodeNum));
    for (size_t k = first; k < ids.size(); ++k) {
        const int32_t g = ids[k];
        const GraphRecord& p = *px.index->graphTable[static_cast<size_t>(g)];
        // An offset is kept, not a pointer, because a later resize may move mapWords. Answers of 4
        // and 3 vertices start at 0 and 4.
        mapStart.push_back(mapWords.size());
        mapWords.resize(mapWords.size() + static_cast<size_t>(p.nodeNum), -1);
        int32_t* map = mapWords.data() + mapStart.back();
        px.plans.rebuild(g, mapPlanner, mapPlan);
        // Without a budget: the same search said yes within one.
        containment.setStepBudget(0);
        const bool found = containment.containsPlanned(mapPlan.data(), scratchPool);
        containment.setStepBudget(current->maxSteps);
        // A cancel can also end the search without an embedding; only without one is the miss an
        // internal contradiction.
        if (!found) {
            scratchPool.restore(mark);
            if (stopRequested(*current)) return;
            throw ErrorException(
                formatError("query", "", -1, 0,
                            "graph " + std::to_string(g) + ": no embedding found for an answer"));
        }
        const std::vector<int32_t>& steps = mapPlanner.stepVertices();
        std::fill(taken.begin(), taken.end(), 0);
        for (size_t s = 0; s < steps.size(); ++s) {
            // Step s placed database vertex steps[s] on query vertex lastImage()[s], so the images
            // are put back into record order here.
            const int32_t z = containment.lastImage()[s];
            map[steps[s]] = z;
            taken[static_cast<size_t>(z)] = 1;
        }
        scratchPool.restore(mark);
        for (int32_t v = 0; v < p.nodeNum; ++v) {
            // Still -1 means that no step placed the vertex. If its label is 7 and query vertices
            // 0 and 2 carry 7 with 0 taken, it gets 2.
            if (map[v] >= 0) continue;
            const int32_t lb = p.nodeLbAr[v];
            for (int32_t z = 0; z < q.nodeNum; ++z)
                if (!taken[static_cast<size_t>(z)] && q.nodeLbAr[z] == lb) {
                    map[v] = z;
                    taken[static_cast<size_t>(z)] = 1;
                    break;
                }
        }
    }
}

} // namespace ov
