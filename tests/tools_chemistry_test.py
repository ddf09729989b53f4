"""The chemistry use end to end: a fragment library as database, molecules as
queries, answers as fragments; checked against RDKit's own substructure test
on molecules built straight from the graphs."""

import json
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tools_support as ts  # noqa: E402

ts.require_rdkit()

OVINDEX = os.environ.get("OVINDEX_BIN", "")
OVQUERY = os.environ.get("OVQUERY_BIN", "")
OVANSWERS = os.environ.get("OVANSWERS_BIN", "")
SHARED = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "shared", "data")


def rdkit_answers(db_graphs, query_graphs):
    """Per query, the ascending positions of the database graphs it contains."""
    db = [ts.graph_mol(*g) for g in db_graphs]
    out = []
    for q in query_graphs:
        mol = ts.graph_mol(*q)
        out.append([i for i, frag in enumerate(db) if mol.HasSubstructMatch(frag)])
    return out


class ChemistryExample(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ovchem_test_")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def path(self, name):
        return os.path.join(self.dir, name)

    def ok(self, args):
        r = ts.run(args)
        self.assertEqual(r.returncode, 0, "%s\n%s%s" % (args, r.stdout, r.stderr))
        return r

    def index_and_query(self, db_text, query_text, size):
        self.ok([OVINDEX, str(size), db_text, self.path("db.idb"), self.path("db.idx")])
        self.ok([OVQUERY, self.path("db.idb"), self.path("db.idx"), query_text,
                 self.path("q.ans")])
        return self.path("q.ans")

    def test_fragments_found_in_molecules_are_rdkit_substructures(self):
        data = ts.DATA
        for name in ("chem_fragments", "chem_molecules"):
            r = ts.ovmol("graphs", *(["--queries"] if name == "chem_molecules" else []),
                         os.path.join(data, name + ".smi"), self.path(name + ".txt"))
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertNotIn(": skipped: ", r.stderr)
        with open(self.path("chem_fragments.tsv")) as f:
            side = [line.rstrip("\n").split("\t") for line in f]
        answers = self.index_and_query(self.path("chem_fragments.txt"),
                                       self.path("chem_molecules.txt"), len(side))

        r = self.ok([OVANSWERS, "--json", "--names", self.path("chem_fragments.tsv"), answers])
        records = [json.loads(line) for line in r.stdout.splitlines()]
        r = self.ok([OVANSWERS, "--json", "--smiles", "--names", self.path("chem_fragments.tsv"),
                     answers])
        smiles = [json.loads(line)["smiles"] for line in r.stdout.splitlines()]

        frags = ts.read_graph_text(self.path("chem_fragments.txt"))
        mols = ts.read_graph_text(self.path("chem_molecules.txt"))
        expected = rdkit_answers(frags, mols)
        self.assertEqual([rec["query"] for rec in records], list(range(len(mols))))
        self.assertEqual([rec["graphs"] for rec in records], expected)
        for rec, smi in zip(records, smiles):
            self.assertEqual(rec["names"], [side[g][1] for g in rec["graphs"]])
            self.assertEqual(smi, [side[g][2] for g in rec["graphs"]])
        # The example is not trivial either way.
        found = sum(len(a) for a in expected)
        self.assertTrue(0 < found < len(frags) * len(mols))
        self.assertIn(["imidazole"], [rec["names"] for rec in records])  # caffeine

    def contained(self, options, fragments, molecules):
        """Per molecule, the fragments OVquery finds in it, all made with options."""
        for name, smiles, extra in (("f", fragments, []), ("m", molecules, ["--queries"])):
            with open(self.path(name + ".smi"), "w") as f:
                f.writelines("%s %s%d\n" % (smi, name, i) for i, smi in enumerate(smiles))
            self.ok(["/usr/bin/python3", ts.OVMOL, "graphs"] + options + extra +
                    [self.path(name + ".smi"), self.path(name + ".txt")])
        answers = self.index_and_query(self.path("f.txt"), self.path("m.txt"), len(fragments))
        r = self.ok([OVANSWERS, "--json", "--names", self.path("f.tsv"), "--query-names",
                     self.path("m.tsv"), answers])
        return [[fragments[g] for g in json.loads(line)["graphs"]] for line in r.stdout.splitlines()]

    def test_labelling_options_change_what_matches(self):
        caffeine = "Cn1cnc2c1c(=O)n(C)c(=O)n2C"
        # Per case: options, fragments, molecules, what the default finds, what the options find.
        cases = [
            # The amide bonds of caffeine's ring are aromatic, those of acetamide single.
            (["--bonds", "kekule"], ["CC(N)=O", "c1ncc[nH]1"], [caffeine],
             [["c1ncc[nH]1"]], [["CC(N)=O", "c1ncc[nH]1"]]),
            # Carboxylate and acid are one graph unless the charge is in the label.
            (["--charges"], ["CC(=O)O", "CC(=O)[O-]"], ["CCC(=O)O", "CCC(=O)[O-].[Na+]"],
             [["CC(=O)O", "CC(=O)[O-]"]] * 2, [["CC(=O)O"], ["CC(=O)[O-]"]]),
            # With hydrogens as vertices, methanol needs its O-H: an ether has none.
            (["--hydrogens"], ["CO", "COC"], ["COC", "CO"], [["CO", "COC"], ["CO"]],
             [["COC"], ["CO"]]),
        ]
        for options, fragments, molecules, default, chosen in cases:
            with self.subTest(options=options):
                self.assertEqual(self.contained([], fragments, molecules), default)
                self.assertEqual(self.contained(options, fragments, molecules), chosen)

    def test_database_and_queries_of_different_labellings_are_refused(self):
        self.contained([], ["CC(=O)O"], ["CCC(=O)O"])
        self.ok(["/usr/bin/python3", ts.OVMOL, "graphs", "--queries", "--charges",
                 self.path("m.smi"), self.path("q.txt")])
        r = ts.run([OVANSWERS, "--names", self.path("f.tsv"), "--query-names",
                    self.path("q.tsv"), self.path("q.ans")])
        self.assertEqual((r.returncode, r.stdout), (1, ""))
        self.assertEqual(r.stderr, "%s and %s were made with different labellings "
                         "(\"bonds=aromatic charges=no hydrogens=no\" and "
                         "\"bonds=aromatic charges=yes hydrogens=no\"): make both with the "
                         "same ovmol.py options\n" % (self.path("f.tsv"), self.path("q.tsv")))

    def test_shared_fragment_database_agrees_with_rdkit(self):
        db = os.path.join(SHARED, "frag1k.db.txt")
        queries = os.path.join(SHARED, "nci_q1000.txt")
        if not (os.path.exists(db) and os.path.exists(queries)):
            self.skipTest("shared data not found: %s or %s (../shared beside the repository)"
                          % (db, queries))
        frags = ts.read_graph_text(db)[:300]
        mols = ts.read_graph_text(queries)[:60]

        def write(name, graphs):
            with open(self.path(name), "w") as f:
                for i, (labels, edges) in enumerate(graphs):
                    f.write("t # %d\n" % i)
                    f.writelines("v %d %d\n" % v for v in enumerate(labels))
                    f.writelines("e %d %d %d\n" % e for e in edges)
            return self.path(name)

        answers = self.index_and_query(write("db.txt", frags), write("q.txt", mols), len(frags))
        r = self.ok([OVANSWERS, "--json", answers])
        self.assertEqual([json.loads(line)["graphs"] for line in r.stdout.splitlines()],
                         rdkit_answers(frags, mols))


if __name__ == "__main__":
    unittest.main(verbosity=2)  # each test on its line, a skipped one with its reason
