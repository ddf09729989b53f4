"""ovsearch.dask on local clusters of 2-3 worker processes that the tests start
and stop: answer files byte-identical to OVquery's, sharded equal to
unsharded, a worker killed mid-run, bad inputs that leave no output.

Run by ctest with the environment below; by hand:
    PYTHONPATH=build/python OVINDEX_BIN=build/OVindex OVQUERY_BIN=build/OVquery \\
        /usr/bin/python3 -m pytest -q tests/python_dask_test.py
"""

import logging
import os
import re
import signal
import struct
import subprocess
import sys
import time

import pytest

pytest.importorskip("distributed", reason="Dask's distributed scheduler (Debian: "
                    "python3-distributed) is not available to this interpreter")

from ovsearch import Error, Index, read_graphs  # noqa: E402
from ovsearch.answers import answer_records  # noqa: E402
from ovsearch import dask as ovdask  # noqa: E402

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SHARED = os.environ.get("OV_SHARED_DATA", os.path.join(SOURCE, "..", "shared", "data"))
OVINDEX = os.environ.get("OVINDEX_BIN", os.path.join(SOURCE, "build", "OVindex"))
OVQUERY = os.environ.get("OVQUERY_BIN", os.path.join(SOURCE, "build", "OVquery"))
EXAMPLE_DB = os.path.join(SOURCE, "data", "example_db.txt")
EXAMPLE_Q = os.path.join(SOURCE, "data", "example_queries.txt")



def shared(name):
    path = os.path.join(SHARED, name)
    if not os.path.exists(path):
        pytest.skip("shared data %s is absent (../shared/data); the repo's example covers "
                    "the same paths" % path)
    return path


def ovindex(db, folder, name="db", options=()):
    n = sum(1 for line in open(db, "rb") if line.startswith(b"t"))
    idb, idx = os.path.join(folder, name + ".idb"), os.path.join(folder, name + ".idx")
    r = subprocess.run([OVINDEX] + list(options) + [str(n), db, idb, idx], capture_output=True,
                       text=True)
    assert r.returncode == 0, r.stdout + r.stderr
    return idb, idx


def ovquery(idb, idx, queries, answer, options=()):
    r = subprocess.run([OVQUERY] + list(options) + [idb, idx, queries, answer],
                       capture_output=True, text=True)
    return r


def reference(idb, idx, queries, folder):
    path = os.path.join(folder, "reference.ans")
    r = ovquery(idb, idx, queries, path)
    assert r.returncode == 0, r.stderr
    with open(path, "rb") as f:
        return f.read()


def decode(data):
    """Answer-file bytes as a list of id lists."""
    values = struct.unpack("<%di" % (len(data) // 4), data)
    out, start = [], True
    for v in values:
        if start:
            assert v == len(out)
            out.append([])
            start = False
        elif v == -1:
            start = True
        else:
            out[-1].append(v)
    return out


def read(path):
    with open(path, "rb") as f:
        return f.read()


def cli(*args, timeout=240):
    env = dict(os.environ)
    return subprocess.run([sys.executable, "-m", "ovsearch.dask"] + list(args),
                          capture_output=True, text=True, env=env, timeout=timeout)


@pytest.fixture(scope="module")
def client():
    from distributed import Client, LocalCluster
    cluster = LocalCluster(n_workers=3, threads_per_worker=1, processes=True,
                           dashboard_address=":0", silence_logs=logging.ERROR)
    c = Client(cluster)
    yield c
    c.close()
    cluster.close()


DATA_CASES = [
    ("example", lambda: (EXAMPLE_DB, EXAMPLE_Q)),
    ("frag10k_nci", lambda: (shared("frag10k.db.txt"), shared("nci_q1000.txt"))),
    ("synth10k_q200", lambda: (shared("synth_db_10k.txt"), shared("synth_q200.txt"))),
]


@pytest.mark.parametrize("name,files", DATA_CASES, ids=[c[0] for c in DATA_CASES])
def test_answers_equal_ovquery_single_and_sharded(client, tmp_path, name, files):
    db, queries = files()
    idb, idx = ovindex(db, str(tmp_path))
    expected = reference(idb, idx, queries, str(tmp_path))

    out = str(tmp_path / "single.ans")
    with ovdask.Screen.single(client, idb, idx) as screen:
        # Chunks of 7 queries: many chunks, cut at odd places.
        assert screen.screen_file(queries, out, chunk=7) == len(decode(expected))
    assert read(out) == expected

    # Index files sent back to the client, or written by the workers.
    for shards, shared in ((1, False), (3, True), (5, False)):
        prefix = str(tmp_path / ("s%d" % shards))
        manifest = ovdask.build_shards(client, db, prefix, shards, shared=shared)
        out = str(tmp_path / ("sharded%d.ans" % shards))
        with ovdask.Screen.sharded(client, manifest) as screen:
            screen.screen_file(queries, out)
        assert read(out) == expected, "%d shards" % shards


def test_shards_cover_the_database_in_order(client, tmp_path):
    manifest = ovdask.build_shards(client, EXAMPLE_DB, str(tmp_path / "p"), 3)
    shards = ovdask.read_manifest(manifest)
    assert [(s.first, s.count) for s in shards] == [(0, 67), (67, 67), (134, 66)]
    # Each shard's pair is the one OVindex builds from that shard's graphs.
    graphs = open(EXAMPLE_DB, "rb").read().split(b"t # ")[1:]
    for i, s in enumerate(shards):
        part = tmp_path / ("part%d.txt" % i)
        part.write_bytes(b"".join(b"t # " + g for g in graphs[s.first:s.first + s.count]))
        idb, idx = ovindex(str(part), str(tmp_path), "ref%d" % i)
        assert read(s.idb) == read(idb) and read(s.idx) == read(idx)
    assert sorted(os.listdir(tmp_path)) == sorted(
        ["p.manifest"] + ["p.%d.%s" % (i, e) for i in range(3) for e in ("idb", "idx")] +
        ["part%d.txt" % i for i in range(3)] + ["ref%d.%s" % (i, e) for i in range(3)
                                                for e in ("idb", "idx")])


def test_graph_lists_and_bags(client, tmp_path):
    import dask.bag
    idb, idx = ovindex(EXAMPLE_DB, str(tmp_path))
    expected = decode(reference(idb, idx, EXAMPLE_Q, str(tmp_path)))
    graphs = list(read_graphs(EXAMPLE_Q))
    manifest = ovdask.build_shards(client, EXAMPLE_DB, str(tmp_path / "p"), 2)
    for screen in (ovdask.Screen.single(client, idb, idx),
                   ovdask.Screen.sharded(client, manifest)):
        with screen:
            assert screen.screen(graphs, chunk=3) == expected
            bag = dask.bag.from_sequence(graphs, npartitions=4)
            assert screen.screen(bag).compute() == expected


UNDECIDED = re.compile(r"^(.*): query (\d+), graph (\d+): (undecided after \d+ steps "
                       r"\(--max-steps\); written as not contained)$")


def ovquery_on_parts(parts, queries, options, folder):
    """OVquery with options on each index part (graph file, overlay file,
    acceleration file or None, first id): the answers merged as one index of
    the whole would give them, and the undecided (query, global graph,
    message) triples in order."""
    answers, undecided = None, []
    for i, (idb, idx, accel, first) in enumerate(parts):
        out = os.path.join(folder, "part%d.ans" % i)
        r = ovquery(idb, idx, queries, out, list(options) + (["--accel", accel] if accel else []))
        assert r.returncode in (0, 2), r.stderr
        ids = [[g + first for g in a] for a in decode(read(out))]
        answers = ids if answers is None else [a + b for a, b in zip(answers, ids)]
        lines = r.stderr.splitlines()
        if r.returncode == 2:
            assert lines[-1].startswith("OVquery: %d pairs undecided" % (len(lines) - 1))
            for line in lines[:-1]:
                m = UNDECIDED.match(line)
                assert m and m.group(1) == queries, line
                undecided.append((int(m.group(2)), int(m.group(3)) + first, m.group(4)))
    return answers, sorted(undecided)


# (name, sharded, accel, step options, upload): the options are OVquery's.
SCREEN_OPTIONS = [
    ("single", False, False, [], False),
    ("single_accel", False, True, [], False),
    ("single_budget", False, False, ["--max-steps", "20"], False),
    ("single_accel_budget", False, True, ["--max-steps", "20"], False),
    ("single_accel_budget_upload", False, True, ["--max-steps", "5"], True),
    ("single_no_limit", False, False, ["--max-steps", "0"], False),
    ("sharded_budget", True, False, ["--max-steps", "20"], False),
    ("sharded_accel", True, True, [], False),
    ("sharded_accel_budget", True, True, ["--max-steps", "10"], False),
    ("sharded_accel_budget_upload", True, True, ["--max-steps", "5"], True),
]


@pytest.mark.parametrize("name,sharded,accel,steps,upload", SCREEN_OPTIONS,
                         ids=[c[0] for c in SCREEN_OPTIONS])
def test_accel_and_step_budget_give_ovquery_answers_and_messages(
        request, client, tmp_path, name, sharded, accel, steps, upload):
    manifest, whole = request.getfixturevalue("accel_shards" if accel else "built_shards")
    if sharded:
        parts = [(s.idb, s.idx, s.accel, s.first) for s in ovdask.read_manifest(manifest)]
        assert all(p[2] for p in parts) == accel
        index = ["--shards", manifest]
    else:
        parts = [(whole[0], whole[1], whole[2] if accel else None, 0)]
        index = (["--accel", whole[2]] if accel else []) + list(whole[:2])
    answers, undecided = ovquery_on_parts(parts, EXAMPLE_Q, steps, str(tmp_path))
    # A budget that leaves some pairs undecided; without one, the answers of
    # OVquery on the whole index without acceleration.
    assert bool(undecided) == (steps[1:] not in ([], ["0"]))
    if not undecided:
        assert answers == decode(reference(*whole[:2], EXAMPLE_Q, str(tmp_path)))
    out = tmp_path / "out.ans"
    r = cli("screen", "--scheduler", client.scheduler.address, *steps,
            *(["--upload"] if upload else []), *index, EXAMPLE_Q, str(out))
    expected = "".join("%s: query %d, graph %d: %s\n" % (EXAMPLE_Q, q, g, m)
                       for q, g, m in undecided)
    if undecided:
        expected += ("ovsearch.dask: %d pairs undecided within %s steps each (--max-steps); "
                     "written as not contained\n" % (len(undecided), steps[1]))
    assert (r.returncode, r.stdout, r.stderr) == (2 if undecided else 0, "", expected)
    assert read(out) == answer_records(0, answers)


def test_graph_lists_carry_the_undecided_ids(client, accel_shards):
    import dask.bag
    manifest, (idb, idx, accel) = accel_shards
    graphs = list(read_graphs(EXAMPLE_Q))
    shards = ovdask.read_manifest(manifest)
    for steps in (10, 0):
        expected = [[] for _ in graphs]
        for s in shards:
            local = Index.load(s.idb, s.idx, accel=s.accel).query_many(graphs, max_steps=steps)
            for e, r in zip(expected, local):
                e.extend(g + s.first for g in r.undecided)
        assert any(expected) == (steps != 0)
        with ovdask.Screen.sharded(client, manifest, max_steps=steps) as screen:
            for answers in (screen.screen(graphs, chunk=3),
                            screen.screen(dask.bag.from_sequence(graphs, npartitions=4))
                            .compute()):
                assert [r.undecided for r in answers] == expected
        single = Index.load(idb, idx, accel=accel).query_many(graphs, max_steps=steps)
        with ovdask.Screen.single(client, idb, idx, accel=accel, max_steps=steps) as screen:
            answers = screen.screen(graphs, chunk=4)
        assert answers == single
        assert [r.undecided for r in answers] == [r.undecided for r in single]


BUILD_OPTIONS = [
    ("default_budget", []),
    ("budget", ["--max-steps", "5"]),
    ("no_limit", ["--max-steps", "0"]),
]


@pytest.mark.parametrize("name,steps", BUILD_OPTIONS, ids=[c[0] for c in BUILD_OPTIONS])
def test_build_accel_gives_each_shard_the_files_of_ovindex(client, tmp_path, name, steps):
    prefix = str(tmp_path / "p")
    r = cli("build", "--scheduler", client.scheduler.address, "--accel", *steps, "--shards",
            "3", EXAMPLE_DB, prefix)
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")
    shards = ovdask.read_manifest(prefix + ".manifest")
    assert [os.path.basename(s.accel) for s in shards] == ["p.%d.accel" % i for i in range(3)]
    graphs = read(EXAMPLE_DB).split(b"t # ")[1:]
    for i, s in enumerate(shards):
        part = tmp_path / ("part%d.txt" % i)
        part.write_bytes(b"".join(b"t # " + g for g in graphs[s.first:s.first + s.count]))
        accel = str(tmp_path / ("ref%d.accel" % i))
        idb, idx = ovindex(str(part), str(tmp_path), "ref%d" % i, ["--accel", accel] + steps)
        assert [read(p) for p in s.paths()] == [read(p) for p in (idb, idx, accel)]


LAYOUTS = [
    # --local N, --threads T, the threads of each worker process
    (3, None, [3]),
    (4, 2, [2, 2]),
    (2, 1, [1, 1]),
]


@pytest.mark.parametrize("local,threads,processes", LAYOUTS,
                         ids=["%s_%s" % (c[0], c[1]) for c in LAYOUTS])
def test_local_threads_share_one_index_per_process(accel_shards, tmp_path, local, threads,
                                                   processes):
    import argparse
    manifest, (idb, idx, accel) = accel_shards
    expected = reference(idb, idx, EXAMPLE_Q, str(tmp_path))
    client, cluster = ovdask.open_client(argparse.Namespace(scheduler=None, local=local,
                                                            threads=threads))
    try:
        assert sorted(client.nthreads().values()) == processes
        out = str(tmp_path / "out.ans")
        for screen in (ovdask.Screen.single(client, idb, idx, accel=accel),
                       ovdask.Screen.sharded(client, manifest)):
            with screen:
                screen.screen_file(EXAMPLE_Q, out, chunk=1)
                name = screen.plugin
                held = client.run(lambda dask_worker: len(dask_worker.plugins[name].indexes))
            assert read(out) == expected
            # One load per index a process serves, whatever its threads.
            assert sum(held.values()) <= len(screen.shards) * len(processes)
            if len(screen.shards) == 1:
                assert set(held.values()) <= {0, 1}
    finally:
        client.close()
        cluster.close()


def test_empty_query_file_gives_empty_answer_file(client, tmp_path):
    idb, idx = ovindex(EXAMPLE_DB, str(tmp_path))
    empty = tmp_path / "empty.txt"
    empty.write_bytes(b"")
    out = str(tmp_path / "empty.ans")
    with ovdask.Screen.single(client, idb, idx) as screen:
        assert screen.screen_file(str(empty), out) == 0
    assert read(out) == b""


def test_worker_killed_mid_run_gives_the_complete_answer(tmp_path):
    from distributed import Client, LocalCluster
    idb, idx = ovindex(EXAMPLE_DB, str(tmp_path))
    # The example queries 60 times over: 1,200 queries in 240 chunks.
    queries = tmp_path / "many.txt"
    queries.write_bytes(read(EXAMPLE_Q) * 60)
    expected = reference(idb, idx, str(queries), str(tmp_path))
    cluster = LocalCluster(n_workers=3, threads_per_worker=1, processes=True,
                           dashboard_address=":0", silence_logs=logging.CRITICAL)
    client = Client(cluster)
    try:
        pids = client.run(os.getpid)
        victim = sorted(pids.values())[0]
        killed = []

        def kill_once(done, total):
            if not killed and done >= total // 4:
                os.kill(victim, signal.SIGKILL)
                killed.append(done)

        out = str(tmp_path / "out.ans")
        with ovdask.Screen.single(client, idb, idx) as screen:
            screen.screen_file(str(queries), out, progress=kill_once, chunk=5)
        assert killed and killed[0] < 1200
        assert read(out) == expected
        client.wait_for_workers(3, timeout=60)
        assert victim not in client.run(os.getpid).values()
    finally:
        client.close()
        cluster.close()


BAD_QUERIES = [
    ("no_edge_line", b"t # 0\nv 0 6\nv 1 8\ne 0 1 2\nt # 1\nv 0 6\n"),
    ("endpoint", b"t # 0\nv 0 1\nv 1 2\ne 0 1 1\nt # 1\nv 0 1\ne 0 3 1\n"),
    ("carriage_return", b"t # 0\r\nv 0 1\nv 1 2\ne 0 1 1\n"),
    ("no_header", b"v 0 1\nv 1 2\ne 0 1 1\n"),
]


@pytest.mark.parametrize("name,text", BAD_QUERIES, ids=[c[0] for c in BAD_QUERIES])
def test_bad_query_file_gives_the_message_and_no_output(tmp_path, name, text):
    idb, idx = ovindex(EXAMPLE_DB, str(tmp_path))
    bad = tmp_path / "bad.txt"
    bad.write_bytes(text)
    r = ovquery(idb, idx, str(bad), str(tmp_path / "ovquery.ans"))
    assert r.returncode == 1
    message = r.stderr.strip()
    out = tmp_path / "out.ans"
    out.write_bytes(b"earlier answers")
    before = sorted(os.listdir(tmp_path))
    r = cli("screen", "--local", "2", idb, idx, str(bad), str(out))
    assert (r.returncode, r.stderr.strip(), r.stdout) == (1, message, "")
    assert out.read_bytes() == b"earlier answers"
    assert sorted(os.listdir(tmp_path)) == before
    with pytest.raises(Error) as e:
        ovdask.check_queries(str(bad))
    assert str(e.value) == message


def test_command_line_runs_on_a_given_scheduler(client, tmp_path):
    idb, idx = ovindex(EXAMPLE_DB, str(tmp_path))
    expected = reference(idb, idx, EXAMPLE_Q, str(tmp_path))
    address = client.scheduler.address
    prefix = str(tmp_path / "p")
    r = cli("build", "--scheduler", address, "--shared", "--shards", "4", EXAMPLE_DB, prefix)
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")
    for args in ([idb, idx], ["--shards", prefix + ".manifest"],
                 ["--upload", "--shards", prefix + ".manifest"]):
        out = tmp_path / "out.ans"
        r = cli("screen", "--scheduler", address, *args, EXAMPLE_Q, str(out))
        assert (r.returncode, r.stdout, r.stderr) == (0, "", ""), args
        assert out.read_bytes() == expected, args
        # The mode OVquery gives its answer file, not a temporary file's.
        assert os.stat(out).st_mode == os.stat(tmp_path / "reference.ans").st_mode
        out.unlink()
    assert os.stat(prefix + ".0.idb").st_mode == os.stat(idb).st_mode


def test_damaged_index_gives_the_loader_message_and_no_output(client, tmp_path):
    idb, idx = ovindex(EXAMPLE_DB, str(tmp_path))
    with open(idx, "r+b") as f:
        f.truncate(os.path.getsize(idx) - 6)
    r = ovquery(idb, idx, EXAMPLE_Q, str(tmp_path / "ovquery.ans"))
    assert r.returncode == 1
    out = str(tmp_path / "out.ans")
    with ovdask.Screen.single(client, idb, idx) as screen:
        with pytest.raises(Error) as e:
            screen.screen_file(EXAMPLE_Q, out)
    assert str(e.value) == r.stderr.strip()
    assert not os.path.exists(out)
    assert not [n for n in os.listdir(tmp_path) if n.endswith(".part")]


def repeated_edge(graph):
    """Graph text with its first edge repeated, turned around."""
    u, v, lb = graph.split(b"\ne ")[1].split(b"\n")[0].split()
    return graph + b"e %s %s %s\n" % (v, u, lb)


def bad_databases():
    graphs = [b"t # " + g for g in read(EXAMPLE_DB).split(b"t # ")[1:]]
    with_graph = lambda i, g: b"".join(graphs[:i] + [g] + graphs[i + 1:])
    return [
        # The 21st graph of the third of four shards.
        ("repeated_edge", with_graph(120, repeated_edge(graphs[120])), 4),
        ("first_of_last_shard", with_graph(150, repeated_edge(graphs[150])), 4),
        ("bad_line", with_graph(77, graphs[77].replace(b"\nv 1 ", b"\nv 1 x", 1)), 3),
        ("no_final_line_feed", b"".join(graphs)[:-1], 2),
        ("no_header", b"v 0 6\nv 1 8\ne 0 1 2\n", 1),
        ("empty", b"", 1),
    ]


@pytest.mark.parametrize("name,text,shards", bad_databases(),
                         ids=[c[0] for c in bad_databases()])
def test_bad_database_is_reported_as_by_ovindex(client, tmp_path, name, text, shards):
    db = tmp_path / "db.txt"
    db.write_bytes(text)
    n = max(1, text.count(b"t #"))
    r = subprocess.run([OVINDEX, str(n), str(db), str(tmp_path / "x.idb"),
                        str(tmp_path / "x.idx")], capture_output=True, text=True)
    assert r.returncode == 1
    with pytest.raises(Error) as e:
        ovdask.build_shards(client, str(db), str(tmp_path / "p"), min(shards, n))
    assert str(e.value) == r.stderr.strip()
    assert sorted(os.listdir(tmp_path)) == ["db.txt"]


D = "\t" + "0" * 64  # a digest field
MANIFESTS = [
    ("magic", "shards 1\n", "line 1: not a shard manifest"),
    ("older", "ovsearch-shards 1\na.idb\ta.idx\t0\t5\n", "line 1: a shard manifest of an older "
     "version, without digests; rebuild it"),
    ("fields", ovdask.MANIFEST_MAGIC + "\na.idb\ta.idx\t0\t5\n", "line 2: expected graph file"),
    ("gap", ovdask.MANIFEST_MAGIC + "\na.idb\ta.idx\t0\t5%s\nb.idb\tb.idx\t6\t5%s\n" % (D, D),
     "line 3: first graph id 6, expected 5"),
    ("overlap", ovdask.MANIFEST_MAGIC + "\na.idb\ta.idx\t0\t5%s\nb.idb\tb.idx\t4\t5%s\n" % (D, D),
     "line 3: first graph id 4, expected 5"),
    ("empty_shard", ovdask.MANIFEST_MAGIC + "\na.idb\ta.idx\t0\t0%s\n" % D, "line 2: graph count 0"),
    ("no_shard", ovdask.MANIFEST_MAGIC + "\n", "lists no shard"),
    ("no_line_feed", ovdask.MANIFEST_MAGIC + "\na.idb\ta.idx\t0\t5" + D, "line 2: no final line feed"),
    ("accel_without_digest", ovdask.MANIFEST_MAGIC + "\na.idb\ta.idx\t0\t5%s\ta.accel\n" % D,
     "line 2: expected graph file"),
    ("accel_digest_not_hex", ovdask.MANIFEST_MAGIC + "\na.idb\ta.idx\t0\t5%s\ta.accel\t%s\n"
     % (D, "x" * 64), "line 2: expected graph file"),
]


@pytest.mark.parametrize("name,text,message", MANIFESTS, ids=[c[0] for c in MANIFESTS])
def test_bad_manifest(tmp_path, name, text, message):
    path = tmp_path / "x.manifest"
    path.write_text(text)
    with pytest.raises(Error) as e:
        ovdask.read_manifest(str(path))
    assert str(e.value).startswith(str(path) + ": ") and message in str(e.value)




def manifest_lines(path):
    return open(path).read().split("\n")[1:-1]


@pytest.fixture(scope="module")
def built_shards(client, tmp_path_factory):
    folder = tmp_path_factory.mktemp("shards")
    manifest = ovdask.build_shards(client, EXAMPLE_DB, str(folder / "p"), 3)
    whole = ovindex(EXAMPLE_DB, str(folder), "whole")
    return manifest, whole


@pytest.fixture(scope="module")
def accel_shards(client, tmp_path_factory):
    """Three shards of the example with acceleration files, and the whole
    index with its own."""
    folder = tmp_path_factory.mktemp("accel")
    manifest = ovdask.build_shards(client, EXAMPLE_DB, str(folder / "a"), 3, accel=True)
    accel = str(folder / "whole.accel")
    whole = ovindex(EXAMPLE_DB, str(folder), "whole", ["--accel", accel])
    return manifest, whole + (accel,)


def swapped(f, folder):
    f[0][:2], f[1][:2] = f[1][:2], f[0][:2]
    f[0][3], f[1][3] = f[1][3], f[0][3]
    f[1][2] = f[0][3]
    return f


def duplicated(f, folder):
    f[1][:2], f[1][4] = f[0][:2], f[0][4]
    return f


def overlays_swapped(f, folder):
    f[0][1], f[1][1] = f[1][1], f[0][1]
    return f


def recounted(f, folder):
    f[0][3], f[1][2], f[1][3] = "66", "66", "68"
    return f


def whole_index(f, folder):
    return [["whole.idb", "whole.idx", "0", "200", f[0][4]]]


def accel_swapped(f, folder):
    f[0][5], f[1][5] = f[1][5], f[0][5]
    return f


def accel_moved_with_digest(f, folder):
    f[0][5:] = f[1][5:]
    return f


def accel_edited(f, folder):
    data = bytearray(read(os.path.join(folder, f[1][5])))
    data[-1] ^= 1
    with open(os.path.join(folder, "edited.accel"), "wb") as out:
        out.write(data)
    f[1][5] = "edited.accel"
    return f


def accel_digest_dropped(f, folder):
    del f[0][6]
    return f


def accel_whole_index(f, folder):
    return [["whole.idb", "whole.idx", "0", "200", f[0][4], "whole.accel", f[0][6]]]


FORGED = [
    ("swapped", "built_shards", swapped, "line 2: "),
    ("duplicated", "built_shards", duplicated, "line 3: "),
    ("overlays_swapped", "built_shards", overlays_swapped, "line 2: "),
    ("recounted", "built_shards", recounted, "line 2: graph count 66, but"),
    ("whole_index", "built_shards", whole_index, "line 2: "),
    ("accel_swapped", "accel_shards", accel_swapped, "line 2: "),
    ("accel_moved_with_digest", "accel_shards", accel_moved_with_digest, "line 2: "),
    ("accel_edited", "accel_shards", accel_edited, "line 3: "),
    ("accel_digest_dropped", "accel_shards", accel_digest_dropped,
     "line 2: expected graph file"),
    ("accel_whole_index", "accel_shards", accel_whole_index, "line 2: "),
]


@pytest.mark.parametrize("name,shards,change,message", FORGED, ids=[c[0] for c in FORGED])
def test_manifest_that_does_not_match_its_files_is_refused(request, tmp_path, name, shards,
                                                          change, message):
    manifest, _ = request.getfixturevalue(shards)
    folder = os.path.dirname(manifest)
    fields = change([line.split("\t") for line in manifest_lines(manifest)], folder)
    forged = os.path.join(os.path.dirname(manifest), name + ".manifest")
    with open(forged, "w") as f:
        f.write(ovdask.MANIFEST_MAGIC + "\n" + "".join("\t".join(x) + "\n" for x in fields))
    answer = str(tmp_path / "out.ans")
    r = cli("screen", "--local", "1", "--shards", forged, EXAMPLE_Q, answer)
    assert r.returncode == 1
    assert r.stderr.startswith(forged + ": " + message) and r.stderr.count("\n") == 1, r.stderr
    assert not os.path.exists(answer)


@pytest.fixture(scope="module")
def elsewhere(tmp_path_factory):
    """A scheduler and a worker started in a directory of their own."""
    from distributed import LocalCluster
    folder = tmp_path_factory.mktemp("elsewhere")
    here = os.getcwd()
    os.chdir(folder)
    try:
        cluster = LocalCluster(n_workers=1, threads_per_worker=2, processes=True,
                               dashboard_address=":0", silence_logs=logging.ERROR)
    finally:
        os.chdir(here)
    yield cluster.scheduler_address
    cluster.close()


# Commands run in the client's directory with relative paths only (db.txt,
# q.txt and the index db.idb, db.idx, db.accel are there).
ELSEWHERE = [
    ("single", [["screen", "db.idb", "db.idx", "q.txt", "out.ans"]]),
    ("single_accel", [["screen", "--accel", "db.accel", "db.idb", "db.idx", "q.txt",
                       "out.ans"]]),
    ("shared_build_then_shards", [["build", "--shared", "--accel", "--shards", "2", "db.txt",
                                   "sub/p"],
                                  ["screen", "--shards", "sub/p.manifest", "q.txt", "out.ans"]]),
    ("sent_build_then_shards", [["build", "--shards", "3", "db.txt", "p"],
                                ["screen", "--shards", "p.manifest", "q.txt", "out.ans"]]),
]


@pytest.mark.parametrize("name,commands", ELSEWHERE, ids=[c[0] for c in ELSEWHERE])
def test_cluster_started_elsewhere_gets_absolute_paths(elsewhere, tmp_path, name, commands):
    client = tmp_path / "client"
    (client / "sub").mkdir(parents=True)
    (client / "db.txt").write_bytes(read(EXAMPLE_DB))
    (client / "q.txt").write_bytes(read(EXAMPLE_Q))
    idb, idx = ovindex(EXAMPLE_DB, str(client), options=["--accel", str(client / "db.accel")])
    for command in commands:
        r = subprocess.run([sys.executable, "-m", "ovsearch.dask", command[0], "--scheduler",
                            elsewhere] + command[1:], cwd=client, capture_output=True,
                           text=True, timeout=240)
        assert (r.returncode, r.stderr) == (0, ""), command
    assert read(client / "out.ans") == reference(idb, idx, EXAMPLE_Q, str(tmp_path))


def test_failed_build_keeps_the_earlier_shards(client, tmp_path):
    first = ovdask.build_shards(client, EXAMPLE_DB, str(tmp_path / "p"), 2)
    before = {name: read(tmp_path / name) for name in os.listdir(tmp_path)}
    bad = tmp_path / "bad.txt"
    text = read(EXAMPLE_DB)
    bad.write_bytes(text + b"t # 200\nv 0 1\ne 0 1 1\n")  # a faulty last graph
    with pytest.raises(Error):
        ovdask.build_shards(client, str(bad), str(tmp_path / "p"), 2)
    after = {name: read(tmp_path / name) for name in os.listdir(tmp_path) if name != "bad.txt"}
    assert after == before
    assert len(ovdask.read_manifest(first)) == 2


@pytest.mark.parametrize("block", [7, 64, 1 << 20])
@pytest.mark.parametrize("size", [1, 3, 20, 25])
def test_text_pieces_cut_at_graph_boundaries(monkeypatch, block, size):
    monkeypatch.setattr(ovdask.text, "READ_BLOCK", block)
    text = read(EXAMPLE_Q)
    pieces = list(ovdask.text_pieces(EXAMPLE_Q, iter([size] * 100)))
    assert b"".join(p[2] for p in pieces) == text
    assert [p[1] for p in pieces] == [size] * (20 // size) + ([20 % size] if 20 % size else [])
    assert [p[0] for p in pieces] == list(range(0, 20, size))
    assert all(p[2].startswith(b"t # ") and p[2].count(b"t") == p[1] for p in pieces)
    # Sizes that run out before the file: nothing beyond them.
    assert [p[1] for p in ovdask.text_pieces(EXAMPLE_Q, [2, 5])] == [2, 5]


OUTPUT_CASES = [
    ("missing_directory", lambda d: os.path.join(d, "no", "out.ans"), "does not exist"),
    ("directory", lambda d: d, "is a directory"),
    ("query_file", lambda d: os.path.join(d, "q.txt"), "is also an input"),
]


@pytest.mark.parametrize("name,where,message", OUTPUT_CASES, ids=[c[0] for c in OUTPUT_CASES])
def test_unusable_output_is_refused_before_any_work(tmp_path, name, where, message):
    idb, idx = ovindex(EXAMPLE_DB, str(tmp_path))
    q = tmp_path / "q.txt"
    q.write_bytes(read(EXAMPLE_Q))
    out = where(str(tmp_path))
    r = cli("screen", "--local", "2", idb, idx, str(q), out)
    assert r.returncode == 1 and message in r.stderr and r.stderr.count("\n") == 1
    assert q.read_bytes() == read(EXAMPLE_Q)


def staged(folder):
    """Temporaries of staged outputs in folder: answer files and builds."""
    return [n for n in os.listdir(folder) if n.endswith(".part") or ".build-" in n]


def interrupt_when_staged(command, folder, signum, group=False, timeout=120):
    """Runs the command line until its staged output exists, then sends it
    signum (group: to its whole process group, as a terminal's Ctrl-C
    does); the status and standard error."""
    p = subprocess.Popen([sys.executable, "-m", "ovsearch.dask"] + command, cwd=folder,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                         start_new_session=group)
    try:
        deadline = time.monotonic() + timeout
        while not staged(folder):
            assert p.poll() is None and time.monotonic() < deadline, p.communicate()
            time.sleep(0.05)
        time.sleep(0.5)
        if group:
            os.killpg(p.pid, signum)
        else:
            p.send_signal(signum)
        _, err = p.communicate(timeout=timeout)
    finally:
        if p.poll() is None:
            p.kill()
    return p.returncode, err


INTERRUPTED = [
    ("screen", ["screen", "db.idb", "db.idx", EXAMPLE_Q, "out.ans"]),
    ("build", ["build", "--accel", "--shards", "2", EXAMPLE_DB, "out"]),
]


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM])
@pytest.mark.parametrize("name,command", INTERRUPTED, ids=[c[0] for c in INTERRUPTED])
def test_interrupt_leaves_no_output(tmp_path, name, command, signum):
    # A scheduler without workers: the run is under way (the chunks or
    # shards are sent out, the staged output exists) and cannot end by itself.
    from distributed import LocalCluster
    ovindex(EXAMPLE_DB, str(tmp_path))
    out = tmp_path / "out.ans"
    out.write_bytes(b"earlier answers")
    (tmp_path / "out.manifest").write_bytes(b"earlier manifest")
    before = sorted(os.listdir(tmp_path))
    with LocalCluster(n_workers=0, dashboard_address=":0",
                      silence_logs=logging.ERROR) as cluster:
        status, err = interrupt_when_staged(
            command[:1] + ["--scheduler", cluster.scheduler_address] + command[1:],
            tmp_path, signum)
    assert (status, err) == (128 + signum, "interrupted; no output was written\n")
    assert out.read_bytes() == b"earlier answers"
    assert (tmp_path / "out.manifest").read_bytes() == b"earlier manifest"
    assert sorted(os.listdir(tmp_path)) == before


def test_ctrl_c_from_a_terminal_stops_a_local_run_quietly(tmp_path):
    # Ctrl-C reaches the workers too; one chunk per query keeps the run going.
    ovindex(EXAMPLE_DB, str(tmp_path), options=["--accel", str(tmp_path / "db.accel")])
    queries = tmp_path / "many.txt"
    queries.write_bytes(read(EXAMPLE_Q) * 2000)
    before = sorted(os.listdir(tmp_path))
    status, err = interrupt_when_staged(
        ["screen", "--local", "2", "--upload", "--chunk", "1", "--accel", "db.accel",
         "db.idb", "db.idx", "many.txt", "out.ans"], tmp_path, signal.SIGINT, group=True)
    assert (status, err) == (130, "interrupted; no output was written\n")
    assert sorted(os.listdir(tmp_path)) == before


def test_progress_line_on_a_terminal(capsys):
    progress = ovdask.Progress(1000, on=True)
    progress.start -= 2.0  # two seconds ago
    progress.update(500)
    line = capsys.readouterr().err
    assert line.startswith("\r500 queries, ") and " queries/s, about 0:0" in line
    assert line.endswith(" left") and "\n" not in line
    progress.clear()
    blank = capsys.readouterr().err
    assert blank == "\r" + " " * (len(line) - 1) + "\r"
    off = ovdask.Progress(1000, on=False)
    off.update(500)
    off.clear()
    assert capsys.readouterr().err == ""


USAGE_CASES = [
    ("no_command", [], 1),
    ("unknown_command", ["query", "a", "b", "c", "d"], 1),
    ("screen_three_paths", ["screen", "a.idb", "a.idx", "q.txt"], 1),
    ("scheduler_and_local", ["screen", "--scheduler", "x", "--local", "2", "a", "b", "c", "d"], 1),
    ("local_zero", ["screen", "--local", "0", "a", "b", "c", "d"], 1),
    ("build_without_shards", ["build", "db.txt", "p"], 1),
    ("build_shards_not_a_number", ["build", "--shards", "4x", "db.txt", "p"], 1),
    ("shared_with_screen", ["screen", "--shared", "a", "b", "c", "d"], 1),
    ("command_not_first", ["--local", "2", "screen", "a", "b", "c", "d"], 1),
    ("accel_with_shards", ["screen", "--accel", "a.accel", "--shards", "m", "q", "a"], 1),
    ("accel_without_file", ["screen", "a", "b", "c", "d", "--accel"], 1),
    ("build_accel_takes_no_file", ["build", "--accel", "x.accel", "--shards", "2", "db", "p"],
     1),
    ("max_steps_not_a_number", ["screen", "--max-steps", "1e6", "a", "b", "c", "d"], 1),
    ("max_steps_negative", ["screen", "--max-steps", "-1", "a", "b", "c", "d"], 1),
    ("max_steps_beyond_64_bits", ["screen", "--max-steps", str(2**64), "a", "b", "c", "d"], 1),
    ("threads_without_local", ["screen", "--threads", "2", "a", "b", "c", "d"], 1),
    ("threads_not_a_divisor", ["screen", "--local", "4", "--threads", "3", "a", "b", "c", "d"],
     1),
    ("chunk_with_build", ["build", "--chunk", "5", "--shards", "2", "db", "p"], 1),
    ("smarts_two_paths", ["screen-smarts", "p.txt", "m.smi"], 1),
    ("smarts_with_shards", ["screen-smarts", "--shards", "x.manifest", "p", "m", "o"], 1),
    ("help", ["--help"], 0),
    ("help_after_command", ["build", "--accel", "--help"], 0),
]


@pytest.mark.parametrize("name,args,status", USAGE_CASES, ids=[c[0] for c in USAGE_CASES])
def test_command_line_usage(tmp_path, name, args, status):
    r = cli(*args, timeout=60)
    assert r.returncode == status
    assert r.stdout.startswith("usage: python3 -m ovsearch.dask screen ")
    assert r.stderr.count("\n") == (0 if status == 0 else 1)
    # The help explains every option of the usage lines.
    usage = set(re.findall(r"--[a-z-]+", ovdask.cli.USAGE))
    assert usage <= set(re.findall(r"^  (--[a-z-]+)", r.stdout, re.M)) or status == 1
    assert os.listdir(tmp_path) == []


NCI = "/usr/share/RDKit/Data/NCI/first_5K.smi"


@pytest.mark.skipif(not os.path.exists(NCI), reason="rdkit-data (NCI molecules) not installed")
@pytest.mark.parametrize("patterns", ["file", "catalog:PAINS"])
def test_screen_smarts_writes_what_ovsearch_screen_writes(tmp_path, patterns):
    pytest.importorskip("rdkit")
    if patterns == "file":
        patterns = tmp_path / "p.txt"
        patterns.write_text("C=O carbonyl\nc1ccccc1 benzene\n[#7;!H0] NH\n[$(C=O)]N amide\n")
    mols = tmp_path / "m.smi"
    with open(NCI) as f:
        lines = [next(f) for _ in range(300)]
    mols.write_text("".join(lines[:150]) + "C1CC unclosed\n" + "".join(lines[150:]))
    env = dict(os.environ)
    plain = subprocess.run([sys.executable, "-m", "ovsearch.screen", str(patterns), str(mols),
                            str(tmp_path / "plain.tsv")], capture_output=True, text=True,
                           env=env, timeout=240)
    r = cli("screen-smarts", "--local", "2", "--chunk", "7", str(patterns), str(mols),
            str(tmp_path / "dask.tsv"))
    assert plain.returncode == r.returncode == 0, r.stderr  # one molecule invalid
    assert r.stderr.splitlines()[-1] == plain.stderr.splitlines()[-1] == "301 molecules, 1 invalid"
    assert (tmp_path / "dask.tsv").read_bytes() == (tmp_path / "plain.tsv").read_bytes()


def test_screen_smarts_bad_patterns_give_the_message_and_no_output(tmp_path):
    pytest.importorskip("rdkit")
    (tmp_path / "p.txt").write_text("C((\n")
    (tmp_path / "m.smi").write_text("CCO\n")
    r = cli("screen-smarts", "--local", "1", str(tmp_path / "p.txt"), str(tmp_path / "m.smi"),
            str(tmp_path / "o.tsv"))
    assert r.returncode == 1 and "p.txt:1: pattern 0" in r.stderr
    assert sorted(os.listdir(tmp_path)) == ["m.smi", "p.txt"]
