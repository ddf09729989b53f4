"""Molecules as ovsearch graphs (needs RDKit, imported on first use).

The labelling is that of tools/ovmol.py, whose code this runs (the package
carries a copy of the script as ovsearch._ovmol): the heavy atoms of the
largest piece, vertex label = atomic number, edge label = bond code (1 single,
2 double, 3 triple, 4 aromatic), with ovmol.py's options bonds="kekule",
charges=True and hydrogens=True. Vertex v of a graph is the v-th kept atom in
RDKit's atom order; atom_indexes() gives their RDKit indexes.
"""

from . import Error, Graph, Index
from . import _ovmol

_loaded = False


def _rdkit():
    global _loaded
    if not _loaded:
        try:
            _ovmol.load_rdkit()
        except _ovmol.Failure as e:
            raise ImportError(str(e)) from None
        _loaded = True
    return _ovmol.Chem


def _kept(mol, what, labelling):
    """(labels, edges, atom indexes) as ovmol.py makes them."""
    try:
        return _ovmol.molecule_graph(mol, _ovmol.QUERY_LIMITS, labelling)
    except _ovmol.Skip as e:
        raise Error("%s: %s" % (what, e)) from None


def _prepared(mol, labelling):
    """mol as ovmol.py reads it for a labelling other than the default one
    (explicit hydrogens, Kekule bonds): through its mol block."""
    if labelling == _ovmol.Labelling():
        return mol
    try:
        return _ovmol.parse_molecule("sdf", _rdkit().MolToMolBlock(mol), labelling)
    except _ovmol.Skip as e:
        raise Error("molecule: %s" % e) from None


def from_mol(mol, bonds="aromatic", charges=False, hydrogens=False):
    """The graph of an RDKit molecule."""
    _rdkit()
    labelling = _ovmol.Labelling(bonds, charges, hydrogens)
    labels, edges, _ = _kept(_prepared(mol, labelling), "molecule", labelling)
    return Graph(labels, edges)


def from_smiles(smiles, bonds="aromatic", charges=False, hydrogens=False):
    """The graph of a molecule given as SMILES."""
    _rdkit()
    labelling = _ovmol.Labelling(bonds, charges, hydrogens)
    try:
        mol = _ovmol.parse_molecule("smi", smiles, labelling)
    except _ovmol.Skip as e:
        raise Error("%s: %s" % (smiles, e)) from None
    labels, edges, _ = _kept(mol, smiles, labelling)
    return Graph(labels, edges)


def atom_indexes(mol, bonds="aromatic", charges=False, hydrogens=False):
    """The RDKit atom index of each vertex of from_mol(mol, ...)."""
    _rdkit()
    labelling = _ovmol.Labelling(bonds, charges, hydrogens)
    return list(_kept(_prepared(mol, labelling), "molecule", labelling)[2])


def index_from_smiles(smiles, **labelling):
    """The index of molecules given as SMILES (also Index.from_smiles)."""
    return Index.build([from_smiles(s, **labelling) for s in smiles])
from .smarts import Screen  # noqa: E402,F401  (SMARTS screening with RDKit's answers)
