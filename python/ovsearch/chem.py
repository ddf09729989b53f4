"""Molecules as ovsearch graphs (needs RDKit, imported on first use).

The labelling is that of tools/ovmol.py (both use ovsearch.labelling): the
heavy atoms of the largest piece, vertex label = atomic number, edge label =
bond code (1 single, 2 double, 3 triple, 4 aromatic), with ovmol.py's options
bonds="kekule", charges=True and hydrogens=True. Vertex v of a graph is the
v-th kept atom in RDKit's atom order; atom_indexes() gives their RDKit indexes.
Options of a wrong type raise TypeError, a bonds other than "aromatic" and
"kekule" raises ovsearch.Error.
"""

from . import Error, Graph, Index
from . import labelling as _labelling

__all__ = ["from_mol", "from_smiles", "atom_indexes", "index_from_smiles"]


def _options(bonds, charges, hydrogens):
    """The checked labelling of the options, with RDKit loaded."""
    try:
        labelling = _labelling.Labelling.checked(bonds, charges, hydrogens)
    except ValueError as e:
        raise Error(str(e)) from None
    _labelling.load_rdkit()
    return labelling


def _kept(mol, what, labelling):
    """(labels, edges, atom indexes) as ovmol.py makes them."""
    try:
        return _labelling.molecule_graph(mol, _labelling.QUERY_LIMITS, labelling)
    except _labelling.Skip as e:
        raise Error("%s: %s" % (what, e)) from None


def _prepared(mol, labelling):
    """mol as ovmol.py reads it for a labelling other than the default one
    (explicit hydrogens, Kekule bonds): through its mol block."""
    Chem = _labelling.Chem
    if not isinstance(mol, Chem.Mol):
        raise TypeError("mol must be an RDKit molecule (rdkit.Chem.Mol), not %s"
                        % type(mol).__name__)
    if labelling == _labelling.Labelling():
        return mol
    try:
        return _labelling.parse_molecule("sdf", Chem.MolToMolBlock(mol), labelling)
    except _labelling.Skip as e:
        raise Error("molecule: %s" % e) from None


def from_mol(mol, bonds="aromatic", charges=False, hydrogens=False):
    """The graph of an RDKit molecule."""
    labelling = _options(bonds, charges, hydrogens)
    labels, edges, _ = _kept(_prepared(mol, labelling), "molecule", labelling)
    return Graph(labels, edges)


def from_smiles(smiles, bonds="aromatic", charges=False, hydrogens=False):
    """The graph of a molecule given as SMILES."""
    labelling = _options(bonds, charges, hydrogens)
    if not isinstance(smiles, str):
        raise TypeError("smiles must be a str, not %s" % type(smiles).__name__)
    try:
        mol = _labelling.parse_molecule("smi", smiles, labelling)
    except _labelling.Skip as e:
        raise Error("%s: %s" % (smiles, e)) from None
    labels, edges, _ = _kept(mol, smiles, labelling)
    return Graph(labels, edges)


def atom_indexes(mol, bonds="aromatic", charges=False, hydrogens=False):
    """The RDKit atom index of each vertex of from_mol(mol, ...)."""
    labelling = _options(bonds, charges, hydrogens)
    return list(_kept(_prepared(mol, labelling), "molecule", labelling)[2])


def index_from_smiles(smiles, bonds="aromatic", charges=False, hydrogens=False):
    """The index of molecules given as SMILES (also Index.from_smiles)."""
    return Index.build([from_smiles(s, bonds, charges, hydrogens) for s in smiles])


from .smarts import Screen  # noqa: E402,F401  (SMARTS screening with RDKit's answers)
