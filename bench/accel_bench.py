#!/usr/bin/env python3
"""The acceleration file against the floor of the query loop.

    /usr/bin/python3 bench/accel_bench.py --build build-bench [--quick] [--rdkit]
        [--load-1m /tmp/synth_db_1m.txt] [--jobs N]

Per workload (shared data in ../shared/data):

- build: OVindex without and with --accel (on --jobs threads), wall time and
  peak memory; the index files must be the same bytes.
- query: ovquery_bench --times (the timing of bench/run_bench.py: per query,
  from the parsed query, best of --repeat runs, one thread) without and with
  --accel; the answer files must be the same bytes and equal the exact
  answers beside the data.
- floor, warm: for every query, its loop time on an index of only that
  query's exact answers, as the marginal cost of answering it once more in
  the same run (ovquery_bench --marginal R: R answers in a row against one,
  divided by R - 1, best of --repeat runs); the floor of a workload is the sum
  over its queries. It is what the query loop would cost behind a perfect
  filter, with the fixed costs of a run and the cold first answer left out.
- full run, warm: the query loop of ovquery_bench over the whole query file
  written twice against once (best of --repeat runs each), without and with
  --accel, with its candidates and containment tests per query; the ratio of
  that marginal time to the floor says how far the loop is from a perfect
  filter.
- thread scaling: the query loop of OVquery -j N (ovquery_bench --threads N)
  on the query file twice against once (best of --repeat runs each), without
  and with --accel.
- with --rdkit, the RDKit pattern-fingerprint baseline (bench/rdkit_baseline.py)
  and, where it was built, the RDKit peer in C++ (bench/rdkit_peer) on the
  same queries of frag100k.

--load-1m FILE also indexes a generated database of 10^6 graphs (made with
../shared/tools/synth.py when FILE is absent) and reports the index load of
OVquery without and with the acceleration file, and the peak memory.

Writes accel.md and accel.json into BUILD/bench-results, or into --out-dir DIR;
--update-results writes them into bench/results, the committed figures.
"""

import argparse
import json
import os
import subprocess
import sys
import time

from answer_file import read_answers, read_exact

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SHARED = os.path.normpath(os.path.join(REPO, "..", "shared"))
DATA = os.path.join(SHARED, "data")
SYNTH = os.path.join(SHARED, "tools", "synth.py")

WORKLOADS = [
    ("frag1k x nci_q1000", "frag1k.db.txt", "nci_q1000.txt", None, "frag1k__nci_q1000", 0),
    ("frag10k x q200", "frag10k.db.txt", "nci_q1000.txt", 200, "frag10k__nci_q1000", 0),
    ("frag100k x nci_q1000", "frag100k.db.txt", "nci_q1000.txt", None, "frag100k__nci_q1000",
     0),
    ("synth_db_10k x synth_q200", "synth_db_10k.txt", "synth_q200.txt", None,
     "synth_db_10k__synth_q200", 1),
]


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def run(cmd):
    r = subprocess.run(cmd, capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit("failed (%d): %s\n%s%s" % (r.returncode, " ".join(cmd), r.stdout, r.stderr))
    return r


def timed(cmd):
    """Runs cmd under /usr/bin/time: (wall seconds, peak KB, result)."""
    r = run(["/usr/bin/time", "-f", "@@ %e %M"] + cmd)
    line = [x for x in r.stderr.splitlines() if x.startswith("@@ ")][-1]
    _, wall, kb = line.split()
    return float(wall), int(kb), r


def split_graphs(path, first=None):
    """The text of every graph of a graph file."""
    graphs, cur = [], []
    with open(path) as f:
        for line in f:
            if line[0] == "t":
                if cur:
                    graphs.append("".join(cur))
                    if first and len(graphs) == first:
                        return graphs
                cur = []
            cur.append(line)
    if cur:
        graphs.append("".join(cur))
    return graphs[:first] if first else graphs


def read_times(path):
    with open(path) as f:
        next(f)
        return [float(line.split("\t")[1]) for line in f]


class Bench:
    def __init__(self, args):
        self.args = args
        self.build = os.path.abspath(args.build)
        self.work = os.path.abspath(args.work or os.path.join(self.build, "accel-bench"))
        os.makedirs(self.work, exist_ok=True)
        self.ovindex = os.path.join(self.build, "OVindex")
        self.ovquery = os.path.join(self.build, "OVquery")
        self.driver = os.path.join(self.build, "bench", "ovquery_bench")
        self.rdkit_peer = os.path.join(self.build, "bench", "rdkit_peer")
        for b in (self.ovindex, self.ovquery, self.driver):
            if not os.access(b, os.X_OK):
                sys.exit("no %s: build first" % b)
        self.have_rdkit = subprocess.run(["/usr/bin/python3", "-c", "import rdkit, numpy"],
                                         capture_output=True).returncode == 0
        if args.rdkit and not self.have_rdkit:
            log("RDKit is not installed for /usr/bin/python3: no RDKit baseline")

    def path(self, name):
        return os.path.join(self.work, name)

    def index(self, db, n, tag, accel=None):
        cmd = [self.ovindex]
        if accel:
            cmd += ["-j", str(self.args.jobs), "--accel", accel]
        cmd += [str(n), db, self.path(tag + ".idb"), self.path(tag + ".idx")]
        wall, kb, r = timed(cmd)
        line = next((x for x in r.stdout.splitlines() if x.startswith("accel: ")), "")
        return {"wall_s": wall, "peak_kb": kb, "line": line}

    def times(self, tag, queries, ans, accel=None, repeat=None):
        tsv = self.path(ans + ".tsv")
        cmd = [self.driver, self.path(tag + ".idb"), self.path(tag + ".idx"), queries,
               self.path(ans), "--times", tsv, "--repeat", str(repeat or self.args.repeat)]
        if accel:
            cmd += ["--accel", accel]
        r = run(cmd)
        load = None
        for line in r.stdout.splitlines():
            if "index load" in line:
                load = float(line.split("index load", 1)[1].split()[0])
        return read_times(tsv), load

    def floor(self, key, graphs, queries, exact):
        """Per query: the warm marginal time on an index of its exact answers
        (0 for a query without answers)."""
        out = []
        for q, ids in enumerate(exact):
            if not ids:
                out.append(0.0)
                continue
            db = self.path(key + ".one.txt")
            with open(db, "w") as f:
                f.write("".join(graphs[i] for i in ids))
            run([self.ovindex, str(len(ids)), db, self.path(key + ".one.idb"),
                 self.path(key + ".one.idx")])
            one_q = self.path(key + ".one.q.txt")
            with open(one_q, "w") as f:
                f.write(queries[q])
            tsv = self.path(key + ".one.tsv")
            run([self.driver, self.path(key + ".one.idb"), self.path(key + ".one.idx"), one_q,
                 self.path(key + ".one.ans"), "--times", tsv, "--repeat", str(self.args.repeat),
                 "--marginal", str(self.args.rounds)])
            out.append(read_times(tsv)[0])
            if q % 100 == 99:
                log("    floor: %d of %d queries" % (q + 1, len(exact)))
        return out

    def loop(self, key, qfile, accel=None, threads=None):
        """One query loop of ovquery_bench over qfile (on threads threads, else
        the calling thread): (best wall ms, per-query candidates, searches)."""
        cmd = [self.driver, self.path(key + ".idb"), self.path(key + ".idx"), qfile,
               self.path(key + ".loop.ans"), "--repeat", str(self.args.repeat)]
        if accel:
            cmd += ["--accel", accel]
        if threads:
            cmd += ["--threads", str(threads)]
        out = run(cmd).stdout
        ms = float(out.split("query loop ", 1)[1].split()[0])
        per = out.split("per query: candidates tested ", 1)[1].split("\n")[0]
        cand = float(per.split(",")[0])
        searches = float(per.split("searches ", 1)[1].split(",")[0])
        return ms, cand, searches

    def full_run(self, key, qfile, twice, n, accel=None):
        """The warm marginal time per query of the whole loop (the file twice
        against once), with the candidates and tests per query."""
        once_ms, cand, searches = self.loop(key, qfile, accel)
        twice_ms, _, _ = self.loop(key, twice, accel)
        return {"us": max(0.0, twice_ms - once_ms) * 1000 / n, "once_us": once_ms * 1000 / n,
                "candidates": cand, "searches": searches}

    def threads(self, key, qfile, twice, n, accel=None):
        """The query loop of OVquery -j N: warm marginal microseconds per query
        (the file twice against once) for each N of --threads."""
        out = {}
        for t in self.args.threads:
            once = self.loop(key, qfile, accel, t)[0]
            out[t] = max(0.0, self.loop(key, twice, accel, t)[0] - once) * 1000 / n
        return out

    def rdkit(self, db, queries, ref, offset):
        ans, tsv = self.path("rdkit.ans"), self.path("rdkit.tsv")
        r = run(["/usr/bin/python3", os.path.join(REPO, "bench", "rdkit_baseline.py"), "--db", db,
                 "--queries", queries, "--answers", ans, "--times", tsv, "--label-offset",
                 str(offset), "--repeat", "1", "--expect", ref])
        with open(tsv) as f:
            next(f)
            us = [float(line.split("\t")[1]) for line in f]
        return us, json.loads(r.stdout.strip().splitlines()[-1])

    def rdkit_cpp(self, db, queries, ref, offset):
        ans, tsv = self.path("rdkit_cpp.ans"), self.path("rdkit_cpp.tsv")
        r = run([self.rdkit_peer, db, queries, ans, tsv, "--label-offset", str(offset),
                 "--repeat", "1", "--expect", ref])
        return read_times(tsv), json.loads(r.stdout.strip().splitlines()[-1])

    def workload(self, name, db_name, q_name, first, exact_name, offset):
        db = os.path.join(DATA, db_name)
        q_src = os.path.join(DATA, q_name)
        exact_path = os.path.join(DATA, "answers", exact_name + ".ans.tsv")
        if not all(os.path.exists(p) for p in (db, q_src, exact_path)):
            log("%s: data not found, skipped" % name)
            return None
        if self.args.quick:
            first = min(first or 50, 50)
        key = exact_name + ("_%d" % first if first else "")
        log("== %s" % name)
        graphs = split_graphs(db)
        queries = split_graphs(q_src, first)
        qfile = self.path(key + ".q.txt")
        with open(qfile, "w") as f:
            f.write("".join(queries))
        exact = read_exact(exact_path, first)
        res = {"name": name, "graphs": len(graphs), "queries": len(queries)}
        res["index_plain"] = self.index(db, len(graphs), key + ".plain")
        acc = self.path(key + ".acc")
        res["index_accel"] = self.index(db, len(graphs), key, acc)
        for ext in ("idb", "idx"):
            with open(self.path(key + ".plain." + ext), "rb") as a, \
                    open(self.path(key + "." + ext), "rb") as b:
                if a.read() != b.read():
                    sys.exit("%s: the .%s of OVindex --accel differs" % (name, ext))
        plain, load_plain = self.times(key, qfile, key + ".plain.ans")
        accel, load_accel = self.times(key, qfile, key + ".accel.ans", acc)
        with open(self.path(key + ".plain.ans"), "rb") as a, \
                open(self.path(key + ".accel.ans"), "rb") as b:
            if a.read() != b.read():
                sys.exit("%s: the answers with --accel differ" % name)
        if read_answers(self.path(key + ".plain.ans")) != exact:
            sys.exit("%s: the answers differ from the exact answers" % name)
        floor = self.floor(key, graphs, queries, exact)
        twice = self.path(key + ".q2.txt")
        with open(twice, "w") as f:
            f.write("".join(queries) * 2)
        n = len(queries)
        res.update({"plain_us": plain, "accel_us": accel, "floor_us": floor,
                    "load_plain_ms": load_plain, "load_accel_ms": load_accel,
                    "answers": sum(len(a) for a in exact),
                    "full_plain": self.full_run(key, qfile, twice, n),
                    "full_accel": self.full_run(key, qfile, twice, n, acc),
                    "threads_plain": self.threads(key, qfile, twice, n),
                    "threads_accel": self.threads(key, qfile, twice, n, acc)})
        if self.args.rdkit and db_name.startswith("frag100k") and self.have_rdkit:
            us, info = self.rdkit(db, qfile, self.path(key + ".plain.ans"), offset)
            res["rdkit_us"] = us
            res["rdkit_info"] = info
            if os.path.exists(self.rdkit_peer):
                us, info = self.rdkit_cpp(db, qfile, self.path(key + ".plain.ans"), offset)
                res["rdkit_cpp_us"] = us
                res["rdkit_cpp_info"] = info
        s = summary(res)
        log("  warm per query: full run %.1f us, --accel %.1f us, floor %.1f us: "
            "full/floor %.2f, --accel/floor %.2f" % (s["full"], s["full_accel"], s["floor"],
                                                      s["full_floor"], s["accel_floor"]))
        return res

    def load_1m(self, path):
        if not os.path.exists(path):
            log("generating %s" % path)
            run(["/usr/bin/python3", SYNTH, "db", "--graphs", "1000000", "--avg-edges", "10",
                 "--vlabels", "20", "--elabels", "4", "--seed", "1", "--jobs", "4", "--out",
                 path])
        n = 1000000
        res = {"index_plain": self.index(path, n, "synth1m.plain")}
        acc = self.path("synth1m.acc")
        res["index_accel"] = self.index(path, n, "synth1m", acc)
        q = self.path("synth1m.q.txt")
        with open(q, "w") as f:
            f.write("t # 0\nv 0 1\nv 1 2\ne 0 1 1\n")
        for mode, extra in (("plain", []), ("accel", ["--accel", acc])):
            wall, kb, r = timed([self.driver, self.path("synth1m.idb"),
                                 self.path("synth1m.idx"), q, self.path("synth1m.ans"),
                                 "--repeat", "1"] + extra)
            load = next(float(x.split("index load", 1)[1].split()[0])
                        for x in r.stdout.splitlines() if "index load" in x)
            res["load_" + mode] = {"load_ms": load, "peak_kb": kb, "wall_s": wall}
        return res


def mean(v):
    return sum(v) / len(v) if v else 0.0


def summary(r):
    n = r["queries"]
    s = {"plain": mean(r["plain_us"]), "accel": mean(r["accel_us"]),
         "floor": mean(r["floor_us"]), "full": r["full_plain"]["us"],
         "full_accel": r["full_accel"]["us"]}
    s["floor_ns_per_answer"] = (sum(r["floor_us"]) * 1000 / r["answers"] if r["answers"]
                                else float("nan"))
    s["full_ns_per_answer"] = (s["full"] * n * 1000 / r["answers"] if r["answers"]
                               else float("nan"))
    s["full_floor"] = s["full"] / s["floor"] if s["floor"] else float("nan")
    s["accel_floor"] = s["full_accel"] / s["floor"] if s["floor"] else float("nan")
    if "rdkit_us" in r:
        s["rdkit"] = mean(r["rdkit_us"])
        s["rdkit_accel"] = s["rdkit"] / s["accel"]
        s["rdkit_plain"] = s["rdkit"] / s["plain"]
    if "rdkit_cpp_us" in r:
        s["rdkit_cpp"] = mean(r["rdkit_cpp_us"])
    return s


def write_report(results, load, args, out_dir):
    lines = ["# Acceleration file: query time against the floor", "",
             "Written by `bench/accel_bench.py` (%s), %s UTC, %d threads for `OVindex --accel`, "
             "queries on one thread, best of %d runs per query." %
             (" ".join(sys.argv[1:]), time.strftime("%Y-%m-%d %H:%M", time.gmtime()), args.jobs,
              args.repeat), "",
             "All times are warm: the marginal cost of answering once more in the same run. "
             "The floor of a query is its loop time on an index of only its exact answers, "
             "(R answers in a row against one) / (R - 1) with R = %d; the full run is the query "
             "loop over the whole query file twice against once. Times are means per query in "
             "microseconds; the ratios are of the means (that is, of the sums). *candidates* "
             "are the database graphs no filter excluded, *tests* the containment searches that "
             "ran; *ns/answer* is the floor (or the full run) per true answer." % args.rounds,
             "",
             "| workload | graphs | queries | answers/query | candidates/query | tests/query | "
             "tests/query --accel | floor | floor ns/answer | full run | full ns/answer | "
             "--accel | full / floor | --accel / floor |",
             "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for r in results:
        s = summary(r)
        fp, fa = r["full_plain"], r["full_accel"]
        lines.append("| %s | %d | %d | %.1f | %.1f | %.1f | %.1f | %.1f | %.0f | %.1f | %.0f | "
                     "%.1f | %.2f | %.2f |" %
                     (r["name"], r["graphs"], r["queries"], r["answers"] / r["queries"],
                      fp["candidates"], fp["searches"], fa["searches"], s["floor"],
                      s["floor_ns_per_answer"], s["full"], s["full_ns_per_answer"],
                      s["full_accel"], s["full_floor"], s["accel_floor"]))
    lines += ["", "## Thread scaling", "",
              "The query loop of `OVquery -j N` (ovquery_bench --threads N), the query file "
              "twice against once (best of %d runs each): warm microseconds per query, and the "
              "speed-up over the first thread count; - where the run twice was measured no "
              "slower than once (the machine's noise above the loop's time)." %
              args.repeat, "",
              "| workload | " + " | ".join("-j %d | --accel -j %d" % (t, t)
                                           for t in args.threads) + " |",
              "|---|" + "---:|---:|" * len(args.threads)]
    for r in results:
        tp, ta = r["threads_plain"], r["threads_accel"]
        first = args.threads[0]
        cells = []
        for t in args.threads:
            for d in (tp, ta):
                # A loop twice no slower than once: the machine's noise exceeded the loop.
                cells.append("%.1f (%.1fx)" % (d[t], d[first] / d[t]) if d[t] > 0 and d[first] > 0
                             else "-")
        lines.append("| %s | %s |" % (r["name"], " | ".join(cells)))
    lines += ["", "## Each query once (best of %d runs per query, as in bench/run_bench.py)" %
              args.repeat, "",
              "| workload | OVquery | --accel |", "|---|---:|---:|"]
    for r in results:
        s = summary(r)
        lines.append("| %s | %.1f | %.1f |" % (r["name"], s["plain"], s["accel"]))
    lines += ["", "## Build and load", "",
              "| workload | OVindex | OVindex --accel | peak memory | peak with --accel | "
              "index load | load with --accel | accel line |",
              "|---|---:|---:|---:|---:|---:|---:|---|"]
    for r in results:
        lines.append("| %s | %.2f s | %.2f s | %.0f MB | %.0f MB | %.1f ms | %.1f ms | `%s` |" %
                     (r["name"], r["index_plain"]["wall_s"], r["index_accel"]["wall_s"],
                      r["index_plain"]["peak_kb"] / 1024, r["index_accel"]["peak_kb"] / 1024,
                      r["load_plain_ms"], r["load_accel_ms"], r["index_accel"]["line"]))
    if load:
        lines.append("| synth 10^6 graphs | %.2f s | %.2f s | %.0f MB | %.0f MB | %.1f ms | %.1f "
                     "ms | `%s` |" %
                     (load["index_plain"]["wall_s"], load["index_accel"]["wall_s"],
                      load["index_plain"]["peak_kb"] / 1024, load["index_accel"]["peak_kb"] / 1024,
                      load["load_plain"]["load_ms"], load["load_accel"]["load_ms"],
                      load["index_accel"]["line"]))
        lines += ["", "Peak memory of the query program on the 10^6-graph index (one query): "
                  "%.0f MB without the acceleration file, %.0f MB with it." %
                  (load["load_plain"]["peak_kb"] / 1024, load["load_accel"]["peak_kb"] / 1024)]
    peers = [r for r in results if "rdkit_us" in r]
    if peers:
        lines += ["", "## Against RDKit (pattern-fingerprint screen, then substructure match)", "",
                  "RDKit from Python (HasSubstructMatch) and, where it was built, from C++ "
                  "(SubstructMatch, maxMatches=1, no uniquify); each query once, means in "
                  "microseconds. The ratios are against the faster of the two; *same* says "
                  "whether its answers are OVquery's.", "",
                  "| workload | RDKit (Python) | RDKit (C++) | OVquery | --accel | strongest / "
                  "OVquery | strongest / --accel | same |",
                  "|---|---:|---:|---:|---:|---:|---:|---|"]
        for r in peers:
            s = summary(r)
            cands = [(s["rdkit"], r["rdkit_info"])]
            if "rdkit_cpp" in s:
                cands.append((s["rdkit_cpp"], r["rdkit_cpp_info"]))
            best, info = min(cands, key=lambda c: c[0])
            c = info.get("compare", {})
            lines.append("| %s | %.1f | %s | %.1f | %.1f | %.1f | %.1f | %s |" %
                         (r["name"], s["rdkit"],
                          "%.1f" % s["rdkit_cpp"] if "rdkit_cpp" in s else "not built",
                          s["plain"], s["accel"], best / s["plain"], best / s["accel"],
                          "yes" if not c.get("missing") and not c.get("extra") else
                          "**no**: %d missing, %d extra" % (c.get("missing", 0),
                                                            c.get("extra", 0))))
    with open(os.path.join(out_dir, "accel.md"), "w") as f:
        f.write("\n".join(lines) + "\n")
    with open(os.path.join(out_dir, "accel.json"), "w") as f:
        json.dump({"workloads": [dict(r, summary=summary(r)) for r in results], "load_1m": load},
                  f)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default="build-bench")
    ap.add_argument("--work")
    ap.add_argument("--out-dir", help="directory of the report (default BUILD/bench-results)")
    ap.add_argument("--update-results", action="store_true",
                    help="write the report into bench/results (the committed figures)")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--jobs", type=int, default=8)
    ap.add_argument("--rounds", type=int, default=5,
                    help="answers in a row of a query for its floor (R of the marginal cost)")
    ap.add_argument("--threads", default="1,2,4,8", help="thread counts of the scaling runs")
    ap.add_argument("--quick", action="store_true", help="50 queries per workload")
    ap.add_argument("--rdkit", action="store_true", help="the RDKit baseline on frag100k")
    ap.add_argument("--load-1m", help="a 10^6-graph database (generated when absent)")
    args = ap.parse_args()
    args.threads = [int(t) for t in args.threads.split(",") if t]
    if args.rounds < 2 or not args.threads or min(args.threads) < 1:
        ap.error("--rounds needs at least 2 and --threads positive counts")
    if args.update_results and args.out_dir:
        ap.error("--update-results writes into bench/results: give it or --out-dir, not both")
    args.out_dir = (os.path.join(REPO, "bench", "results") if args.update_results else
                    args.out_dir or os.path.join(args.build, "bench-results"))
    b = Bench(args)
    results = [r for r in (b.workload(*w) for w in WORKLOADS) if r]
    load = b.load_1m(args.load_1m) if args.load_1m else None
    os.makedirs(args.out_dir, exist_ok=True)
    write_report(results, load, args, args.out_dir)
    log("wrote %s" % os.path.join(args.out_dir, "accel.md"))


if __name__ == "__main__":
    main()
