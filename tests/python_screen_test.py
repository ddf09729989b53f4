"""ovsearch.chem.Screen: RDKit's answers pair for pair, and its inputs, errors
and outputs. Skips where RDKit or its data files are absent."""

import csv
import os
import subprocess
import sys

import pytest

Chem = pytest.importorskip("rdkit.Chem")
from rdkit.Chem import FilterCatalog as FC  # noqa: E402

from ovsearch import Error  # noqa: E402
from ovsearch.chem import Screen  # noqa: E402

RDDATA = "/usr/share/RDKit/Data"
NCI = os.path.join(RDDATA, "NCI", "first_5K.smi")
PAINS = os.path.join(RDDATA, "Pains", "wehi_pains.csv")

# Features the filter has to get right: explicit H, isotopes, charges,
# dative bonds, recursion, negation, lists, ring bonds, any-atoms and
# any-bonds, aromatic a/A, dummies, several components, plain elements.
FEATURES = [
    "c1ccccc1", "C=O", "CC(=O)O", "[#6]-[#8]", "[H]", "[#1]", "[2H]", "[H]O", "[13C]",
    "[N+](=O)[O-]", "[N+]", "[O-]", "N->[Cu]", "[Cu]<-N", "[$(C=O)]", "[$(C=O)]N",
    "[!#6;!#1]", "[Cl,Br,I]", "[C,c]Cl", "[c,n]:[c,n]", "C@C", "C!@C", "*~*", "*", "a", "A",
    "a-a", "[#0]", "C.C", "O.O.O", "[Na+].[Cl-]", "c:c", "c-c", "C#N", "C#C", "[CH3]",
    "[C;!R]=O", "[R2]", "[X4]", "[D3]", "[OH]c", "S(=O)(=O)", "[Sb]", "[#6]~[#7]",
    "[C&!c]", "[c;H1]:[c;H1]", "C-,=C", "[$([OH]),$([O-])]C=O", "[#7;!$(N-C=O)]",
    "[C@H](N)C", "C/C=C/C", "c1ccc2ccccc2c1", "[Si]", "[B]", "[Se]",
]
MOLECULES = [
    "c1ccccc1", "CC(=O)[O-].[Na+]", "[2H]OC", "[H][H]", "[13CH4]", "CN(C)->[Cu]",
    "[NH3]->[Pt](<-[NH3])(Cl)Cl", "C[N+](=O)[O-]", "c1ccc2ccccc2c1O", "C1CC1", "CC",
    "[Na+].[Cl-]", "O.O.O", "*c1ccccc1", "[Sb](C)(C)C", "C#N", "C/C=C/C", "F[C@H](Cl)Br",
    "c1ccncc1-c1ccccc1", "[SiH4]", "B(O)O", "[Se]", "O", "[H]",
]


def _mols(smiles):
    out = []
    for s in smiles:
        m = Chem.MolFromSmiles(s, sanitize=True)
        if m is None:
            continue
        out.append(m)
        out.append(Chem.AddHs(m))  # hydrogens as atoms reach [#1] and [H]
    return out


def _expected(pats, mol):
    return [i for i, p in enumerate(pats) if mol.HasSubstructMatch(p)]


def test_features_equal_hassubstructmatch():
    screen = Screen(FEATURES)
    pats = [Chem.MolFromSmarts(s) for s in FEATURES]
    for m in _mols(MOLECULES):
        assert screen.matches(m) == _expected(pats, m), Chem.MolToSmiles(m)


def test_query_molecules_and_smiles_patterns():
    # Patterns given as molecules (from SMILES: plain atoms and bonds too).
    pats = [Chem.MolFromSmiles(s) for s in ("c1ccccc1", "CC", "C=O", "[NH4+]", "OC")]
    pats.append(Chem.MolFromSmarts("[#6]=[#8]"))
    screen = Screen(pats)
    for m in _mols(MOLECULES + ["CC=O", "[NH4+].[Cl-]"]):
        assert screen.matches(m) == _expected(pats, m)


@pytest.mark.skipif(not (os.path.exists(NCI) and os.path.exists(PAINS)),
                    reason="rdkit-data (NCI molecules, PAINS file) not installed")
def test_pains_file_on_nci_molecules():
    screen = Screen.from_file(PAINS)
    pats = [Chem.MolFromSmarts(r[0]) for r in csv.reader(open(PAINS))]
    assert len(screen) == len(pats)
    mols = [m for m in (Chem.MolFromSmiles(ln.split()[0]) for ln in open(NCI)) if m][:1500]
    for m in mols:
        assert screen.matches(m) == _expected(pats, m)


@pytest.mark.skipif(not os.path.exists(NCI), reason="rdkit-data (NCI molecules) not installed")
@pytest.mark.parametrize("name", ["PAINS", "BRENK", "NIH", "ZINC"])
def test_catalog_equals_filtercatalog(name):
    screen = Screen.from_catalog(name)
    which = getattr(FC.FilterCatalogParams.FilterCatalogs, name)
    catalog = FC.FilterCatalog(FC.FilterCatalogParams(which))
    mols = [m for m in (Chem.MolFromSmiles(ln.split()[0]) for ln in open(NCI)) if m][:800]
    for m in mols + _mols(MOLECULES):
        got = sorted(screen.names[i] for i in screen.matches(m))
        assert got == sorted(e.GetDescription() for e in catalog.GetMatches(m))


def test_atoms_and_all_matches():
    screen = Screen(["C=O", "c"])
    m = Chem.MolFromSmiles("O=CC=O")
    assert screen.matches(m, atoms=True) == [(0, m.GetSubstructMatch(screen._patterns[0].mol))]
    assert screen.matches(m, all_matches=True) == [(0, [(1, 0), (2, 3)])]
    assert screen.matches("c1ccccc1C=O") == [0, 1]


def test_large_molecule_answered_by_rdkit_alone():
    big = "C" * 600  # more bonds than the index takes as a query
    screen = Screen(["CCC", "C=O", "[#6]"])
    assert screen.matches(big) == [0, 2]


def test_empty_pattern_set():
    screen = Screen([])
    assert screen.matches("CCO") == []
    assert list(screen.run(["CCO", "C"])) == [[], []]


@pytest.mark.parametrize("text, message", [
    ("CC good\nC(C bad\n", "p.txt:2: pattern 1 (bad): RDKit cannot parse the SMARTS 'C(C'"),
    ("# comment\n\n[#6] carbon # a comment\nC1CC ring\n",
     "p.txt:4: pattern 1 (ring): RDKit cannot parse the SMARTS 'C1CC'"),
])
def test_bad_pattern_named_by_file_and_line(tmp_path, text, message):
    p = tmp_path / "p.txt"
    p.write_text(text)
    with pytest.raises(Error) as e:
        Screen.from_file(p)
    assert str(e.value).endswith(message)


def test_pattern_file_formats(tmp_path):
    (tmp_path / "p.txt").write_text("# alerts\n[#6]=[#8] carbonyl\nC#N  nitrile # note\n\nN\n")
    s = Screen.from_file(tmp_path / "p.txt")
    assert s.names == ["carbonyl", "nitrile", "N"]
    (tmp_path / "p.tsv").write_text("name\tsmarts\nketone\tC(=O)C\n")
    assert Screen.from_file(tmp_path / "p.tsv").names == ["ketone"]
    with pytest.raises(Error, match=r"pattern 1 \(y\): RDKit cannot parse"):
        Screen(["C", "C(("], names=["x", "y"])
    with pytest.raises(TypeError):
        Screen([3])
    with pytest.raises(OSError):
        Screen.from_file(tmp_path / "absent.txt")
    with pytest.raises(Error, match="no FilterCatalog set"):
        Screen.from_catalog("NOPE")


def test_run_streams_files_and_keeps_going(tmp_path):
    import gzip

    screen = Screen(["C=O", "c1ccccc1"])
    smi = "CC=O first\nnot_a_smiles second\nc1ccccc1 third\n"
    (tmp_path / "m.smi").write_text(smi)
    with gzip.open(tmp_path / "m.smi.gz", "wt") as f:
        f.write(smi)
    sdf = tmp_path / "m.sdf"
    with Chem.SDWriter(str(sdf)) as w:
        for s in ("CC=O", "c1ccccc1"):
            w.write(Chem.MolFromSmiles(s))
    expected = [[0], None, [1]]
    assert list(screen.run(tmp_path / "m.smi")) == expected
    assert list(screen.run(tmp_path / "m.smi.gz", threads=2)) == expected
    assert list(screen.run(sdf)) == [[0], [1]]
    assert list(screen.run([Chem.MolFromSmiles("C=O"), None, "c1ccccc1"])) == expected


def test_save_and_load(tmp_path):
    pats = FEATURES + [Chem.MolFromSmiles("CC")]
    screen = Screen(pats)
    screen.save(tmp_path / "s")
    again = Screen.load(tmp_path / "s")
    assert again.names == screen.names
    for m in _mols(MOLECULES):
        assert again.matches(m) == screen.matches(m)
    with pytest.raises(OSError):
        Screen.load(tmp_path / "nothing")


def test_frame():
    pd = pytest.importorskip("pandas")
    f = Screen(["C=O"], names=["carbonyl"]).frame(["CC=O", "CC"])
    assert isinstance(f, pd.DataFrame)
    assert f.values.tolist() == [[0, 0, "carbonyl", (1, 2)]]


def _cli(*args, cwd):
    import ovsearch

    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(ovsearch.__file__)))
    return subprocess.run([sys.executable, "-m", "ovsearch.screen", *map(str, args)],
                          capture_output=True, text=True, cwd=cwd, env=env)


def test_command_line(tmp_path):
    (tmp_path / "p.txt").write_text("C=O carbonyl\nc1ccccc1 benzene\n")
    (tmp_path / "m.smi").write_text("CC=O a\nC1CC b\nO=Cc1ccccc1 c\n")
    outs = []
    for jobs in (1, 3):
        r = _cli("-j", jobs, "p.txt", "m.smi", "o%d.tsv" % jobs, cwd=tmp_path)
        assert r.returncode == 2, r.stderr
        assert "3 molecules, 1 invalid" in r.stderr
        outs.append((tmp_path / ("o%d.tsv" % jobs)).read_text())
    assert outs[0] == outs[1]
    lines = outs[0].splitlines()
    assert lines[0] == "position\tname\tstatus\tpatterns"
    assert lines[1] == "0\ta\tok\tcarbonyl"
    assert lines[2].startswith("1\tb\tinvalid\t") and "ring" in lines[2].lower()
    assert lines[3] == "2\tc\tok\tcarbonyl;benzene"
    (tmp_path / "bad.txt").write_text("C((\n")
    (tmp_path / "o1.tsv").write_text("kept")
    r = _cli("bad.txt", "m.smi", "o1.tsv", cwd=tmp_path)
    assert r.returncode == 1 and "bad.txt:1: pattern 0" in r.stderr
    assert (tmp_path / "o1.tsv").read_text() == "kept"
    assert sorted(os.listdir(tmp_path)) == ["bad.txt", "m.smi", "o1.tsv", "o3.tsv", "p.txt"]
