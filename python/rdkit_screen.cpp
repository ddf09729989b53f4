/*
 * Narrows the patterns a molecule can match by atom counts, probes and index answers, then lets
 * RDKit check those left. For one molecule, candidates() fills a Facts record and walks the
 * patterns through possible(), which recurses over clauses and asks conditionMet(), which in turn
 * queries an index at most once per labelling. Facts belongs to one call, so concurrent calls
 * share just the tables, the indexes, the checks and a counter. matchMany() spreads molecules over
 * threads, each working on its own replica of the checks. Doubt always falls towards checking: an
 * unanswered index rules nothing out.
 */
#include "rdkit_screen.h"

#include <GraphMol/Substruct/SubstructMatch.h>

#include <algorithm>
#include <thread>

namespace ovscreen {
namespace {

// Edge labels shared with ovsearch.smarts: single and aromatic share a code.
constexpr int32_t kSingleOrAromatic = 1, kDouble = 2, kTriple = 3, kOtherBond = 9;
// Bounds the labels: the largest is 2 * 255 + 1 = 511. eaColumn and eColumn are indexed without a
// bounds check, so they need 512 and 256 entries.
constexpr int kMaxZ = 256;
constexpr size_t kMaxQueryEdges = 512;

int32_t bondCode(const RDKit::Bond& b) {
    switch (b.getBondType()) {
    case RDKit::Bond::SINGLE:
    case RDKit::Bond::AROMATIC:
        return kSingleOrAromatic;
    case RDKit::Bond::DOUBLE:
        return kDouble;
    case RDKit::Bond::TRIPLE:
        return kTriple;
    default:
        return kOtherBond;
    }
}

// Element classes: carbon, hydrogen, any other.
int32_t elementClass(int32_t z) {
    return z == 6 ? 0 : z == 1 ? 1 : 2;
}

// The molecule's graph in the element*2+aromatic labelling; the element
// labelling is labels / 2.
ovsearch::Graph eaGraph(const RDKit::ROMol& mol) {
    ovsearch::Graph g;
    g.labels.reserve(mol.getNumAtoms());
    for (const RDKit::Atom* a : mol.atoms()) {
        const int z = a->getAtomicNum();
        if (z < 0 || z >= kMaxZ) throw ovsearch::Error("molecule: atomic number out of range");
        // Aromatic carbon gives 2 * 6 + 1 = 13; halving gives back the element 6, and the
        // remainder the aromatic flag 1.
        g.labels.push_back(2 * z + (a->getIsAromatic() ? 1 : 0));
    }
    g.edges.reserve(mol.getNumBonds());
    for (const RDKit::Bond* b : mol.bonds())
        g.edges.push_back({static_cast<int32_t>(b->getBeginAtomIdx()),
                           static_cast<int32_t>(b->getEndAtomIdx()), bondCode(*b)});
    return g;
}

} // namespace

// template_ is copied from checks_, not from the parameter, which has been moved from by then.
// This relies on checks_ being declared before template_ in the class.
Screen::Screen(Tables tables, std::array<const ovsearch::Index*, 4> indexes,
               std::vector<Check> checks, std::vector<Probe> probes)
    : tables_(std::move(tables)), indexes_(indexes), checks_(std::move(checks)),
      probes_(std::move(probes)), template_(copyOf(checks_)) {}

// Deep copies: an entry is rebuilt from its serialized form, a query molecule is copy-constructed.
// The copy's query points into owned, which keeps it alive and at the same address when the Check
// is moved.
std::vector<Check> Screen::copyOf(const std::vector<Check>& checks) {
    std::vector<Check> copy;
    copy.reserve(checks.size());
    for (const Check& c : checks) {
        Check k;
        if (c.entry) {
            k.entry = std::make_shared<RDKit::FilterCatalogEntry>();
            k.entry->initFromString(c.entryData);
            k.entryData = c.entryData;
        } else {
            k.owned = std::make_shared<const RDKit::ROMol>(*c.query);
            k.query = k.owned.get();
        }
        copy.push_back(std::move(k));
    }
    return copy;
}

// What one molecule has, found as it is needed: the index of a labelling is
// asked only once a unit's cheaper requirements hold.
struct Screen::Facts {
    enum State : uint8_t { unasked, answered, failed };
    const RDKit::ROMol* mol;
    std::vector<int32_t> have; // per count column
    ovsearch::Graph graph;     // the molecule's graph (labels per labelling)
    std::vector<int32_t> ea;   // its element*2+aromatic labels
    bool edgeless, queryable;  // no bonds; within the index's query limits
    std::array<State, 4> state{};
    bool anyFailed = false;   // an index refused the graph
    std::vector<uint8_t> met; // per condition
    std::vector<int8_t> unit; // per unit: -1 undecided, 0 impossible, 1 possible
};

void Screen::queryConditions(size_t kind, Facts& f) const {
    // Set first, so that a null index and a refused graph both leave it; conditionMet() then takes
    // the conditions of this labelling as met. A null index does not set anyFailed, a refusal
    // does.
    f.state[kind] = Facts::failed;
    const ovsearch::Index* ix = indexes_[kind];
    if (!ix) return;
    // Always derived from ea, because graph.labels is overwritten by each labelling asked.
    // Aromatic carbon, 13, becomes 13, 6, 0 or 1 for kinds 0 to 3.
    for (size_t v = 0; v < f.ea.size(); ++v)
        f.graph.labels[v] = kind == 0   ? f.ea[v]
                            : kind == 1 ? f.ea[v] / 2
                            : kind == 2 ? elementClass(f.ea[v] / 2)
                                        : f.ea[v] % 2;
    ovsearch::QueryResult r;
    try {
        r = ix->query(f.graph, ovsearch::QueryOptions{});
    } catch (const ovsearch::Error&) {
        f.anyFailed = true;
        return;
    }
    // A graph left undecided may be contained: its conditions count as met.
    for (const std::vector<int32_t>* ids : {&r.ids, &r.undecided})
        for (int32_t id : *ids)
            for (int32_t c : tables_.graphConditions[kind][static_cast<size_t>(id)])
                f.met[static_cast<size_t>(c)] = 1;
    f.state[kind] = Facts::answered;
}

bool Screen::conditionMet(int32_t c, Facts& f) const {
    // Must come before the next test: queryable is false for an edgeless molecule too, which would
    // make its conditions count as met.
    if (f.edgeless) return false;  // the molecule holds no implied graph
    if (!f.queryable) return true; // too large for the index: RDKit decides
    const auto kind = static_cast<size_t>(tables_.conditionKind[static_cast<size_t>(c)]);
    if (f.state[kind] == Facts::unasked) queryConditions(kind, f);
    return f.state[kind] == Facts::failed || f.met[static_cast<size_t>(c)];
}

namespace {

bool anyAtomMatches(const Probe& p, const RDKit::ROMol& mol) {
    for (const RDKit::Atom* a : mol.atoms())
        if (p.node ? p.node->Match(a) : p.atom->Match(a)) return true;
    return false;
}

} // namespace

// Whether the molecule may contain the unit: its counts reached, its
// conditions met, and in each clause a unit it may contain.
bool Screen::possible(size_t unit, Facts& f) const {
    // The reference stays valid through the recursion below, since f.unit is sized once in
    // candidates().
    int8_t& known = f.unit[unit];
    if (known >= 0) return known != 0;
    // Stored before the tests, so each early return below leaves the unit decided as impossible,
    // and a unit reached again through its own clauses ends the recursion.
    known = 0;
    // A unit with a probe is decided by it alone; its counts, conditions and clauses are not
    // consulted.
    if (const int32_t probe = tables_.probeOf[unit]; probe >= 0) {
        known = anyAtomMatches(probes_[static_cast<size_t>(probe)], *f.mol) ? 1 : 0;
        return known != 0;
    }
    for (const auto& [column, count] : tables_.need[unit])
        if (f.have[static_cast<size_t>(column)] < count) return false;
    // The finer labellings first, then the clauses, then the coarse
    // labellings, whose queries cost most.
    const std::vector<int32_t>& conds = tables_.unitConditions[unit];
    auto coarse = [&](int32_t c) { return tables_.conditionKind[static_cast<size_t>(c)] >= 2; };
    for (int32_t c : conds)
        if (!coarse(c) && !conditionMet(c, f)) return false;
    for (const std::vector<int32_t>& clause : tables_.clauses[unit])
        if (std::none_of(clause.begin(), clause.end(),
                         [&](int32_t u) { return possible(static_cast<size_t>(u), f); }))
            return false;
    for (int32_t c : conds)
        if (coarse(c) && !conditionMet(c, f)) return false;
    known = 1;
    return true;
}

Candidates Screen::candidates(const RDKit::ROMol& mol) const {
    Facts f;
    f.mol = &mol;
    // One more than the column count, for column K.
    f.have.assign(static_cast<size_t>(tables_.columns) + 1, 0);
    for (const RDKit::Atom* a : mol.atoms()) {
        const int z = a->getAtomicNum();
        if (z < 0 || z >= kMaxZ) throw ovsearch::Error("molecule: atomic number out of range");
        const size_t ea = static_cast<size_t>(2 * z + (a->getIsAromatic() ? 1 : 0));
        // Each atom counts twice, by element with aromaticity and by element alone: an aromatic
        // carbon raises the columns eaColumn[13] and eColumn[6].
        ++f.have[static_cast<size_t>(tables_.eaColumn[ea])];
        ++f.have[static_cast<size_t>(tables_.eColumn[static_cast<size_t>(z)])];
    }
    f.graph = eaGraph(mol);
    f.ea = f.graph.labels;
    f.edgeless = f.graph.edges.empty();
    // 512 bonds are still queried, 513 are not.
    f.queryable = !f.edgeless && f.graph.edges.size() <= kMaxQueryEdges;
    f.met.assign(static_cast<size_t>(tables_.conditions), 0);
    f.unit.assign(tables_.need.size(), -1);
    Candidates out;
    std::vector<int32_t> possibleExact;
    // Patterns are the first units, so p serves as both pattern position and unit number.
    for (size_t p = 0; p < checks_.size(); ++p) {
        if (!tables_.filterable[p])
            out.check.push_back(static_cast<int32_t>(p));
        else if (possible(p, f))
            (tables_.exact[p] ? possibleExact : out.check).push_back(static_cast<int32_t>(p));
    }
    // A hit without a check needs every index's answer it asked for.
    if (f.queryable && !f.anyFailed) {
        // Otherwise some conditions may have been assumed rather than tested, so exact patterns
        // are checked as well: check {0, 5} and exact {2} become check {0, 2, 5}.
        out.exact = std::move(possibleExact);
    } else {
        out.check.insert(out.check.end(), possibleExact.begin(), possibleExact.end());
        std::sort(out.check.begin(), out.check.end());
    }
    return out;
}

bool Screen::check(const RDKit::ROMol& mol, const Check& c) const {
    if (c.entry) return c.entry->hasFilterMatch(mol);
    RDKit::MatchVectType match;
    return RDKit::SubstructMatch(mol, *c.query, match);
}

std::vector<int32_t> Screen::matches(const RDKit::ROMol& mol,
                                     const std::vector<Check>& checks) const {
    Candidates cand = candidates(mol);
    checkCount_.fetch_add(cand.check.size(), std::memory_order_relaxed);
    // The two lists share no position, so sorting the joined hits is enough and no duplicates
    // arise.
    std::vector<int32_t> hits = std::move(cand.exact);
    for (int32_t p : cand.check)
        if (check(mol, checks[static_cast<size_t>(p)])) hits.push_back(p);
    std::sort(hits.begin(), hits.end());
    return hits;
}

std::vector<int32_t> Screen::matches(const RDKit::ROMol& mol) const {
    return matches(mol, checks_);
}

const std::vector<Check>& Screen::replica(size_t t) const {
    if (t == 0) return checks_;
    std::lock_guard<std::mutex> hold(replicaLock_);
    if (replicas_.size() < t) replicas_.resize(t);
    // Held by pointer, so a later resize of replicas_ does not move the vector whose reference was
    // returned. Replicas stay for later calls, and template_ is copied under the lock.
    std::unique_ptr<std::vector<Check>>& r = replicas_[t - 1];
    if (!r) r = std::make_unique<std::vector<Check>>(copyOf(template_));
    return *r;
}

std::vector<std::vector<int32_t>> Screen::matchMany(const std::vector<const RDKit::ROMol*>& mols,
                                                    int threads,
                                                    const std::atomic<bool>* cancel) const {
    std::vector<std::vector<int32_t>> out(mols.size());
    std::atomic<size_t> next{0};
    std::exception_ptr failure;
    std::atomic<bool> failed{false};
    auto work = [&](size_t t) {
        try {
            const std::vector<Check>& checks = replica(t);
            // The shared counter hands each index to one thread, so writes to out need no lock.
            for (size_t i; (i = next.fetch_add(1)) < mols.size();) {
                // Tested after claiming, so the claimed molecule keeps its empty answer; a match
                // already running is finished.
                if ((cancel && cancel->load()) || failed.load()) return;
                if (mols[i]) out[i] = matches(*mols[i], checks);
            }
        } catch (...) {
            // The exchange lets only the first failing thread write failure, which is read after
            // the joins.
            if (!failed.exchange(true)) failure = std::current_exception();
        }
    };
    // Zero or negative threads become 1, and 8 threads for 3 molecules become 3. With no molecules
    // n is 0, no thread starts, and work(0) ends at once.
    const size_t n = std::min<size_t>(static_cast<size_t>(std::max(threads, 1)), mols.size());
    std::vector<std::thread> pool;
    for (size_t t = 1; t < n; ++t)
        pool.emplace_back(work, t);
    // The calling thread takes part as number 0, on the original checks.
    work(0);
    // The workers hold references to this function's locals, so they must end before it returns or
    // rethrows.
    for (std::thread& t : pool)
        t.join();
    if (failure) std::rethrow_exception(failure);
    return out;
}

} // namespace ovscreen
