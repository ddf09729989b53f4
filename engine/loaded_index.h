// The loaded index: the index pair as the query stages read it, with its
// candidate index, its plans and the containment order when one is loaded.
// Once loaded it is only read, by any number of threads at once.
#pragma once

#include "common/chunk_pool.h"
#include "common/error.h"
#include "engine/accel_hierarchy.h"
#include "engine/candidate_filter.h"
#include "engine/containment.h"
#include "engine/index_loader.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ov {

// What the query stages read besides the index itself, made once after
// loading and then shared by any number of threads (the plans are made as
// they are first asked for, see PatternPlans).
struct PreparedIndex {
    const QueryIndex* index = nullptr;
    CandidateIndex candidates;
    PatternPlans plans;
    const AccelHierarchy* accel = nullptr; // the containment order, when one is loaded

    // Releases what the loader kept in ix for the candidate index. The
    // plans are made as the queries first need them.
    void build(QueryIndex& ix);
};

class LoadedIndex {
  public:
    LoadedIndex();
    ~LoadedIndex();
    LoadedIndex(const LoadedIndex&) = delete;
    LoadedIndex& operator=(const LoadedIndex&) = delete;

    // Loads the overlay file, then the graph file, and prepares them for the
    // query stages; what was loaded before is dropped first. The error names
    // the damaged file and its section.
    MaybeError load(const char* idxPath, const char* idbPath);
    // The same from the two files' bytes in memory (they must outlive the call).
    MaybeError load(const IndexFileBytes& idx, const IndexFileBytes& idb);

    // Sets up the containment order held in values (the acceleration file's
    // values, named path in messages). The plans are made as the search
    // first asks for them, as without the order: making every plan here
    // cost more than the queries of most runs. A failure leaves no order.
    MaybeError loadAccel(const std::vector<int32_t>& values, const char* path);
    // Queries without the order again.
    void dropAccel() { px.accel = nullptr; }
    bool hasAccel() const { return px.accel != nullptr; }

    bool isLoaded() const { return loaded != nullptr; }
    const QueryIndex& index() const { return *loaded; }
    const PreparedIndex& prepared() const { return px; }

  private:
    MaybeError prepare(MaybeError loadError);

    ChunkPool indexPool{ChunkPool::Mode::growing, 512, true};
    std::unique_ptr<QueryIndex> loaded;
    PreparedIndex px;
    AccelHierarchy accel;
};

} // namespace ov
