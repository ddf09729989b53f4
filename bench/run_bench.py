#!/usr/bin/env python3
"""The whole benchmark: OVindex builds, OVquery per query beside the tools users
pick instead, micro-benchmarks, the parallel mode, one Markdown report.

Normally started by bench/run_bench.sh, which builds the programs first:

    /usr/bin/python3 bench/run_bench.py --build build-bench [--quick]

Query workloads (shared data in ../shared/data):

    frag10k  x the first 200 queries of nci_q1000
    frag100k x nci_q1000
    synth_db_10k x synth_q200

Methods, each timed query by query on one thread, each from the query in its
own parsed form (the query text is read before the clock starts):

    ovquery   the query loop of OVquery (ovquery_bench, linking the query library)
    nofilter  the same containment test on every database graph, no filter
    vf2       Boost.Graph vf2_subgraph_mono behind the same edge-type filter
    rdkit     RDKit: pattern-fingerprint screen, then HasSubstructMatch

ovquery, nofilter and vf2 must give the answers of the OVquery program byte for
byte, and OVquery those of the exact answer files beside the data; otherwise
the run ends with status 1 after writing the report. RDKit's differences are
counted and explained in the report.

Writes bench/results/report.md, the plots next to it and (through
bench/build_bench.py) bench/results/build.md.
"""

import argparse
import datetime
import json
import math
import os
import platform
import struct
import subprocess
import sys
import time

from answer_file import read_answers as read_answer_file

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SHARED = os.path.normpath(os.path.join(REPO, "..", "shared"))
DATA = os.path.join(SHARED, "data")
SYNTH = os.path.join(SHARED, "tools", "synth.py")

WORKLOADS = [
    {"name": "frag10k x q200", "key": "frag10k_q200", "db": "frag10k.db.txt",
     "queries": "nci_q1000.txt", "first": 200, "exact": "frag10k__nci_q1000.ans.tsv",
     "offset": 0, "large": False, "probe": True},
    {"name": "frag100k x q1000", "key": "frag100k_q1000", "db": "frag100k.db.txt",
     "queries": "nci_q1000.txt", "first": None, "exact": "frag100k__nci_q1000.ans.tsv",
     "offset": 0, "large": True},
    {"name": "synth_db_10k x synth_q200", "key": "synth10k_q200", "db": "synth_db_10k.txt",
     "queries": "synth_q200.txt", "first": None, "exact": "synth_db_10k__synth_q200.ans.tsv",
     "offset": 1, "large": False},
]

METHODS = {
    "ovquery": "OVquery (edge-type filter, containment test)",
    "nofilter": "own containment test on every graph, no filter",
    "vf2": "Boost.Graph vf2_subgraph_mono behind the edge-type filter",
    "rdkit": "RDKit: pattern fingerprint, word-wise subset screen, HasSubstructMatch",
    "rdkit_probe": "RDKit: pattern fingerprint, AllProbeBitsMatch per graph, HasSubstructMatch",
}
BASELINES = ("nofilter", "vf2", "rdkit", "rdkit_probe")


def log(msg):
    print("[bench] " + msg, file=sys.stderr, flush=True)


def run(cmd, **kw):
    log(" ".join(os.path.relpath(c, REPO) if os.path.isabs(c) and c.startswith(REPO) else c
                 for c in cmd))
    return subprocess.run(cmd, **kw)


def check_run(cmd, **kw):
    r = run(cmd, capture_output=True, text=True, **kw)
    if r.returncode != 0:
        raise RuntimeError("command failed (%d): %s\n%s%s" % (r.returncode, " ".join(cmd),
                                                             r.stdout[-2000:], r.stderr[-2000:]))
    return r


# ---------------------------------------------------------------- data

def count_graphs(path):
    n = 0
    with open(path, "rb") as f:
        for line in f:
            if line[:1] == b"t":
                n += 1
    return n


def write_prefix(src, n, dst):
    """The first n graphs of a graph file."""
    seen = 0
    with open(src) as f, open(dst, "w") as out:
        for line in f:
            if line[0] == "t":
                seen += 1
                if seen > n:
                    break
            out.write(line)



def read_exact(path, first):
    out = []
    with open(path) as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            out.append([int(x) for x in parts[2].split()] if len(parts) > 2 and parts[2] else [])
    return out[:first] if first else out


def read_times(path):
    us, cand, ans = [], [], []
    with open(path) as f:
        next(f)
        for line in f:
            _, t, c, a = line.split("\t")
            us.append(float(t))
            cand.append(int(c))
            ans.append(int(a))
    return {"us": us, "cand": cand, "ans": ans}


def stats(t):
    us = sorted(t["us"])
    n = len(us)
    k = max(0, math.ceil(0.99 * n) - 1)
    return {"n": n, "mean_ms": sum(us) / n / 1000, "p50_ms": us[n // 2] / 1000,
            "p99_ms": us[k] / 1000, "max_ms": us[-1] / 1000, "total_s": sum(us) / 1e6,
            "cand": sum(t["cand"]) / n, "ans": sum(t["ans"]) / n}


# ---------------------------------------------------------------- machine

def machine():
    model = "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    mem = "unknown"
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemTotal"):
                    mem = "%.1f GiB" % (int(line.split()[1]) / 1024 / 1024)
    except OSError:
        pass
    return {"nproc": os.cpu_count(), "cpu": model, "mem": mem, "kernel": platform.release(),
            "host_python": sys.version.split()[0]}


def loadavg():
    try:
        with open("/proc/loadavg") as f:
            return " ".join(f.read().split()[:3])
    except OSError:
        return "unknown"


def git(*args):
    try:
        return subprocess.run(["git", "-C", REPO] + list(args), capture_output=True, text=True,
                              check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return ""


def commit_line():
    rev = git("rev-parse", "--short", "HEAD") or "unknown"
    subject = git("log", "-1", "--format=%s")
    dirty = git("status", "--porcelain", "--untracked-files=no")
    return "%s%s%s" % (rev, " (%s)" % subject if subject else "",
                       "; the working tree has local changes" if dirty else "")


# ---------------------------------------------------------------- runs

class Bench:
    def __init__(self, args):
        self.args = args
        self.build = os.path.abspath(args.build)
        self.work = os.path.abspath(args.work or os.path.join(self.build, "bench-run"))
        self.out = os.path.abspath(args.out_dir)
        self.ovindex = os.path.join(self.build, "OVindex")
        self.ovquery = os.path.join(self.build, "OVquery")
        self.driver = os.path.join(self.build, "bench", "ovquery_bench")
        self.micro = os.path.join(self.build, "bench", "ovquery_micro")
        self.failures = []
        self.notes = []
        self.results = {}  # workload key -> dict
        os.makedirs(self.work, exist_ok=True)
        os.makedirs(self.out, exist_ok=True)
        for b in (self.ovindex, self.ovquery, self.driver):
            if not os.access(b, os.X_OK):
                sys.exit("no %s: build first (bench/run_bench.sh does)" % b)
        methods = check_run([self.driver, "--methods"]).stdout.split()
        self.have_vf2 = "vf2" in methods
        self.have_micro = os.access(self.micro, os.X_OK)
        self.have_rdkit = subprocess.run(
            ["/usr/bin/python3", "-c", "import rdkit, numpy"],
            capture_output=True).returncode == 0 if os.path.exists("/usr/bin/python3") else False
        if not self.have_vf2:
            self.notes.append("Boost.Graph was not found when the bench was built: no vf2 "
                              "baseline (Debian: libboost-graph-dev).")
        if not self.have_micro:
            self.notes.append("Google Benchmark was not found when the bench was built: no "
                              "micro-benchmarks (Debian: libbenchmark-dev).")
        if not self.have_rdkit:
            self.notes.append("RDKit is not installed for /usr/bin/python3: no RDKit baseline "
                              "(Debian: python3-rdkit).")

    def repeat_for(self, w):
        return self.args.repeat_large if w["large"] else self.args.repeat

    def fail(self, what):
        log("FAILED: " + what)
        self.failures.append(what)

    # -- indexing

    def index(self, db_path, tag):
        n = count_graphs(db_path)
        idb = os.path.join(self.work, tag + ".idb")
        idx = os.path.join(self.work, tag + ".idx")
        t0 = time.monotonic()
        check_run([self.ovindex, str(n), db_path, idb, idx])
        return idb, idx, n, time.monotonic() - t0

    # -- the methods

    def ovquery_program(self, idb, idx, queries, ans, repeat):
        best = None
        for _ in range(repeat):
            t0 = time.monotonic()
            r = check_run([self.ovquery, idb, idx, queries, ans])
            wall = time.monotonic() - t0
            ticks = None
            for line in r.stdout.splitlines():
                if line.startswith("vldb Time:"):
                    ticks = int(line.split(":")[1])
            if best is None or wall < best["wall_s"]:
                best = {"wall_s": wall, "loop_s": ticks / 1e6 if ticks is not None else None}
        return best

    def driver_run(self, method, idb, idx, queries, tag, repeat):
        ans = os.path.join(self.work, "%s.%s.ans" % (tag, method))
        times = os.path.join(self.work, "%s.%s.tsv" % (tag, method))
        extra = {"ovquery": [], "nofilter": ["--no-filters"], "vf2": ["--vf2"]}[method]
        r = check_run([self.driver, idb, idx, queries, ans, "--times", times,
                       "--repeat", str(repeat)] + extra)
        info = {"stdout": r.stdout}
        for line in r.stdout.splitlines():
            if "graph conversion" in line:
                info["prep_s"] = float(line.rsplit("graph conversion", 1)[1].split()[0]) / 1000
            if "query parse" in line:
                info["parse_s"] = float(line.split("query parse", 1)[1].split()[0].rstrip(","))\
                    / 1000
        return ans, times, info

    def rdkit_run(self, w, db_path, queries, tag, repeat, screen, expect):
        key = "rdkit" if screen == "words" else "rdkit_probe"
        ans = os.path.join(self.work, "%s.%s.ans" % (tag, key))
        times = os.path.join(self.work, "%s.%s.tsv" % (tag, key))
        r = check_run(["/usr/bin/python3", os.path.join(REPO, "bench", "rdkit_baseline.py"),
                       "--db", db_path, "--queries", queries, "--answers", ans, "--times", times,
                       "--screen", screen, "--label-offset", str(w["offset"]),
                       "--repeat", str(repeat), "--expect", expect])
        info = json.loads(r.stdout.strip().splitlines()[-1])
        info["prep_s"] = info["mols_s"] + info["fingerprints_s"] + info["fp_words_s"]
        return ans, times, info

    # -- one workload

    def workload(self, w):
        db_path = os.path.join(DATA, w["db"])
        q_src = os.path.join(DATA, w["queries"])
        if not os.path.exists(q_src) and w["queries"] == "synth_q200.txt" and \
                os.path.exists(SYNTH) and os.path.exists(db_path):
            q_src = os.path.join(self.work, "synth_q200.txt")
            check_run([sys.executable, SYNTH, "queries", "--db", db_path, "--count", "200",
                       "--seed", "2", "--out", q_src])
        if not (os.path.exists(db_path) and os.path.exists(q_src)):
            self.notes.append("%s: data not found under %s, skipped." % (w["name"], DATA))
            return
        tag = w["key"]
        queries = q_src
        if w["first"]:
            queries = os.path.join(self.work, "%s.queries.txt" % tag)
            write_prefix(q_src, w["first"], queries)
        repeat = self.repeat_for(w)
        log("== %s (best of %d per query)" % (w["name"], repeat))
        idb, idx, n, index_s = self.index(db_path, tag)
        res = {"w": w, "graphs": n, "queries": count_graphs(queries), "index_s": index_s,
               "repeat": repeat, "methods": {}, "checks": [], "idb": idb, "idx": idx,
               "queries_path": queries, "db_path": db_path}
        self.results[tag] = res

        ref = os.path.join(self.work, "%s.program.ans" % tag)
        res["program"] = self.ovquery_program(idb, idx, queries, ref, repeat)
        ref_answers = read_answer_file(ref)
        exact = os.path.join(DATA, "answers", w["exact"])
        if os.path.exists(exact):
            want = read_exact(exact, w["first"])
            if want == ref_answers:
                res["checks"].append("OVquery's answers equal the exact answers in "
                                     "`answers/%s`%s" % (w["exact"], " (first %d queries)" %
                                                        w["first"] if w["first"] else ""))
            else:
                bad = sum(1 for a, b in zip(want, ref_answers) if a != b)
                self.fail("%s: OVquery's answers differ from answers/%s on %d queries" %
                          (w["name"], w["exact"], bad + abs(len(want) - len(ref_answers))))
        with open(ref, "rb") as f:
            ref_bytes = f.read()

        methods = ["ovquery", "nofilter"] + (["vf2"] if self.have_vf2 else [])
        for m in methods:
            ans, times, info = self.driver_run(m, idb, idx, queries, tag, repeat)
            with open(ans, "rb") as f:
                same = f.read() == ref_bytes
            if not same:
                self.fail("%s: %s answers differ from the OVquery program's" % (w["name"], m))
            res["methods"][m] = {"times": read_times(times), "info": info, "same": same}
        if self.have_rdkit:
            # The per-graph probe loop only where it stays short: its cost grows with
            # the database whatever the screen leaves.
            screens = ["words"] + (["probe"] if w.get("probe") else [])
            for screen in screens:
                ans, times, info = self.rdkit_run(w, db_path, queries, tag, repeat, screen, ref)
                with open(ans, "rb") as f:
                    same = f.read() == ref_bytes
                key = "rdkit" if screen == "words" else "rdkit_probe"
                res["methods"][key] = {"times": read_times(times), "info": info, "same": same}
        for m, r in res["methods"].items():
            r["stats"] = stats(r["times"])
            log("  %-11s mean %8.3f ms  p99 %8.3f ms  cand %9.1f  ans %7.2f  %s" %
                (m, r["stats"]["mean_ms"], r["stats"]["p99_ms"], r["stats"]["cand"],
                 r["stats"]["ans"], "same" if r["same"] else "DIFFERENT"))

    # -- parallel mode

    def parallel(self):
        res = self.results.get("frag100k_q1000") or next(iter(self.results.values()), None)
        if res is None:
            return None
        idb, idx, q = res["idb"], res["idx"], res["queries_path"]
        ref = os.path.join(self.work, "%s.program.ans" % res["w"]["key"])
        with open(ref, "rb") as f:
            ref_bytes = f.read()
        ans = os.path.join(self.work, "parallel.ans")
        # A program without the option either fails on "-j" in the place of a
        # file or ignores the two extra arguments at the end; the second case
        # is told apart by a thread count that a real option rejects.
        usage = run([self.ovquery], capture_output=True, text=True).stdout
        form = None
        for cand in (lambda n: ["-j", str(n), idb, idx, q, ans],
                     lambda n: [idb, idx, q, ans, "-j", str(n)]):
            if os.path.exists(ans):
                os.remove(ans)
            r = run([self.ovquery] + cand(1), capture_output=True, text=True)
            if r.returncode != 0 or not os.path.exists(ans):
                continue
            with open(ans, "rb") as f:
                if f.read() != ref_bytes:
                    continue
            bogus = run([self.ovquery] + cand("notanumber"), capture_output=True, text=True)
            if bogus.returncode != 0 or "-j" in usage:
                form = cand
                break
        out = {"workload": res["w"]["name"], "available": form is not None, "rows": [],
               "plain_s": res["program"]["wall_s"]}
        if form is None:
            return out
        out["form"] = ("-j N database.idb database.idx queryFile queryAnswer"
                       if form("N")[0] == "-j" else
                       "database.idb database.idx queryFile queryAnswer -j N")
        nproc = os.cpu_count() or 1
        threads = sorted({1, 2, 4, 8, nproc} if nproc >= 8 else set(range(1, nproc + 1)))
        for n in threads:
            best = None
            for _ in range(max(1, self.args.repeat_large)):
                t0 = time.monotonic()
                check_run([self.ovquery] + form(n))
                wall = time.monotonic() - t0
                best = wall if best is None else min(best, wall)
            with open(ans, "rb") as f:
                same = f.read() == ref_bytes
            if not same:
                self.fail("OVquery -j %d: answers differ from -j 1" % n)
            out["rows"].append({"threads": n, "wall_s": best, "same": same})
        return out

    # -- micro-benchmarks

    def micro_benchmarks(self):
        if not self.have_micro:
            return []
        rows = []
        for key, db_file in (("frag10k_q200", "frag10k.db.txt"),
                             ("frag100k_q1000", "frag100k.db.txt")):
            res = self.results.get(key)
            if not res:
                continue
            out = os.path.join(self.work, "micro_%s.json" % key)
            check_run([self.micro, "--benchmark_min_time=%s" % self.args.micro_min_time,
                       "--benchmark_out=" + out, "--benchmark_out_format=json",
                       "--queries", res["queries_path"], "--db", os.path.join(DATA, db_file),
                       "--index", res["idb"], res["idx"]])
            with open(out) as f:
                data = json.load(f)
            for b in data["benchmarks"]:
                rows.append({"fixture": res["w"]["name"], "name": b["name"],
                             "time": b["real_time"], "unit": b["time_unit"],
                             "iterations": b["iterations"],
                             "items_per_second": b.get("items_per_second"),
                             "bytes_per_second": b.get("bytes_per_second"),
                             "graphs": b.get("graphs")})
        return rows

    # -- build benchmark

    def build_bench(self):
        out_json = os.path.join(self.work, "build.json")
        cmd = [sys.executable, os.path.join(REPO, "bench", "build_bench.py"), "--bin",
               self.ovindex, "--json", out_json, "--out", os.path.join(self.out, "build.md"),
               "--repeat", str(self.args.build_repeat)]
        if self.args.quick:
            cmd += ["--only", "frag1k,frag10k,frag100k,nci_brics,synth_db_10k,gen1e4,gen1e5",
                    "--no-callgrind"]
        r = run(cmd)
        if r.returncode != 0:
            self.fail("bench/build_bench.py failed (%d)" % r.returncode)
            return None
        with open(out_json) as f:
            return json.load(f)


# ---------------------------------------------------------------- plots

def make_plots(bench, build, par, out):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        bench.notes.append("matplotlib is not installed for %s: no plots (Debian: "
                           "python3-matplotlib)." % sys.executable)
        return []
    made = []
    colors = {"ovquery": "tab:blue", "nofilter": "tab:gray", "vf2": "tab:red",
              "rdkit": "tab:green", "rdkit_probe": "tab:olive"}
    res = list(bench.results.values())
    if res:
        fig, axes = plt.subplots(1, len(res), figsize=(5.2 * len(res), 4.2), squeeze=False)
        for ax, r in zip(axes[0], res):
            for m, v in r["methods"].items():
                us = sorted(v["times"]["us"])
                ys = [(i + 1) / len(us) for i in range(len(us))]
                ax.step([u / 1000 for u in us], ys, where="post", color=colors.get(m),
                        label="%s (mean %.3g ms)" % (m, v["stats"]["mean_ms"]))
            ax.set_xscale("log")
            ax.set_xlabel("time per query, ms (log)")
            ax.set_ylabel("fraction of queries")
            ax.set_title(r["w"]["name"])
            ax.grid(True, which="both", alpha=0.3)
            ax.legend(fontsize=7, loc="lower right")
        fig.suptitle("Per-query time distribution, one thread")
        fig.tight_layout()
        path = os.path.join(out, "query_times.png")
        fig.savefig(path, dpi=110)
        plt.close(fig)
        made.append(("Per-query time distribution", path))

        fig, axes = plt.subplots(1, len(res), figsize=(5.2 * len(res), 4.2), squeeze=False)
        for ax, r in zip(axes[0], res):
            for m in ("ovquery", "rdkit"):
                if m not in r["methods"]:
                    continue
                t = r["methods"][m]["times"]
                label = {"ovquery": "edge-type filter (OVquery, vf2)",
                         "rdkit": "pattern-fingerprint screen (RDKit)"}[m]
                ax.scatter(t["ans"], t["cand"], s=6, alpha=0.5, color=colors[m], label=label)
            top = max([1] + [max(v["times"]["cand"]) for v in r["methods"].values()])
            ax.plot([0, top], [0, top], color="k", lw=0.8, ls="--", label="candidates = answers")
            ax.axhline(r["graphs"], color="tab:gray", lw=0.8, ls=":",
                       label="no filter (%d graphs)" % r["graphs"])
            ax.set_xscale("symlog", linthresh=1)
            ax.set_yscale("symlog", linthresh=1)
            ax.set_xlim(left=0)
            ax.set_ylim(bottom=0, top=r["graphs"] * 2)
            ax.set_xlabel("answers per query")
            ax.set_ylabel("candidates tested per query")
            ax.set_title(r["w"]["name"])
            ax.grid(True, which="both", alpha=0.3)
            ax.legend(fontsize=7, loc="upper left")
        fig.suptitle("Candidates left by the filter against answers, per query")
        fig.tight_layout()
        path = os.path.join(out, "candidates_answers.png")
        fig.savefig(path, dpi=110)
        plt.close(fig)
        made.append(("Candidates tested against answers per query", path))

    if build and build.get("rows"):
        rows = build["rows"]
        fig, axes = plt.subplots(1, 3, figsize=(15, 4.2))
        series = (("generated (synth.py)", [r for r in rows if r["note"] == "generated"], "o-"),
                  ("fragments (frag1k/10k/100k)",
                   [r for r in rows if r["name"].startswith("frag")], "s-"))
        for label, rs, style in series:
            if not rs:
                continue
            rs = sorted(rs, key=lambda r: r["graphs"])
            g = [r["graphs"] for r in rs]
            axes[0].plot(g, [r["wall_pipe"] for r in rs], style, label=label)
            axes[1].plot(g, [r["rss_kb"] / 1024 for r in rs], style, label=label)
            axes[2].plot(g, [(r["idb"] + r["idx"]) / r["graphs"] for r in rs], style,
                         label=label)
        gen = sorted([r for r in rows if r["note"] == "generated"], key=lambda r: r["graphs"])
        if gen:
            g0, t0 = gen[0]["graphs"], gen[0]["wall_pipe"]
            xs = [r["graphs"] for r in gen]
            axes[0].plot(xs, [t0 * x / g0 for x in xs], "k:", lw=0.8, label="linear from 10^4")
        for ax, yl, logy in ((axes[0], "OVindex wall time, s", True),
                             (axes[1], "peak resident memory, MiB", True),
                             (axes[2], "index bytes per graph (.idb + .idx)", False)):
            ax.set_xscale("log")
            if logy:
                ax.set_yscale("log")
            ax.set_xlabel("database graphs")
            ax.set_ylabel(yl)
            ax.grid(True, which="both", alpha=0.3)
            ax.legend(fontsize=8)
        fig.suptitle("OVindex: build time, memory and index size against database size")
        fig.tight_layout()
        path = os.path.join(out, "build_scaling.png")
        fig.savefig(path, dpi=110)
        plt.close(fig)
        made.append(("Build time, memory and index size against database size", path))

    if par and par.get("rows"):
        rows = par["rows"]
        fig, ax = plt.subplots(figsize=(5.5, 4.2))
        base = rows[0]["wall_s"]
        ax.plot([r["threads"] for r in rows], [base / r["wall_s"] for r in rows], "o-",
                label="measured")
        ax.plot([r["threads"] for r in rows], [r["threads"] for r in rows], "k:", lw=0.8,
                label="ideal")
        ax.set_xlabel("threads (-j N)")
        ax.set_ylabel("speed-up over -j 1 (wall time of the run)")
        ax.set_title("OVquery parallel mode, %s" % par["workload"])
        ax.grid(True, alpha=0.3)
        ax.legend()
        fig.tight_layout()
        path = os.path.join(out, "parallel.png")
        fig.savefig(path, dpi=110)
        plt.close(fig)
        made.append(("OVquery parallel mode", path))
    return made


# ---------------------------------------------------------------- report

def fmt_ms(v):
    if v >= 100:
        return "%.0f" % v
    if v >= 10:
        return "%.1f" % v
    if v >= 1:
        return "%.2f" % v
    return "%.3f" % v


def fmt_secs(s):
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6)):
        if s >= scale:
            return "%.3g %s" % (s / scale, unit)
    return "%.3g ns" % (s / 1e-9)


def best_baseline(r, among=BASELINES):
    cands = [(v["stats"]["mean_ms"], m) for m, v in r["methods"].items() if m in among]
    return min(cands) if cands else (None, None)


def write_report(bench, build, par, micro, plots, started, elapsed, load0, load1, cmdline,
                 commit):
    m = machine()
    L = []
    add = L.append
    add("# Benchmark report")
    add("")
    add("Written by `bench/run_bench.sh` (`bench/run_bench.py`). Re-run with:")
    add("")
    add("```sh")
    add(cmdline)
    add("```")
    add("")
    add("- Date: %s (run took %.1f min)" % (started.strftime("%Y-%m-%d %H:%M UTC"),
                                            elapsed / 60))
    add("- Machine: %s, nproc %s, %s RAM, kernel %s" % (m["cpu"], m["nproc"], m["mem"],
                                                        m["kernel"]))
    add("- Load average at start / end: %s / %s (the machine may be shared: "
        "times are best-of-n per query)" % (load0, load1))
    add("- Commit: %s" % commit)
    add("- Build: `%s` (CMAKE_BUILD_TYPE=Release)" % os.path.relpath(bench.build, REPO))
    add("- Single thread throughout; the parallel section alone uses more.")
    add("")
    if bench.failures:
        add("## FAILED")
        add("")
        for f in bench.failures:
            add("- **%s**" % f)
        add("")

    add("## Goals")
    add("")
    add("| goal | OVquery mean | best baseline | ratio | met | best other tool (vf2, RDKit) |")
    add("|---|---:|---|---:|---|---|")
    for key, goal, need in (("frag10k_q200", "at least 10x faster than the best baseline", 10.0),
                            ("frag100k_q1000", "faster than the best baseline", 1.0)):
        r = bench.results.get(key)
        if not r or "ovquery" not in r["methods"]:
            name = next(w["name"] for w in WORKLOADS if w["key"] == key)
            add("| %s: %s | - | - | - | not run | - |" % (name, goal))
            continue
        own = r["methods"]["ovquery"]["stats"]["mean_ms"]
        bm, bname = best_baseline(r)
        tm, tname = best_baseline(r, ("vf2", "rdkit", "rdkit_probe"))
        tool = "%s, %s ms: %.2fx" % (tname, fmt_ms(tm), tm / own) if tname else "-"
        if bname is None:
            add("| %s: %s | %s ms | none ran | - | - | - |" %
                (r["w"]["name"], goal, fmt_ms(own)))
            continue
        ratio = bm / own
        ok = ratio >= need if need > 1 else ratio > need
        add("| %s: %s | %s ms | %s, %s ms | %.2fx | %s | %s |" %
            (r["w"]["name"], goal, fmt_ms(own), bname, fmt_ms(bm), ratio,
             "yes" if ok else "**no**", tool))
    add("")
    add("Ratio = mean time per query of the best baseline / that of OVquery, both on one "
        "thread (per-query means; totals give the same ratio). The baselines are the four "
        "other methods below, the containment test without filter among them; the last "
        "column leaves that one out.")
    add("")

    add("## Query time per workload")
    add("")
    add("Each method is timed query by query, from the query in the method's own parsed "
        "form to its complete answer; the query text is read and parsed before the clock "
        "starts, the database side is prepared once (OVquery: index load; vf2: graphs "
        "converted to Boost graphs with their VF2 vertex order; RDKit: molecules and pattern "
        "fingerprints) and that set-up is listed separately. Per query the best of n runs is "
        "kept (n in the heading). *candidates* counts the containment tests (own test, "
        "`vf2_subgraph_mono` or `HasSubstructMatch`) per query, *answers* the graphs found.")
    add("")
    for r in bench.results.values():
        w = r["w"]
        add("### %s (%d graphs, %d queries, best of %d)" % (w["name"], r["graphs"],
                                                            r["queries"], r["repeat"]))
        add("")
        own = r["methods"].get("ovquery", {}).get("stats", {}).get("mean_ms")
        add("| method | mean ms | p50 ms | p99 ms | max ms | total s | candidates/query | "
            "answers/query | answers = OVquery | mean / OVquery |")
        add("|---|---:|---:|---:|---:|---:|---:|---:|---|---:|")
        for mkey, v in r["methods"].items():
            s = v["stats"]
            add("| %s | %s | %s | %s | %s | %.2f | %.1f | %.2f | %s | %s |" %
                (METHODS[mkey], fmt_ms(s["mean_ms"]), fmt_ms(s["p50_ms"]), fmt_ms(s["p99_ms"]),
                 fmt_ms(s["max_ms"]), s["total_s"], s["cand"], s["ans"],
                 "yes" if v["same"] else "**no**",
                 "%.2fx" % (s["mean_ms"] / own) if own else "-"))
        add("")
        p = r["program"]
        parse = r["methods"].get("ovquery", {}).get("info", {}).get("parse_s")
        add("- OVquery program end to end (index load, parse, loop, answer file): %.3f s wall; "
            "its own query-loop clock (`vldb Time`, parsing included): %s s%s." %
            (p["wall_s"], "%.3f" % p["loop_s"] if p["loop_s"] is not None else "-",
             "; parsing all queries alone: %.1f ms" % (parse * 1000) if parse else ""))
        setup = ["OVindex %.2f s" % r["index_s"]]
        if "vf2" in r["methods"] and "prep_s" in r["methods"]["vf2"]["info"]:
            setup.append("Boost graphs %.2f s" % r["methods"]["vf2"]["info"]["prep_s"])
        if "rdkit" in r["methods"]:
            i = r["methods"]["rdkit"]["info"]
            setup.append("RDKit molecules %.2f s + pattern fingerprints %.2f s + word arrays "
                         "%.2f s" % (i["mols_s"], i["fingerprints_s"], i["fp_words_s"]))
        add("- Set-up of the database side: " + "; ".join(setup) + ".")
        for c in r["checks"]:
            add("- " + c + ".")
        if w["offset"] and any(k in r["methods"] for k in ("rdkit", "rdkit_probe")):
            add("- RDKit sees these graphs with every vertex and edge label raised by %d (label "
                "0 would be its wildcard atom and an unspecified bond); its pattern "
                "fingerprint is made for molecules and screens little here." % w["offset"])
        diff_lines = rdkit_diffs(r)
        for d in diff_lines:
            add("- " + d)
        add("")

    if plots:
        add("## Plots")
        add("")
        for title, path in plots:
            add("### %s" % title)
            add("")
            add("![%s](%s)" % (title, os.path.relpath(path, bench.out)))
            add("")

    add("## OVindex build")
    add("")
    if build and build.get("rows"):
        add("From `bench/build_bench.py` (full table and goals in [build.md](build.md)); "
            "median of %d runs per database." % build["repeat"])
        add("")
        add("| database | graphs | edges/graph | wall s | peak RSS MiB | net memory B/graph | "
            ".idb B/graph | .idx B/graph | writer % |")
        add("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
        for row in build["rows"]:
            g = row["graphs"]
            add("| %s | %d | %.1f | %.3f | %.1f | %d | %d | %d | %.1f |" %
                (row["name"], g, row["edges"] / g, row["wall_pipe"], row["rss_kb"] / 1024,
                 row["net_per_graph"], row["idb"] / g, row["idx"] / g, row["writer_share"]))
        gen = {row["name"]: row for row in build["rows"]}
        steps = [(a, b) for a, b in (("gen1e4", "gen1e5"), ("gen1e5", "gen1e6"))
                 if a in gen and b in gen]
        if steps:
            add("")
            add("Time for 10x the graphs: " + ", ".join(
                "%s -> %s %.1fx" % (a, b, gen[b]["wall_pipe"] / gen[a]["wall_pipe"])
                for a, b in steps) + ".")
    else:
        add("Not run.")
    add("")

    add("## Micro-benchmarks (Google Benchmark)")
    add("")
    if micro:
        add("`ovquery_micro`: the parser over the query and database texts held in memory; "
            "the posting-list edge-type filter `ovtest::postingListFilter` (tests/posting_list_filter.h) for one query, posting lists applied "
            "to a reset candidate array (the filter the vf2 baseline runs; OVquery's own loop "
            "takes its candidates from groups of the query's edge types instead); and the "
            "containment test `ContainmentTest::contains` from the graph record on the "
            "candidate pairs the filter leaves for the first 50 queries, split by outcome.")
        add("")
        add("| fixture | benchmark | time per iteration | per item | throughput |")
        add("|---|---|---:|---:|---:|")
        for b in micro:
            per_item = "-"
            if b["items_per_second"]:
                per_item = "%.3g us" % (1e6 / b["items_per_second"])
            thr = []
            if b["bytes_per_second"]:
                thr.append("%.0f MB/s" % (b["bytes_per_second"] / 1e6))
            if b["items_per_second"]:
                thr.append("%.3g items/s" % b["items_per_second"])
            secs = b["time"] * {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b["unit"]]
            add("| %s | %s | %s | %s | %s |" % (b["fixture"], b["name"], fmt_secs(secs),
                                                 per_item, ", ".join(thr)))
    else:
        add("Not run (%s)." % ("no ovquery_micro in the build" if not bench.have_micro
                              else "no workload"))
    add("")

    add("## Parallel mode")
    add("")
    if par is None:
        add("Not run: no workload.")
    elif not par["available"]:
        add("This OVquery has no parallel mode: `-j 1` was tried before and after the four "
            "arguments and did not give the answers of the plain run. The section fills in "
            "by itself once `OVquery -j N` exists.")
    else:
        add("`OVquery %s` on %s, wall time of the whole run (index load included), best of "
            "%d; answers compared with the single-threaded run." %
            (par["form"], par["workload"], max(1, bench.args.repeat_large)))
        add("")
        add("| threads | wall s | speed-up | answers identical |")
        add("|---:|---:|---:|---|")
        add("| (no -j) | %.3f | - | - |" % par["plain_s"])
        base = par["rows"][0]["wall_s"]
        for row in par["rows"]:
            add("| %d | %.3f | %.2fx | %s |" % (row["threads"], row["wall_s"],
                                               base / row["wall_s"],
                                               "yes" if row["same"] else "**no**"))
    add("")

    if bench.notes:
        add("## Not measured")
        add("")
        for n in bench.notes:
            add("- " + n)
        add("")
    path = os.path.join(bench.out, "report.md")
    with open(path, "w") as f:
        f.write("\n".join(L) + "\n")
    return path


def rdkit_diffs(r):
    out = []
    first = None
    for key in ("rdkit", "rdkit_probe"):
        v = r["methods"].get(key)
        if not v:
            continue
        info = v["info"]
        c = info.get("compare")
        label = "RDKit (%s screen)" % info["screen"]
        if info.get("label_offset"):
            label += ", labels + %d" % info["label_offset"]
        if v["same"] or not c:
            out.append("%s: answers identical to OVquery's." % label)
            continue
        if first is not None and first == (c, v["times"]["ans"]):
            out.append("%s: the same answers as the words screen." % label)
            continue
        first = (c, v["times"]["ans"])
        s = ("%s: answers differ from OVquery's: %d pairs missing, %d extra (of %d answers)" %
             (label, c["missing"], c["extra"], sum(v["times"]["ans"]) + c["missing"] -
              c["extra"]))
        why = []
        if c["missing_by_screen"]:
            why.append("%d missed by the fingerprint screen (HasSubstructMatch alone finds "
                       "them)" % c["missing_by_screen"])
        if c["missing_by_matcher"]:
            why.append("%d not matched by HasSubstructMatch itself, and for %d of these "
                       "every mapping that RDKit finds on the same molecules built without "
                       "ring information puts some graph atom onto a query atom that lies in "
                       "fewer rings: once rings are perceived RDKit's atom match requires a "
                       "pattern atom to lie in no more rings than its image, and "
                       "FastFindRings counts rings per atom differently in the small graph "
                       "and in the larger query (RDKit semantics, not a different subgraph "
                       "relation)" %
                       (c["missing_by_matcher"], c["matcher_missing_found_without_rings"]))
        if c["extra"]:
            why.append("%d extra pairs (RDKit matches where the exact answers have none)" %
                       c["extra"])
        if why:
            s += ": " + "; ".join(why)
        if c["examples"]:
            ex = c["examples"][0]
            s += " (e.g. query %d, graph %d%s)" % (ex["query"], ex["graph"],
                                                   ", `%s`" % ex["smiles"]
                                                   if ex.get("smiles") else "")
        out.append(s + ".")
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", required=True, help="release build directory")
    ap.add_argument("--work", help="scratch directory (default BUILD/bench-run)")
    ap.add_argument("--out-dir", default=os.path.join(REPO, "bench", "results"))
    ap.add_argument("--repeat", type=int, default=3,
                    help="runs per method on the 10k workloads (best per query kept)")
    ap.add_argument("--repeat-large", type=int, default=2,
                    help="runs per method on frag100k x q1000")
    ap.add_argument("--build-repeat", type=int, default=3, help="OVindex runs per database")
    ap.add_argument("--micro-min-time", default="0.3", help="seconds per micro-benchmark")
    ap.add_argument("--quick", action="store_true",
                    help="one run everywhere, no 10^6 build and no callgrind (for trying out)")
    ap.add_argument("--skip-build-bench", action="store_true")
    ap.add_argument("--only", default="", help="comma-separated workload keys (" +
                    ", ".join(w["key"] for w in WORKLOADS) + ")")
    args = ap.parse_args()
    if args.quick:
        args.repeat = args.repeat_large = args.build_repeat = 1
        args.micro_min_time = "0.1"

    if not os.path.isdir(DATA):
        sys.exit("shared data not found at %s: the benchmark needs it; nothing was run" % DATA)
    started = datetime.datetime.now(datetime.timezone.utc)
    commit = commit_line()  # before the run rewrites the committed results
    t0 = time.monotonic()
    load0 = loadavg()
    bench = Bench(args)
    only = set(filter(None, args.only.split(",")))
    for w in WORKLOADS:
        if not only or w["key"] in only:
            bench.workload(w)
    par = bench.parallel()
    micro = bench.micro_benchmarks()
    build = None if args.skip_build_bench else bench.build_bench()
    plots = make_plots(bench, build, par, bench.out)
    load1 = loadavg()
    cmd = os.environ.get("OV_BENCH_COMMAND") or "bash bench/run_bench.sh"
    path = write_report(bench, build, par, micro, plots, started, time.monotonic() - t0, load0,
                        load1, cmd, commit)
    log("wrote %s" % os.path.relpath(path, REPO))
    if bench.failures:
        print("\nBENCHMARK FAILED:\n  " + "\n  ".join(bench.failures), file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
