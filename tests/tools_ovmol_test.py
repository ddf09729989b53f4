"""The molecule converter: SMILES and SDF samples to graph text and the side
file, skipped records, limits, graph text back to molecules, failures."""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tools_support as ts  # noqa: E402

ts.require_rdkit()

SMI = os.path.join(ts.DATA, "ovmol_sample.smi")
SDF = os.path.join(ts.DATA, "ovmol_sample.sdf")


def ring(labels):
    n = len(labels)
    return [(i, (i + 1) % n, 4) for i in range(n)]


# Per graph: name, side-file SMILES, vertex labels in atom order, edges.
SMILES_GRAPHS = [
    ("benzene", "c1ccccc1", [6] * 6, ring([6] * 6)),
    ("aspirin", "CC(=O)Oc1ccccc1C(=O)O", [6, 6, 8, 8, 6, 6, 6, 6, 6, 6, 6, 8, 8],
     [(0, 1, 1), (1, 2, 2), (1, 3, 1), (3, 4, 1), (4, 5, 4), (5, 6, 4), (6, 7, 4), (7, 8, 4),
      (8, 9, 4), (9, 4, 4), (9, 10, 1), (10, 11, 2), (10, 12, 1)]),
    # The sodium ion is the smaller piece; the charge is not part of the graph.
    ("sodium acetate", "CC(=O)[O-]", [6, 6, 8, 8], [(0, 1, 1), (1, 2, 2), (1, 3, 1)]),
    ("methanol, hydrogens written out", "CO", [8, 6], [(0, 1, 1)]),
    ("trifluoromethylphenol salt", "Oc1ccc(C(F)(F)F)cc1", [8, 6, 6, 6, 6, 6, 6, 6, 9, 9, 9],
     [(0, 1, 1), (1, 2, 4), (2, 3, 4), (3, 4, 4), (4, 5, 4), (5, 6, 4), (6, 1, 4), (4, 7, 1),
      (7, 8, 1), (7, 9, 1), (7, 10, 1)]),
    ("pyrrole", "c1cc[nH]c1", [6, 6, 6, 7, 6], ring([6, 6, 6, 7, 6])),
    # A record without a name is named after its file and line.
    ("ovmol_sample.smi:12", "CC#N", [6, 6, 7], [(0, 1, 1), (1, 2, 3)]),
]
SMILES_SKIPPED = [(5, "invalid SMILES"), (6, "a single heavy atom"), (11, "cannot sanitize")]

SDF_GRAPHS = [
    # Kekulé bonds in the file become aromatic after perception.
    ("benzene", "c1ccccc1", [6] * 6, ring([6] * 6)),
    ("ethanol with water", "CCO", [6, 6, 8], [(0, 1, 1), (1, 2, 1)]),
    ("methylamine with hydrogens", "CN", [6, 7], [(0, 1, 1)]),
    # The last record has no $$$$ line.
    ("pyridine", "c1ccncc1", [6, 6, 6, 7, 6, 6], ring([6] * 6)),
]
SDF_SKIPPED = [(53, "cannot sanitize"), (70, "invalid mol block")]

DEFAULT_LABELLING = "bonds=aromatic charges=no hydrogens=no"

GRAPH_LINE = re.compile(r"t # \d+|v \d+ \d+|e \d+ \d+ \d+")


class Converter(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ovmol_test_")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, text):
        with open(self.path(name), "w") as f:
            f.write(text)
        return self.path(name)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read().decode()

    def check_sample(self, source, expected, skipped):
        r = ts.ovmol("graphs", source, self.path("g.txt"))
        self.assertEqual(r.returncode, 0, r.stderr)
        text = self.read("g.txt")
        # The exact text format: one line feed per line, none missing at the
        # end, no blank line, headers numbered by position.
        self.assertTrue(text.endswith("\n") and "\r" not in text and "\n\n" not in text)
        lines = text[:-1].split("\n")
        self.assertTrue(all(GRAPH_LINE.fullmatch(line) for line in lines))
        headers = [line for line in lines if line.startswith("t")]
        self.assertEqual(headers, ["t # %d" % i for i in range(len(expected))])

        graphs = ts.read_graph_text(self.path("g.txt"))
        self.assertEqual(len(graphs), len(expected))
        for position, ((labels, edges), (name, _, want_labels, want_edges)) in enumerate(
                zip(graphs, expected)):
            with self.subTest(graph=position, name=name):
                self.assertEqual(labels, want_labels)
                self.assertEqual(ts.edge_set(edges), ts.edge_set(want_edges))

        side = self.read("g.tsv")
        self.assertEqual(side, "".join("%d\t%s\t%s\t%s\n" % (i, name, smiles, DEFAULT_LABELLING)
                                       for i, (name, smiles, _, _) in enumerate(expected)))

        reports = [line for line in r.stderr.splitlines() if ": skipped: " in line]
        self.assertEqual(len(reports), len(skipped), r.stderr)
        for report, (line, reason) in zip(reports, skipped):
            self.assertTrue(report.startswith("%s:%d: skipped: %s" % (source, line, reason)),
                            report)
        self.assertIn("%d graphs written to %s" % (len(expected), self.path("g.txt")), r.stderr)

    def test_labelling_options(self):
        # Per case: options, SMILES, vertex labels, edges, the side file's labelling.
        kekule_benzene = [(0, 1, 2), (1, 2, 1), (2, 3, 2), (3, 4, 1), (4, 5, 2), (5, 0, 1)]
        cases = [
            ([], "c1ccccc1", [6] * 6, ring([6] * 6), DEFAULT_LABELLING),
            (["--bonds", "kekule"], "c1ccccc1", [6] * 6, kekule_benzene,
             "bonds=kekule charges=no hydrogens=no"),
            # Carboxylate O- is 8 + 200 * 2, N+ 7 + 200 * 1; neutral atoms keep their number.
            (["--charges"], "CC(=O)[O-]", [6, 6, 8, 408], [(0, 1, 1), (1, 2, 2), (1, 3, 1)],
             "bonds=aromatic charges=yes hydrogens=no"),
            (["--charges"], "C[N+](C)(C)C", [6, 207, 6, 6, 6],
             [(0, 1, 1), (1, 2, 1), (1, 3, 1), (1, 4, 1)], "bonds=aromatic charges=yes hydrogens=no"),
            (["--charges"], "CC(=O)O", [6, 6, 8, 8], [(0, 1, 1), (1, 2, 2), (1, 3, 1)],
             "bonds=aromatic charges=yes hydrogens=no"),
            (["--hydrogens"], "CO", [6, 8, 1, 1, 1, 1],
             [(0, 1, 1), (0, 2, 1), (0, 3, 1), (0, 4, 1), (1, 5, 1)],
             "bonds=aromatic charges=no hydrogens=yes"),
            # A single heavy atom is a graph once its hydrogens are vertices.
            (["--hydrogens", "--bonds", "kekule", "--charges"], "[NH4+]", [207, 1, 1, 1, 1],
             [(0, 1, 1), (0, 2, 1), (0, 3, 1), (0, 4, 1)],
             "bonds=kekule charges=yes hydrogens=yes"),
        ]
        for options, smiles, labels, edges, labelling in cases:
            with self.subTest(options=options, smiles=smiles):
                r = ts.ovmol("graphs", *options, self.write("m.smi", smiles + " m\n"),
                             self.path("g.txt"))
                self.assertEqual(r.returncode, 0, r.stderr)
                [(got_labels, got_edges)] = ts.read_graph_text(self.path("g.txt"))
                self.assertEqual(got_labels, labels)
                self.assertEqual(ts.edge_set(got_edges), ts.edge_set(edges))
                self.assertEqual(self.read("g.tsv").rstrip("\n").split("\t")[3], labelling)

    def test_charges_come_back_as_charges(self):
        r = ts.ovmol("graphs", "--charges", self.write("m.smi", "CC(=O)[O-].[Na+] acetate\n"),
                     self.path("g.txt"))
        self.assertEqual(r.returncode, 0, r.stderr)
        for names in ([], ["--names", self.path("g.tsv")]):
            with self.subTest(names=names):
                # The side file says how the labels were made; without it --charges does.
                args = names or ["--charges"]
                r = ts.ovmol("smiles", *args, self.path("g.txt"), self.path("back.smi"))
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(self.read("back.smi").split()[0], "CC(=O)[O-]")
        r = ts.ovmol("smiles", self.path("g.txt"), self.path("plain.smi"))
        self.assertEqual(r.returncode, 1)
        self.assertIn("g.txt:5: vertex label 408 is not an atomic number", r.stderr)

    def test_side_file_labelling_is_checked(self):
        g = self.write("g.txt", "t # 0\nv 0 6\nv 1 8\ne 0 1 1\nt # 1\nv 0 6\nv 1 6\ne 0 1 1\n")
        cases = [
            ("0\ta\tCO\tbonds=round charges=no hydrogens=no\n1\tb\tCC\n",
             "side.tsv:1: labelling \"bonds=round charges=no hydrogens=no\" is not of the form"),
            ("0\ta\tCO\n1\tb\tCC\tbonds=kekule charges=no hydrogens=no\n",
             "side.tsv:2: labelling \"bonds=kekule charges=no hydrogens=no\" differs from that "
             "of line 1"),
            ("0\ta\tCO\tbonds=aromatic charges=no hydrogens=no\n1\tb\tCC\tx\ty\n",
             "side.tsv:2: expected position 1<TAB>name<TAB>smiles[<TAB>labelling]"),
        ]
        for text, message in cases:
            with self.subTest(message=message):
                r = ts.ovmol("smiles", "--names", self.write("side.tsv", text), g,
                             self.path("o.smi"))
                self.assertEqual(r.returncode, 1)
                self.assertIn(message, r.stderr)
                self.assertEqual(r.stderr.count("\n"), 1, r.stderr)
        r = ts.ovmol("smiles", "--charges", "--names", self.write("side.tsv", "0\ta\tCO\n"
                                                                  "1\tb\tCC\n"), g,
                     self.path("o.smi"))
        self.assertEqual(r.returncode, 1)
        self.assertIn("records charges=no, but --charges was given", r.stderr)

    def test_strict_stops_at_the_first_record_it_cannot_convert(self):
        r = ts.ovmol("graphs", "--strict", SMI, self.path("g.txt"))
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, "ovmol.py: %s:5: invalid SMILES" % SMI +
                         r.stderr[len("ovmol.py: %s:5: invalid SMILES" % SMI):])
        self.assertTrue(r.stderr.endswith(" (--strict: nothing written)\n"), r.stderr)
        self.assertEqual(r.stderr.count("\n"), 1, r.stderr)
        self.assertEqual(os.listdir(self.dir), [])

    def test_interrupt_gives_one_line(self):
        big = self.write("big.smi", "CC(=O)Oc1ccccc1C(=O)O a\n" * 200000)
        p = subprocess.Popen([sys.executable, ts.OVMOL, "graphs", big, self.path("g.txt")],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        time.sleep(1.5)
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=60)
        self.assertEqual((p.returncode, out, err), (1, "", "ovmol.py: interrupted\n"))
        self.assertEqual(os.listdir(self.dir), ["big.smi"])

    def test_smiles_sample(self):
        self.check_sample(SMI, SMILES_GRAPHS, SMILES_SKIPPED)

    def test_sdf_sample(self):
        self.check_sample(SDF, SDF_GRAPHS, SDF_SKIPPED)

    def test_format_option_and_side_file_option(self):
        sdf_named_smi = self.path("records.smi")
        shutil.copy(SDF, sdf_named_smi)
        r = ts.ovmol("graphs", "--format", "sdf", "--names", self.path("side.tsv"),
                     sdf_named_smi, self.path("g"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(len(ts.read_graph_text(self.path("g"))), len(SDF_GRAPHS))
        self.assertEqual(len(self.read("side.tsv").splitlines()), len(SDF_GRAPHS))

    def test_database_limits_apply_unless_queries(self):
        # A chain of 1,030 carbons is over the database limit of 1,025 vertices.
        chain = self.write("chain.smi", "C" * 1030 + " chain\nCC ethane\n")
        r = ts.ovmol("graphs", chain, self.path("db.txt"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("chain.smi:1: skipped: 1030 heavy atoms and 1029 bonds exceed the limits "
                      "of 1025 vertices and 1024 edges", r.stderr)
        self.assertEqual([len(g[0]) for g in ts.read_graph_text(self.path("db.txt"))], [2])
        r = ts.ovmol("graphs", "--queries", chain, self.path("q.txt"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual([len(g[0]) for g in ts.read_graph_text(self.path("q.txt"))], [1030, 2])

    def test_back_to_molecules_gives_the_same_graphs(self):
        for source in (SMI, SDF):
            for command, ext in (("smiles", "smi"), ("sdf", "sdf")):
                with self.subTest(source=os.path.basename(source), command=command):
                    self.assertEqual(ts.ovmol("graphs", source, self.path("a.txt")).returncode, 0)
                    r = ts.ovmol(command, "--names", self.path("a.tsv"), self.path("a.txt"),
                                 self.path("back." + ext))
                    self.assertEqual(r.returncode, 0, r.stderr)
                    # Every sample molecule, pyrrole's [nH] included, sanitizes again.
                    self.assertNotIn("unsanitized", r.stderr)
                    r = ts.ovmol("graphs", self.path("back." + ext), self.path("b.txt"))
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertNotIn(": skipped: ", r.stderr)
                    a = ts.read_graph_text(self.path("a.txt"))
                    b = ts.read_graph_text(self.path("b.txt"))
                    self.assertEqual(len(a), len(b))
                    for i, (ga, gb) in enumerate(zip(a, b)):
                        self.assertTrue(ts.same_graph(ga, gb), "graph %d" % i)
                    names = [line.split("\t")[1] for line in self.read("a.tsv").splitlines()]
                    self.assertEqual([line.split("\t")[1] for line in
                                      self.read("b.tsv").splitlines()], names)

    def test_graph_that_cannot_be_kekulized_is_written_unsanitized(self):
        # Five aromatic carbons: no hydrogen placement makes this a molecule.
        g = self.write("g.txt", "t # 0\n" + "".join("v %d 6\n" % i for i in range(5)) +
                       "".join("e %d %d 4\n" % (i, (i + 1) % 5) for i in range(5)))
        r = ts.ovmol("smiles", g, self.path("out.smi"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("g.txt:1: note: graph 0 written unsanitized", r.stderr)
        self.assertEqual(self.read("out.smi"), "c1cccc1 0\n")

    def test_bad_graph_text_is_rejected_with_file_and_line(self):
        header, ok = "t # 0\nv 0 6\nv 1 8\n", "e 0 1 1\n"
        cases = [
            ("no final line feed", header + "e 0 1 1", "g.txt: the last line has no line feed"),
            ("carriage return", header.replace("v 1 8\n", "v 1 8\r\n") + ok,
             "g.txt:3: carriage return"),
            ("blank line", header + "\n" + ok, "g.txt:4: expected t # <id>"),
            ("two blanks", "t # 0\nv 0  6\n", "g.txt:2: expected unsigned numbers"),
            ("edge before vertices", "t # 0\ne 0 1 1\n", "g.txt:2: expected t # <id>"),
            ("vertex after edges", header + ok + "v 2 6\n", "g.txt:5: expected t # <id>"),
            ("graph without edges", header + "t # 1\nv 0 6\nv 1 6\ne 0 1 1\n",
             "g.txt:4: the graph before this header has no edge line"),
            ("last graph without edges", header, "g.txt: the last graph has no edge line"),
            ("endpoint out of range", header + "e 0 2 1\n", "g.txt:4: edge endpoint beyond"),
            ("label not an atomic number", "t # 0\nv 0 6\nv 1 200\n" + ok,
             "g.txt:3: vertex label 200 is not an atomic number"),
            ("edge label not a bond code", header + "e 0 1 5\n",
             "g.txt:4: edge label 5 is not a bond code 1-4"),
            ("self-loop", header + "e 0 0 1\n", "g.txt:4: the graph is not simple"),
            ("repeated edge", header + ok + "e 1 0 2\n", "g.txt:5: the graph is not simple"),
            ("empty file", "", "g.txt: no graph"),
        ]
        for name, text, message in cases:
            with self.subTest(name):
                g = self.write("g.txt", text)
                r = ts.ovmol("smiles", g, self.path("out.smi"))
                self.assertEqual(r.returncode, 1)
                self.assertTrue(r.stderr.startswith("ovmol.py: " + os.path.dirname(g) + "/" +
                                                    message), r.stderr)
                self.assertEqual(r.stderr.count("\n"), 1, r.stderr)
                self.assertFalse(os.path.exists(self.path("out.smi")))

    def test_failures_write_nothing_and_exit_1(self):
        junk = self.write("junk.smi", "C\nnot-a-smiles\n")
        cases = [
            (["graphs", self.path("none.smi"), self.path("o.txt")], "cannot be read"),
            (["graphs", junk, self.path("o.txt")], "no record could be converted; nothing written"),
            (["graphs", junk, self.path("o.tsv")], "would be overwritten by its side file"),
            (["smiles", self.path("none.txt"), self.path("o.txt")], "cannot be read"),
        ]
        for args, message in cases:
            with self.subTest(args=args[0:1] + [os.path.basename(a) for a in args[1:]]):
                r = ts.ovmol(*args)
                self.assertEqual(r.returncode, 1)
                self.assertIn(message, r.stderr)
                self.assertEqual(os.listdir(self.dir), ["junk.smi"])

    def test_a_file_of_no_molecules_stops_after_a_few_lines(self):
        text = "".join("line %d of a text that is not SMILES\n" % i for i in range(1000))
        r = ts.ovmol("graphs", self.write("notes.smi", text), self.path("o.txt"))
        self.assertEqual(r.returncode, 1)
        lines = r.stderr.splitlines()
        self.assertEqual(len(lines), 6, r.stderr)
        self.assertIn("the first 5 records could not be converted; stopped, nothing written "
                      "(not a SMILES file?", lines[-1])
        self.assertEqual(os.listdir(self.dir), ["notes.smi"])

    def test_failed_runs_leave_earlier_outputs_as_they_were(self):
        old = {"g.txt": "earlier graphs\n", "g.tsv": "earlier names\n", "in.smi": "CCO a\n"}
        for name, text in old.items():
            self.write(name, text)
        cases = [
            # The side file cannot be made: the graph file is not replaced either.
            (["graphs", self.path("in.smi"), self.path("g.txt"), "--names",
              self.path("none/g.tsv")],
             "cannot be written"),
            (["graphs", self.path("in.smi"), self.path("in.smi"), "--names", self.path("n.tsv")],
             "is the same file as"),
            (["graphs", self.path("in.smi"), self.path("g.txt"), "--names",
              self.path("in.smi")], "is the same file as"),
            (["smiles", self.path("g.txt"), self.path("g.txt")], "is the same file as"),
        ]
        for args, message in cases:
            with self.subTest(args=args[0:1] + [os.path.basename(a) for a in args[1:]]):
                r = ts.ovmol(*args)
                self.assertEqual(r.returncode, 1)
                self.assertIn(message, r.stderr)
                self.assertEqual(r.stderr.count("\n"), 1, r.stderr)
                self.assertEqual(sorted(os.listdir(self.dir)), sorted(old))
                for name, text in old.items():
                    with open(self.path(name)) as f:
                        self.assertEqual(f.read(), text)

    def test_bad_command_lines_exit_1_with_usage(self):
        for args in ([], ["graphs"], ["convert", "a", "b"], ["graphs", "--format", "pdb", "a", "b"]):
            with self.subTest(args=args):
                r = ts.ovmol(*args)
                self.assertEqual(r.returncode, 1)
                self.assertIn("usage: ovmol.py", r.stderr)

    def test_missing_rdkit_is_said_plainly(self):
        # Without the site directories this interpreter finds no RDKit.
        r = ts.run([sys.executable, "-S", "-s", ts.OVMOL, "graphs", SMI, self.path("g.txt")])
        self.assertEqual(r.returncode, 1)
        self.assertIn("RDKit is not available", r.stderr)
        self.assertIn("python3-rdkit", r.stderr)
        self.assertFalse(os.path.exists(self.path("g.txt")))


if __name__ == "__main__":
    unittest.main()
