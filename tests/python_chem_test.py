"""ovsearch.chem: molecules labelled exactly as tools/ovmol.py labels them,
and a fragment search from SMILES whose matched atoms hold."""

import os
import subprocess
import sys
import tempfile

import pytest

import ovsearch

Chem = pytest.importorskip("rdkit.Chem")
from ovsearch import chem  # noqa: E402

SOURCE = os.environ["OV_SOURCE_DIR"]
DATA = os.path.join(SOURCE, "tests", "data")


def smiles_of(name):
    with open(os.path.join(DATA, name)) as f:
        return [line.split()[0] for line in f if line.strip() and not line.startswith("#")]


@pytest.mark.parametrize("options,labelling", [
    ([], {}),
    (["--charges"], {"charges": True}),
    (["--hydrogens"], {"hydrogens": True}),
    (["--bonds", "kekule"], {"bonds": "kekule"}),
    (["--bonds", "kekule", "--charges", "--hydrogens"],
     {"bonds": "kekule", "charges": True, "hydrogens": True}),
])
def test_labelling_is_that_of_ovmol(options, labelling):
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "g.txt")
        for name in ("chem_molecules.smi", "chem_fragments.smi"):
            r = subprocess.run([sys.executable, os.path.join(SOURCE, "tools", "ovmol.py"),
                                "graphs", "--queries"] + options + [os.path.join(DATA, name), out],
                               capture_output=True, text=True,
                               env={k: v for k, v in os.environ.items() if k != "LD_PRELOAD"})
            assert r.returncode == 0, r.stderr
            expected = list(ovsearch.read_graphs(out))
            smiles = smiles_of(name)
            assert expected == [chem.from_smiles(s, **labelling) for s in smiles]
            # From a molecule: the same vertices; a bond read back from its mol
            # block may list its atoms the other way round.
            mols = [Chem.MolFromSmiles(s) for s in smiles]
            assert [same_form(g) for g in expected] == [same_form(chem.from_mol(m, **labelling))
                                                        for m in mols]


def same_form(g):
    return g.labels, sorted((min(u, v), max(u, v), lb) for u, v, lb in g.edges)


def test_fragments_from_smiles_with_their_matched_atoms():
    fragments = smiles_of("chem_fragments.smi")
    index = ovsearch.Index.from_smiles(fragments)
    assert len(index) == len(fragments)
    aspirin = Chem.MolFromSmiles("CC(=O)Oc1ccccc1C(=O)O")
    q = chem.from_mol(aspirin)
    atoms = chem.atom_indexes(aspirin)
    matches = index.query(q, mapping=True)
    assert "c1ccccc1" in [fragments[g] for g, _ in matches]
    for g, mapping in matches:
        pattern = Chem.MolFromSmiles(fragments[g])
        # Each matched atom has the element of the fragment atom mapped onto it.
        for v, z in enumerate(mapping):
            assert (aspirin.GetAtomWithIdx(atoms[z]).GetAtomicNum()
                    == pattern.GetAtomWithIdx(chem.atom_indexes(pattern)[v]).GetAtomicNum())
        assert aspirin.HasSubstructMatch(pattern)


def test_bad_smiles_raise_the_reason():
    with pytest.raises(ovsearch.Error, match="^C1CC: invalid SMILES"):
        chem.from_smiles("C1CC")
    with pytest.raises(ovsearch.Error, match="a single heavy atom"):
        chem.from_smiles("C")


def test_readme_example_runs_as_written():
    with open(os.path.join(SOURCE, "README.md")) as f:
        text = f.read()
    start = "PYTHONPATH=build/python /usr/bin/python3 - <<'EOF'\n"
    code = text[text.index(start) + len(start):]
    code = code[:code.index("\nEOF\n") + 1]
    printed = text[text.index("prints\n\n```\n", text.index(start)) + len("prints\n\n```\n"):]
    printed = printed[:printed.index("```")]
    with tempfile.TemporaryDirectory() as tmp:
        r = subprocess.run([sys.executable, "-"], input=code, capture_output=True, text=True,
                           cwd=tmp)
        assert r.returncode == 0, r.stderr
        assert r.stdout == printed
        assert os.path.getsize(os.path.join(tmp, "frags.idx")) > 0


@pytest.mark.parametrize("options,kind,message", [
    ({"bonds": "kekul"}, ovsearch.Error, 'bonds must be "aromatic" or "kekule", not \'kekul\''),
    ({"bonds": "KEKULE"}, ovsearch.Error, 'bonds must be "aromatic" or "kekule", not \'KEKULE\''),
    ({"bonds": 4}, TypeError, 'bonds must be "aromatic" or "kekule", not int'),
    ({"charges": "no"}, TypeError, "charges must be True or False, not 'no'"),
    ({"hydrogens": 1}, TypeError, "hydrogens must be True or False, not 1"),
])
def test_labelling_options_are_checked(options, kind, message):
    for call in (lambda: chem.from_smiles("CCO", **options),
                 lambda: chem.from_mol(Chem.MolFromSmiles("CCO"), **options),
                 lambda: ovsearch.Index.from_smiles(["CCO"], **options)):
        with pytest.raises(kind) as e:
            call()
        assert str(e.value) == message


def test_arguments_of_a_wrong_type():
    with pytest.raises(TypeError, match="smiles must be a str, not bytes"):
        chem.from_smiles(b"CCO")
    with pytest.raises(TypeError, match=r"mol must be an RDKit molecule \(rdkit.Chem.Mol\), not str"):
        chem.from_mol("CCO")


def test_labelling_imports_without_rdkit():
    # RDKit is imported only when a molecule is converted.
    r = subprocess.run([sys.executable, "-c", "import sys, ovsearch.labelling, ovsearch.chem; "
                        "assert 'rdkit' not in sys.modules"], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
