// The builder context of OVindex: owns the pools, the I/O buffer, the
// edge-type table, the graph table and the overlay graph for one run.
#pragma once

#include "builder/graph_id_lists.h"
#include "builder/overlay_graph.h"
#include "common/chunk_pool.h"
#include "common/console.h"
#include "common/edge_type_table.h"
#include "common/error.h"
#include "common/file_io.h"
#include "common/graph_record.h"

#include <atomic>
#include <cstdint>
#include <vector>

namespace ov {

struct IndexBuilder {
    IndexBuilder();
    ~IndexBuilder();
    IndexBuilder(const IndexBuilder&) = delete;
    IndexBuilder& operator=(const IndexBuilder&) = delete;

    char* ioBuffer;  // the index writer's
    Console console; // the statistics lines of loading, integration and writing
    BufferedFileWriter writer;
    ChunkPool mainPool{ChunkPool::Mode::growing, 1024};
    ChunkPool scratchPool{ChunkPool::Mode::rewinding, 1024};
    EdgeTypeTable types;

    int32_t databaseSize = 0;
    std::vector<GraphRecord*> graphTable; // record of each graph id
    int32_t maxDBgraphSz = 0;

    OverlayGraph ov;
    GraphIdLists lists;         // the graph-id lists of ov's edges
    int32_t totalNode = 0;      // vertices of all database graphs
    int32_t unseededGraphs = 0; // graphs none of whose types had an overlay edge: laid down whole

    // Set by another thread to stop the build between graphs (see interrupted()).
    const std::atomic<bool>* cancel = nullptr;
    bool cancelled() const { return cancel && cancel->load(std::memory_order_relaxed); }
};

// The error of a build stopped through IndexBuilder::cancel.
Error interruptedError();

} // namespace ov
