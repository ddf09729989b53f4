"""The benchmark's workload generator: valid, connected, simple graph text,
the same graphs whatever the number of jobs or the size asked for, and
queries that hold every graph planted in them, as OVquery answers."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tools_support as ts  # noqa: E402

GEN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench", "gen_graphs.py")
OVINDEX = os.environ.get("OVINDEX_BIN", "")
OVQUERY = os.environ.get("OVQUERY_BIN", "")


def connected(n, edges):
    adj = {v: set() for v in range(n)}
    for u, v, _ in edges:
        adj[u].add(v)
        adj[v].add(u)
    seen, stack = {0}, [0]
    while stack:
        for w in adj[stack.pop()] - seen:
            seen.add(w)
            stack.append(w)
    return len(seen) == n


class Generator(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ovgen_test_")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def path(self, name):
        return os.path.join(self.dir, name)

    def gen(self, *args):
        r = ts.run([sys.executable, GEN] + list(args))
        self.assertEqual(r.returncode, 0, r.stderr)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def test_database_graphs_are_valid_and_a_prefix_of_larger_ones(self):
        # 45,000 graphs span three chunks of the generator's jobs.
        self.gen("db", "--graphs", "45000", "--jobs", "3", "--out", self.path("big.txt"))
        self.gen("db", "--graphs", "300", "--out", self.path("small.txt"))
        small, big = self.read("small.txt"), self.read("big.txt")
        self.assertEqual(big[:len(small)], small)
        self.gen("db", "--graphs", "45000", "--out", self.path("serial.txt"))
        self.assertEqual(self.read("serial.txt"), big)
        # Each graph drawn anew, not a chunk repeated.
        bodies = [b.split(b"\n", 1)[1] for b in big.split(b"t # ")[1:]]
        self.assertEqual(len(bodies), 45000)
        self.assertGreater(len(set(bodies)), 44000)

        graphs = ts.read_graph_text(self.path("small.txt"))
        self.assertEqual(len(graphs), 300)
        edge_counts = []
        for k, (labels, edges) in enumerate(graphs):
            with self.subTest(graph=k):
                pairs = [frozenset((u, v)) for u, v, _ in edges]
                self.assertEqual(len(set(pairs)), len(pairs), "repeated edge")
                self.assertTrue(all(len(p) == 2 for p in pairs), "self-loop")
                self.assertTrue(connected(len(labels), edges))
                self.assertTrue(all(0 <= lb < 20 for lb in labels))
                self.assertTrue(all(0 <= e[2] < 4 for e in edges))
                edge_counts.append(len(edges))
        self.assertTrue(5 <= min(edge_counts) and max(edge_counts) <= 15)
        self.assertAlmostEqual(sum(edge_counts) / len(edge_counts), 10, delta=0.5)

    def test_planted_graphs_are_answered(self):
        self.gen("db", "--graphs", "2000", "--out", self.path("db.txt"))
        self.gen("queries", "--db", self.path("db.txt"), "--count", "50", "--planted-out",
                 self.path("planted.tsv"), "--out", self.path("q.txt"))
        queries = ts.read_graph_text(self.path("q.txt"))
        self.assertEqual(len(queries), 50)
        for labels, edges in queries:
            self.assertTrue(connected(len(labels), edges))
        for tool in (OVINDEX, OVQUERY):
            self.assertTrue(os.access(tool, os.X_OK), tool)
        for cmd in ([OVINDEX, "2000", self.path("db.txt"), self.path("db.idb"),
                     self.path("db.idx")],
                    [OVQUERY, self.path("db.idb"), self.path("db.idx"), self.path("q.txt"),
                     self.path("q.ans")]):
            r = subprocess.run(cmd, capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        sys.path.insert(0, os.path.dirname(GEN))
        from answer_file import read_answers
        answers = read_answers(self.path("q.ans"))
        with open(self.path("planted.tsv")) as f:
            planted = [line.rstrip("\n").split("\t") for line in f]
        self.assertEqual([int(p[0]) for p in planted], list(range(50)))
        for (q, ids), got in zip(planted, answers):
            with self.subTest(query=q):
                want = [int(g) for g in ids.split()]
                self.assertTrue(3 <= len(want) <= 6)
                self.assertLessEqual(set(want), set(got))


if __name__ == "__main__":
    unittest.main()
