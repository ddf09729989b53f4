"""The command lines of the programs, tools and scripts behave alike: --help
prints the usage on standard output, exits 0 and runs nothing; a benchmark
run writes its reports under the build directory and leaves the committed
results as they are."""

import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("OV_BUILD_DIR", "")
PY = "/usr/bin/python3"


def program(name):
    return os.path.join(BUILD, name)


def bench(name):
    return os.path.join(REPO, "bench", name)


# (name, command line); every one must print usage and run nothing.
HELP_CASES = [
    ("OVindex", [program("OVindex"), "--help"]),
    ("OVindex, --help after the paths", [program("OVindex"), "3", "db.txt", "a.idb", "a.idx",
                                         "--help"]),
    ("OVquery", [program("OVquery"), "--help"]),
    ("OVquery, --help after the paths", [program("OVquery"), "a.idb", "a.idx", "q.txt", "q.ans",
                                         "--help"]),
    ("OVanswers", [program("OVanswers"), "--help"]),
    ("OVinspect", [program("OVinspect"), "--help"]),
    ("ovsearch.dask", [PY, "-m", "ovsearch.dask", "--help"]),
    ("ovsearch.dask screen", [PY, "-m", "ovsearch.dask", "screen", "--help"]),
    ("ovsearch.dask build", [PY, "-m", "ovsearch.dask", "build", "--help"]),
    ("run_bench.sh", ["bash", bench("run_bench.sh"), "--help"]),
    ("run_bench.sh, --help after --quick", ["bash", bench("run_bench.sh"), "--quick", "--help"]),
    ("run_query_bench.sh", ["bash", bench("run_query_bench.sh"), "--help"]),
    ("run_example.sh", ["bash", os.path.join(REPO, "tools", "run_example.sh"), "--help"]),
] + [("bench/" + s, [PY, bench(s), "--help"]) for s in (
    "run_bench.py", "accel_bench.py", "build_bench.py", "load_bench.py", "dask_bench.py",
    "python_bench.py", "rdkit_baseline.py", "gen_graphs.py", "nci_workload.py")]


def tree_state(top):
    """Path -> digest of every file under top."""
    state = {}
    for root, _, files in os.walk(top):
        for f in files:
            p = os.path.join(root, f)
            with open(p, "rb") as fh:
                state[os.path.relpath(p, top)] = hashlib.sha1(fh.read()).hexdigest()
    return state


def git_status():
    """The repository's status lines, or None outside a git checkout."""
    try:
        r = subprocess.run(["git", "-C", REPO, "status", "--porcelain", "--untracked-files=all"],
                           capture_output=True, text=True, timeout=60)
    except OSError:
        return None
    return r.stdout if r.returncode == 0 else None


class Commands(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ov_cli_test_")
        self.env = dict(os.environ, BUILD_DIR=os.path.join(self.dir, "build"),
                        OUT=os.path.join(self.dir, "out"), OUT_DIR=os.path.join(self.dir, "out"),
                        PYTHONPATH=os.path.join(BUILD, "python"), PYTHONDONTWRITEBYTECODE="1")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def test_help_prints_usage_and_runs_nothing(self):
        results = tree_state(os.path.join(REPO, "bench", "results"))
        status = git_status()
        package = os.path.isdir(os.path.join(BUILD, "python", "ovsearch"))
        for name, args in HELP_CASES:
            if "ovsearch.dask" in args and not package:
                continue  # a build without the Python package
            with self.subTest(name):
                r = subprocess.run(args, cwd=self.dir, env=self.env, capture_output=True,
                                   text=True, timeout=120)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertTrue(r.stdout.startswith("usage: "), r.stdout[:200])
                self.assertEqual(r.stderr, "")
                self.assertEqual(os.listdir(self.dir), [])
        self.assertEqual(tree_state(os.path.join(REPO, "bench", "results")), results)
        self.assertEqual(git_status(), status)

    def test_ovindex_help_names_its_options_as_ovquery_does(self):
        out = {p: subprocess.run([program(p), "--help"], capture_output=True, text=True).stdout
               for p in ("OVindex", "OVquery")}
        for p, text in out.items():
            usage = text.splitlines()[0]
            for option in ("[-j N]", "[--accel FILE]"):
                self.assertIn(option, usage, p)
            for option in ("--quiet", "-jN"):
                self.assertIn(option, text, p)

    def test_run_example_is_quiet(self):
        r = subprocess.run(["bash", os.path.join(REPO, "tools", "run_example.sh")], cwd=self.dir,
                           env=dict(self.env, BUILD_DIR=BUILD), capture_output=True, text=True,
                           timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stdout.startswith(
            "Answers (query number: contained database graphs):\n0: "), r.stdout[:200])
        for noise in ("vldb", "All mem freed", "QGnodeNum", "Total # of Graphs"):
            self.assertNotIn(noise, r.stdout)
        self.assertIn("\nIndex (OVinspect):\n", r.stdout)
        self.assertEqual(r.stderr, "")


class BenchmarkResults(unittest.TestCase):
    """The parts of bench/run_bench.sh that write reports, on the smallest
    workload and on a build directory of links to the tested programs."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ov_bench_results_test_")
        self.build = os.path.join(self.dir, "build")
        os.makedirs(os.path.join(self.build, "bench"))
        for name in ("OVindex", "OVquery", "python"):
            os.symlink(program(name), os.path.join(self.build, name))
        for name in ("ovquery_bench", "ovquery_micro"):
            if os.path.exists(program(os.path.join("bench", name))):
                os.symlink(program(os.path.join("bench", name)),
                           os.path.join(self.build, "bench", name))

    def tearDown(self):
        shutil.rmtree(self.dir)

    def test_reports_go_to_the_build_directory(self):
        if not os.path.exists(os.path.join(self.build, "bench", "ovquery_bench")):
            self.skipTest("no ovquery_bench in this build")
        results = tree_state(os.path.join(REPO, "bench", "results"))
        status = git_status()
        env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
        runs = [[PY, bench("run_bench.py"), "--build", self.build, "--quick", "--only",
                 "gen10k_planted200", "--skip-build-bench", "--micro-min-time", "0.01"],
                [PY, bench("build_bench.py"), "--bin", os.path.join(self.build, "OVindex"),
                 "--only", "gen1e4", "--repeat", "1", "--no-callgrind",
                 "--cache", os.path.join(self.dir, "cache")]]
        for args in runs:
            r = subprocess.run(args, cwd=self.dir, env=env, capture_output=True, text=True,
                               timeout=600)
            self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        written = os.listdir(os.path.join(self.build, "bench-results"))
        # The Python figures need the shared data beside the clone.
        shared = os.path.exists(os.path.join(REPO, os.pardir, "shared", "data", "frag100k.db.txt"))
        for name in ("report.md", "build.md") + (("python.md",) if shared else ()):
            self.assertIn(name, written)
        self.assertEqual(tree_state(os.path.join(REPO, "bench", "results")), results)
        self.assertEqual(git_status(), status)

    def test_update_results_and_out_dir_exclude_each_other(self):
        for script in ("run_bench.py", "accel_bench.py"):
            with self.subTest(script):
                r = subprocess.run([PY, bench(script), "--build", self.build, "--update-results",
                                    "--out-dir", self.dir], capture_output=True, text=True)
                self.assertEqual(r.returncode, 2)
                self.assertIn("--update-results", r.stderr)


if __name__ == "__main__":
    if not BUILD:
        sys.exit("OV_BUILD_DIR is not set (run through ctest)")
    unittest.main()
