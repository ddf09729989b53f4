// ovsearch._core: the C++ library ovsearch for Python. Graph and Index are
// the library's classes; every failure raises ovsearch.Error (a ValueError)
// with the library's message, a file that cannot be opened, read or written
// FileError (both ovsearch.Error and OSError, with errno and filename), and
// the long calls release the GIL.
#include "ovsearch/ovsearch.h"
#ifdef OV_WITH_RDKIT
#include "rdkit_binding.h"
#endif

#include <pybind11/eval.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

unsigned long mainThreadId = 0; // the thread that imported the module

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

bool isMainThread() {
    return PyThread_get_thread_ident() == mainThreadId;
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

// The module's two exception types, made once at import and kept for the
// life of the process.
PyObject* errorType = nullptr;
PyObject* fileErrorType = nullptr;

py::object text(const std::string& s) {
    return py::reinterpret_steal<py::object>(
        PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "backslashreplace"));
}

py::object orNone(bool present, py::object value) {
    return present ? std::move(value) : py::none();
}

// Raises e as Error or, for the io kind, FileError; the fields of e become
// attributes (kind, filename, unit, position, line, reason; errno and
// strerror as OSError has them), None where e has none.
void raiseError(const ovsearch::Error& e) {
    const bool io = e.kind == ovsearch::ErrorKind::io;
    PyObject* type = io ? fileErrorType : errorType;
    py::object filename =
        orNone(!e.file.empty(), py::reinterpret_steal<py::object>(PyUnicode_DecodeFSDefaultAndSize(
                                    e.file.data(), static_cast<Py_ssize_t>(e.file.size()))));
    py::object ex = py::reinterpret_borrow<py::object>(type);
    if (io)
        ex = ex(text(e.what()), orNone(e.sysError != 0, py::int_(e.sysError)),
                orNone(e.sysError != 0, text(strerror(e.sysError))), filename);
    else
        ex = ex(text(e.what()));
    ex.attr("kind") = ovsearch::kindName(e.kind);
    if (!io) ex.attr("filename") = filename;
    ex.attr("unit") = orNone(!e.unit.empty(), text(e.unit));
    ex.attr("position") = orNone(e.position >= 0, py::int_(e.position));
    ex.attr("line") = orNone(e.line > 0, py::int_(e.line));
    ex.attr("reason") = text(e.reason.empty() ? std::string(e.what()) : e.reason);
    PyErr_SetObject(type, ex.ptr());
}

void registerErrors(py::module_& m) {
    errorType = PyErr_NewException("ovsearch._core.Error", PyExc_ValueError, nullptr);
    if (!errorType) throw py::error_already_set();
    m.attr("Error") = py::handle(errorType);
    // FileError keeps the library's message as str() (not OSError's
    // "[Errno N] ...") and its OSError fields through pickling, which Dask
    // uses to send it between processes.
    py::dict scope;
    scope["Error"] = py::handle(errorType);
    scope["__name__"] = "ovsearch._core";
    py::exec(R"(
class FileError(Error, OSError):
    """A file that cannot be opened, read or written: both ovsearch.Error and
    OSError, with errno, strerror and filename (None where unknown)."""

    def __init__(self, message, errno=None, strerror=None, filename=None):
        Error.__init__(self, message)
        self.errno, self.strerror, self.filename = errno, strerror, filename

    def __str__(self):
        return str(self.args[0]) if self.args else ""

    def __reduce__(self):
        return (type(self), (self.args[0], self.errno, self.strerror, self.filename),
                self.__dict__)
)",
             scope);
    py::object fileError = scope["FileError"];
    fileErrorType = fileError.release().ptr();
    m.attr("FileError") = py::handle(fileErrorType);
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const ovsearch::Error& e) {
            raiseError(e);
        }
    });
}

// The thread that runs the main thread's long calls: started by the first
// and kept, so that each call finds it running with its caches warm rather
// than paying for a thread of its own. One per process: a child made by fork
// (multiprocessing) has none of its parent's threads and starts its own.
class CallRunner {
  public:
    static CallRunner& get() {
        static CallRunner* runner = nullptr; // never destroyed: it runs until the process ends
        if (!runner || runner->owner != getpid()) runner = new CallRunner;
        return *runner;
    }

    // Starts task on the runner thread; false, with nothing started, while
    // an earlier task runs (a call made by a signal handler that runs during
    // another call).
    bool start(std::function<void()> task) {
        std::lock_guard<std::mutex> hold(lock);
        if (!finished) return false;
        pending = std::move(task);
        finished = false;
        wake.notify_one();
        return true;
    }
    // Whether the task has ended, waiting up to timeout for it.
    bool waitFor(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> hold(lock);
        return ended.wait_for(hold, timeout, [&] { return finished; });
    }

  private:
    CallRunner() : owner(getpid()), thread([this] { loop(); }) { thread.detach(); }

    void loop() {
        std::unique_lock<std::mutex> hold(lock);
        for (;;) {
            wake.wait(hold, [&] { return static_cast<bool>(pending); });
            std::function<void()> task = std::move(pending);
            pending = nullptr;
            hold.unlock();
            task(); // catches everything itself
            hold.lock();
            finished = true;
            ended.notify_one();
        }
    }

    const pid_t owner;
    std::mutex lock;
    std::condition_variable wake, ended;
    std::function<void()> pending;
    bool finished = true;
    std::thread thread;
};

// Runs work with the GIL released. On the main thread the work runs on the
// CallRunner thread while this one polls for signals every 50 ms; on a
// signal (Ctrl-C) the cancel flag stops the work, which is awaited, and the
// signal's exception (KeyboardInterrupt) is raised. Other threads get no
// signals in Python: the work runs on them directly.
template <class Work>
auto interruptible(Work&& work) -> decltype(work(static_cast<const std::atomic<bool>*>(nullptr))) {
    using Result = decltype(work(static_cast<const std::atomic<bool>*>(nullptr)));
    std::atomic<bool> cancel{false};
    if (!isMainThread()) {
        py::gil_scoped_release free;
        return work(&cancel);
    }
    std::promise<Result> promise;
    std::future<Result> done = promise.get_future();
    bool interrupted = false;
    {
        py::gil_scoped_release free;
        CallRunner& runner = CallRunner::get();
        const bool started = runner.start([&] {
            try {
                promise.set_value(work(&cancel));
            } catch (...) {
                promise.set_exception(std::current_exception());
            }
        });
        if (!started) return work(&cancel); // nested in another call: not interruptible
        while (!runner.waitFor(std::chrono::milliseconds(50))) {
            if (interrupted) continue;
            py::gil_scoped_acquire hold;
            if (PyErr_CheckSignals() != 0) {
                interrupted = true;
                cancel = true;
            }
        }
    }
    if (interrupted || PyErr_CheckSignals() != 0) {
        if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
        throw py::error_already_set();
    }
    return done.get();
}

// A max_steps argument: None gives OVquery's default budget, 0 none.
// TypeError for another type than int, ovsearch.Error below 0 or beyond 64 bits.
uint64_t stepBudget(const py::object& maxSteps) {
    if (maxSteps.is_none()) return ovsearch::kDefaultMaxSteps;
    if (PyBool_Check(maxSteps.ptr()) || !PyIndex_Check(maxSteps.ptr()))
        throw py::type_error("max_steps: expected an int or None, not " + typeName(maxSteps));
    const auto n = py::reinterpret_steal<py::object>(PyNumber_Index(maxSteps.ptr()));
    if (!n) throw py::error_already_set();
    const auto fail = [&](const char* what) {
        return ovsearch::Error("max_steps: " + py::repr(n).cast<std::string>() + what,
                               ovsearch::ErrorKind::argument);
    };
    if (PyObject_RichCompareBool(n.ptr(), py::int_(0).ptr(), Py_LT) == 1)
        throw fail(" is below 0 (0: no limit)");
    const unsigned long long v = PyLong_AsUnsignedLongLong(n.ptr());
    if (PyErr_Occurred()) {
        PyErr_Clear();
        throw fail(" is beyond 64 bits");
    }
    return static_cast<uint64_t>(v);
}

} // namespace

PYBIND11_MODULE(_core, m) {
    mainThreadId = PyThread_get_thread_ident();
    m.doc() = "Supergraph containment search: which database graphs does a query contain?";
    registerErrors(m);
    m.attr("DEFAULT_MAX_STEPS") = ovsearch::kDefaultMaxSteps;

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

    // A list of ids with .undecided: the ids whose test ran out of steps.
    py::object builtins = py::module_::import("builtins");
    py::object resultType = builtins.attr("type")(
        "QueryResult", py::make_tuple(builtins.attr("list")),
        py::dict("__doc__"_a = "Ascending ids of the graphs contained in the query; .undecided: "
                               "ascending ids whose containment test ran out of steps.",
                 "__module__"_a = "ovsearch"));
    m.attr("QueryResult") = resultType;
    auto toResult = [resultType](const ovsearch::QueryResult& r) {
        py::object out = resultType(py::cast(r.ids));
        out.attr("undecided") = py::cast(r.undecided);
        return out;
    };
    auto queryOptions = [](const py::object& maxSteps, bool mapping) {
        ovsearch::QueryOptions o;
        o.maxSteps = stepBudget(maxSteps);
        o.mapping = mapping;
        return o;
    };

    py::class_<ovsearch::Index>(m, "Index")
        .def_static(
            "build",
            [](const py::object& graphs, bool accel, int threads, const py::object& maxSteps) {
                ovsearch::BuildOptions o;
                o.accel = accel;
                o.threads = threads;
                o.maxSteps = stepBudget(maxSteps);
                std::optional<std::string> path = pathOf(graphs);
                std::vector<ovsearch::Graph> list;
                if (!path) list = graphList(graphs);
                return interruptible([&](const std::atomic<bool>* cancel) {
                    ovsearch::BuildOptions oc = o;
                    oc.cancel = cancel;
                    return path ? ovsearch::Index::build(*path, oc)
                                : ovsearch::Index::build(list, oc);
                });
            },
            "graphs"_a, "accel"_a = false, "threads"_a = 0, "max_steps"_a = py::none(),
            "The index of a graph text file (a path, read once: a pipe will do) or of an "
            "iterable of Graph; accel=True also builds the containment order of OVindex "
            "--accel (on threads threads, 0: one per core), each of its tests within "
            "max_steps search steps (default OVquery's, 0: no limit; a pair left undecided "
            "stays out of the order and answers stay exact).")
        .def_static(
            "load",
            [](const py::object& idb, const py::object& idx, const py::object& accel) {
                const std::string idbPath = pathArg(idb), idxPath = pathArg(idx);
                const std::string accelPath = accel.is_none() ? std::string() : pathArg(accel);
                return interruptible([&](const std::atomic<bool>* cancel) {
                    return ovsearch::Index::load(idbPath, idxPath, accelPath, cancel);
                });
            },
            "idb_path"_a, "idx_path"_a, "accel"_a = py::none(),
            "Loads the graph file and the overlay file of an index, and with accel the "
            "acceleration file of OVindex --accel.")
        .def(
            "save",
            [](const ovsearch::Index& ix, const py::object& idb, const py::object& idx,
               const py::object& accel) {
                const std::string idbPath = pathArg(idb), idxPath = pathArg(idx);
                const std::string accelPath = accel.is_none() ? std::string() : pathArg(accel);
                interruptible([&](const std::atomic<bool>* cancel) {
                    ix.save(idbPath, idxPath, accelPath, cancel);
                    return 0;
                });
            },
            "idb_path"_a, "idx_path"_a, "accel"_a = py::none(),
            "Writes the two index files, byte for byte those of OVindex on the same graphs, "
            "and with accel the acceleration file of OVindex --accel.")
        .def_property_readonly("has_accel", &ovsearch::Index::hasAccel,
                               "Whether queries walk a containment order.")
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
            [queryOptions, toResult](const ovsearch::Index& ix, const ovsearch::Graph& g,
                                     bool mapping, const py::object& maxSteps) -> py::object {
                const ovsearch::QueryOptions o = queryOptions(maxSteps, mapping);
                ovsearch::QueryResult r = interruptible([&](const std::atomic<bool>* cancel) {
                    ovsearch::QueryOptions oc = o;
                    oc.cancel = cancel;
                    return ix.query(g, oc);
                });
                if (!mapping) return toResult(r);
                py::list out;
                for (const ovsearch::Match& mt : r.matches)
                    out.append(py::make_tuple(mt.graph, py::cast(mt.mapping)));
                return out;
            },
            "graph"_a, "mapping"_a = false, "max_steps"_a = py::none(),
            "Ascending ids of the database graphs contained in graph: a list with .undecided, "
            "the ids whose test ran out of max_steps search steps (default OVquery's, 0: no "
            "limit); with mapping=True, (id, embedding) pairs where embedding[v] is the query "
            "vertex of database vertex v.")
        .def(
            "query_many",
            [queryOptions, toResult](const ovsearch::Index& ix, const py::iterable& graphs,
                                     int threads, const py::object& maxSteps) {
                const std::vector<ovsearch::Graph> list = graphList(graphs);
                const ovsearch::QueryOptions o = queryOptions(maxSteps, false);
                std::vector<ovsearch::QueryResult> answers =
                    interruptible([&](const std::atomic<bool>* cancel) {
                        ovsearch::QueryOptions oc = o;
                        oc.cancel = cancel;
                        return ix.queryMany(list, threads, oc);
                    });
                py::list out;
                for (const ovsearch::QueryResult& r : answers)
                    out.append(toResult(r));
                return out;
            },
            "graphs"_a, "threads"_a = 0, "max_steps"_a = py::none(),
            "One answer list (with .undecided) per query, in order, on threads threads (0: one "
            "per core).");
    // An Index comes only from build, load or unpickling: a bare
    // Index.__new__(Index) would hold no index.
    m.attr("Index").attr("__new__") = py::cpp_function(
        [](py::handle, const py::args&, const py::kwargs&) -> py::object {
            throw py::type_error("ovsearch.Index objects are made by Index.build or Index.load");
        },
        py::name("__new__"));
#ifdef OV_WITH_RDKIT
    bindRdkitScreen(m);
#endif
}
