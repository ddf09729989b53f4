"""Benchmark of ovsearch.dask on local clusters: screening throughput beside
OVquery, and a sharded build and screen of a generated 10^6-graph database.

    PYTHONPATH=build/python /usr/bin/python3 bench/dask_bench.py [--build build]
        [--workers 4] [--repeat 20] [--runs 3] [--skip-million] [--out FILE | --update-results]

The report goes to BUILD/bench-results/dask.md unless --out says otherwise;
--update-results writes bench/results/dask.md, the committed figures.

Screening: frag100k x nci_q1000 repeated --repeat times (20,000 queries by
default), answered by single-threaded OVquery, by W single-threaded OVquery
processes at once on a W-th of the queries each (the yardstick), OVquery -j W
and `python3 -m ovsearch.dask screen --local W` (W threads in one worker
process, and W processes of one thread); the same with the acceleration
file; the answer files must be identical. The Dask figure is given for the
whole command (cluster start, query-file check, index load) and for the
screening alone on a running cluster.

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


def concurrently(cmds):
    """Wall seconds of programs run at once."""
    start = time.monotonic()
    procs = [subprocess.Popen(c, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
             for c in cmds]
    for c, p in zip(cmds, procs):
        _, err = p.communicate()
        if p.returncode != 0:
            sys.exit("%s failed: %s" % (" ".join(c), err.decode()))
    return time.monotonic() - start


def median(runs, measure):
    """The median of runs measurements."""
    return sorted(measure() for _ in range(runs))[runs // 2]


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
    accel = os.path.join(tmp, "f.accel")
    run([os.path.join(args.build, "OVindex"), "--accel", accel, "100000", db, idb, idx])
    with open(os.path.join(data, "nci_q1000.txt"), "rb") as f:
        text = f.read()
    w = args.workers
    queries = os.path.join(tmp, "queries.txt")
    with open(queries, "wb") as f:
        f.write(text * args.repeat)
    # The yardstick: W OVquery processes, each on a W-th of the queries.
    parts = [os.path.join(tmp, "part%d.txt" % i) for i in range(w)]
    for i, part in enumerate(parts):
        with open(part, "wb") as f:
            f.write(text * (args.repeat // w + (i < args.repeat % w)))
    n = 1000 * args.repeat
    ovquery = os.path.join(args.build, "OVquery")
    ref = os.path.join(tmp, "ref.ans")
    out = os.path.join(tmp, "out.ans")
    rows = []

    def row(name, secs, yardstick):
        rows.append("| %s | %.2f | %.0f | %.2f |" % (name, secs, n / secs, yardstick / secs))

    plain_yardstick = None
    for accel_args in ([], ["--accel", accel]):
        label = " --accel" if accel_args else ""
        single, _ = run([ovquery] + accel_args + [idb, idx, queries, ref])
        yardstick = median(args.runs, lambda: concurrently(
            [[ovquery, "--quiet"] + accel_args + [idb, idx, p, os.path.join(tmp, "p%d.ans" % i)]
             for i, p in enumerate(parts)]))
        plain_yardstick = plain_yardstick or yardstick
        threads, _ = run([ovquery, "-j", str(w)] + accel_args + [idb, idx, queries, out])
        assert same(ref, out)
        row("OVquery%s (1 thread)" % label, single, yardstick)
        row("%d x OVquery%s at once, 1/%d of the queries each" % (w, label, w), yardstick,
            yardstick)
        row("OVquery%s -j %d" % (label, w), threads, yardstick)
        for layout in ([], ["--threads", "1"]):
            whole = median(args.runs, lambda: run(
                [PY, "-m", "ovsearch.dask", "screen", "--local", str(w)] + layout + accel_args +
                [idb, idx, queries, out])[0])
            assert same(ref, out), "ovsearch.dask screen differs from OVquery"
            row("ovsearch.dask screen --local %d%s%s (whole command)" %
                (w, " " + " ".join(layout) if layout else "", label), whole, yardstick)
    peaks = {}
    for threads, layout in ((None, "one process of %d threads" % w),
                            (1, "%d processes of 1 thread" % w)):
        client, cluster = ovdask.open_client(argparse.Namespace(scheduler=None, local=w,
                                                                threads=threads))
        try:
            with ovdask.Screen.single(client, idb, idx) as screen:
                screen.screen_file(queries, out)  # loads the index on every worker
                start = time.monotonic()
                screen.screen_file(queries, out)
                warm = time.monotonic() - start
            assert same(ref, out)
            peaks[layout] = worker_peaks(client)
        finally:
            client.close()
            cluster.close()
        row("Screen.screen_file on a running cluster, %s" % layout, warm, plain_yardstick)
    lines += [
        "## Screening: frag100k x nci_q1000 x %d = %d queries, %d workers" % (args.repeat, n, w),
        "",
        "| run | wall s | queries/s | vs %d x OVquery at once |" % w,
        "|---|---:|---:|---:|",
    ] + rows + [
        "",
        "Ratios against %d single-threaded OVquery processes run at once on an equal share of "
        "the queries each, without the acceleration file for the rows without --accel "
        "(the running clusters too) and with it for the others; these and the whole "
        "commands are the median of %d runs. Target: the whole command at 0.8 or more. Answer "
        "files identical to OVquery's. Peak resident memory of each worker process (for one "
        "process of %d threads, the client's own): %s."
        % (w, args.runs, w, "; ".join("%s: %s MB" % (k, ", ".join("%.0f" % p for p in v))
                           for k, v in peaks.items())),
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
    p.add_argument("--runs", type=int, default=3,
                   help="runs of the yardstick and of each whole command (the median)")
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
