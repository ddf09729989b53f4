"""Molecules as ovsearch graphs (needs RDKit, imported on first use).

The labelling is that of tools/ovmol.py, whose code this uses (the package
carries a copy of the script as ovsearch._ovmol): the heavy atoms of the
largest piece, vertex label = atomic number, edge label = bond code (1 single,
2 double, 3 triple, 4 aromatic). Vertex v of the graph is the v-th kept atom in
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


def _graph(mol, what):
    try:
        labels, edges, _ = _ovmol.molecule_graph(mol, _ovmol.QUERY_LIMITS)
    except _ovmol.Skip as e:
        raise Error("%s: %s" % (what, e)) from None
    return Graph(labels, edges)


def from_mol(mol):
    """The graph of an RDKit molecule."""
    _rdkit()
    return _graph(mol, "molecule")


def from_smiles(smiles):
    """The graph of a molecule given as SMILES."""
    _rdkit()
    try:
        mol = _ovmol.parse_molecule("smi", smiles)
    except _ovmol.Skip as e:
        raise Error("%s: %s" % (smiles, e)) from None
    return _graph(mol, smiles)


def atom_indexes(mol):
    """The RDKit atom index of each vertex of from_mol(mol)."""
    _rdkit()
    try:
        return list(_ovmol.molecule_graph(mol, _ovmol.QUERY_LIMITS)[2])
    except _ovmol.Skip as e:
        raise Error("molecule: %s" % e) from None


def index_from_smiles(smiles):
    """The index of molecules given as SMILES (also Index.from_smiles)."""
    return Index.build([from_smiles(s) for s in smiles])
