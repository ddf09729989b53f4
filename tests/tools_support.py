"""Helpers for the Python tests of the tools: paths from CTest, running
programs, reading graph text, and molecules built straight from graphs."""

import os
import re
import subprocess
import sys

SKIP = 77  # CTest's SKIP_RETURN_CODE for these tests

OVMOL = os.environ.get("OVMOL", "")
DATA = os.environ.get("OV_TEST_DATA", "")


def require_rdkit():
    """Ends the test run as skipped when this interpreter has no RDKit."""
    try:
        import rdkit  # noqa: F401
    except ImportError:
        print("SKIP: RDKit is not available to %s" % sys.executable)
        sys.exit(SKIP)


def run(args, **kw):
    return subprocess.run(args, capture_output=True, text=True, **kw)


def ovmol(*args):
    return run([sys.executable, OVMOL] + list(args))


def read_graph_text(path):
    """[(labels, edges as (u, v, label))] of a graph text file; the format is
    checked strictly, line by line."""
    with open(path, "rb") as f:
        data = f.read().decode("ascii")
    assert data.endswith("\n"), "no final line feed"
    graphs = []
    for number, line in enumerate(data[:-1].split("\n"), 1):
        if re.fullmatch(r"t # \d+", line):
            assert not graphs or graphs[-1][1], "graph without edges before line %d" % number
            graphs.append(([], []))
        elif re.fullmatch(r"v \d+ \d+", line):
            assert graphs and not graphs[-1][1], "vertex line out of place: %d" % number
            graphs[-1][0].append(int(line.split()[2]))
        elif re.fullmatch(r"e \d+ \d+ \d+", line):
            assert graphs and graphs[-1][0], "edge line out of place: %d" % number
            u, v, lb = map(int, line.split()[1:])
            assert u < len(graphs[-1][0]) and v < len(graphs[-1][0]), "endpoint on line %d" % number
            graphs[-1][1].append((u, v, lb))
        else:
            raise AssertionError("line %d breaks the format: %r" % (number, line))
    assert graphs and graphs[-1][1], "empty file or last graph without edges"
    return graphs


def edge_set(edges):
    return sorted((min(u, v), max(u, v), lb) for u, v, lb in edges)


def graph_mol(labels, edges):
    """A molecule with an atom per vertex (atomic number = label) and a bond per
    edge (1 single, 2 double, 3 triple, 4 aromatic with the aromatic flags
    set), not sanitized: exactly the graph, for substructure matching."""
    from rdkit import Chem
    types = {1: Chem.BondType.SINGLE, 2: Chem.BondType.DOUBLE, 3: Chem.BondType.TRIPLE,
             4: Chem.BondType.AROMATIC}
    m = Chem.RWMol()
    for lb in labels:
        m.AddAtom(Chem.Atom(lb))
    for u, v, lb in edges:
        m.AddBond(u, v, types[lb])
        if lb == 4:
            m.GetBondBetweenAtoms(u, v).SetIsAromatic(True)
            m.GetAtomWithIdx(u).SetIsAromatic(True)
            m.GetAtomWithIdx(v).SetIsAromatic(True)
    return m.GetMol()


def same_graph(a, b):
    """Whether two graphs are isomorphic (equal sizes and each contained in the other)."""
    if sorted(a[0]) != sorted(b[0]) or len(a[1]) != len(b[1]):
        return False
    ma, mb = graph_mol(*a), graph_mol(*b)
    return ma.HasSubstructMatch(mb) and mb.HasSubstructMatch(ma)
