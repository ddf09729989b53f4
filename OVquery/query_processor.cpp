#include "OVquery/query_processor.h"

#include "OVquery/candidate_filter.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace ov {

QueryProcessor::QueryProcessor() : ioBuffer(checkedMalloc(kIoBufferBytes)) {
    indexReader.attach(ioBuffer);
}

QueryProcessor::~QueryProcessor() {
    indexReader.close();
    free(ioBuffer);
}

bool QueryProcessor::loadIndex(const char* idxPath, const char* idbPath) {
    const bool ok = ov::loadIndex(index, indexReader, indexPool, idxPath, idbPath, errorText);
    scratchPool.rewind();
    return ok;
}

void QueryProcessor::answerQuery(const GraphRecord& query) {
    std::fill(candAr.begin(), candAr.end(), -1);
    if (options.edgeTypeFilter) edgeTypeFilter(index, query, candAr.data(), scratchPool);
    containment.setTarget(query, scratchPool);
    const ChunkPool::Mark mark = scratchPool.mark();
    if (options.featureFilter)
        featureFilter(index, candAr.data(), containment, scratchPool, mark, stats);

    answers.beginRecord(queryId);
    verifyCandidates(containment, index, candAr.data(), scratchPool, mark, answers, stats);
    answers.endRecord();
    ++queryId;
    ++stats.queries;
    scratchPool.rewind();
}

bool QueryProcessor::runQueries(const char* queryPath, const char* answerPath, int32_t batchSize) {
    batchTable.assign(static_cast<size_t>(batchSize), nullptr);
    candAr.assign(static_cast<size_t>(index.databaseSize), -1);
    batchReader.open(queryPath);
    answers.attach(ioBuffer);
    answers.open(answerPath);

    queryId = 0;
    BatchReader::Status status;
    do {
        status =
            batchReader.readBatch(batchSize, batchTable.data(), batchNum, queryPool, scratchPool);
        scratchPool.rewind();
        for (int32_t i = 0; i < batchNum; ++i)
            answerQuery(*batchTable[static_cast<size_t>(i)]);
    } while (status == BatchReader::Status::more);
    batchReader.close();
    answers.finish();

    if (status == BatchReader::Status::bad) {
        const ParseError& err = batchReader.parseError();
        char where[64];
        snprintf(where, sizeof where, ": query %d (line %lld): ", queryId,
                 static_cast<long long>(err.line));
        errorText = std::string(queryPath) + where + err.what;
        return false;
    }
    printf("\n QGnodeNum=%d, totalQedge=%d, totalQCommonEdge=%d, totalQGedge=%d\n", QGnodeNum,
           totalQedge, totalQCommonEdge, totalQGedge);
    return true;
}

} // namespace ov
