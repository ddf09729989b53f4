// The SMARTS screen's answering loop in C++ over RDKit's C++ library: a
// molecule's graph and atom counts, the index queries, the filter tables
// that ovsearch.smarts prepares, and RDKit's own check (SubstructMatch with
// HasSubstructMatch's defaults, or a catalog entry's hasFilterMatch) for the
// candidates. No Python object is touched here: callers hand in RDKit
// molecules, and any number of threads may answer at once.
#pragma once

#include "ovsearch/ovsearch.h"

// First: it decides the layout of RDKit's classes (thread-safe matching).
#include <RDGeneral/RDConfig.h>

#include <GraphMol/FilterCatalog/FilterCatalogEntry.h>
#include <GraphMol/QueryAtom.h>
#include <GraphMol/ROMol.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace ovscreen {

// What ovsearch.smarts.Screen._prepare computes, in the same terms: count
// columns per label, conditions met by index graphs, and per unit (the
// patterns first, then the recursive queries they hold) the counts and
// conditions it needs and its clauses: lists of units one of which must be
// possible. Per pattern: whether a candidate needs no check.
struct Tables {
    int columns = 0;                                            // K; column K collects the rest
    std::vector<int32_t> eaColumn;                              // per element*2+aromatic
    std::vector<int32_t> eColumn;                               // per element
    std::vector<std::vector<std::pair<int32_t, int32_t>>> need; // per unit (column, count)
    int conditions = 0;
    // Per labelling (element*2+aromatic, element, element class, aromatic flag)
    // and index graph.
    std::array<std::vector<std::vector<int32_t>>, 4> graphConditions;
    std::vector<int32_t> conditionKind; // per condition: its labelling
    std::vector<std::vector<int32_t>> unitConditions;
    std::vector<std::vector<std::vector<int32_t>>> clauses; // per unit
    std::vector<int32_t> probeOf;    // per unit: its probe, or -1 (a pattern or recursive query)
    std::vector<uint8_t> exact;      // per pattern: a candidate is a hit without a check
    std::vector<uint8_t> filterable; // per pattern; false: always checked
};

// RDKit's check of one pattern: a query molecule or a catalog entry (with
// its serialized form, from which a thread's copy is made).
struct Check {
    const RDKit::ROMol* query = nullptr;
    std::shared_ptr<const RDKit::ROMol> owned; // a copy's query molecule
    std::shared_ptr<RDKit::FilterCatalogEntry> entry;
    std::string entryData;
};

// A unit possible where some molecule atom matches: the atom's own Match
// (node null) or one node of its query tree (without recursive queries).
struct Probe {
    const RDKit::Atom* atom = nullptr;
    const RDKit::QueryAtom::QUERYATOM_QUERY* node = nullptr;
};

// The positions reaching RDKit's check and those that hit unchecked.
struct Candidates {
    std::vector<int32_t> check;
    std::vector<int32_t> exact;
};

class Screen {
  public:
    // indexes: one per labelling (null when a labelling has no graph);
    // they and the query molecules must outlive the screen.
    Screen(Tables tables, std::array<const ovsearch::Index*, 4> indexes, std::vector<Check> checks,
           std::vector<Probe> probes);

    size_t size() const { return checks_.size(); }
    Candidates candidates(const RDKit::ROMol& mol) const;
    // Ascending positions of the patterns mol matches.
    std::vector<int32_t> matches(const RDKit::ROMol& mol) const;
    // matches() of each molecule on threads threads; a null molecule gets an
    // empty answer. Stops early (answers left empty) once cancel is set.
    std::vector<std::vector<int32_t>> matchMany(const std::vector<const RDKit::ROMol*>& mols,
                                                int threads,
                                                const std::atomic<bool>* cancel = nullptr) const;
    // RDKit checks made so far.
    uint64_t checks() const { return checkCount_.load(std::memory_order_relaxed); }
    void resetChecks() { checkCount_ = 0; }

  private:
    // Matches on the checks of one replica.
    std::vector<int32_t> matches(const RDKit::ROMol& mol, const std::vector<Check>& checks) const;
    bool check(const RDKit::ROMol& mol, const Check& c) const;
    // The checks that thread t of matchMany uses: 0 the originals, others
    // copies made once, so that threads do not wait on one another in RDKit's
    // locks of a shared recursive query. Copies are made from a copy that is
    // never matched: a recursive query being matched cannot be copied.
    const std::vector<Check>& replica(size_t t) const;
    static std::vector<Check> copyOf(const std::vector<Check>& checks);
    // Which conditions the molecule's graph meets; false when the index
    // cannot take the graph.
    struct Facts; // what one molecule has: counts, conditions met, units decided
    // Asks the index of one labelling which of its conditions the graph meets.
    void queryConditions(size_t kind, Facts& facts) const;
    bool conditionMet(int32_t condition, Facts& facts) const;
    bool possible(size_t unit, Facts& facts) const;

    Tables tables_;
    std::array<const ovsearch::Index*, 4> indexes_;
    std::vector<Check> checks_;
    std::vector<Probe> probes_;
    std::vector<Check> template_;
    mutable std::mutex replicaLock_;
    mutable std::vector<std::unique_ptr<std::vector<Check>>> replicas_; // index t - 1
    mutable std::atomic<uint64_t> checkCount_{0};
};

} // namespace ovscreen
