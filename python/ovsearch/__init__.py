"""Supergraph containment search: which graphs of a database does a query graph contain?

    import ovsearch
    index = ovsearch.Index.build([ovsearch.Graph([6, 8], [(0, 1, 2)])])
    index.query(ovsearch.Graph([6, 8, 7], [(0, 1, 2), (0, 2, 1)]))   # [0]

Graph(labels, edges) holds vertex labels and edges (u, v, label); Index.build
takes a graph text file or graphs, Index.load the two files OVindex writes, and
index.save writes them byte for byte. Errors raise ovsearch.Error (a ValueError)
with the message the programs print. ovsearch.chem turns molecules into graphs
(needs RDKit).
"""

from ._core import Error, Graph, Index, write_graphs
from ._core import _GraphReader

__all__ = ["Error", "Graph", "Index", "read_graphs", "write_graphs"]


def read_graphs(path):
    """Yields the graphs of a graph text file, in order."""
    reader = _GraphReader(str(path) if not isinstance(path, str) else path)
    while True:
        g = reader.next()
        if g is None:
            return
        yield g


def _index_from_smiles(smiles, **labelling):
    """The index of molecules given as SMILES, labelled as by ovsearch.chem
    (bonds="kekule", charges=True, hydrogens=True as there)."""
    from . import chem

    return chem.index_from_smiles(smiles, **labelling)


Index.from_smiles = staticmethod(_index_from_smiles)
