// Graphs of the public API turned into the engine's canonical records and
// back, with the checks the graph text format makes.
#pragma once

#include "common/chunk_pool.h"
#include "common/error.h"
#include "common/graph_record.h"
#include "ovsearch/ovsearch.h"

#include <string>

namespace ovsearch::detail {

// Throws the engine's error as the API's one exception type, its fields kept.
[[noreturn]] void raise(const ov::Error& e);
// Throws the io error of an output that could not be staged or renamed into
// place (reason: the whole message; sysError: errno, 0 when unknown).
[[noreturn]] void raiseOutputFailure(const std::string& path, const std::string& reason,
                                     int sysError);

// Checks g as the text format would (a vertex and an edge at least,
// endpoints below the vertex count, labels and sizes within limits); what
// names the graph in the message ("query", "graph 3").
void checkGraph(const Graph& g, const ov::GraphLimits& limits, const std::string& what);

// The canonical record of a checked graph, carved from pool; the parser's
// lastOrder() then gives the input vertex of each record position.
ov::GraphRecord* toRecord(const Graph& g, ov::GraphParser& parser, ov::ChunkPool& pool);

// A record as a graph in record order, or with order (the input vertex of
// each record position) in input vertex order.
Graph fromRecord(const ov::GraphRecord& r);
Graph fromRecord(const ov::GraphRecord& r, const int32_t* order);

} // namespace ovsearch::detail
