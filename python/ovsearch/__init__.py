"""Supergraph containment search: which graphs of a database does a query graph contain?

    import ovsearch
    index = ovsearch.Index.build([ovsearch.Graph([6, 8], [(0, 1, 2)])])
    index.query(ovsearch.Graph([6, 8, 7], [(0, 1, 2), (0, 2, 1)]))   # [0]

Graph(labels, edges) holds vertex labels and edges (u, v, label); read_graphs
and parse_graphs read a graph text file or a text in memory; Index.build
takes a graph text file or graphs, Index.load the two files OVindex writes, and
index.save writes them byte for byte. Errors raise ovsearch.Error (a ValueError)
with the message the programs print. ovsearch.chem turns molecules into graphs
(needs RDKit).
"""

import os

from ._core import Error, Graph, Index, parse_graphs, write_graphs
from ._core import _GraphReader

__all__ = ["Error", "Graph", "Index", "parse_graphs", "read_graphs", "write_graphs"]


def read_graphs(path, database=False):
    """Yields the graphs of a graph text file, in order, read as OVquery reads
    a query file (its limits; a fault raises Error with OVquery's message,
    "q.txt: query 3 (line 17): ..."); with database=True as OVindex reads a
    database (its limits and messages, "db.txt: graph 3 (line 17): ...")."""
    reader = _GraphReader(os.fspath(path), database)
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
