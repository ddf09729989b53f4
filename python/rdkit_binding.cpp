/*
 * Lets Python build and run a substructure screen over RDKit molecules. A caller first reads the
 * query trees of its pattern molecules, then hands over flat integer tables together with the
 * indexes, checks and probes they refer to by position. The tables are checked against each other,
 * the Python objects are turned into borrowed C++ pointers, and the finished screen then matches
 * molecules with the GIL released. A probe's path counts children in the same order in which the
 * query trees list them.
 */
#include "rdkit_binding.h"

#include "rdkit_objects.h"
#include "rdkit_screen.h"

// First: it decides the layout of RDKit's classes (thread-safe matching).
#include <RDGeneral/RDConfig.h>

#include <GraphMol/MolPickler.h>
#include <GraphMol/QueryAtom.h>
#include <GraphMol/QueryOps.h>
#include <pybind11/stl.h>

#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <typeinfo>

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// The C++ screen and the Python objects it points into (query molecules,
// indexes), kept alive with it.
struct PyScreen {
    std::unique_ptr<ovscreen::Screen> screen;
    // Holds the caller's own lists, not copies, so their items must stay in them for as long as
    // the screen is in use.
    py::list keep;
};

// The reference borrows from the Python object and is valid only while that object lives.
const RDKit::ROMol& molArg(py::handle o) {
    const RDKit::ROMol* mol = ovscreen::wrappedMol(o.ptr());
    if (!mol)
        throw py::type_error("expected an RDKit molecule, got " +
                             py::str(py::type::handle_of(o).attr("__name__")).cast<std::string>());
    return *mol;
}

// None gives a null pointer, which makeScreen counts as an index of size 0.
const ovsearch::Index* indexArg(const py::object& o) {
    return o.is_none() ? nullptr : &o.cast<const ovsearch::Index&>();
}

// checks: per pattern its query molecule, or the serialized catalog entry
// (bytes) whose own rules decide.
std::vector<ovscreen::Check> checkList(const py::list& checks) {
    std::vector<ovscreen::Check> out;
    for (py::handle c : checks) {
        ovscreen::Check k;
        if (py::isinstance<py::bytes>(c)) {
            k.entry = std::make_shared<RDKit::FilterCatalogEntry>();
            k.entryData = c.cast<std::string>();
            k.entry->initFromString(k.entryData);
        } else {
            // A borrowed pointer: the molecule lives on through the checks list that makeScreen
            // stores in keep.
            k.query = &molArg(c);
        }
        out.push_back(std::move(k));
    }
    return out;
}

using AtomQuery = RDKit::QueryAtom::QUERYATOM_QUERY;

// A text equal for two query trees only when they match the same atoms (the
// same node types, descriptions, negations, functions and values), or none
// when the tree holds a recursive query. Nodes of other types than plain
// equality, AND and OR are named by their address: never shared.
std::optional<std::string> probeKey(const AtomQuery& q) {
    // The missing key travels upwards: one recursive query anywhere below leaves all its ancestors
    // without a key too.
    if (q.getDescription() == "RecursiveStructure") return std::nullopt;
    const std::type_info& type = typeid(q);
    std::ostringstream key;
    // The description alone is not enough, as the functions decide what is compared, so their
    // addresses go into the key as well.
    key << q.getDescription() << '|' << q.getNegation() << '|'
        << reinterpret_cast<const void*>(q.getDataFunc()) << '|'
        << reinterpret_cast<const void*>(q.getMatchFunc());
    // typeid compares the exact dynamic type, so a class derived from the equality query does not
    // pass here and gets the address branch below.
    if (type == typeid(RDKit::ATOM_EQUALS_QUERY)) {
        const auto& e = static_cast<const RDKit::ATOM_EQUALS_QUERY&>(q);
        key << '|' << e.getVal() << '|' << e.getTol();
    } else if (type != typeid(RDKit::ATOM_AND_QUERY) && type != typeid(RDKit::ATOM_OR_QUERY)) {
        // The address is unique only among living nodes, so keys may be compared only while their
        // molecules exist.
        key << "|@" << static_cast<const void*>(&q);
    }
    // Brackets and commas keep the nesting readable: an AND over children with keys x and y ends
    // in "(x,y,)". Child order counts, so the same children swapped give another key; that only
    // misses a chance to share and never joins different queries.
    key << '(';
    for (auto c = q.beginChildren(); c != q.endChildren(); ++c) {
        std::optional<std::string> child = probeKey(**c);
        if (!child) return std::nullopt;
        key << *child << ',';
    }
    key << ')';
    return key.str();
}

py::object keyObject(const std::optional<std::string>& key) {
    return key ? py::object(py::bytes(*key)) : py::object(py::none());
}

// One node of an atom's query tree as (kind, negated, payload, key): "and"
// and "or" with their children, "rec" with the pickle of the recursive query
// molecule, "leaf" for everything else (payload: its description, None for
// an atom without a query); key: probeKey.
py::tuple queryNode(const AtomQuery& q) {
    const std::string& d = q.getDescription();
    py::object key = keyObject(probeKey(q));
    // Goes by the description, not the type. A node with any other description becomes a leaf
    // below, even if it has children, and only its text is passed on.
    if (d == "AtomAnd" || d == "AtomOr") {
        py::list children;
        for (auto c = q.beginChildren(); c != q.endChildren(); ++c)
            children.append(queryNode(**c));
        return py::make_tuple(d == "AtomAnd" ? "and" : "or", q.getNegation(), children, key);
    }
    if (d == "RecursiveStructure") {
        const auto& r = static_cast<const RDKit::RecursiveStructureQuery&>(q);
        std::string pickle;
        // Pickling gives Python a copy of the inner molecule that does not depend on the lifetime
        // of the outer one.
        RDKit::MolPickler::pickleMol(*r.getQueryMol(), pickle);
        return py::make_tuple("rec", q.getNegation(), py::bytes(pickle), key);
    }
    return py::make_tuple("leaf", q.getNegation(), py::str(q.getFullDescription()), key);
}

// Per atom of a query molecule its query tree; an atom without a query is a
// leaf of its own.
py::list queryTrees(const RDKit::ROMol& mol) {
    py::list out;
    for (const RDKit::Atom* a : mol.atoms()) {
        // The plain atom's key is its address, so it is equal to no other atom's. The list follows
        // atom order, so a position in it is the atom number a probe uses.
        if (!a->hasQuery()) {
            std::ostringstream key;
            key << "atom@" << static_cast<const void*>(a);
            out.append(py::make_tuple("leaf", false, py::none(), py::bytes(key.str())));
            continue;
        }
        out.append(queryNode(*static_cast<const RDKit::QueryAtom*>(a)->getQuery()));
    }
    return out;
}

// The atom (path empty) or query node that a probe matches molecule atoms with.
ovscreen::Probe probeAt(const RDKit::ROMol& mol, int atom, const std::vector<int>& path) {
    // The sign is tested first, since the cast would turn a negative number into a large unsigned
    // one.
    if (atom < 0 || static_cast<unsigned>(atom) >= mol.getNumAtoms())
        throw py::value_error("_RdkitScreen: a probe's atom is out of range");
    ovscreen::Probe p;
    p.atom = mol.getAtomWithIdx(static_cast<unsigned>(atom));
    if (path.empty()) return p;
    if (!p.atom->hasQuery()) throw py::value_error("_RdkitScreen: a probe's path is wrong");
    const AtomQuery* q = static_cast<const RDKit::QueryAtom*>(p.atom)->getQuery();
    // Each step picks a child of the node reached so far: path [1, 0] goes to the root's second
    // child, then to that one's first. A node without children has distance 0, so any further step
    // is refused.
    for (int step : path) {
        auto c = q->beginChildren();
        if (step < 0 || step >= std::distance(c, q->endChildren()))
            throw py::value_error("_RdkitScreen: a probe's path is wrong");
        q = (c + step)->get();
    }
    p.node = q;
    return p;
}

PyScreen makeScreen(ovscreen::Tables tables, const py::list& indexList, const py::list& checks,
                    const py::list& probes) {
    const size_t P = checks.size(), units = tables.need.size();
    // With 3 checks and 5 units, need, unitConditions, clauses and probeOf must have 5 rows, while
    // exact and filterable must have 3. The loops below walk each table by its own length, so they
    // can run even when fits is already false.
    bool fits = units >= P && tables.unitConditions.size() == units &&
                tables.clauses.size() == units && tables.exact.size() == P &&
                tables.filterable.size() == P && tables.eaColumn.size() == 512 &&
                tables.eColumn.size() == 256;
    auto inRange = [](int32_t v, size_t n) { return v >= 0 && static_cast<size_t>(v) < n; };
    for (const auto& unit : tables.clauses)
        for (const auto& clause : unit)
            for (int32_t u : clause)
                fits = fits && inRange(u, units);
    // The number just past the last column is allowed: with 10 columns, 0 to 10 pass and 11 fails.
    // Conditions further down have no such extra value.
    for (const auto& unit : tables.need)
        for (const auto& [column, count] : unit)
            fits = fits && inRange(column, static_cast<size_t>(tables.columns) + 1);
    for (const auto* lut : {&tables.eaColumn, &tables.eColumn})
        for (int32_t column : *lut)
            fits = fits && inRange(column, static_cast<size_t>(tables.columns) + 1);
    for (const auto& unit : tables.unitConditions)
        for (int32_t c : unit)
            fits = fits && inRange(c, static_cast<size_t>(tables.conditions));
    for (const auto& kind : tables.graphConditions)
        for (const auto& graph : kind)
            for (int32_t c : graph)
                fits = fits && inRange(c, static_cast<size_t>(tables.conditions));
    fits = fits && tables.probeOf.size() == units;
    // -1 stands for a unit without a probe; other values are positions in probes, so probeList
    // must keep that order.
    for (int32_t probe : tables.probeOf)
        fits = fits && (probe == -1 || inRange(probe, probes.size()));
    if (!fits) throw py::value_error("_RdkitScreen: the tables do not fit together");
    std::vector<ovscreen::Probe> probeList;
    for (py::handle p : probes) {
        auto t = p.cast<py::tuple>();
        probeList.push_back(probeAt(molArg(t[0]), t[1].cast<int>(), t[2].cast<std::vector<int>>()));
    }
    PyScreen s;
    // The screen stores raw pointers into these objects, so references to the lists must outlast
    // this call.
    s.keep.append(indexList);
    s.keep.append(checks);
    s.keep.append(probes);
    std::array<const ovsearch::Index*, 4> indexes{};
    // Must come before the loop, which reads one list item per slot of the array.
    if (indexList.size() != indexes.size())
        throw py::value_error("_RdkitScreen: expected one index per labelling");
    for (size_t kind = 0; kind < indexes.size(); ++kind)
        indexes[kind] = indexArg(indexList[kind]);
    // The graph conditions need one row per graph of the index, and none where the index is None.
    // This has to be compared before tables is moved into the screen.
    for (size_t kind = 0; kind < indexes.size(); ++kind)
        if ((indexes[kind] ? indexes[kind]->size() : 0) != tables.graphConditions[kind].size())
            throw py::value_error("_RdkitScreen: an index does not fit the tables");
    s.screen = std::make_unique<ovscreen::Screen>(std::move(tables), indexes, checkList(checks),
                                                  std::move(probeList));
    return s;
}

} // namespace

void bindRdkitScreen(py::module_& m) {
    m.def(
        "_query_trees", [](const py::object& mol) { return queryTrees(molArg(mol)); }, "mol"_a,
        "Per atom of an RDKit query molecule its query tree as (kind, negated, payload, key) with "
        "kind 'and', 'or' (payload: the children), 'rec' (payload: the pickle of the recursive "
        "query molecule) or 'leaf' (payload: its description); key (bytes) equal for subtrees that "
        "match the same atoms, "
        "None for a subtree holding a recursive query.");
    // The table arguments arrive as C++ copies, so later changes to the Python lists do not reach
    // them. Assigning to checks ignores the number given: 5 resets just as 0 does.
    py::class_<PyScreen>(m, "_RdkitScreen")
        .def(py::init([](int columns, std::vector<int32_t> eaColumn, std::vector<int32_t> eColumn,
                         std::vector<std::vector<std::pair<int32_t, int32_t>>> need, int conditions,
                         std::vector<int32_t> conditionKind,
                         std::vector<std::vector<std::vector<int32_t>>> graphConditions,
                         std::vector<std::vector<int32_t>> unitConditions,
                         std::vector<std::vector<std::vector<int32_t>>> clauses,
                         std::vector<int32_t> probeOf, std::vector<uint8_t> exact,
                         std::vector<uint8_t> filterable, const py::list& indexes,
                         const py::list& checks, const py::list& probes) {
                 ovscreen::Tables t;
                 t.columns = columns;
                 t.eaColumn = std::move(eaColumn);
                 t.eColumn = std::move(eColumn);
                 t.need = std::move(need);
                 t.conditions = conditions;
                 t.conditionKind = std::move(conditionKind);
                 // The target has a fixed number of slots, so a longer list would make the move
                 // below write past its end.
                 if (graphConditions.size() != t.graphConditions.size())
                     throw py::value_error("_RdkitScreen: expected graph conditions per labelling");
                 std::move(graphConditions.begin(), graphConditions.end(),
                           t.graphConditions.begin());
                 t.unitConditions = std::move(unitConditions);
                 t.clauses = std::move(clauses);
                 t.probeOf = std::move(probeOf);
                 t.exact = std::move(exact);
                 t.filterable = std::move(filterable);
                 return makeScreen(std::move(t), indexes, checks, probes);
             }),
             "columns"_a, "ea_column"_a, "e_column"_a, "need"_a, "conditions"_a, "condition_kind"_a,
             "graph_conditions"_a, "unit_conditions"_a, "clauses"_a, "probe_of"_a, "exact"_a,
             "filterable"_a, "indexes"_a, "checks"_a, "probes"_a)
        .def(
            "candidates",
            [](const PyScreen& s, const py::object& mol) {
                // Unwrapping touches Python objects and may raise, so it is done while the GIL is
                // still held.
                const RDKit::ROMol& m = molArg(mol);
                ovscreen::Candidates c;
                {
                    // The inner block takes the GIL back before the result tuple is built, which
                    // needs it.
                    py::gil_scoped_release free;
                    c = s.screen->candidates(m);
                }
                return py::make_tuple(py::cast(c.check), py::cast(c.exact));
            },
            "mol"_a, "(positions reaching RDKit's check, positions that hit unchecked).")
        .def(
            "matches",
            [](const PyScreen& s, const py::object& mol) {
                const RDKit::ROMol& m = molArg(mol);
                // No inner block is needed here: the result is plain C++ data, and the GIL is held
                // again before pybind11 converts it.
                py::gil_scoped_release free;
                return s.screen->matches(m);
            },
            "mol"_a, "Ascending positions of the patterns mol matches.")
        .def(
            "match_many",
            [](const PyScreen& s, const py::list& mols, int threads) {
                // None stays in the list as a null pointer, so result i belongs to molecule i. An
                // object of a wrong type raises before any matching starts.
                std::vector<const RDKit::ROMol*> list;
                list.reserve(mols.size());
                for (py::handle o : mols)
                    list.push_back(o.is_none() ? nullptr : &molArg(o));
                // Other Python threads may run from here on, so mols must keep its items until the
                // call returns, as list only borrows them.
                py::gil_scoped_release free;
                return s.screen->matchMany(list, threads);
            },
            "mols"_a, "threads"_a = 1,
            "matches() of each molecule (None: an empty list) on threads threads.")
        .def_property(
            "checks", [](const PyScreen& s) { return s.screen->checks(); },
            [](PyScreen& s, uint64_t) { s.screen->resetChecks(); },
            "RDKit checks made so far (set to reset).");
}
