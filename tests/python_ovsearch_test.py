"""The Python package ovsearch against the programs, brute force and itself:
answers equal to OVquery's and to brute force, save() byte for byte OVindex's,
every embedding checked edge by edge, threads giving the same answers, errors
raising ovsearch.Error with the programs' messages, the package and the C++
library installed and used the way another project would."""

import errno
import os
import pickle
import random
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

import pytest

import ovsearch

SOURCE = os.environ["OV_SOURCE_DIR"]
BUILD = os.environ["OV_BUILD_DIR"]
OVINDEX = os.environ["OVINDEX_BIN"]
OVQUERY = os.environ["OVQUERY_BIN"]
SHARED = os.path.join(SOURCE, "..", "shared", "data")
EXAMPLE_DB = os.path.join(SOURCE, "data", "example_db.txt")
EXAMPLE_QUERIES = os.path.join(SOURCE, "data", "example_queries.txt")
# The environment of the programs and tools run here: without the sanitizer
# runtime that a sanitizer build preloads for the interpreter.
ENV = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
# The environment of interpreters started here on the package: as this one's.
PY_ENV = dict(os.environ)


def open_fifo_for_writing(fifo, reader):
    """The FIFO's writing end once the reader process has opened it; fails,
    instead of waiting for ever, when the reader ends first."""
    while True:
        try:
            fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        except OSError as e:
            if e.errno != errno.ENXIO:
                raise
            assert reader.poll() is None, reader.communicate()[1]
            time.sleep(0.01)
            continue
        os.set_blocking(fd, True)
        return os.fdopen(fd, "wb")


def run_ovindex(db, n, out_dir):
    idb, idx = os.path.join(out_dir, "db.idb"), os.path.join(out_dir, "db.idx")
    r = subprocess.run([OVINDEX, str(n), db, idb, idx], capture_output=True, text=True, env=ENV)
    assert r.returncode == 0, r.stdout + r.stderr
    return idb, idx


def run_ovquery(idb, idx, queries, out_dir):
    ans = os.path.join(out_dir, "q.ans")
    r = subprocess.run([OVQUERY, idb, idx, queries, ans], capture_output=True, text=True, env=ENV)
    return r, ans


def read_answers(path):
    """Per query the ids of an answer file (query number, ids, -1)."""
    with open(path, "rb") as f:
        data = f.read()
    values = struct.unpack("<%di" % (len(data) // 4), data)
    out, i = [], 0
    while i < len(values):
        assert values[i] == len(out)
        j = values.index(-1, i + 1)
        out.append(list(values[i + 1:j]))
        i = j + 1
    return out


def contained(p, q):
    """Brute force: is p a label-preserving, non-induced subgraph of q?"""
    def counts(g):
        c = {}
        for u, v, lb in g.edges:
            key = (min(u, v), max(u, v), lb)
            c[key] = c.get(key, 0) + 1
        return c
    pc, qc = counts(p), counts(q)
    n = len(p.labels)
    image = [None] * n
    used = set()

    def fits(v):
        for (a, b, lb), k in pc.items():
            if v in (a, b) and image[a] is not None and image[b] is not None:
                x, y = image[a], image[b]
                if qc.get((min(x, y), max(x, y), lb), 0) < k:
                    return False
        return True

    def place(v):
        if v == n:
            return True
        for z in range(len(q.labels)):
            if z in used or q.labels[z] != p.labels[v]:
                continue
            image[v] = z
            used.add(z)
            if fits(v) and place(v + 1):
                return True
            used.discard(z)
            image[v] = None
        return False

    return place(0)


def random_graph(rng, max_nodes, labels, simple=True):
    n = rng.randint(2, max_nodes)
    lbs = [rng.choice(labels) for _ in range(n)]
    pairs = [(u, v) for u in range(n) for v in range(u + 1, n)]
    rng.shuffle(pairs)
    edges = [(u, v, rng.randint(1, 2)) for u, v in pairs[:rng.randint(1, min(len(pairs), 2 * n))]]
    if not simple and rng.random() < 0.3:
        edges.append(edges[0])
    return ovsearch.Graph(lbs, [(v, u, lb) if rng.random() < 0.5 else (u, v, lb)
                                for u, v, lb in edges])


def check_embedding(p, q, mapping):
    assert len(mapping) == len(p.labels)
    assert len(set(mapping)) == len(mapping), "two vertices on one query vertex"
    for v, z in enumerate(mapping):
        assert q.labels[z] == p.labels[v]
    have = {}
    for u, v, lb in q.edges:
        key = (min(u, v), max(u, v), lb)
        have[key] = have.get(key, 0) + 1
    for u, v, lb in p.edges:
        key = (min(mapping[u], mapping[v]), max(mapping[u], mapping[v]), lb)
        assert have.get(key, 0) > 0, "edge %d-%d (label %d) has no image" % (u, v, lb)
        have[key] -= 1


@pytest.fixture
def tmp():
    d = tempfile.mkdtemp(prefix="ovsearch_test_")
    yield d
    shutil.rmtree(d)


def test_graph_round_trip(tmp):
    graphs = [ovsearch.Graph([6, 8, 7], [(0, 1, 2), (2, 0, 1)]), ovsearch.Graph([1, 1], [(1, 0, 4)])]
    assert graphs[0].labels == [6, 8, 7]
    assert graphs[0].edges == [(0, 1, 2), (2, 0, 1)]
    assert graphs[1].to_text(5) == "t # 5\nv 0 1\nv 1 1\ne 1 0 4\n"
    path = os.path.join(tmp, "g.txt")
    ovsearch.write_graphs(path, graphs)
    assert list(ovsearch.read_graphs(path)) == graphs
    assert list(ovsearch.read_graphs(EXAMPLE_DB))[3].to_text(3) in open(EXAMPLE_DB).read()
    assert pickle.loads(pickle.dumps(graphs)) == graphs
    error = pickle.loads(pickle.dumps(ovsearch.Error("x: y")))
    assert isinstance(error, ovsearch.Error) and str(error) == "x: y"



def test_failed_write_graphs_leaves_the_old_file(tmp):
    # A file-size limit makes the write fail part way; the earlier file must
    # stay as it was and no temporary may be left beside it.
    path = os.path.join(tmp, "g.txt")
    with open(path, "w") as f:
        f.write("earlier contents\n")
    script = (
        "import resource, signal, sys, ovsearch\n"
        "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
        "resource.setrlimit(resource.RLIMIT_FSIZE, (4096, resource.RLIM_INFINITY))\n"
        "g = ovsearch.Graph([1] * 20, [(i, i + 1, 2) for i in range(19)])\n"
        "try:\n"
        "    ovsearch.write_graphs(sys.argv[1], [g] * 1000)\n"
        "except ovsearch.Error as e:\n"
        "    print(e)\n"
        "    sys.exit(3)\n"
    )
    r = subprocess.run([sys.executable, "-c", script, path], capture_output=True, text=True,
                       timeout=120)
    assert r.returncode == 3, r.stderr
    assert r.stdout.startswith("Error writing the output file. Abort!: ")
    assert open(path).read() == "earlier contents\n"
    assert os.listdir(tmp) == ["g.txt"]
    with pytest.raises(ovsearch.Error, match="missing"):
        ovsearch.write_graphs(os.path.join(tmp, "missing", "g.txt"), [ovsearch.Graph([1, 1], [(0, 1, 1)])])

@pytest.mark.parametrize("db,n", [(EXAMPLE_DB, 200), (os.path.join(SHARED, "frag1k.db.txt"), 1000)])
def test_save_and_answers_equal_the_programs(tmp, db, n):
    if not os.path.exists(db):
        pytest.skip("shared data not found: " + db)
    idb, idx = run_ovindex(db, n, tmp)
    index = ovsearch.Index.build(db)
    assert len(index) == n
    index.save(os.path.join(tmp, "lib.idb"), os.path.join(tmp, "lib.idx"))
    for ours, theirs in (("lib.idb", idb), ("lib.idx", idx)):
        with open(os.path.join(tmp, ours), "rb") as a, open(theirs, "rb") as b:
            assert a.read() == b.read(), ours
    # Built from Graph objects: the same bytes.
    again = ovsearch.Index.build(list(ovsearch.read_graphs(db)))
    again.save(os.path.join(tmp, "mem.idb"), os.path.join(tmp, "mem.idx"))
    with open(os.path.join(tmp, "mem.idx"), "rb") as a, open(idx, "rb") as b:
        assert a.read() == b.read()

    r, ans = run_ovquery(idb, idx, EXAMPLE_QUERIES, tmp)
    assert r.returncode == 0, r.stderr
    expected = read_answers(ans)
    queries = list(ovsearch.read_graphs(EXAMPLE_QUERIES))
    loaded = ovsearch.Index.load(idb, idx)
    assert [index.query(q) for q in queries] == expected
    assert [loaded.query(q) for q in queries] == expected
    for threads in (0, 1, 3):
        assert loaded.query_many(queries, threads=threads) == expected


def test_answers_equal_the_shared_brute_force_answers():
    db = os.path.join(SHARED, "frag10k.db.txt")
    answers = os.path.join(SHARED, "answers", "frag10k__nci_q1000.ans.tsv")
    if not os.path.exists(db) or not os.path.exists(answers):
        pytest.skip("shared data not found")
    index = ovsearch.Index.build(db)
    queries = list(ovsearch.read_graphs(os.path.join(SHARED, "nci_q1000.txt")))
    expected = []
    with open(answers) as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            expected.append([int(x) for x in fields[2].split()] if len(fields) > 2 else [])
    assert index.query_many(queries) == expected


def test_random_graphs_match_brute_force_and_embeddings_hold():
    rng = random.Random(7)
    db = [random_graph(rng, 6, [1, 2, 3]) for _ in range(120)]
    queries = [random_graph(rng, 10, [1, 2, 3], simple=False) for _ in range(40)]
    index = ovsearch.Index.build(db)
    answers = index.query_many(queries, threads=4)
    found = 0
    for q, got in zip(queries, answers):
        assert got == [i for i, p in enumerate(db) if contained(p, q)]
        assert index.query(q) == got
        matches = index.query(q, mapping=True)
        assert [m[0] for m in matches] == got
        for g, mapping in matches:
            check_embedding(index[g], q, mapping)
            found += 1
    assert found > 20  # the table holds enough answers to mean something


def test_loaded_index_maps_in_its_stored_vertex_order(tmp):
    graphs = list(ovsearch.read_graphs(EXAMPLE_DB))
    idb, idx = run_ovindex(EXAMPLE_DB, 200, tmp)
    loaded = ovsearch.Index.load(idb, idx)
    assert len(loaded) == 200 and loaded[-1] == loaded[199]
    for i in (0, 57, 199):
        assert sorted(loaded[i].labels) == sorted(graphs[i].labels)
        assert len(loaded[i].edges) == len(graphs[i].edges)
    for q in list(ovsearch.read_graphs(EXAMPLE_QUERIES))[:8]:
        for g, mapping in loaded.query(q, mapping=True):
            check_embedding(loaded[g], q, mapping)
    with pytest.raises(IndexError):
        loaded[200]


def test_index_built_from_a_file_maps_in_the_file_vertex_order(tmp):
    graphs = list(ovsearch.read_graphs(EXAMPLE_DB, database=True))
    index = ovsearch.Index.build(EXAMPLE_DB)
    for i in (0, 57, 199):
        assert index[i].labels == graphs[i].labels
        assert sorted(tuple(sorted(e[:2])) + e[2:] for e in index[i].edges) == \
            sorted(tuple(sorted(e[:2])) + e[2:] for e in graphs[i].edges)
    found = 0
    for q in ovsearch.read_graphs(EXAMPLE_QUERIES):
        for g, mapping in index.query(q, mapping=True):
            check_embedding(graphs[g], q, mapping)
            found += 1
    assert found > 20


def listing(folder):
    return sorted(os.listdir(folder))


def test_save_is_staged_and_refuses_to_overwrite_its_own_files(tmp):
    idb, idx = run_ovindex(EXAMPLE_DB, 200, tmp)
    with open(idb, "rb") as f:
        idb_bytes = f.read()
    loaded = ovsearch.Index.load(idb, idx)
    built = ovsearch.Index.build(EXAMPLE_DB)
    queries = list(ovsearch.read_graphs(EXAMPLE_QUERIES))
    expected = loaded.query_many(queries)
    other = os.path.join(tmp, "other.idx")
    cases = [
        (loaded, idb, other, "the database.idb %s is the same file as the index's own .idb %s; "
         "nothing was written" % (idb, idb)),
        (loaded, other, idb, "the database.idx %s is the same file as the index's own .idb %s; "
         "nothing was written" % (idb, idb)),
        (loaded, other, os.path.join(tmp, ".", "db.idx"),
         "the database.idx %s/./db.idx is the same file as the index's own .idx %s; "
         "nothing was written" % (tmp, idx)),
        (built, other, other, "the database.idx %s is the same file as the database.idb %s; "
         "nothing was written" % (other, other)),
        (built, os.path.join(tmp, "none", "x.idb"), other,
         "%s/none/x.idb: cannot create a file in %s/none: No such file or directory" % (tmp, tmp)),
        (built, other, tmp, tmp + ": is a directory"),
    ]
    before = listing(tmp)
    for index, a, b, message in cases:
        assert message_of(lambda: index.save(a, b)) == message
        assert listing(tmp) == before  # no output and no temporary left
    with open(idb, "rb") as f:
        assert f.read() == idb_bytes
    assert loaded.query_many(queries) == expected

    # Over existing files: replaced whole, nothing else left beside them.
    out_idb, out_idx = os.path.join(tmp, "out.idb"), os.path.join(tmp, "out.idx")
    for path in (out_idb, out_idx):
        with open(path, "w") as f:
            f.write("old")
    for index in (loaded, built):
        index.save(out_idb, out_idx)
        assert listing(tmp) == sorted(before + ["out.idb", "out.idx"])
        for ours, theirs in ((out_idb, idb), (out_idx, idx)):
            with open(ours, "rb") as a, open(theirs, "rb") as b:
                assert a.read() == b.read()


def test_save_leaves_the_interpreter_signal_handlers_alone(tmp):
    ovsearch.Index.build(EXAMPLE_DB).save(os.path.join(tmp, "a.idb"), os.path.join(tmp, "a.idx"))
    with pytest.raises(KeyboardInterrupt):
        os.kill(os.getpid(), signal.SIGINT)
        time.sleep(5)


def message_of(call):
    with pytest.raises(ovsearch.Error) as e:
        call()
    assert isinstance(e.value, ValueError)
    return str(e.value)


def test_bad_graphs_raise_with_the_message(tmp):
    index = ovsearch.Index.build([ovsearch.Graph([1, 2], [(0, 1, 1)])])
    cases = [
        (lambda: index.query(ovsearch.Graph([1, 2], [(0, 2, 1)])),
         "query: edge 0: endpoint 2 is not a vertex of 0..1"),
        (lambda: index.query(ovsearch.Graph([1], [])), "query: graph has no edge"),
        (lambda: index.query(ovsearch.Graph([-1, 2], [(0, 1, 1)])),
         "query: vertex 0: negative label -1"),
        (lambda: index.query_many([ovsearch.Graph([1, 2], [(0, 1, 1)]), ovsearch.Graph([], [])]),
         "query 1: graph has no vertex"),
        (lambda: ovsearch.Index.build([ovsearch.Graph([1, 2], [(0, 1, 1), (1, 0, 2)])]),
         "graphs: graph 0 (line 5): graph is not simple: edge 1 0 repeats an earlier vertex pair"),
        (lambda: ovsearch.Index.build([ovsearch.Graph([1] * 1026, [(0, 1, 1)])]),
         "graph 0: more than 1025 vertices"),
        (lambda: ovsearch.Index.build([]), "graphs: graph 0 (line 1): the database file is empty"),
        (lambda: ovsearch.Graph([1, 2], [(0, 1)]), "edge 0: expected (u, v, label)"),
    ]
    for call, message in cases:
        assert message_of(call) == message


def test_parse_graphs_reads_a_text_as_read_graphs_reads_a_file(tmp):
    with open(EXAMPLE_DB, "rb") as f:
        data = f.read()
    for database in (False, True):
        expected = list(ovsearch.read_graphs(EXAMPLE_DB, database=database))
        assert ovsearch.parse_graphs(data, database=database) == expected
        assert ovsearch.parse_graphs(data.decode(), database) == expected
    assert ovsearch.parse_graphs("") == []
    big = "t # 0\n" + "".join("v %d 1\n" % v for v in range(1100)) + "e 0 1 1\n"
    texts = ["t # 0\nv 0 1\nv 1 2\ne 0 1 1\nt # 1\nv 0 1\n\n", "t # 0\nv 0 1\ne 0 2 1\n",
             "v 0 1\n", "t # 0\r\nv 0 1\r\n", big]
    path = os.path.join(tmp, "t.txt")

    def outcome(call, name):
        """The graphs read, or the message with the text's name taken off."""
        try:
            return list(call())
        except ovsearch.Error as e:
            assert str(e).startswith(name + ": ")
            return str(e)[len(name):]

    errors = 0
    for text in texts:
        with open(path, "w") as f:
            f.write(text)
        for database in (False, True):
            want = outcome(lambda: ovsearch.read_graphs(path, database=database), path)
            got = outcome(lambda: ovsearch.parse_graphs(text, database, name="chunk"), "chunk")
            assert got == want, (text[:20], database)
            errors += isinstance(want, str)
    assert errors == 9  # the large graph is a fault of a database only


def test_bad_files_raise_what_the_programs_print(tmp):
    bad = os.path.join(tmp, "bad.txt")
    with open(bad, "w") as f:
        f.write("t # 0\nv 0 1\nv 1 2\ne 0 1 1\nt # 1\nv 0 1\n\n")
    r = subprocess.run([OVINDEX, "2", bad, os.path.join(tmp, "x.idb"), os.path.join(tmp, "x.idx")],
                       capture_output=True, text=True, env=ENV)
    assert r.returncode == 1
    assert message_of(lambda: ovsearch.Index.build(bad)) == r.stderr.strip()
    assert message_of(lambda: list(ovsearch.read_graphs(bad, database=True))) == r.stderr.strip()
    idb, idx = run_ovindex(EXAMPLE_DB, 200, tmp)
    r, _ = run_ovquery(idb, idx, bad, tmp)
    assert r.returncode == 1
    assert message_of(lambda: list(ovsearch.read_graphs(bad))) == r.stderr.strip()
    # A graph that breaks the simple-graph rule of a database: OVindex's line.
    with open(EXAMPLE_DB) as f:
        text = f.read()
    loop = os.path.join(tmp, "loop.txt")
    with open(loop, "w") as f:
        f.write(text + "t # 200\nv 0 6\nv 1 6\ne 0 1 1\ne 1 0 2\n")
    r = subprocess.run([OVINDEX, "201", loop, os.path.join(tmp, "y.idb"), os.path.join(tmp, "y.idx")],
                       capture_output=True, text=True, env=ENV)
    assert r.returncode == 1
    assert message_of(lambda: ovsearch.Index.build(loop)) == r.stderr.strip()

    missing = os.path.join(tmp, "absent.txt")
    assert (message_of(lambda: ovsearch.Index.build(missing))
            == "Input File %s cannot be opened. Program aborted." % missing)

    # A damaged index: the loader's message, as OVquery prints it.
    with open(idb, "rb") as f:
        data = f.read()
    for name, cut in (("truncated.idb", data[:len(data) // 2]),
                      ("flipped.idb", data[:40] + b"\x7f" + data[41:])):
        path = os.path.join(tmp, name)
        with open(path, "wb") as f:
            f.write(cut)
        r, _ = run_ovquery(path, idx, EXAMPLE_QUERIES, tmp)
        assert r.returncode == 1
        assert message_of(lambda: ovsearch.Index.load(path, idx)) == r.stderr.strip(), name


def test_errors_carry_their_kind_file_and_position_through_pickling(tmp):
    FileError = ovsearch._core.FileError
    missing = os.path.join(tmp, "absent.txt")
    bad = os.path.join(tmp, "bad.txt")
    with open(bad, "w") as f:
        f.write("t # 0\nv 0 1\nv 1 2\ne 0 1 1\nt # 1\nv 0 1\n\n")
    first = os.path.join(tmp, "first.txt")
    with open(first, "w") as f:
        f.write("t # 0\nv 0 1\n\n")
    cases = [  # call, type, attributes
        (lambda: ovsearch.Index.build(missing), FileError,
         dict(kind="io", errno=errno.ENOENT, filename=missing, strerror=os.strerror(errno.ENOENT))),
        (lambda: list(ovsearch.read_graphs(missing)), FileError,
         dict(kind="io", errno=errno.ENOENT, filename=missing)),
        (lambda: ovsearch.Index.build(bad), ovsearch.Error,
         dict(kind="format", filename=bad, unit="graph", position=1, line=7, reason="blank line")),
        (lambda: ovsearch.Index.build(first), ovsearch.Error,
         dict(kind="format", filename=first, unit="graph", position=0, line=3)),
        (lambda: ovsearch.Index.build([ovsearch.Graph([1] * 1026, [(0, 1, 1)])]), ovsearch.Error,
         dict(kind="limit", filename=None, position=None)),
    ]
    for call, kind, attributes in cases:
        with pytest.raises(kind) as caught:
            call()
        e = caught.value
        assert isinstance(e, ovsearch.Error) and isinstance(e, ValueError)
        assert isinstance(e, OSError) == (kind is FileError)
        for again in (e, pickle.loads(pickle.dumps(e))):
            assert type(again) is kind and str(again) == str(e)
            for name, value in attributes.items():
                assert getattr(again, name) == value, (str(e), name)
    with pytest.raises(OSError) as caught:
        ovsearch.Index.load(missing, missing)
    assert str(caught.value) == "Input File %s cannot be opened. Program aborted." % missing


def test_installed_package_and_library_work_from_the_prefix(tmp):
    prefix = os.path.join(tmp, "prefix")
    cmake = os.environ.get("CMAKE_COMMAND", "cmake")
    r = subprocess.run([cmake, "--install", BUILD, "--prefix", prefix], capture_output=True,
                       text=True, env=ENV)
    assert r.returncode == 0, r.stdout + r.stderr
    site = os.path.join(prefix, os.environ["OV_PYTHON_INSTALL_DIR"])
    code = "import ovsearch, sys; print(ovsearch.__file__); " \
           "print(ovsearch.Index.build(%r).query_many(list(ovsearch.read_graphs(%r)))[:3])" \
           % (EXAMPLE_DB, EXAMPLE_QUERIES)
    env = {k: v for k, v in os.environ.items() if k in ("PATH", "LD_PRELOAD", "ASAN_OPTIONS")}
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                       env=dict(env, PYTHONPATH=site))
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith(site)

    # The example program, configured as another project with find_package.
    example = os.path.join(tmp, "example")
    r = subprocess.run([cmake, "-S", os.path.join(SOURCE, "examples", "cpp"), "-B", example,
                        "-DCMAKE_PREFIX_PATH=" + prefix, "-DCMAKE_BUILD_TYPE=Release",
                        "-DCMAKE_CXX_FLAGS=" + os.environ.get("OV_EXAMPLE_CXX_FLAGS", "")],
                       capture_output=True, text=True, env=ENV)
    assert r.returncode == 0, r.stdout + r.stderr
    r = subprocess.run([cmake, "--build", example, "-j2"], capture_output=True, text=True, env=ENV)
    assert r.returncode == 0, r.stdout + r.stderr
    r = subprocess.run([os.path.join(example, "contained"), EXAMPLE_DB, EXAMPLE_QUERIES],
                       capture_output=True, text=True, env=ENV)
    assert r.returncode == 0, r.stderr
    index = ovsearch.Index.build(EXAMPLE_DB)
    lines = r.stdout.splitlines()
    queries = list(ovsearch.read_graphs(EXAMPLE_QUERIES))
    assert len(lines) == len(queries)
    for line, q in zip(lines, queries):
        ids = line.split("|")[0].split(":")[1].split()
        assert [int(x) for x in ids] == index.query(q)


def odd_cycle_and_bipartite():
    """C17 (the database graph) and K8,9 (the query): never contained, and a
    search that takes very long to find that out."""
    cycle = ovsearch.Graph([1] * 17, [(i, (i + 1) % 17, 1) for i in range(17)])
    k89 = ovsearch.Graph([1] * 17, [(a, 8 + b, 1) for a in range(8) for b in range(9)])
    return cycle, k89


def test_step_budget_reports_undecided_ids():
    cycle, k89 = odd_cycle_and_bipartite()
    edge = ovsearch.Graph([1, 1], [(0, 1, 1)])
    index = ovsearch.Index.build([edge, cycle])
    r = index.query(k89)
    assert list(r) == [0] and r.undecided == [1]
    assert isinstance(r, list)
    small = index.query(k89, max_steps=1000)
    assert small.undecided == [1]
    many = index.query_many([k89, edge], max_steps=1000)
    assert [list(a) for a in many] == [[0], [0]]
    assert [a.undecided for a in many] == [[1], []]
    assert index.query(edge, max_steps=0).undecided == []
    with pytest.raises(ValueError):
        index.query(edge, max_steps=-1)
    for bad, message in ((-1, "max_steps: -1 is below 0 (0: no limit)"),
                         (2**64, "max_steps: %d is beyond 64 bits" % 2**64)):
        with pytest.raises(ovsearch.Error, match=r"^%s$" % re.escape(message)) as e:
            index.query_many([edge], max_steps=bad)
        assert e.value.kind == "argument"
    assert index.query(edge, max_steps=2**64 - 1) == [0]


def test_build_reads_a_pipe_once_and_leaves_no_scratch(tmp):
    scratch = os.path.join(tmp, "scratch")
    os.mkdir(scratch)
    fifo = os.path.join(tmp, "db.fifo")
    os.mkfifo(fifo)
    script = ("import ovsearch, sys, os\n"
              "ix = ovsearch.Index.build(sys.argv[1])\n"
              "ix.save(sys.argv[2] + '.idb', sys.argv[2] + '.idx')\n"
              "print(len(ix))\n")
    env = dict(PY_ENV, TMPDIR=scratch)
    p = subprocess.Popen([sys.executable, "-c", script, fifo, os.path.join(tmp, "lib")],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    with open_fifo_for_writing(fifo, p) as w, open(EXAMPLE_DB, "rb") as r:
        w.write(r.read())
    out, err = p.communicate(timeout=60)
    assert p.returncode == 0, err
    assert out.strip() == "200"
    assert os.listdir(scratch) == []
    idb, idx = run_ovindex(EXAMPLE_DB, 200, tmp)
    for ours, theirs in (("lib.idb", idb), ("lib.idx", idx)):
        with open(os.path.join(tmp, ours), "rb") as a, open(theirs, "rb") as b:
            assert a.read() == b.read(), ours


def test_save_of_a_loaded_index_writes_what_it_holds(tmp):
    idb, idx = run_ovindex(EXAMPLE_DB, 200, tmp)
    with open(idb, "rb") as f:
        before = f.read()
    loaded = ovsearch.Index.load(idb, idx)
    small = os.path.join(tmp, "small")
    os.mkdir(small)
    graphs = list(ovsearch.read_graphs(EXAMPLE_DB, database=True))[:150]
    ovsearch.Index.build(graphs).save(idb, idx)  # the files replaced under the loaded index
    loaded.save(os.path.join(tmp, "again.idb"), os.path.join(tmp, "again.idx"))
    with open(os.path.join(tmp, "again.idb"), "rb") as f:
        assert f.read() == before
    assert len(ovsearch.Index.load(os.path.join(tmp, "again.idb"),
                                   os.path.join(tmp, "again.idx"))) == 200


def test_accel_files_and_answers_equal_the_programs(tmp):
    acc = os.path.join(tmp, "db.acc")
    idb, idx = os.path.join(tmp, "db.idb"), os.path.join(tmp, "db.idx")
    r = subprocess.run([OVINDEX, "--accel", acc, "200", EXAMPLE_DB, idb, idx],
                       capture_output=True, text=True, env=ENV)
    assert r.returncode == 0, r.stdout + r.stderr
    built = ovsearch.Index.build(EXAMPLE_DB, accel=True)
    assert built.has_accel
    built.save(os.path.join(tmp, "b.idb"), os.path.join(tmp, "b.idx"), accel=os.path.join(tmp, "b.acc"))
    for ours, theirs in (("b.idb", idb), ("b.idx", idx), ("b.acc", acc)):
        with open(os.path.join(tmp, ours), "rb") as a, open(theirs, "rb") as b:
            assert a.read() == b.read(), ours
    loaded = ovsearch.Index.load(idb, idx, accel=acc)
    plain = ovsearch.Index.load(idb, idx)
    assert loaded.has_accel and not plain.has_accel
    queries = list(ovsearch.read_graphs(EXAMPLE_QUERIES))
    expected = [plain.query(q) for q in queries]
    assert [built.query(q) for q in queries] == expected
    assert [loaded.query(q) for q in queries] == expected
    assert loaded.query_many(queries, threads=3) == expected
    with pytest.raises(ovsearch.Error, match="no containment order"):
        plain.save(os.path.join(tmp, "c.idb"), os.path.join(tmp, "c.idx"), accel=os.path.join(tmp, "c.acc"))
    assert not os.path.exists(os.path.join(tmp, "c.idb"))


def test_query_many_under_a_thread_limit_answers_on_fewer_threads():
    """Under an address-space limit that leaves room for a few thread stacks
    only, query_many(threads=256) and a build on 256 threads give every answer
    on the threads that could start, or raise ovsearch.Error of the memory
    kind; the process goes on either way."""
    if "LD_PRELOAD" in os.environ or "asan" in os.environ.get("OV_BUILD_KIND", ""):
        pytest.skip("the address sanitizer needs more address space than the limit")
    script = """
import resource, ovsearch
db = list(ovsearch.read_graphs(%r, database=True))
queries = list(ovsearch.read_graphs(%r)) * 20
ix = ovsearch.Index.build(db)
expected = ix.query_many(queries, threads=1)
with open("/proc/self/statm") as f:
    pages = int(f.read().split()[0])
room = pages * resource.getpagesize() + 96 * 2**20
hard = resource.getrlimit(resource.RLIMIT_AS)[1]
resource.setrlimit(resource.RLIMIT_AS, (room, hard))
outcomes = []
for call in (lambda: ix.query_many(queries, threads=256) == expected,
             lambda: len(ovsearch.Index.build(db * 30, accel=True, threads=256)) == 30 * len(db)):
    try:
        outcomes.append("same" if call() else "different")
    except ovsearch.Error as e:
        outcomes.append(e.kind)
resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
assert ix.query_many(queries, threads=4) == expected  # still whole after the failures
print(*outcomes)
""" % (EXAMPLE_DB, EXAMPLE_QUERIES)
    r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=ENV,
                       timeout=300)
    assert r.returncode == 0, r.stderr[-2000:]
    assert set(r.stdout.split()) <= {"same", "memory"} and len(r.stdout.split()) == 2, r.stdout


@pytest.mark.parametrize("call", ["query", "query_many", "build", "save"])
def test_ctrl_c_interrupts_a_long_call(call, tmp):
    # save: an index of some 20 MB saved over and over, so that the signal
    # finds a save under way; it must leave no temporary behind.
    script = """
import os, ovsearch, sys, time
cycle = ovsearch.Graph([1] * 17, [(i, (i + 1) % 17, 1) for i in range(17)])
k89 = ovsearch.Graph([1] * 17, [(a, 8 + b, 1) for a in range(8) for b in range(9)])
call, folder = sys.argv[1:]
ix = ovsearch.Index.build([cycle] * 60000 if call == "save" else [cycle])
print("ready", flush=True)
start = time.monotonic()
try:
    if call == "query":
        ix.query(k89, max_steps=0)
    elif call == "query_many":
        ix.query_many([k89] * 8, threads=2, max_steps=0)
    elif call == "save":
        while time.monotonic() - start < 30:
            ix.save(os.path.join(folder, "s.idb"), os.path.join(folder, "s.idx"))
    else:
        ovsearch.Index.build([k89] + [cycle] * 20000 + [k89], accel=True, threads=1,
                             max_steps=0)
except KeyboardInterrupt:
    print("interrupted %.3f" % (time.monotonic() - start), flush=True)
    print(" ".join(n for n in os.listdir(folder) if n.startswith(".")), flush=True)
    sys.exit(0)
print("finished", flush=True)
"""
    p = subprocess.Popen([sys.executable, "-c", script, call, tmp], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True, env=PY_ENV)
    assert p.stdout.readline().strip() == "ready"
    time.sleep(1.0)
    sent = time.monotonic()
    p.send_signal(signal.SIGINT)
    out, err = p.communicate(timeout=30)
    waited = time.monotonic() - sent
    assert p.returncode == 0, err
    assert out.startswith("interrupted"), out + err
    assert out.split("\n")[1] == "", "temporaries left: " + out
    assert waited < 0.5 + 0.3, waited  # the process also has to exit


G2 = ovsearch.Graph([1, 2], [(0, 1, 1)])
WRONG_TYPES = [
    (lambda: ovsearch.Graph([1, 2], [b"abc"]), "edges: edge 0: expected a tuple (u, v, label), not bytes"),
    (lambda: ovsearch.Graph([1, 2], ["abc"]), "edges: edge 0: expected a tuple (u, v, label), not str"),
    (lambda: ovsearch.Graph([1, 2], [(0, "1", 1)]), "edges: edge 0: v: expected an int, not str"),
    (lambda: ovsearch.Graph([1, 2.0], []), "labels: vertex 1: expected an int, not float"),
    (lambda: ovsearch.Graph([1, True], []), "labels: vertex 1: expected an int, not bool"),
    (lambda: ovsearch.Graph("12", []), "labels: expected an iterable of int, not str"),
    (lambda: ovsearch.Graph([1], 3), "edges: expected an iterable of (u, v, label), not int"),
    (lambda: ovsearch.Index.build([G2, (1, 2)]), "graphs: item 1: expected a Graph, not tuple"),
    (lambda: ovsearch.Index.__new__(ovsearch.Index), "Index.build or Index.load"),
    (lambda: ovsearch.Index.build([G2]).query(G2, max_steps="10"),
     "max_steps: expected an int or None, not str"),
    (lambda: ovsearch.Index.build([G2]).query_many([G2], max_steps=1.5),
     "max_steps: expected an int or None, not float"),
]


@pytest.mark.parametrize("call,message", WRONG_TYPES)
def test_wrong_types_raise_type_error_naming_the_argument(call, message):
    with pytest.raises(TypeError) as e:
        call()
    assert message in str(e.value)


def test_values_beyond_32_bits_and_graphs_never_initialised_raise_error():
    assert message_of(lambda: ovsearch.Graph([1, 2], [(0, 1, 2**40)])) == \
        "edges: edge 0: label: 1099511627776 is out of the 32-bit range"
    bare = ovsearch.Graph.__new__(ovsearch.Graph)
    assert (bare.labels, bare.edges) == ([], [])
    index = ovsearch.Index.build([G2])
    assert message_of(lambda: index.query(bare)) == "query: graph has no vertex"
    assert ovsearch.Graph(iter([1, 2]), ((0, 1, 1),)) == G2  # any iterables


def test_write_graphs_refuses_what_the_reader_refuses(tmp):
    path = os.path.join(tmp, "g.txt")
    with open(path, "w") as f:
        f.write("earlier\n")
    for graphs, message in [
            ([G2, ovsearch.Graph([1, 2], [(0, 5, 1)])],
             "query 1 (line 8): edge endpoint 5 is not below the vertex count 2"),
            ([ovsearch.Graph([], [])], "query 0 (line 2): graph has no vertex line")]:
        assert message_of(lambda: ovsearch.write_graphs(path, graphs)) == \
            "%s: %s; nothing written" % (path, message)
        assert open(path).read() == "earlier\n" and os.listdir(tmp) == ["g.txt"]


def test_index_repr_pickle_and_arrays(tmp):
    graphs = list(ovsearch.read_graphs(EXAMPLE_DB, database=True))
    queries = list(ovsearch.read_graphs(EXAMPLE_QUERIES))
    built = ovsearch.Index.build(graphs)
    built.save(os.path.join(tmp, "a.idb"), os.path.join(tmp, "a.idx"))
    loaded = ovsearch.Index.load(os.path.join(tmp, "a.idb"), os.path.join(tmp, "a.idx"))
    assert repr(built) == "<ovsearch.Index of %d graphs>" % len(graphs)
    expected = built.query_many(queries, threads=1)
    for index in (built, loaded):
        # Into another process and back.
        script = "import pickle, sys; sys.stdout.buffer.write(pickle.dumps(pickle.loads(" \
                 "sys.stdin.buffer.read()).query_many(pickle.loads(%r), threads=1)))" \
                 % pickle.dumps(queries)
        r = subprocess.run([sys.executable, "-c", script], input=pickle.dumps(index),
                           capture_output=True)
        assert r.returncode == 0, r.stderr
        assert pickle.loads(r.stdout) == expected
        copy = pickle.loads(pickle.dumps(index))
        copy.save(os.path.join(tmp, "b.idb"), os.path.join(tmp, "b.idx"))
        for ext in ("idb", "idx"):
            assert read_bytes(os.path.join(tmp, "a." + ext)) == read_bytes(os.path.join(tmp, "b." + ext))
    # An index with a containment order keeps it.
    copy = pickle.loads(pickle.dumps(ovsearch.Index.build(graphs, accel=True)))
    assert copy.has_accel and copy.query_many(queries, threads=1) == expected
    np = pytest.importorskip("numpy")
    offsets, ids = built.query_many(queries, threads=2, as_arrays=True)
    assert offsets.dtype == np.int64 and ids.dtype == np.int32 and len(offsets) == len(queries) + 1
    assert [ids[offsets[q]:offsets[q + 1]].tolist() for q in range(len(queries))] == expected
    offsets, ids = built.query_many([], as_arrays=True)
    assert offsets.tolist() == [0] and ids.tolist() == []


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def test_progress_line_without_a_total_tells_no_time_left(capsys):
    from ovsearch.progress import Progress

    progress = Progress(on=True, unit="molecules")
    progress.start -= 2.0  # two seconds ago
    for _ in range(3):
        progress.tick()
    line = capsys.readouterr().err
    assert line.startswith("\r1 molecules, ") and line.endswith(" molecules/s")
    assert "left" not in line and progress.done == 3
    progress.clear()
    assert capsys.readouterr().err == "\r" + " " * (len(line) - 1) + "\r"


def test_a_signal_handler_may_query_during_a_long_call():
    # The handler runs on the main thread while the endless call waits there
    # for its work: the handler's own call must run and return its answer,
    # and the exception the handler raises then ends the endless call.
    cycle = ovsearch.Graph([1] * 17, [(i, (i + 1) % 17, 1) for i in range(17)])
    k89 = ovsearch.Graph([1] * 17, [(a, 8 + b, 1) for a in range(8) for b in range(9)])
    ix = ovsearch.Index.build([cycle])
    seen = []

    class Stop(Exception):
        pass

    def handler(*_):
        seen.append(ix.query(cycle))
        raise Stop

    old = signal.signal(signal.SIGALRM, handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        with pytest.raises(Stop):
            ix.query(k89, max_steps=0)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
    assert seen == [[0]]
