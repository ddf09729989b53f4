// The state of one index build, grouped by the stage that fills it: loading
// (database_loader) reads the database into records and the edge-type table,
// integration (integration) lays every record onto the overlay graph, and
// writing (index_writer) writes both files with a writer and buffer of its
// own. Each stage reads what the stages before it left.
#pragma once

#include "builder/graph_id_lists.h"
#include "builder/overlay_graph.h"
#include "common/chunk_pool.h"
#include "common/console.h"
#include "common/edge_type_table.h"
#include "common/error.h"
#include "common/graph_record.h"

#include <atomic>
#include <cstdint>
#include <vector>

namespace ov {

struct IndexBuilder {
    IndexBuilder() = default;
    ~IndexBuilder();
    IndexBuilder(const IndexBuilder&) = delete;
    IndexBuilder& operator=(const IndexBuilder&) = delete;

    // Every stage: the statistics lines (off in the library), the cancel
    // flag, and the pool of each stage's temporaries (rewound as it goes).
    Console console;
    // Set by another thread to stop the build between graphs.
    const std::atomic<bool>* cancel = nullptr;
    bool cancelled() const { return cancel && cancel->load(std::memory_order_relaxed); }
    ChunkPool scratchPool{ChunkPool::Mode::rewinding, 1024};

    // Loading: the database graphs as records (in mainPool, which
    // integration also allocates its lasting arrays from) and their edge
    // types with the posting lists.
    ChunkPool mainPool{ChunkPool::Mode::growing, 1024};
    EdgeTypeTable types;
    int32_t databaseSize = 0;
    std::vector<GraphRecord*> graphTable; // record of each graph id

    // Integration: the overlay graph and the graph-id lists of its edges,
    // which writing writes out (and releases).
    OverlayGraph ov;
    GraphIdLists lists;

    // What each stage counts for its own console lines.
    struct LoadingCounts {
        int32_t maxGraphEdges = 0; // edges of the largest database graph
    } loading;
    struct IntegrationCounts {
        int32_t totalNode = 0; // vertices of all database graphs
        int32_t unseededGraphs =
            0; // graphs none of whose types had an overlay edge: laid down whole
    } integration;
};

// The error of a build stopped through IndexBuilder::cancel.
Error interruptedError();

} // namespace ov
