"""ovsearch.dask on local clusters of 2-3 worker processes that the tests start
and stop: answer files byte-identical to OVquery's, sharded equal to
unsharded, a worker killed mid-run, bad inputs that leave no output.

Run by ctest with the environment below; by hand:
    PYTHONPATH=build/python OVINDEX_BIN=build/OVindex OVQUERY_BIN=build/OVquery \\
        /usr/bin/python3 -m pytest -q tests/python_dask_test.py
"""

import logging
import os
import signal
import struct
import subprocess
import sys
import time

import pytest

pytest.importorskip("distributed", reason="Dask's distributed scheduler (Debian: "
                    "python3-distributed) is not available to this interpreter")

from ovsearch import Error, read_graphs  # noqa: E402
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


def ovindex(db, folder, name="db"):
    n = sum(1 for line in open(db, "rb") if line.startswith(b"t"))
    idb, idx = os.path.join(folder, name + ".idb"), os.path.join(folder, name + ".idx")
    r = subprocess.run([OVINDEX, str(n), db, idb, idx], capture_output=True, text=True)
    assert r.returncode == 0, r.stdout + r.stderr
    return idb, idx


def ovquery(idb, idx, queries, answer):
    r = subprocess.run([OVQUERY, idb, idx, queries, answer], capture_output=True, text=True)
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


def swapped(f):
    f[0][:2], f[1][:2] = f[1][:2], f[0][:2]
    f[0][3], f[1][3] = f[1][3], f[0][3]
    f[1][2] = f[0][3]
    return f


def duplicated(f):
    f[1][:2], f[1][4] = f[0][:2], f[0][4]
    return f


def recounted(f):
    f[0][3], f[1][2], f[1][3] = "66", "66", "68"
    return f


def whole_index(f):
    return [["whole.idb", "whole.idx", "0", "200", f[0][4]]]


FORGED = [
    ("swapped", swapped, "line 2: "),
    ("duplicated", duplicated, "line 3: "),
    ("recounted", recounted, "line 2: graph count 66, but"),
    ("whole_index", whole_index, "line 2: "),
]


@pytest.mark.parametrize("name,change,message", FORGED, ids=[c[0] for c in FORGED])
def test_manifest_that_does_not_match_its_files_is_refused(built_shards, tmp_path, name,
                                                          change, message):
    manifest, _ = built_shards
    fields = change([line.split("\t") for line in manifest_lines(manifest)])
    forged = os.path.join(os.path.dirname(manifest), name + ".manifest")
    with open(forged, "w") as f:
        f.write(ovdask.MANIFEST_MAGIC + "\n" + "".join("\t".join(x) + "\n" for x in fields))
    answer = str(tmp_path / "out.ans")
    r = cli("screen", "--local", "1", "--shards", forged, EXAMPLE_Q, answer)
    assert r.returncode == 1
    assert r.stderr.startswith(forged + ": " + message) and r.stderr.count("\n") == 1, r.stderr
    assert not os.path.exists(answer)


def test_cluster_started_elsewhere_gets_absolute_paths(tmp_path):
    # Relative index paths given to the client; the scheduler and its worker
    # run in another directory.
    (tmp_path / "client").mkdir()
    (tmp_path / "elsewhere").mkdir()
    idb, idx = ovindex(EXAMPLE_DB, str(tmp_path / "client"))
    from distributed import LocalCluster
    here = os.getcwd()
    os.chdir(tmp_path / "elsewhere")
    try:
        cluster = LocalCluster(n_workers=1, threads_per_worker=1, processes=True,
                               dashboard_address=":0", silence_logs=logging.ERROR)
    finally:
        os.chdir(here)
    try:
        r = subprocess.run([sys.executable, "-m", "ovsearch.dask", "screen", "--scheduler",
                            cluster.scheduler_address, "db.idb", "db.idx", EXAMPLE_Q, "out.ans"],
                           cwd=tmp_path / "client", capture_output=True, text=True, timeout=240)
    finally:
        cluster.close()
    assert r.returncode == 0, r.stderr
    assert read(tmp_path / "client" / "out.ans") == reference(idb, idx, EXAMPLE_Q, str(tmp_path))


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


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM])
def test_interrupt_leaves_no_output(tmp_path, signum):
    # A scheduler without workers: the run is under way (the chunks are sent
    # out, the temporary answer file exists) and cannot end by itself.
    from distributed import LocalCluster
    idb, idx = ovindex(EXAMPLE_DB, str(tmp_path))
    out = tmp_path / "out.ans"
    out.write_bytes(b"earlier answers")
    with LocalCluster(n_workers=0, dashboard_address=":0",
                      silence_logs=logging.ERROR) as cluster:
        p = subprocess.Popen([sys.executable, "-m", "ovsearch.dask", "screen", "--scheduler",
                              cluster.scheduler_address, idb, idx, EXAMPLE_Q, str(out)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 120
        while not [n for n in os.listdir(tmp_path) if n.endswith(".part")]:
            assert p.poll() is None and time.monotonic() < deadline
            time.sleep(0.05)
        time.sleep(0.5)
        p.send_signal(signum)
        _, err = p.communicate(timeout=120)
    assert (p.returncode, err) == (1, "interrupted; no output was written\n")
    assert out.read_bytes() == b"earlier answers"
    assert sorted(os.listdir(tmp_path)) == ["db.idb", "db.idx", "out.ans"]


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
    ("help", ["--help"], 0),
]


@pytest.mark.parametrize("name,args,status", USAGE_CASES, ids=[c[0] for c in USAGE_CASES])
def test_command_line_usage(tmp_path, name, args, status):
    r = cli(*args, timeout=60)
    assert r.returncode == status
    assert r.stdout.startswith("usage: python3 -m ovsearch.dask screen ")
    assert r.stderr.count("\n") == (0 if status == 0 else 1)
    assert os.listdir(tmp_path) == []
