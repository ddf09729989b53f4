/*
 * Answers containment queries by narrowing the database graphs with cheap filters and running the
 * full search only on those left. loadIndex must succeed first, since it builds the candidate
 * groups and search plans that the queries read. Each query then passes through an optional
 * feature filter, type and size counts, and the planned search, and its ids go into one answer
 * record. The workspace arrays are reused between queries, so each answer undoes its own marks
 * before it returns. Batches are read and answered in turn until the reader reports the end or a
 * bad query.
 */
#include "OVquery/query_processor.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace ov {

void PreparedIndex::build(const QueryIndex& ix) {
    // Only the address is kept, so the index must outlive this object. The candidates are built
    // before the plans, which take their graph order.
    index = &ix;
    candidates.build(ix);
    plans.build(ix.graphTable, candidates.graphOrder());
}

void QueryWorkspace::prepare(const PreparedIndex& px) {
    candAr.assign(static_cast<size_t>(px.index->databaseSize), -1);
    qTypeCntAr.assign(static_cast<size_t>(px.index->unikEdgeNum), 0);
}

// The graphs of one group of the candidate index: those that hold no type
// the query lacks are candidates; those whose counts fit are searched.
void QueryWorkspace::testGroup(const PreparedIndex& px, int32_t group, const ChunkPool::Mark& mark,
                               bool excluding, QueryStats& stats, std::vector<int32_t>& ids) {
    const GraphRecord& q = containment.query();
    const int32_t* cnt = qTypeCntAr.data();
    const int32_t* e = px.candidates.groupBegin(group);
    const int32_t* end = px.candidates.groupEnd(group);
    while (e < end) {
        // A group is a packed run of graph id, vertex count, edge count, k, then k pairs of type
        // and required count. The values 7, 5, 4, 2, 3, 1, 9, 2 describe graph 7, which needs type
        // 3 once and type 9 twice; the next graph starts 8 values on.
        const int32_t g = e[0], nodeNum = e[1], edgeNum = e[2], k = e[3];
        const int32_t* types = e + 4;
        e = types + 2 * k;
        // Two separate results: if the query has type 9 only once, graph 7 is still held and
        // counts as tested, but it does not fit and is not searched. With k = 0 both stay true.
        bool held = true, fit = true;
        for (int32_t j = 0; j < k; ++j) {
            const int32_t have = cnt[types[2 * j]];
            held &= have > 0;
            fit &= types[2 * j + 1] <= have;
        }
        if (!held || (excluding && candAr[static_cast<size_t>(g)] == 0)) continue;
        ++stats.candidatesTested;
        if (!fit || nodeNum > q.nodeNum || edgeNum > q.edgeNum) continue;
        ++stats.searches;
        if (containment.containsPlanned(px.plans.of(g), scratchPool)) ids.push_back(g);
        // Drops what the search allocated but keeps the target data, which was set up before the
        // mark.
        scratchPool.restore(mark);
    }
}

void QueryWorkspace::answer(const PreparedIndex& px, const GraphRecord& query,
                            const QueryOptions& options, QueryStats& stats,
                            std::vector<int32_t>& ids) {
    const QueryIndex& index = *px.index;
    // A workspace not yet sized for this index is prepared on first use.
    if (candAr.size() != static_cast<size_t>(index.databaseSize) ||
        qTypeCntAr.size() != static_cast<size_t>(index.unikEdgeNum))
        prepare(px);
    // Must come before the mark, or the first restore would release the target's data.
    containment.setTarget(query, scratchPool);
    const ChunkPool::Mark mark = scratchPool.mark();
    failedFeatures.clear();
    if (options.featureFilter)
        featureFilter(index, candAr.data(), containment, scratchPool, mark, stats, failedFeatures);
    // Without a failed feature no graph is excluded, so the candAr lookups can be skipped.
    const bool excluding = !failedFeatures.empty();

    // ids may already hold earlier results; only those added from here on are sorted and counted.
    const size_t first = ids.size();
    if (options.edgeTypeFilter) {
        // Only the groups of the types the query holds can hold candidates.
        heldTypes.clear();
        for (int32_t i = 0; i < query.edgeTypeNum; ++i) {
            const int32_t* row = query.edgeTypeAr + 3 * i;
            // A type missing from the index occurs in no database graph, so it cannot help any
            // candidate and is ignored.
            if (const QueryTypeEntry* t = index.find(row[0], row[1], row[2])) {
                qTypeCntAr[static_cast<size_t>(t->typeIdx)] = query.edgeTypeCntAr[i];
                heldTypes.push_back(t->typeIdx);
            }
        }
        for (int32_t t : heldTypes)
            testGroup(px, t, mark, excluding, stats, ids);
        // This extra group, numbered one past the last type, belongs to no type the query could
        // hold, so it is tested for every query.
        testGroup(px, index.unikEdgeNum, mark, excluding, stats, ids);
        // Resets just the counters this query set, so the cost follows the query and not the
        // number of index types. A leftover count would let later queries accept types they lack.
        for (int32_t t : heldTypes)
            qTypeCntAr[static_cast<size_t>(t)] = 0;
        std::sort(ids.begin() + static_cast<std::ptrdiff_t>(first), ids.end());
    } else {
        // Without the type filter every graph is visited in id order, so no sort is needed;
        // countsFit makes the count test instead.
        for (int32_t g = 0; g < index.databaseSize; ++g) {
            if (excluding && candAr[static_cast<size_t>(g)] == 0) continue;
            ++stats.candidatesTested;
            if (!containment.countsFit(*index.graphTable[static_cast<size_t>(g)])) continue;
            ++stats.searches;
            if (containment.containsPlanned(px.plans.of(g), scratchPool)) ids.push_back(g);
            scratchPool.restore(mark);
        }
    }
    // Puts the excluded entries back to -1, using the failed features to find them, so the next
    // query starts with all graphs as candidates.
    clearFeatureExclusions(index, candAr.data(), failedFeatures);
    ++stats.queries;
    stats.answers += static_cast<int64_t>(ids.size() - first);
    scratchPool.rewind();
}

QueryProcessor::QueryProcessor() : ioBuffer(checkedMalloc(kIoBufferBytes)) {
    indexReader.attach(ioBuffer);
}

QueryProcessor::~QueryProcessor() {
    // The reader uses ioBuffer, so it is closed before the buffer is freed.
    indexReader.close();
    free(ioBuffer);
}

bool QueryProcessor::loadIndex(const char* idxPath, const char* idbPath) {
    const bool ok = ov::loadIndex(index, indexReader, indexPool, idxPath, idbPath, errorText);
    scratchPool.rewind();
    if (!ok) return false;
    prepared.build(index);
    work.prepare(prepared);
    return true;
}

void QueryProcessor::answerQuery(const GraphRecord& query) {
    answerIds.clear();
    work.answer(prepared, query, options, stats, answerIds);
    // A record is written even when no graph matches, so record numbers stay in step with the
    // queries.
    answers.beginRecord(queryId);
    for (int32_t g : answerIds)
        answers.addGraph(g);
    answers.endRecord();
    ++queryId;
}

void QueryProcessor::openFiles(const char* queryPath, const char* answerPath) {
    batchReader.open(queryPath);
    // The buffer served the index reader until loading ended, so the index must be loaded before
    // this call.
    answers.attach(ioBuffer);
    answers.open(answerPath);
    queryId = 0;
}

bool QueryProcessor::closeFiles(const char* queryPath, BatchReader::Status status) {
    batchReader.close();
    answers.finish();
    if (status == BatchReader::Status::bad) {
        const ParseError& err = batchReader.parseError();
        char where[64];
        // queryId counts the queries already answered, which is also the number of the bad one:
        // after queries 0, 1 and 2 it reports query 3.
        snprintf(where, sizeof where, ": query %d (line %lld): ", queryId,
                 static_cast<long long>(err.line));
        errorText = std::string(queryPath) + where + err.what;
        return false;
    }
    printf("\n QGnodeNum=%d, totalQedge=%d, totalQCommonEdge=%d, totalQGedge=%d\n", QGnodeNum,
           totalQedge, totalQCommonEdge, totalQGedge);
    return true;
}

bool QueryProcessor::runQueries(const char* queryPath, const char* answerPath, int32_t batchSize) {
    batchTable.assign(static_cast<size_t>(batchSize), nullptr);
    openFiles(queryPath, answerPath);
    BatchReader::Status status;
    do {
        status =
            batchReader.readBatch(batchSize, batchTable.data(), batchNum, queryPool, scratchPool);
        // Reading leaves only temporary data here; the query records must not lie in this pool, as
        // answering reuses it.
        scratchPool.rewind();
        // Runs before the status is looked at, so complete queries ahead of a bad one are still
        // answered. Ten queries with batchSize 4 are handled as 4, 4 and 2.
        for (int32_t i = 0; i < batchNum; ++i)
            answerQuery(*batchTable[static_cast<size_t>(i)]);
    } while (status == BatchReader::Status::more);
    return closeFiles(queryPath, status);
}

} // namespace ov
