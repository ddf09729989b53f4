"""Benchmark of ovsearch.dask on local clusters: screening throughput beside
OVquery, and a sharded build and screen of a generated 10^6-graph database.

    PYTHONPATH=build/python /usr/bin/python3 bench/dask_bench.py [--build build]
        [--workers 4] [--repeat 20] [--skip-million] [--out FILE | --update-results]

The report goes to BUILD/bench-results/dask.md unless --out says otherwise;
--update-results writes bench/results/dask.md, the committed figures.

Screening: frag100k x nci_q1000 repeated --repeat times (20,000 queries by
default), answered by single-threaded OVquery, OVquery -j W and
`python3 -m ovsearch.dask screen --local W`; the answer files must be
identical. The Dask figure is given twice: the whole command (cluster start,
query-file check, index load on every worker) and the screening alone on a
running cluster.

Million: /tmp/synth_db_1m.txt (made with ../shared/tools/synth.py when
missing), one index by OVindex and four shards by `build --shards 4` on W
workers; synth_q200 screened against both must give the same bytes. Build
and screen times and the peak resident memory of every worker process.
"""

import argparse
import logging
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
SHARED = os.path.join(SOURCE, "..", "shared")
PY = "/usr/bin/python3"


def run(cmd, **kw):
    start = time.monotonic()
    r = subprocess.run(cmd, capture_output=True, text=True, **kw)
    secs = time.monotonic() - start
    if r.returncode != 0:
        sys.exit("%s failed: %s%s" % (" ".join(cmd), r.stdout, r.stderr))
    return secs, r


def timed(cmd):
    """Wall seconds and peak resident memory (MB) of a program."""
    secs, r = run(["/usr/bin/time", "-f", "%M"] + cmd)
    return secs, int(r.stderr.strip().split("\n")[-1]) / 1024


def same(a, b):
    with open(a, "rb") as f, open(b, "rb") as g:
        return f.read() == g.read()


def worker_peaks(client):
    """Peak resident memory (MB) of each worker process so far: VmHWM, the
    high-water mark of the process's own memory (ru_maxrss would include
    what the forking parent held before the exec)."""
    def peak():
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024
    return sorted(client.run(peak).values())


def local_client(workers):
    from distributed import Client, LocalCluster
    cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                           dashboard_address=":0", silence_logs=logging.ERROR)
    return Client(cluster), cluster


def screening(args, tmp, lines):
    from ovsearch import dask as ovdask
    data = os.path.join(SHARED, "data")
    db = os.path.join(data, "frag100k.db.txt")
    idb, idx = os.path.join(tmp, "f.idb"), os.path.join(tmp, "f.idx")
    run([os.path.join(args.build, "OVindex"), "100000", db, idb, idx])
    queries = os.path.join(tmp, "queries.txt")
    with open(os.path.join(data, "nci_q1000.txt"), "rb") as f:
        text = f.read()
    with open(queries, "wb") as f:
        f.write(text * args.repeat)
    n = 1000 * args.repeat
    ovquery = os.path.join(args.build, "OVquery")
    ref = os.path.join(tmp, "ref.ans")
    single, _ = run([ovquery, idb, idx, queries, ref])
    threads, _ = run([ovquery, "-j", str(args.workers), idb, idx, queries,
                      os.path.join(tmp, "j.ans")])
    assert same(ref, os.path.join(tmp, "j.ans"))
    out = os.path.join(tmp, "dask.ans")
    whole, _ = run([PY, "-m", "ovsearch.dask", "screen", "--local", str(args.workers),
                    idb, idx, queries, out])
    assert same(ref, out), "ovsearch.dask screen differs from OVquery"
    client, cluster = local_client(args.workers)
    try:
        with ovdask.Screen.single(client, idb, idx) as screen:
            screen.screen_file(queries, out)  # loads the index on every worker
            start = time.monotonic()
            screen.screen_file(queries, out)
            warm = time.monotonic() - start
        assert same(ref, out)
        peaks = worker_peaks(client)
    finally:
        client.close()
        cluster.close()
    target = 0.7 * args.workers * n / single
    w = args.workers
    lines += [
        "## Screening: frag100k x nci_q1000 x %d = %d queries, %d workers" % (args.repeat, n, w),
        "",
        "| run | wall s | queries/s | vs %d x OVquery |" % w,
        "|---|---:|---:|---:|",
        "| OVquery (1 thread) | %.2f | %.0f | |" % (single, n / single),
        "| %d x OVquery (ideal) | %.2f | %.0f | 1.00 |" % (w, single / w, w * n / single),
        "| OVquery -j %d | %.2f | %.0f | %.2f |" % (w, threads, n / threads,
                                                    single / w / threads),
        "| ovsearch.dask screen --local %d (whole command) | %.2f | %.0f | %.2f |"
        % (w, whole, n / whole, single / w / whole),
        "| Screen.screen_file on a running cluster | %.2f | %.0f | %.2f |"
        % (warm, n / warm, single / w / warm),
        "",
        "Target: at least 0.7 x %d x OVquery = %.0f queries/s. Answer files identical to "
        "OVquery's. Peak resident memory per worker: %s MB."
        % (w, target, ", ".join("%.0f" % p for p in peaks)),
        "",
    ]


def million(args, tmp, lines):
    from ovsearch import dask as ovdask
    db = args.million_db
    if not os.path.exists(db):
        run([PY, os.path.join(SHARED, "tools", "synth.py"), "db", "--graphs", "1000000",
             "--avg-edges", "10", "--vlabels", "20", "--elabels", "4", "--seed", "1",
             "--jobs", str(args.workers), "--out", db])
    queries = os.path.join(SHARED, "data", "synth_q200.txt")
    idb, idx = os.path.join(tmp, "m.idb"), os.path.join(tmp, "m.idx")
    index_s, index_mb = timed([os.path.join(args.build, "OVindex"), "1000000", db, idb, idx])
    ref = os.path.join(tmp, "m.ans")
    query_s, query_mb = timed([os.path.join(args.build, "OVquery"), idb, idx, queries, ref])
    prefix = os.path.join(tmp, "m4")
    client, cluster = local_client(args.workers)
    try:
        start = time.monotonic()
        manifest = ovdask.build_shards(client, db, prefix, 4, shared=True)
        build_s = time.monotonic() - start
        build_peaks = worker_peaks(client)
    finally:
        client.close()
        cluster.close()
    cli_prefix = os.path.join(tmp, "c4")
    cli_build_s, _ = run([PY, "-m", "ovsearch.dask", "build", "--local", str(args.workers),
                          "--shards", "4", db, cli_prefix])
    for i in range(4):
        for e in ("idb", "idx"):
            assert same("%s.%d.%s" % (prefix, i, e), "%s.%d.%s" % (cli_prefix, i, e))
            os.unlink("%s.%d.%s" % (cli_prefix, i, e))
    out = os.path.join(tmp, "m4.ans")
    cli_s, _ = run([PY, "-m", "ovsearch.dask", "screen", "--local", str(args.workers),
                    "--shards", manifest, queries, out])
    assert same(ref, out), "sharded answers differ from the single index's"
    client, cluster = local_client(args.workers)
    try:
        with ovdask.Screen.sharded(client, manifest) as screen:
            start = time.monotonic()
            screen.screen_file(queries, out)
            screen_s = time.monotonic() - start
            name = screen.plugin
            held = sorted(client.run(
                lambda dask_worker: len(dask_worker.plugins[name].indexes)).values())
        assert same(ref, out)
        screen_peaks = worker_peaks(client)
    finally:
        client.close()
        cluster.close()
    sizes = [os.path.getsize(p) for p in (idb, idx)]
    shard_sizes = [os.path.getsize("%s.%d.%s" % (prefix, i, e))
                   for i in range(4) for e in ("idb", "idx")]
    lines += [
        "## 10^6 generated graphs, 4 shards on %d workers" % args.workers,
        "",
        "| step | wall s | peak memory |",
        "|---|---:|---|",
        "| OVindex, one index | %.2f | %.0f MB |" % (index_s, index_mb),
        "| OVquery, synth_q200 on it | %.2f | %.0f MB |" % (query_s, query_mb),
        "| build --local %d --shards 4 (whole command) | %.2f | |" % (args.workers, cli_build_s),
        "| build_shards, 4 shards (running cluster) | %.2f | workers %s MB |"
        % (build_s, ", ".join("%.0f" % p for p in build_peaks)),
        "| screen --shards, synth_q200 (whole command) | %.2f | |" % cli_s,
        "| Screen.screen_file, synth_q200 (running cluster, includes the shard loads) | %.2f"
        " | workers %s MB |" % (screen_s, ", ".join("%.0f" % p for p in screen_peaks)),
        "",
        "Index files: one index %.0f MB, four shards %.0f MB in all. Shards loaded per "
        "worker: %s. The sharded answer file is byte-identical to OVquery's on the single "
        "index." % (sum(sizes) / 2**20, sum(shard_sizes) / 2**20,
                    ", ".join(str(h) for h in held)),
        "",
    ]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default=os.path.join(SOURCE, "build"))
    p.add_argument("--workers", type=int, default=4)
    p.add_argument("--repeat", type=int, default=20)
    p.add_argument("--million-db", default="/tmp/synth_db_1m.txt")
    p.add_argument("--skip-million", action="store_true")
    p.add_argument("--skip-screening", action="store_true")
    p.add_argument("--out", help="the report (default BUILD/bench-results/dask.md)")
    p.add_argument("--update-results", action="store_true",
                   help="write bench/results/dask.md (the committed figures)")
    args = p.parse_args()
    if args.update_results and args.out:
        p.error("--update-results writes bench/results/dask.md: give it or --out, not both")
    args.out = (os.path.join(HERE, "results", "dask.md") if args.update_results else
                args.out or os.path.join(args.build, "bench-results", "dask.md"))
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    if not os.path.isdir(os.path.join(SHARED, "data")):
        sys.exit("the shared data (../shared/data) is absent")
    lines = ["# ovsearch.dask benchmark", "",
             "Machine: %d cores (`nproc`), %s." % (os.cpu_count(), time.strftime("%Y-%m-%d")),
             ""]
    with tempfile.TemporaryDirectory() as tmp:
        if not args.skip_screening:
            screening(args, tmp, lines)
        if not args.skip_million:
            million(args, tmp, lines)
    with open(args.out, "w") as f:
        f.write("\n".join(lines))
    print("\n".join(lines))


if __name__ == "__main__":
    main()
