#!/usr/bin/env python3
"""Build benchmark of OVindex.

Runs the release OVindex on generated databases of 10^4, 10^5 and 10^6 graphs
(bench/gen_graphs.py) and, when ../shared/data is beside the clone, on the
shared databases (each one missing is skipped with one line), and records, per
database: wall and CPU time and peak resident memory (from /usr/bin/time -v),
the size of both index files per graph, and how the run splits into loading,
integration and index writing. The split comes from timestamps of the
program's own console lines, read line by line through a pipe while the
program runs with a line-buffered stdout (stdbuf -oL); the program itself is
not changed. On frag100k the
writer's share is also taken from callgrind as the inclusive instruction
count of ov::writeIndex (--callgrind).

Results go to bench-results/build.md (Markdown) in the directory of --bin unless
--out says otherwise; --update-results writes bench/results/build.md, the
committed figures.

    python3 bench/build_bench.py --bin build-w/OVindex
    python3 bench/build_bench.py --bin build-w/OVindex --only frag1k,gen1e4 --repeat 1

Generated databases are cached (default /tmp/ov_bench_cache); a database of
N graphs is a prefix of every larger one made with the same parameters.
"""

import argparse
import datetime
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SHARED = os.path.normpath(os.path.join(REPO, "..", "shared"))

SHARED_DBS = [
    ("frag1k", "frag1k.db.txt"),
    ("frag10k", "frag10k.db.txt"),
    ("frag100k", "frag100k.db.txt"),
    ("nci_brics", "nci_brics.db.txt"),
    ("synth_db_10k", "synth_db_10k.txt"),
]
GENERATED = [("gen1e4", 10**4), ("gen1e5", 10**5), ("gen1e6", 10**6)]
GEN_ARGS = ["--avg-edges", "10", "--vlabels", "20", "--elabels", "4", "--seed", "1"]
GEN = os.path.join(REPO, "bench", "gen_graphs.py")

# sizeof(GraphRecord) on a 64-bit build: four counts (padded) and eight
# pointers; the graph table adds one pointer per graph.
RECORD_STRUCT_BYTES = 96 + 8


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def db_stats(path):
    graphs = edges = 0
    with open(path, "rb") as f:
        for line in f:
            c = line[:1]
            if c == b"e":
                edges += 1
            elif c == b"t":
                graphs += 1
    return graphs, edges


def generate(n, cache, jobs):
    os.makedirs(cache, exist_ok=True)
    path = os.path.join(cache, "gen_%d_e10_v20_l4_s1.txt" % n)
    if os.path.exists(path):
        return path, None
    part = path + ".part"
    cmd = [sys.executable, GEN, "db", "--graphs", str(n)]
    cmd += GEN_ARGS + ["--jobs", str(jobs), "--out", part]
    log("generating %d graphs ..." % n)
    t0 = time.monotonic()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
    elapsed = time.monotonic() - t0
    os.replace(part, path)
    return path, elapsed


def parse_time_v(path):
    out = {}
    with open(path) as f:
        for line in f:
            key, _, val = line.strip().rpartition(": ")
            if key.startswith("Elapsed (wall clock)"):
                parts = [float(p) for p in val.split(":")]
                secs = 0.0
                for p in parts:
                    secs = secs * 60 + p
                out["wall"] = secs
            elif key == "Maximum resident set size (kbytes)":
                out["rss_kb"] = int(val)
            elif key == "User time (seconds)":
                out["user"] = float(val)
            elif key == "System time (seconds)":
                out["sys"] = float(val)
            elif key == "Exit status":
                out["status"] = int(val)
    return out


SUMMARY = re.compile(r"(\d+) graphs processed \(.*totalNode=(\d+), OVnode=(\d+)\)")


def run_once(binary, n, db, workdir):
    idb = os.path.join(workdir, "db.idb")
    idx = os.path.join(workdir, "db.idx")
    tfile = os.path.join(workdir, "time.txt")
    efile = os.path.join(workdir, "stderr.txt")
    cmd = ["/usr/bin/time", "-v", "-o", tfile, "stdbuf", "-oL", binary, str(n), db, idb, idx]
    stamps = []
    with open(efile, "wb") as err:
        t0 = time.monotonic()
        p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=err)
        for raw in p.stdout:
            stamps.append((time.monotonic() - t0, raw.decode(errors="replace")))
        status = p.wait()
        t_end = time.monotonic() - t0
    if status != 0:
        with open(efile, errors="replace") as f:
            raise RuntimeError("OVindex failed (%d) on %s: %s" % (status, db, f.read()[-500:]))
    tv = parse_time_v(tfile)

    def first(pred):
        for t, line in stamps:
            if pred(line):
                return t
        return None

    def last(pred):
        found = None
        for t, line in stamps:
            if pred(line):
                found = t
        return found

    t_loaded = first(lambda l: l.startswith("unikEdgeNum:"))
    t_integrated = last(lambda l: "graphs processed" in l)
    t_wstart = first(lambda l: l.startswith("vldb Starting Writing Index"))
    t_wend = first(lambda l: l.startswith("vldb Finished Writing Index"))
    total_node = ov_nodes = None
    for _, line in stamps:
        m = SUMMARY.search(line)
        if m:
            total_node, ov_nodes = int(m.group(2)), int(m.group(3))
    r = {
        "wall": tv["wall"],
        "wall_pipe": t_end,
        "cpu": tv["user"] + tv["sys"],
        "rss_kb": tv["rss_kb"],
        "load": t_loaded,
        "integrate": t_integrated - t_loaded,
        "write": t_wend - t_wstart,
        "idb": os.path.getsize(idb),
        "idx": os.path.getsize(idx),
        "total_node": total_node,
        "ov_nodes": ov_nodes,
    }
    os.remove(idb)
    os.remove(idx)
    return r


def run(binary, n, db, workdir, repeat):
    runs = [run_once(binary, n, db, workdir) for _ in range(repeat)]
    runs.sort(key=lambda r: r["wall_pipe"])
    med = dict(runs[len(runs) // 2])
    med["walls"] = [r["wall_pipe"] for r in runs]
    return med


def callgrind_share(binary, n, db, workdir):
    out = os.path.join(workdir, "callgrind.out")
    cmd = ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out, binary, str(n), db,
           os.path.join(workdir, "cg.idb"), os.path.join(workdir, "cg.idx")]
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    ann = subprocess.run(["callgrind_annotate", "--inclusive=yes", out], check=True,
                         capture_output=True, text=True).stdout
    total = writer = None
    for line in ann.splitlines():
        m = re.match(r"\s*([\d,]+)\s+(\(.*?\)\s+)?(.*)$", line)
        if not m:
            continue
        value = int(m.group(1).replace(",", ""))
        what = m.group(3)
        if "PROGRAM TOTALS" in what:
            total = value
        elif writer is None and "ov::writeIndex(" in what:
            writer = value
    for f in ("cg.idb", "cg.idx", "callgrind.out"):
        p = os.path.join(workdir, f)
        if os.path.exists(p):
            os.remove(p)
    return total, writer


def machine():
    model = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    mem = "unknown"
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemTotal"):
                mem = "%.1f GiB" % (int(line.split()[1]) / 1024 / 1024)
    return {"nproc": os.cpu_count(), "cpu": model, "mem": mem,
            "kernel": os.uname().release}


def git_rev():
    try:
        rev = subprocess.run(["git", "-C", REPO, "rev-parse", "--short", "HEAD"],
                             capture_output=True, text=True, check=True).stdout.strip()
        dirty = subprocess.run(["git", "-C", REPO, "status", "--porcelain", "--untracked-files=no"],
                               capture_output=True, text=True).stdout.strip()
        return rev + (" (working tree has local changes)" if dirty else "")
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


def fmt_bytes(b):
    if b >= 1 << 20:
        return "%.1f MiB" % (b / (1 << 20))
    if b >= 1 << 10:
        return "%.1f KiB" % (b / (1 << 10))
    return "%d B" % b


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--bin", default=os.path.join(REPO, "build", "OVindex"),
                    help="release OVindex binary (default: build/OVindex)")
    ap.add_argument("--cache", default=os.path.join(tempfile.gettempdir(), "ov_bench_cache"),
                    help="directory for generated databases")
    ap.add_argument("--jobs", type=int, default=min(8, os.cpu_count() or 1),
                    help="generator processes")
    ap.add_argument("--repeat", type=int, default=3, help="runs per database (median is kept)")
    ap.add_argument("--only", default="", help="comma-separated database names")
    ap.add_argument("--no-callgrind", action="store_true", help="skip the callgrind run")
    ap.add_argument("--out", help="the report (default bench-results/build.md beside --bin)")
    ap.add_argument("--update-results", action="store_true",
                    help="write bench/results/build.md (the committed figures)")
    ap.add_argument("--json", help="also write the measured rows as JSON to this file")
    args = ap.parse_args()
    if args.update_results and args.out:
        ap.error("--update-results writes bench/results/build.md: give it or --out, not both")
    args.out = (os.path.join(REPO, "bench", "results", "build.md") if args.update_results else
                args.out or os.path.join(os.path.dirname(os.path.abspath(args.bin)),
                                         "bench-results", "build.md"))

    binary = os.path.abspath(args.bin)
    if not os.access(binary, os.X_OK):
        sys.exit("no OVindex binary at %s (build a release tree and pass --bin)" % binary)
    for tool in ("/usr/bin/time", shutil.which("stdbuf")):
        if not tool or not os.path.exists(tool):
            sys.exit("needs /usr/bin/time and stdbuf")
    only = set(filter(None, args.only.split(",")))

    dbs = []  # (name, path, note)
    skipped = []
    for name, file in SHARED_DBS:
        path = os.path.join(SHARED, "data", file)
        if only and name not in only:
            continue
        if os.path.exists(path):
            dbs.append((name, path, "shared"))
        else:
            skipped.append("%s: skipped: needs %s of the project's shared data set (../shared "
                           "beside the clone)" % (name, file))
            log(skipped[-1])
    gen_times = {}
    for name, n in GENERATED:
        if only and name not in only:
            continue
        path, secs = generate(n, args.cache, args.jobs)
        gen_times[name] = secs
        dbs.append((name, path, "generated"))
    dbs = [d for d in dbs if not only or d[0] in only]

    work = tempfile.mkdtemp(prefix="ov_build_bench_")
    try:
        # Fixed cost of a run: the same program on a one-graph database.
        tiny = os.path.join(work, "tiny.txt")
        with open(tiny, "w") as f:
            f.write("t # 0\nv 0 1\nv 1 2\ne 0 1 1\n")
        base = run(binary, 1, tiny, work, args.repeat)
        log("baseline: %d KiB peak" % base["rss_kb"])

        rows = []
        for name, path, note in dbs:
            graphs, edges = db_stats(path)
            log("%s: %d graphs ..." % (name, graphs))
            r = run(binary, graphs, path, work, args.repeat)
            r.update(name=name, note=note, graphs=graphs, edges=edges, path=path)
            rows.append(r)
            log("  wall %.3f s, peak %d KiB, writer %.3f s" % (r["wall_pipe"], r["rss_kb"],
                                                               r["write"]))

        cg = None
        frag100k = next((r for r in rows if r["name"] == "frag100k"), None)
        if frag100k and not args.no_callgrind and shutil.which("valgrind"):
            log("callgrind on frag100k ...")
            cg = callgrind_share(binary, frag100k["graphs"], frag100k["path"], work)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    write_report(args, binary, base, rows, cg, gen_times, skipped)
    log("wrote %s" % args.out)
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"baseline": base, "rows": rows, "callgrind": cg, "generated_s": gen_times,
                       "repeat": args.repeat, "skipped": skipped}, f, indent=1)


def records_bytes(r):
    # The graph file holds every array of every record plus five counts per
    # block; in memory each record adds its struct, a graph-table slot and one
    # incident-list pointer per vertex.
    return r["idb"] - 20 * r["graphs"] + RECORD_STRUCT_BYTES * r["graphs"] + 8 * r["total_node"]


def write_report(args, binary, base, rows, cg, gen_times, skipped):
    m = machine()
    L = []
    L.append("# OVindex build benchmark")
    L.append("")
    L.append("Generated by `bench/build_bench.py` on %s." %
             datetime.datetime.now().strftime("%Y-%m-%d %H:%M"))
    L.append("")
    L.append("- Machine: %s, nproc %s, %s RAM, kernel %s" % (m["cpu"], m["nproc"], m["mem"],
                                                            m["kernel"]))
    L.append("- Commit: %s; binary `%s`" % (git_rev(), os.path.relpath(binary, REPO)))
    L.append("- Runs per database: %d, the run of median wall time is shown" % args.repeat)
    L.append("- Generated databases: `bench/gen_graphs.py db --graphs N %s`" % " ".join(GEN_ARGS))
    for name, secs in gen_times.items():
        if secs is not None:
            L.append("  - %s generated in %.1f s" % (name, secs))
    for line in skipped:
        L.append("- " + line)
    L.append("")
    L.append("## Runs")
    L.append("")
    L.append("Wall time is measured from the start of the process to its exit; the load, "
             "integration and writer columns come from the arrival times of the program's "
             "console lines (end of the loader's statistics, the integration summary, and the "
             "writer's start and end lines).")
    L.append("")
    L.append("| database | graphs | edges/graph | wall s | CPU s | load s | integrate s | "
             "write s | writer % | peak RSS | RSS/graph | net/graph | .idb/graph | .idx/graph |")
    L.append("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for r in rows:
        g = r["graphs"]
        rss = r["rss_kb"] * 1024
        net = rss - base["rss_kb"] * 1024 - records_bytes(r)
        r["net_per_graph"] = net / g
        r["writer_share"] = 100.0 * r["write"] / r["wall_pipe"]
        L.append("| %s | %d | %.1f | %.3f | %.2f | %.3f | %.3f | %.3f | %.1f | %s | %d B | %d B "
                 "| %d B | %d B |" % (r["name"], g, r["edges"] / g, r["wall_pipe"], r["cpu"],
                                      r["load"], r["integrate"], r["write"], r["writer_share"],
                                      fmt_bytes(rss), rss / g, net / g, r["idb"] / g,
                                      r["idx"] / g))
    L.append("")
    L.append("- Baseline (one graph of one edge): peak RSS %s, wall %.3f s." %
             (fmt_bytes(base["rss_kb"] * 1024), base["wall_pipe"]))
    L.append("- net/graph = (peak RSS - baseline peak - records) / graphs, where records = "
             ".idb bytes - 20 per graph (the block counts) + %d per graph (record struct and "
             "graph-table slot) + 8 per vertex (incident-list pointers): the memory beyond the "
             "graph records." % RECORD_STRUCT_BYTES)
    L.append("- Wall times of all runs: " +
             "; ".join("%s %s" % (r["name"], " ".join("%.3f" % w for w in r["walls"]))
                       for r in rows))
    L.append("")

    L.append("## Goals")
    L.append("")
    byname = {r["name"]: r for r in rows}
    L.append("| goal | measured | met |")
    L.append("|---|---|---|")
    for a, b in (("gen1e4", "gen1e5"), ("gen1e5", "gen1e6"), ("frag1k", "frag10k"),
                 ("frag10k", "frag100k")):
        if a in byname and b in byname:
            ratio = byname[b]["wall_pipe"] / byname[a]["wall_pipe"]
            L.append("| 10x graphs costs at most 12x time (%s -> %s) | %.1fx | %s |" %
                     (a, b, ratio, "yes" if ratio <= 12 else "**no**"))
    for name in ("gen1e5", "gen1e6", "frag100k", "synth_db_10k"):
        if name in byname:
            v = byname[name]["net_per_graph"]
            L.append("| peak memory beyond the records under 1 KB per graph (%s) | %d B | %s |" %
                     (name, v, "yes" if v < 1024 else "**no**"))
    if "frag100k" in byname:
        s = byname["frag100k"]["writer_share"]
        L.append("| writer under 10%% of the run on frag100k (console timestamps) | %.1f%% | %s |" %
                 (s, "yes" if s < 10 else "**no**"))
    if cg and cg[0] and cg[1]:
        s = 100.0 * cg[1] / cg[0]
        L.append("| writer under 10%% of the run on frag100k (callgrind, inclusive Ir of "
                 "ov::writeIndex) | %.1f%% (%s of %s Ir) | %s |" %
                 (s, "{:,}".format(cg[1]), "{:,}".format(cg[0]), "yes" if s < 10 else "**no**"))
    L.append("")
    os.makedirs(os.path.dirname(args.out), exist_ok=True)
    with open(args.out, "w") as f:
        f.write("\n".join(L) + "\n")


if __name__ == "__main__":
    main()
