#!/usr/bin/python3
"""The Python package beside OVquery on one index: load time and memory, the
query loop (query_many on one thread and on every core, one query() call per
query) against OVquery's own query loop ("vldb Time") and OVquery -j, and the
cost of one query() call over the C++ work, and how both scale with threads:
query() called from 1, 2, 4 Python threads on one Index (the GIL is released
while a query runs) beside query_many(threads=N). Answers are compared too.

    PYTHONPATH=build/python /usr/bin/python3 bench/python_bench.py \\
        --build build --db ../shared/data/frag100k.db.txt --queries ../shared/data/nci_q1000.txt \\
        [--repeat 3] [--threads 1,2,4] [--out bench/results/python.md]
"""

import argparse
import os
import subprocess
import sys
import tempfile
import threading
import time


def peak_mb(code, env):
    """Peak RSS (MB) of a Python child that runs code."""
    r = subprocess.run([sys.executable, "-c", code + "\nimport resource, sys\n"
                        "print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)"],
                       capture_output=True, text=True, env=env)
    if r.returncode != 0:
        sys.exit(r.stderr)
    return int(r.stdout.split()[-1]) / 1024


def ovquery(build, idb, idx, queries, tmp, threads=None):
    """(query loop seconds by vldb Time, wall seconds, peak RSS MB, answer file bytes)."""
    ans = os.path.join(tmp, "q.ans")
    jobs = ["-j", str(threads)] if threads is not None else []
    argv = [os.path.join(build, "OVquery")] + jobs + \
        [idb, idx, queries, ans]
    start = time.perf_counter()
    p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    _, _, usage = os.wait4(p.pid, 0)
    wall = time.perf_counter() - start
    out = p.stdout.read()
    ticks = [int(line.split()[-1]) for line in out.splitlines() if line.startswith("vldb Time:")]
    with open(ans, "rb") as f:
        data = f.read()
    return ticks[0] / 1e6, wall, usage.ru_maxrss / 1024, data


def best(f, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        result = f()
        times.append(time.perf_counter() - start)
    return min(times), result


def query_threads(index, queries, threads):
    """Every query answered by query() calls from `threads` Python threads, query
    i on thread i % threads; the answers in query order."""
    answers = [None] * len(queries)
    start = threading.Barrier(threads)

    def work(t):
        start.wait()
        for i in range(t, len(queries), threads):
            answers[i] = index.query(queries[i])

    pool = [threading.Thread(target=work, args=(t,)) for t in range(threads)]
    for th in pool:
        th.start()
    for th in pool:
        th.join()
    return answers


def best_with_cpu(f, repeat):
    """(wall seconds, process CPU seconds, result) of the run of least wall time."""
    runs = []
    for _ in range(repeat):
        cpu, start = time.process_time(), time.perf_counter()
        result = f()
        runs.append((time.perf_counter() - start, time.process_time() - cpu, result))
    return min(runs, key=lambda r: r[0])


def scaling(index, queries, counts, repeat, expected):
    """Rows (threads, (wall, CPU) of query(), (wall, CPU) of query_many), best of repeat."""
    rows = []
    for n in counts:
        *tq, a = best_with_cpu(lambda: query_threads(index, queries, n), repeat)
        assert a == expected, "query() on %d threads differs" % n
        *tm, b = best_with_cpu(lambda: index.query_many(queries, threads=n), repeat)
        assert b == expected, "query_many(threads=%d) differs" % n
        rows.append((n, tq, tm))
    return rows


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--db", required=True)
    ap.add_argument("--queries", required=True)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--threads", default="1,2,4",
                    help="thread counts of the scaling table (default 1,2,4)")
    ap.add_argument("--out")
    args = ap.parse_args()
    import ovsearch
    from ovsearch.answers import answer_records
    from ovsearch.dask.text import count_headers

    tmp = tempfile.mkdtemp(prefix="python_bench_")
    n = count_headers(args.db)
    idb, idx = os.path.join(tmp, "db.idb"), os.path.join(tmp, "db.idx")
    subprocess.run([os.path.join(args.build, "OVindex"), str(n), args.db, idb, idx],
                   check=True, stdout=subprocess.DEVNULL)
    empty = os.path.join(tmp, "empty.txt")
    open(empty, "w").close()

    rows = []
    # Load: OVquery on an empty query file is its load; the package's load in a child.
    loads = [ovquery(args.build, idb, idx, empty, tmp) for _ in range(args.repeat)]
    ov_load = min(l[1] for l in loads)
    ov_rss = min(l[2] for l in loads)
    env = dict(os.environ)
    base_rss = peak_mb("import ovsearch", env)
    py_rss = peak_mb("import ovsearch\nix = ovsearch.Index.load(%r, %r)" % (idb, idx), env)
    py_load, index = best(lambda: ovsearch.Index.load(idb, idx), args.repeat)
    rows.append(("load (wall)", "%.3f s" % ov_load, "%.3f s" % py_load, py_load / ov_load))
    rows.append(("load peak memory", "%.1f MB" % ov_rss, "%.1f MB (+ %.1f MB interpreter)"
                 % (py_rss - base_rss, base_rss), (py_rss - base_rss) / ov_rss))

    queries = list(ovsearch.read_graphs(args.queries))
    runs = [ovquery(args.build, idb, idx, args.queries, tmp) for _ in range(args.repeat)]
    ov_loop = min(r[0] for r in runs)
    expected = runs[0][3]
    t1, answers = best(lambda: index.query_many(queries, threads=1), args.repeat)
    assert answer_records(0, answers) == expected, "query_many differs from OVquery"
    rows.append(("query loop, 1 thread", "%.3f s" % ov_loop, "%.3f s (query_many)" % t1,
                 t1 / ov_loop))
    tq, single = best(lambda: [index.query(q) for q in queries], args.repeat)
    assert single == answers
    rows.append(("query loop, query() per query", "%.3f s" % ov_loop, "%.3f s" % tq, tq / ov_loop))
    par = [ovquery(args.build, idb, idx, args.queries, tmp, threads=0)
           for _ in range(args.repeat)]
    # Wall time minus that of the same run on an empty query file (its load).
    par_load = min(ovquery(args.build, idb, idx, empty, tmp, threads=0)[1]
                   for _ in range(args.repeat))
    ov_par = min(r[1] for r in par) - par_load
    tp, answers_p = best(lambda: index.query_many(queries, threads=0), args.repeat)
    assert answers_p == answers
    rows.append(("query loop, one thread per core (wall)", "%.3f s (-j 0: run - load)" % ov_par,
                 "%.3f s" % tp, tp / ov_par))

    counts = [int(c) for c in args.threads.split(",")]
    scale = scaling(index, queries, counts, args.repeat, answers)

    # One query() call over the C++ work: a query that the filters settle at
    # once against a tiny index, called many times.
    tiny = ovsearch.Index.build([ovsearch.Graph([1, 2], [(0, 1, 1)])])
    q = ovsearch.Graph([3, 4], [(0, 1, 1)])
    calls = 200000
    tc, _ = best(lambda: [tiny.query(q) for _ in range(calls)], args.repeat)
    tm, _ = best(lambda: tiny.query_many([q] * calls, threads=1), args.repeat)
    rows.append(("one query() call, trivial query", "-", "%.2f us (query_many: %.2f us)"
                 % (tc / calls * 1e6, tm / calls * 1e6), None))
    rows.append(("one query() call over query_many, trivial query", "-",
                 "%.2f us" % ((tc - tm) / calls * 1e6), None))

    lines = ["# The Python package beside OVquery", "",
             "`%s`" % " ".join(["PYTHONPATH=" + os.path.join(args.build, "python"), "/usr/bin/python3"]
                                + sys.argv), "",
             "Index of `%s` (%d graphs), queries `%s` (%d); best of %d runs; %d cores." % (
                 os.path.basename(args.db), n, os.path.basename(args.queries), len(queries),
                 args.repeat, os.cpu_count()), "",
             "| measure | OVquery | ovsearch (Python) | ratio |", "|---|---|---|---|"]
    for name, a, b, ratio in rows:
        lines.append("| %s | %s | %s | %s |" % (name, a, b, "%.2f" % ratio if ratio else "-"))
    lines += ["", "Scaling on one Index: query() called from N Python threads (query i on "
              "thread i mod N) and query_many(threads=N); wall time of the whole query file, "
              "its speed-up over 1 thread, and the process CPU time of that run (CPU time "
              "that stays flat while the wall time drops: the threads share no lock, and "
              "the speed-up is bounded by the free cores). Load average at the end: %.1f."
              % os.getloadavg()[0], "",
              "| threads | query() from Python threads | speed-up | CPU | "
              "query_many(threads=N) | speed-up | CPU |", "|---:|---:|---:|---:|---:|---:|---:|"]
    q1, m1 = scale[0][1][0], scale[0][2][0]
    for n, (tq, cq), (tm, cm) in scale:
        lines.append("| %d | %.3f s | %.2fx | %.3f s | %.3f s | %.2fx | %.3f s |"
                     % (n, tq, q1 / tq, cq, tm, m1 / tm, cm))
    text = "\n".join(lines) + "\n"
    print(text)
    if args.out:
        with open(args.out, "w") as f:
            f.write(text)


if __name__ == "__main__":
    main()
