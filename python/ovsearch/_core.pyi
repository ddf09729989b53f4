"""Types of the compiled module ovsearch._core (the package re-exports them)."""

import os
from typing import Iterable, List, Optional, Sequence, Tuple, Union, overload

import numpy

PathLike = Union[str, "os.PathLike[str]"]
EdgeTuple = Tuple[int, int, int]

DEFAULT_MAX_STEPS: int  # the step budget of max_steps=None, OVquery's default

class Error(ValueError):
    kind: str
    filename: Optional[str]
    unit: Optional[str]
    position: Optional[int]
    line: Optional[int]
    reason: str

class FileError(Error, OSError): ...

class QueryResult(List[int]):
    undecided: List[int]

class Graph:
    def __init__(self, labels: Iterable[int], edges: Iterable[Sequence[int]]) -> None: ...
    @property
    def labels(self) -> List[int]: ...
    @property
    def edges(self) -> List[EdgeTuple]: ...
    def to_text(self, id: int = 0) -> str: ...
    def __eq__(self, other: object) -> bool: ...

class Index:
    @staticmethod
    def build(graphs: Union[PathLike, Iterable[Graph]], accel: bool = False, threads: int = 0,
              max_steps: Optional[int] = None) -> "Index": ...
    @staticmethod
    def load(idb_path: PathLike, idx_path: PathLike,
             accel: Optional[PathLike] = None) -> "Index": ...
    @staticmethod
    def from_smiles(smiles: Iterable[str], bonds: str = ..., charges: bool = ...,
                    hydrogens: bool = ...) -> "Index": ...
    def save(self, idb_path: PathLike, idx_path: PathLike,
             accel: Optional[PathLike] = None) -> None: ...
    @property
    def has_accel(self) -> bool: ...
    def __len__(self) -> int: ...
    def __getitem__(self, i: int) -> Graph: ...
    @overload
    def query(self, graph: Graph, *, max_steps: Optional[int] = None) -> QueryResult: ...
    @overload
    def query(self, graph: Graph, mapping: bool,
              max_steps: Optional[int] = None) -> Union[QueryResult, List[Tuple[int, List[int]]]]: ...
    @overload
    def query_many(self, graphs: Iterable[Graph], threads: int = 0, *,
                   max_steps: Optional[int] = None) -> List[QueryResult]: ...
    @overload
    def query_many(self, graphs: Iterable[Graph], threads: int = 0, *, as_arrays: bool,
                   max_steps: Optional[int] = None
                   ) -> Union[List[QueryResult], Tuple[numpy.ndarray, numpy.ndarray]]: ...

class _GraphReader:
    def __init__(self, path: str, database: bool = False) -> None: ...
    def next(self) -> Optional[Graph]: ...

def parse_graphs(text: Union[str, bytes], database: bool = False, name: str = "text") -> List[Graph]: ...
def write_graphs(path: PathLike, graphs: Iterable[Graph]) -> None: ...

# Present only where the module was built with RDKit's C++ library: the SMARTS
# screen's C++ loop (ovsearch.smarts.Screen feeds it).
class _RdkitScreen:
    def __init__(self, columns: int, ea_column: Sequence[int], e_column: Sequence[int],
                 need: Sequence[Sequence[Tuple[int, int]]], conditions: int,
                 condition_kind: Sequence[int],
                 graph_conditions: Sequence[Sequence[Sequence[int]]],
                 unit_conditions: Sequence[Sequence[int]],
                 clauses: Sequence[Sequence[Sequence[int]]], probe_of: Sequence[int],
                 exact: Sequence[bool], filterable: Sequence[bool],
                 indexes: List[Optional[Index]], checks: List[object],
                 probes: List[Tuple[object, int, List[int]]]) -> None: ...
    def candidates(self, mol: object) -> Tuple[List[int], List[int]]: ...
    def matches(self, mol: object) -> List[int]: ...
    def match_many(self, mols: List[object], threads: int = 1) -> List[List[int]]: ...
    checks: int

def _query_trees(mol: object) -> List[Tuple[str, bool, object, Optional[bytes]]]: ...
