#include "rdkit_binding.h"

#include "rdkit_objects.h"
#include "rdkit_screen.h"

#include <pybind11/stl.h>

#include <memory>
#include <string>

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// The C++ screen and the Python objects it points into (query molecules,
// indexes), kept alive with it.
struct PyScreen {
    std::unique_ptr<ovscreen::Screen> screen;
    py::list keep;
};

const RDKit::ROMol& molArg(py::handle o) {
    const RDKit::ROMol* mol = ovscreen::wrappedMol(o.ptr());
    if (!mol)
        throw py::type_error("expected an RDKit molecule, got " +
                             py::str(py::type::handle_of(o).attr("__name__")).cast<std::string>());
    return *mol;
}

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
            k.entry->initFromString(c.cast<std::string>());
        } else {
            k.query = &molArg(c);
        }
        out.push_back(std::move(k));
    }
    return out;
}

PyScreen makeScreen(ovscreen::Tables tables, const py::object& eaIndex, const py::object& eIndex,
                    const py::list& checks) {
    const size_t P = checks.size();
    if (tables.need.size() != P || tables.patternConditions.size() != P ||
        tables.exact.size() != P || tables.filterable.size() != P)
        throw py::value_error("_RdkitScreen: tables do not fit the patterns");
    PyScreen s;
    s.keep.append(eaIndex);
    s.keep.append(eIndex);
    s.keep.append(checks);
    std::array<const ovsearch::Index*, 2> indexes{indexArg(eaIndex), indexArg(eIndex)};
    s.screen = std::make_unique<ovscreen::Screen>(std::move(tables), indexes, checkList(checks));
    return s;
}

} // namespace

void bindRdkitScreen(py::module_& m) {
    py::class_<PyScreen>(m, "_RdkitScreen")
        .def(py::init([](int columns, std::vector<int32_t> eaColumn, std::vector<int32_t> eColumn,
                         std::vector<std::vector<std::pair<int32_t, int32_t>>> need,
                         int conditions, std::vector<std::vector<int32_t>> eaGraphConditions,
                         std::vector<std::vector<int32_t>> eGraphConditions,
                         std::vector<std::vector<int32_t>> patternConditions,
                         std::vector<uint8_t> exact, std::vector<uint8_t> filterable,
                         const py::object& eaIndex, const py::object& eIndex,
                         const py::list& checks) {
                 ovscreen::Tables t;
                 t.columns = columns;
                 t.eaColumn = std::move(eaColumn);
                 t.eColumn = std::move(eColumn);
                 t.need = std::move(need);
                 t.conditions = conditions;
                 t.graphConditions = {std::move(eaGraphConditions), std::move(eGraphConditions)};
                 t.patternConditions = std::move(patternConditions);
                 t.exact = std::move(exact);
                 t.filterable = std::move(filterable);
                 return makeScreen(std::move(t), eaIndex, eIndex, checks);
             }),
             "columns"_a, "ea_column"_a, "e_column"_a, "need"_a, "conditions"_a,
             "ea_graph_conditions"_a, "e_graph_conditions"_a, "pattern_conditions"_a, "exact"_a,
             "filterable"_a, "ea_index"_a, "e_index"_a, "checks"_a)
        .def(
            "candidates",
            [](const PyScreen& s, const py::object& mol) {
                const RDKit::ROMol& m = molArg(mol);
                ovscreen::Candidates c;
                {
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
                py::gil_scoped_release free;
                return s.screen->matches(m);
            },
            "mol"_a, "Ascending positions of the patterns mol matches.")
        .def(
            "match_many",
            [](const PyScreen& s, const py::list& mols, int threads) {
                std::vector<const RDKit::ROMol*> list;
                list.reserve(mols.size());
                for (py::handle o : mols)
                    list.push_back(o.is_none() ? nullptr : &molArg(o));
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
