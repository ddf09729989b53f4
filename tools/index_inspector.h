// Statistics of an index pair for OVinspect: the overlay graph as the overlay
// file stores it, and the graph table, edge-type table and posting lists as
// the query loader rebuilds them.
#pragma once

#include "common/file_io.h"
#include "engine/index_loader.h"

#include <cstdint>
#include <string>

namespace ov::tools {

// Smallest, largest and mean of a series of counts.
struct Spread {
    int64_t count = 0;
    int64_t sum = 0;
    int64_t min = 0;
    int64_t max = 0;

    void add(int64_t v) {
        if (count == 0 || v < min) min = v;
        if (count == 0 || v > max) max = v;
        ++count;
        sum += v;
    }
    // "min 1, mean 2.50, max 4", or "none" for an empty series.
    std::string text() const;
};

// What the query loader passes over: the node and edge counts of the overlay
// graph, its node degrees and labels and the length of every edge's graph list.
struct OverlayStats {
    int32_t OVnodeNum = 0;
    int32_t labelNum = 0; // distinct node labels
    Spread nodeDeg;
    int32_t totalOVedge = 0;
    int32_t zeroFreqEdges = 0;
    Spread edgeFreq;
};

// Reads the header, the overlay adjacency and the overlay edge lists of an
// overlay file that the loader has accepted:
// the header arrays and OVedgeFreqAr, passing over the adjacency rows and the
// graph-id lists. False with a message if the file ends first.
bool readOverlayStats(IndexFileReader& reader, const char* idxPath, OverlayStats& stats,
                      Error& error);

struct InspectInput {
    const char* idbPath;
    const char* idxPath;
    uint64_t idbBytes;
    uint64_t idxBytes;
    bool listTypes;
};

// The report, one "key: value" line each; with listTypes, one line per edge
// type in typeIdx order.
std::string describeIndex(const InspectInput& in, const QueryIndex& index,
                          const OverlayStats& overlay);

} // namespace ov::tools
