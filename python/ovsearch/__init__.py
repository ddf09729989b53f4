"""Supergraph containment search: which graphs of a database does a query graph contain?

    import ovsearch
    index = ovsearch.Index.build([ovsearch.Graph([6, 8], [(0, 1, 2)])])
    index.query(ovsearch.Graph([6, 8, 7], [(0, 1, 2), (0, 2, 1)]))   # [0]

Graph(labels, edges) holds vertex labels and edges (u, v, label); read_graphs
and parse_graphs read a graph text file or a text in memory; Index.build
takes a graph text file or graphs, Index.load the two files OVindex writes, and
index.save writes them byte for byte; index.query_many(queries, as_arrays=True)
gives the answers as NumPy arrays. An Index pickles (by value), so it travels
to other processes. Bad values raise ovsearch.Error (a ValueError) with the
message the programs print; arguments of a wrong type raise TypeError.
ovsearch.chem turns molecules into graphs (needs RDKit); ovsearch.dask screens
on a Dask cluster.
"""

import os
import shutil
import tempfile

from ._core import Error, FileError, Graph, Index, QueryResult, parse_graphs, write_graphs
from ._core import _GraphReader
from ._version import __version__

__all__ = ["Error", "FileError", "Graph", "Index", "QueryResult", "parse_graphs", "read_graphs",
           "write_graphs",
           "__version__"]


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


def _index_repr(self):
    return "<ovsearch.Index of %d graphs>" % len(self)


Index.__repr__ = _index_repr

_query_many = Index.query_many


def _query_many_arrays(self, graphs, threads=0, as_arrays=False, **options):
    """query_many with as_arrays."""
    answers = _query_many(self, graphs, threads, **options)
    if not as_arrays:
        return answers
    import numpy

    offsets = numpy.zeros(len(answers) + 1, dtype=numpy.int64)
    numpy.cumsum([len(a) for a in answers], out=offsets[1:])
    ids = numpy.fromiter((g for a in answers for g in a), dtype=numpy.int32,
                         count=int(offsets[-1]))
    return offsets, ids


_query_many_arrays.__doc__ = (_query_many.__doc__ or "") + """
With as_arrays=True the answers come as two NumPy arrays in CSR form:
(offsets, ids), the ids of query q being ids[offsets[q]:offsets[q + 1]]
(offsets int64 of len(graphs) + 1 values, ids int32)."""
_query_many_arrays.__name__ = _query_many_arrays.__qualname__ = "query_many"
Index.query_many = _query_many_arrays


# Pickling: an index travels as the bytes of its index files (what save()
# writes, the acceleration file too when it has one). A loaded index holds
# its files' bytes, so the private copy they are loaded from goes at once.
_PICKLED_NAMES = ("index.idb", "index.idx", "index.acc")


def _index_reduce(self):
    folder = tempfile.mkdtemp(prefix="ovsearch-pickle-")
    try:
        paths = [os.path.join(folder, name) for name in _PICKLED_NAMES]
        self.save(paths[0], paths[1], accel=paths[2] if self.has_accel else None)
        data = []
        for path in paths[:3 if self.has_accel else 2]:
            with open(path, "rb") as f:
                data.append(f.read())
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return _index_from_files, tuple(data)


def _index_from_files(idb, idx, accel=None):
    folder = tempfile.mkdtemp(prefix="ovsearch-index-")
    try:
        paths = [os.path.join(folder, name) for name in _PICKLED_NAMES]
        for path, data in zip(paths, (idb, idx, accel)):
            if data is not None:
                with open(path, "wb") as f:
                    f.write(data)
        return Index.load(paths[0], paths[1], accel=paths[2] if accel is not None else None)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


Index.__reduce__ = _index_reduce
