#!/usr/bin/env python3
"""Index load benchmark of OVquery.

Times OVquery as a whole process on an empty query file against the index of
a generated database of 10^6 graphs: what it measures is the load of the
.idb/.idx pair with every check of the loader and the candidate index (the
matching plans are made as queries first need them), plus the process's start
and exit. Each run is timed by GNU
time (/usr/bin/time), which gives wall, user and system seconds and the peak
resident memory; the report gives min, median and max over the runs. With
--baseline a second OVquery is timed in turn with the first (A B A B ...), so
that both see the same load of a shared machine.

The database is made with ../shared/tools/synth.py when it is absent and
indexed with the release OVindex when its index is absent.

    /usr/bin/python3 bench/load_bench.py --bin build/OVquery --ovindex build/OVindex
    /usr/bin/python3 bench/load_bench.py --bin build/OVquery --baseline /tmp/old/OVquery

Results go to bench-results/load.md in the directory of --bin unless --out says
otherwise; --update-results writes bench/results/load.md, the committed figures.
"""

import argparse
import datetime
import os
import statistics
import subprocess
import sys

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SYNTH = os.path.normpath(os.path.join(REPO, "..", "shared", "tools", "synth.py"))
GRAPHS = 1000000


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def ensure_index(args):
    if not os.path.exists(args.db):
        log("generating %s" % args.db)
        subprocess.run(["/usr/bin/python3", SYNTH, "db", "--graphs", str(GRAPHS), "--avg-edges",
                        "10", "--vlabels", "20", "--elabels", "4", "--seed", "1", "--jobs", "4",
                        "--out", args.db], check=True)
    os.makedirs(args.work, exist_ok=True)
    idb, idx = os.path.join(args.work, "load1m.idb"), os.path.join(args.work, "load1m.idx")
    if not (os.path.exists(idb) and os.path.exists(idx)):
        log("indexing %s" % args.db)
        subprocess.run([args.ovindex, str(GRAPHS), args.db, idb, idx], check=True,
                       stdout=subprocess.DEVNULL)
    query = os.path.join(args.work, "empty.q")
    open(query, "w").close()
    return idb, idx, query


def timed(cmd):
    """Wall, user and system seconds and peak KB of one run of cmd."""
    r = subprocess.run(["/usr/bin/time", "-f", "TIME %e %U %S %M"] + cmd,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if r.returncode != 0:
        sys.exit("failed (%d): %s\n%s" % (r.returncode, " ".join(cmd), r.stderr))
    line = [x for x in r.stderr.splitlines() if x.startswith("TIME ")][-1].split()
    return float(line[1]), float(line[2]), float(line[3]), int(line[4])


def spread(values, fmt):
    return " / ".join(fmt % v for v in (min(values), statistics.median(values), max(values)))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--bin", default=os.path.join(REPO, "build", "OVquery"))
    ap.add_argument("--ovindex", default=os.path.join(REPO, "build", "OVindex"))
    ap.add_argument("--baseline", help="a second OVquery timed in turn with --bin")
    ap.add_argument("--baseline-name", default="baseline", help="its name in the report")
    ap.add_argument("--db", default="/tmp/synth_db_1m.txt")
    ap.add_argument("--work", default="/tmp/ov_load_bench")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--out", help="the report (default bench-results/load.md beside --bin)")
    ap.add_argument("--update-results", action="store_true",
                    help="write bench/results/load.md (the committed figures)")
    args = ap.parse_args()
    if args.update_results and args.out:
        ap.error("--update-results writes bench/results/load.md: give it or --out, not both")
    args.out = (os.path.join(REPO, "bench", "results", "load.md") if args.update_results else
                args.out or os.path.join(os.path.dirname(os.path.abspath(args.bin)),
                                         "bench-results", "load.md"))
    os.makedirs(os.path.dirname(args.out), exist_ok=True)

    idb, idx, query = ensure_index(args)
    answer = os.path.join(args.work, "empty.ans")
    programs = [("OVquery", args.bin)]
    if args.baseline:
        programs.append((args.baseline_name, args.baseline))
    runs = {name: [] for name, _ in programs}
    for _, path in programs:  # one run each not counted: the index files into the page cache
        timed([path, idb, idx, query, answer])
    for i in range(args.runs):
        for name, path in programs:
            runs[name].append(timed([path, idb, idx, query, answer]))
            log("%s run %d: %.2f s wall, %d KB" % (name, i + 1, runs[name][-1][0],
                                                    runs[name][-1][3]))

    sizes = (os.path.getsize(idb), os.path.getsize(idx))
    with open(args.out, "w") as f:
        f.write("# Index load of a 10^6-graph database\n\n")
        f.write("Written by `bench/load_bench.py`, %s UTC, %d runs per program after one "
                "uncounted run. OVquery on an empty query file against the index of `%s` "
                "(.idb %.0f MB, .idx %.0f MB), timed as a whole process by GNU time: the load "
                "with every check and the candidate index, on one thread (the matching plans are "
                "made as queries first need them, so none here). "
                "Figures are min / median / max.\n\n"
                % (datetime.datetime.utcnow().strftime("%Y-%m-%d %H:%M"), args.runs,
                   os.path.basename(args.db), sizes[0] / 1e6, sizes[1] / 1e6))
        f.write("| program | wall s | user s | system s | peak memory KB |\n")
        f.write("|---|---:|---:|---:|---:|\n")
        for name, path in programs:
            r = runs[name]
            f.write("| %s | %s | %s | %s | %s |\n"
                    % (name, spread([x[0] for x in r], "%.2f"),
                       spread([x[1] for x in r], "%.2f"), spread([x[2] for x in r], "%.2f"),
                       spread([x[3] for x in r], "%d")))
    log("wrote %s" % args.out)


if __name__ == "__main__":
    main()
