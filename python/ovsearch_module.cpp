// ovsearch._core: the C++ library ovsearch for Python. Graph and Index are
// the library's classes; every failure raises ovsearch.Error (a ValueError)
// with the library's message, and the long calls release the GIL.
#include "ovsearch/ovsearch.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// The name of o's type, for messages.
std::string typeName(py::handle o) {
    return py::str(py::type::handle_of(o).attr("__name__")).cast<std::string>();
}

// An int argument (int or an object with __index__, not a bool) as a 32-bit
// value: TypeError for another type, ovsearch.Error out of range.
int32_t intArg(py::handle o, const std::string& what) {
    if (PyBool_Check(o.ptr()) || !PyIndex_Check(o.ptr()))
        throw py::type_error(what + ": expected an int, not " + typeName(o));
    const auto n = py::reinterpret_steal<py::object>(PyNumber_Index(o.ptr()));
    if (!n) throw py::error_already_set();
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
    if (overflow || v < INT32_MIN || v > INT32_MAX)
        throw ovsearch::Error(what + ": " + py::repr(n).cast<std::string>() +
                              " is out of the 32-bit range");
    return static_cast<int32_t>(v);
}

// An iterable argument that is not a text (str and bytes iterate too).
py::iterable iterableArg(py::handle o, const std::string& what, const char* expected) {
    if (py::isinstance<py::str>(o) || py::isinstance<py::bytes>(o) ||
        !py::isinstance<py::iterable>(o))
        throw py::type_error(what + ": expected " + expected + ", not " + typeName(o));
    return py::reinterpret_borrow<py::iterable>(o);
}

ovsearch::Graph makeGraph(const py::handle& labels, const py::handle& edges) {
    ovsearch::Graph g;
    for (py::handle lb : iterableArg(labels, "labels", "an iterable of int"))
        g.labels.push_back(intArg(lb, "labels: vertex " + std::to_string(g.labels.size())));
    for (py::handle e : iterableArg(edges, "edges", "an iterable of (u, v, label)")) {
        const std::string what = "edges: edge " + std::to_string(g.edges.size());
        if (py::isinstance<py::str>(e) || py::isinstance<py::bytes>(e) ||
            !PySequence_Check(e.ptr()))
            throw py::type_error(what + ": expected a tuple (u, v, label), not " + typeName(e));
        const auto t = py::reinterpret_borrow<py::sequence>(e);
        if (t.size() != 3)
            throw ovsearch::Error("edge " + std::to_string(g.edges.size()) +
                                  ": expected (u, v, label)");
        g.edges.push_back({intArg(t[0], what + ": u"), intArg(t[1], what + ": v"),
                           intArg(t[2], what + ": label")});
    }
    return g;
}

py::list edgeList(const ovsearch::Graph& g) {
    py::list out;
    for (const ovsearch::Edge& e : g.edges)
        out.append(py::make_tuple(e.u, e.v, e.label));
    return out;
}

std::vector<ovsearch::Graph> graphList(const py::iterable& graphs) {
    std::vector<ovsearch::Graph> out;
    for (py::handle g : iterableArg(graphs, "graphs", "an iterable of Graph")) {
        if (!py::isinstance<ovsearch::Graph>(g))
            throw py::type_error("graphs: item " + std::to_string(out.size()) +
                                 ": expected a Graph, not " + typeName(g));
        out.push_back(g.cast<const ovsearch::Graph&>());
    }
    return out;
}

// A path given as str or as an os.PathLike.
std::optional<std::string> pathOf(const py::object& o) {
    if (py::isinstance<py::str>(o)) return o.cast<std::string>();
    if (py::hasattr(o, "__fspath__")) return o.attr("__fspath__")().cast<std::string>();
    return std::nullopt;
}

std::string pathArg(const py::object& o) {
    if (std::optional<std::string> p = pathOf(o)) return *p;
    throw py::type_error("expected a path (str or os.PathLike)");
}

} // namespace

PYBIND11_MODULE(_core, m) {
    m.doc() = "Supergraph containment search: which database graphs does a query contain?";
    py::register_exception<ovsearch::Error>(m, "Error", PyExc_ValueError);

    // A Graph is made whole by __new__ (an empty graph) and filled by
    // __init__, so that an object that skipped __init__ (Graph.__new__(Graph))
    // is an empty graph that queries refuse, never uninitialised memory.
    py::class_<ovsearch::Graph> graphClass(m, "Graph");
    graphClass.attr("__new__") = py::cpp_function(
        [](py::handle cls, const py::args&, const py::kwargs&) -> py::object {
            if (!cls.is(py::type::of<ovsearch::Graph>()))
                throw py::type_error("ovsearch.Graph cannot be subclassed");
            return py::cast(ovsearch::Graph{});
        },
        py::name("__new__"));
    // (pybind11 takes a function named __init__ for a constructor, which an
    // object made by __new__ skips: the filler gets another name.)
    graphClass.attr("__init__") = py::cpp_function(
        [](ovsearch::Graph& self, const py::handle& labels, const py::handle& edges) {
            self = makeGraph(labels, edges);
        },
        py::name("_fill"), py::is_method(graphClass), "labels"_a, "edges"_a,
        "A graph of vertex labels and edges (u, v, label) between vertex positions "
        "(ints; TypeError for another type, ovsearch.Error for a value beyond 32 bits).");
    graphClass
        .def_property_readonly(
            "labels", [](const ovsearch::Graph& g) { return py::cast(g.labels); },
            "The vertex labels, one per vertex.")
        .def_property_readonly("edges", &edgeList, "The edges as (u, v, label) tuples.")
        .def("to_text", &ovsearch::Graph::toText, "id"_a = 0,
             "The graph in the graph text format, headed 't # id'.")
        .def("__eq__",
             [](const ovsearch::Graph& a, const py::object& b) -> py::object {
                 if (!py::isinstance<ovsearch::Graph>(b))
                     return py::reinterpret_borrow<py::object>(Py_NotImplemented);
                 return py::bool_(a == b.cast<const ovsearch::Graph&>());
             })
        // Pickled as its labels and edges, so that graphs travel to other
        // processes (multiprocessing, Dask workers).
        .def("__reduce__",
             [](const ovsearch::Graph& g) {
                 return py::make_tuple(py::type::of<ovsearch::Graph>(),
                                       py::make_tuple(py::cast(g.labels), edgeList(g)));
             })
        .def("__repr__", [](const ovsearch::Graph& g) {
            return "Graph(" + py::repr(py::cast(g.labels)).cast<std::string>() + ", " +
                   py::repr(edgeList(g)).cast<std::string>() + ")";
        });

    py::class_<ovsearch::GraphReader>(m, "_GraphReader")
        .def(py::init<const std::string&, bool>(), "path"_a, "database"_a = false)
        .def("next", [](ovsearch::GraphReader& r) -> std::optional<ovsearch::Graph> {
            ovsearch::Graph g;
            if (!r.next(g)) return std::nullopt;
            return g;
        });

    m.def(
        "parse_graphs",
        [](std::string text, bool database, std::string name) {
            py::gil_scoped_release free;
            return ovsearch::parseGraphs({std::move(text), std::move(name)}, database);
        },
        "text"_a, "database"_a = false, "name"_a = "text",
        "The graphs of a graph text (str or bytes), read as read_graphs reads a file; "
        "messages name the text name.");

    m.def(
        "write_graphs",
        [](const py::object& path, const py::iterable& graphs) {
            ovsearch::writeGraphs(pathArg(path), graphList(graphs));
        },
        "path"_a, "graphs"_a, "Writes the graphs as a graph text file, numbered from 0.");

    py::class_<ovsearch::Index>(m, "Index")
        .def_static(
            "build",
            [](const py::object& graphs) {
                if (std::optional<std::string> path = pathOf(graphs)) {
                    py::gil_scoped_release free;
                    return ovsearch::Index::build(*path);
                }
                const std::vector<ovsearch::Graph> list = graphList(graphs);
                py::gil_scoped_release free;
                return ovsearch::Index::build(list);
            },
            "graphs"_a, "The index of a graph text file (a path) or of an iterable of Graph.")
        .def_static(
            "load",
            [](const py::object& idb, const py::object& idx) {
                const std::string idbPath = pathArg(idb), idxPath = pathArg(idx);
                py::gil_scoped_release free;
                return ovsearch::Index::load(idbPath, idxPath);
            },
            "idb_path"_a, "idx_path"_a, "Loads the graph file and the overlay file of an index.")
        .def(
            "save",
            [](const ovsearch::Index& ix, const py::object& idb, const py::object& idx) {
                const std::string idbPath = pathArg(idb), idxPath = pathArg(idx);
                py::gil_scoped_release free;
                ix.save(idbPath, idxPath);
            },
            "idb_path"_a, "idx_path"_a,
            "Writes the two index files, byte for byte those of OVindex on the same graphs.")
        .def("__len__", &ovsearch::Index::size)
        .def("__getitem__",
             [](const ovsearch::Index& ix, py::ssize_t i) {
                 const auto n = static_cast<py::ssize_t>(ix.size());
                 if (i < 0) i += n;
                 if (i < 0 || i >= n) throw py::index_error("graph index out of range");
                 return ix.graph(static_cast<size_t>(i));
             })
        .def(
            "query",
            [](const ovsearch::Index& ix, const ovsearch::Graph& g, bool mapping) -> py::object {
                if (!mapping) {
                    std::vector<int32_t> ids;
                    {
                        py::gil_scoped_release free;
                        ids = ix.query(g);
                    }
                    return py::cast(ids);
                }
                std::vector<ovsearch::Match> matches;
                {
                    py::gil_scoped_release free;
                    matches = ix.queryWithMappings(g);
                }
                py::list out;
                for (const ovsearch::Match& mt : matches)
                    out.append(py::make_tuple(mt.graph, py::cast(mt.mapping)));
                return out;
            },
            "graph"_a, "mapping"_a = false,
            "Ascending ids of the database graphs contained in graph; with mapping=True, "
            "(id, embedding) pairs where embedding[v] is the query vertex of database vertex v.")
        .def(
            "query_many",
            [](const ovsearch::Index& ix, const py::iterable& graphs, int threads) {
                const std::vector<ovsearch::Graph> list = graphList(graphs);
                std::vector<std::vector<int32_t>> answers;
                {
                    py::gil_scoped_release free;
                    answers = ix.queryMany(list, threads);
                }
                return answers;
            },
            "graphs"_a, "threads"_a = 0,
            "One answer list per query, in order, on threads threads (0: one per core).");

    // An Index comes only from build, load or unpickling: a bare
    // Index.__new__(Index) would hold no index.
    m.attr("Index").attr("__new__") = py::cpp_function(
        [](py::handle, const py::args&, const py::kwargs&) -> py::object {
            throw py::type_error("ovsearch.Index objects are made by Index.build or Index.load");
        },
        py::name("__new__"));
}
