"""Screening molecules against SMARTS patterns with RDKit's exact answers.

    from ovsearch.chem import Screen
    screen = Screen(["c1ccccc1", "[N+](=O)[O-]"], names=["benzene", "nitro"])
    screen.matches("c1ccccc1[N+](=O)[O-]")          # [0, 1]

Every pattern implies graphs that a matching molecule must contain (the
atoms whose element the pattern fixes, the bonds whose coarse type it fixes)
and atom counts it must reach. The implied graphs form the database of an
ovsearch index; a molecule's graph is the query. Only the patterns whose
implied graphs and counts the molecule holds reach RDKit's
HasSubstructMatch, and a pattern whose implied graph is its whole meaning
needs no check at all. docs/smarts-screen.md argues why nothing is lost.
"""

import base64
import csv
import io
import itertools
import json
import os
import re
import tempfile

import numpy as np

from . import Error, Graph, Index

__all__ = ["Screen", "implied"]

# Edge labels of the implied graphs and of molecule graphs: single and
# aromatic share a code (SMARTS' default bond is "single or aromatic").
SINGLE_OR_AROMATIC, DOUBLE, TRIPLE, OTHER_BOND = 1, 2, 3, 9
# At most this many label variants of one implied graph go to the index.
MAX_VARIANTS = 16
_MAX_Z = 256
_ANY_ELEMENT = None

_Chem = None


def _rdkit():
    global _Chem
    if _Chem is None:
        try:
            from rdkit import Chem, RDLogger
        except ImportError:
            raise ImportError("ovsearch.chem.Screen needs RDKit (import rdkit failed)") from None
        RDLogger.DisableLog("rdApp.*")
        _Chem = Chem
    return _Chem


# ---------------------------------------------------------------------------
# What a pattern fixes, read from RDKit's description of its query tree.
#
# An atom's possibilities are a set of (element, aromatic) pairs, element None
# meaning any element. Leaves that fix nothing that the labelling holds (H
# counts, charges, rings, recursion, negations) allow everything, so the set
# is always a superset of the atoms the query matches.

_ANY = frozenset({(_ANY_ELEMENT, 0), (_ANY_ELEMENT, 1)})
_LEAF = re.compile(r"^(\w+) (-?\d+) (=|!=) val$")


def _tree(description):
    """(text, children) of an indented query description."""
    lines = [ln for ln in description.split("\n") if ln.strip()]
    pos = 0

    def node(depth):
        nonlocal pos
        text = lines[pos].strip()
        pos += 1
        children = []
        while pos < len(lines) and (len(lines[pos]) - len(lines[pos].lstrip(" "))) // 2 > depth:
            children.append(node(depth + 1))
        return text, children

    return node(0) if lines else ("", [])


def _meet(a, b):
    out = set()
    for za, aa in a:
        for zb, ab in b:
            if aa != ab:
                continue
            if za is None or zb is None or za == zb:
                out.add((zb if za is None else za, aa))
    return frozenset(out)


def _atom_set(node):
    text, children = node
    if text == "AtomAnd" and len(children) == 2:
        return _meet(_atom_set(children[0]), _atom_set(children[1]))
    if text == "AtomOr" and len(children) == 2:
        return _atom_set(children[0]) | _atom_set(children[1])
    m = _LEAF.match(text)
    if not m or m.group(3) != "=" or children:
        return _ANY
    name, value = m.group(1), int(m.group(2))
    if name == "AtomType":
        if value >= 1000:
            return frozenset({(value - 1000, 1)})
        return frozenset({(value, 0)})
    if name == "AtomAtomicNum":
        return frozenset({(value, 0), (value, 1)})
    if name == "AtomIsAromatic" and value == 1:
        return frozenset({(_ANY_ELEMENT, 1)})
    if name == "AtomIsAliphatic" and value == 1:
        return frozenset({(_ANY_ELEMENT, 0)})
    return _ANY


def _bond_class(node):
    """The coarse edge label every bond matching the query has, or None."""
    text, children = node
    if text == "BondAnd" and len(children) == 2:
        a, b = _bond_class(children[0]), _bond_class(children[1])
        return a if a is not None else b
    if text == "BondOr" and len(children) == 2:
        a, b = _bond_class(children[0]), _bond_class(children[1])
        return a if a == b else None
    m = _LEAF.match(text)
    if not m or m.group(3) != "=" or children:
        return None
    name, value = m.group(1), int(m.group(2))
    if name == "SingleOrAromaticBond" and value == 1:
        return SINGLE_OR_AROMATIC
    if name == "BondOrder":
        return {1: SINGLE_OR_AROMATIC, 12: SINGLE_OR_AROMATIC, 2: DOUBLE, 3: TRIPLE}.get(value)
    return None


def _plain_atom(atom):
    """The element and aromaticity an atom query fixes completely, or None."""
    if not atom.HasQuery() or atom.GetChiralTag() != _rdkit().ChiralType.CHI_UNSPECIFIED:
        return None
    m = _LEAF.match(atom.DescribeQuery().strip())
    if m and m.group(1) == "AtomType" and m.group(3) == "=":
        v = int(m.group(2))
        return (v - 1000, 1) if v >= 1000 else (v, 0)
    return None


def _plain_bond(bond):
    if not bond.HasQuery():
        return None
    d = bond.DescribeQuery().strip()
    return {"SingleOrAromaticBond 1 = val": SINGLE_OR_AROMATIC, "BondOrder 2 = val": DOUBLE,
            "BondOrder 3 = val": TRIPLE}.get(d)


def _ea(z, a):
    return 2 * z + a


class Implied:
    """What a pattern fixes: conditions (each a list of variant graphs, one
    of which a matching molecule's graph contains, as (index name, labels,
    edges)), required atom counts and whether a hit needs no check."""

    def __init__(self, conditions, counts, exact):
        self.conditions, self.counts, self.exact = conditions, counts, exact


def implied(pattern):
    """The Implied of an RDKit query molecule."""
    Chem = _rdkit()
    n = pattern.GetNumAtoms()
    sets = []
    for atom in pattern.GetAtoms():
        if atom.HasQuery():
            sets.append(_atom_set(_tree(atom.DescribeQuery())))
        elif atom.GetAtomicNum() == 0:
            sets.append(_ANY)
        else:
            z = atom.GetAtomicNum()
            sets.append(frozenset({(z, 0), (z, 1)}))
    edges = []
    for bond in pattern.GetBonds():
        c = _bond_class(_tree(bond.DescribeQuery())) if bond.HasQuery() else None
        if c is not None:
            edges.append((bond.GetBeginAtomIdx(), bond.GetEndAtomIdx(), c))

    counts = {}
    for s in sets:
        if len(s) == 1:
            (z, a), = s
            if z is not None:
                counts[("ea", _ea(z, a))] = counts.get(("ea", _ea(z, a)), 0) + 1
        elements = {z for z, _ in s}
        if len(elements) == 1 and None not in elements:
            z = next(iter(elements))
            counts[("e", z)] = counts.get(("e", z), 0) + 1

    fixed = [all(z is not None for z, _ in s) for s in sets]
    conditions = []
    ea_choices = [sorted(_ea(z, a) for z, a in s) if fixed[i] else None
                  for i, s in enumerate(sets)]
    e_choices = [sorted({z for z, _ in s}) if fixed[i] else None for i, s in enumerate(sets)]
    for piece in _pieces(n, edges, fixed):
        cond = _variants("ea", piece, edges, ea_choices)
        if cond is None:
            cond = _variants("e", piece, edges, e_choices)
        if cond is None:
            # Too many element choices: keep the atoms of one element.
            one = [c is not None and len(c) == 1 for c in e_choices]
            one = [fixed[i] and one[i] and i in piece for i in range(n)]
            for sub in _pieces(n, edges, one):
                conditions.append(_variants("e", sub, edges, e_choices))
        else:
            conditions.append(cond)
        if cond is None or cond[0][0] == "e":
            # The atoms whose aromaticity is known add a finer condition.
            one = [fixed[i] and len(sets[i]) == 1 and i in piece for i in range(n)]
            for sub in _pieces(n, edges, one):
                conditions.append(_variants("ea", sub, edges, ea_choices))

    exact = False
    if len(Chem.GetMolFrags(pattern)) == 1 and n > 0:
        plain = [_plain_atom(a) for a in pattern.GetAtoms()]
        bonds = [_plain_bond(b) for b in pattern.GetBonds()]
        exact = all(p is not None for p in plain) and all(b is not None for b in bonds)
    return Implied(conditions, counts, exact)


def _pieces(n, edges, keep):
    """The connected pieces (sets of atoms) with an edge among kept atoms."""
    parent = list(range(n))

    def find(x):
        while parent[x] != x:
            parent[x] = parent[parent[x]]
            x = parent[x]
        return x

    touched = set()
    for u, v, _ in edges:
        if keep[u] and keep[v]:
            parent[find(u)] = find(v)
            touched.update((u, v))
    groups = {}
    for v in sorted(touched):
        groups.setdefault(find(v), []).append(v)
    return [set(g) for g in groups.values()]


def _variants(kind, piece, edges, choices):
    atoms = sorted(piece)
    options = [choices[a] for a in atoms]
    total = 1
    for o in options:
        total *= len(o)
    if total > MAX_VARIANTS or total == 0:
        return None
    pos = {a: i for i, a in enumerate(atoms)}
    es = tuple(sorted((pos[u], pos[v], c) for u, v, c in edges if u in piece and v in piece))
    return [(kind, labels, es) for labels in itertools.product(*options)]


# ---------------------------------------------------------------------------
# Molecules as graphs in the two labellings.

_BOND_CODES = {}


def _bond_codes():
    t = _rdkit().BondType
    _BOND_CODES.update({t.SINGLE: SINGLE_OR_AROMATIC, t.AROMATIC: SINGLE_OR_AROMATIC,
                        t.DOUBLE: DOUBLE, t.TRIPLE: TRIPLE})


class _MolGraph:
    """A molecule's atoms (element, aromatic flag) and coarse bonds: every
    atom RDKit holds, hydrogens and every component included."""

    __slots__ = ("z", "arom", "edges")

    def __init__(self, mol):
        z, arom = [], []
        for a in mol.GetAtoms():
            z.append(a.GetAtomicNum())
            arom.append(a.GetIsAromatic())
        self.z = np.array(z, np.int64)
        self.arom = np.array(arom, np.int64)
        self.edges = [(b.GetBeginAtomIdx(), b.GetEndAtomIdx(), _BOND_CODES.get(b.GetBondType(),
                                                                                 OTHER_BOND))
                      for b in mol.GetBonds()]


# ---------------------------------------------------------------------------

class _Pattern:
    __slots__ = ("mol", "smarts", "entry", "filterable")

    def __init__(self, mol, smarts, entry=None, filterable=True):
        self.mol, self.smarts, self.entry, self.filterable = mol, smarts, entry, filterable


class Screen:
    """A set of SMARTS patterns to screen molecules against.

    patterns: SMARTS strings or RDKit query molecules; names: one per pattern
    (default: the SMARTS). matches(mol) gives the ascending positions of the
    patterns RDKit's mol.HasSubstructMatch(pattern) finds, for every molecule
    (every component of a mixture is searched). An empty pattern set is
    allowed (every answer is empty).
    """

    def __init__(self, patterns, names=None, *, _source=None):
        Chem = _rdkit()
        patterns = list(patterns)
        if names is not None:
            names = [str(n) for n in names]
            if len(names) != len(patterns):
                raise Error("Screen: %d names for %d patterns" % (len(names), len(patterns)))
        items = []
        for i, p in enumerate(patterns):
            where = _source[i] if _source else "pattern %d" % i
            if isinstance(p, _Pattern):
                items.append(p)
                continue
            if isinstance(p, str):
                mol = Chem.MolFromSmarts(p)
                if mol is None:
                    label = "" if names is None else " (%s)" % names[i]
                    raise Error("%s%s: RDKit cannot parse the SMARTS %r" % (where, label, p))
                items.append(_Pattern(mol, p))
            elif isinstance(p, Chem.Mol):
                items.append(_Pattern(Chem.Mol(p), Chem.MolToSmarts(p)))
            else:
                raise TypeError("%s: expected a SMARTS string or an RDKit molecule, got %s"
                                % (where, type(p).__name__))
        _bond_codes()
        self._patterns = items
        self.names = names if names is not None else [p.smarts for p in items]
        self._prepare()

    # -- preparing -------------------------------------------------------
    def _prepare(self, indexes=None):
        P = len(self._patterns)
        graphs = {"ea": {}, "e": {}}
        cond_keys = {}
        pat_conds = []
        keys = {}
        count_rows = []
        self._exact = np.zeros(P, bool)
        for i, p in enumerate(self._patterns):
            if not p.filterable:
                pat_conds.append([])
                count_rows.append({})
                continue
            imp = implied(p.mol)
            conds = []
            for cond in imp.conditions:
                ids = []
                for kind, labels, es in cond:
                    ids.append((kind, graphs[kind].setdefault((labels, es), len(graphs[kind]))))
                key = tuple(sorted(set(ids)))
                conds.append(cond_keys.setdefault(key, len(cond_keys)))
            pat_conds.append(sorted(set(conds)))
            count_rows.append(imp.counts)
            for k in imp.counts:
                keys.setdefault(k, len(keys))
            self._exact[i] = imp.exact and p.entry is None
        self._filterable = np.array([p.filterable for p in self._patterns], bool)
        # Counts: one column per (labelling, label) any pattern needs.
        self._count_keys = list(keys)
        self._need = np.zeros((P, len(keys)), np.int32)
        for i, row in enumerate(count_rows):
            for k, c in row.items():
                self._need[i, keys[k]] = c
        # Label -> count column, the last column collecting labels no pattern counts.
        K = len(keys)
        self._ea_lut = np.full(2 * _MAX_Z, K, np.int64)
        self._e_lut = np.full(_MAX_Z, K, np.int64)
        for (kind, lb), col in keys.items():
            (self._ea_lut if kind == "ea" else self._e_lut)[lb] = col
        # Conditions: which index graphs satisfy which condition.
        C = len(cond_keys)
        self._ncond = C
        self._graph_cond = {}
        for kind in ("ea", "e"):
            flat_g, flat_c = [], []
            for key, c in cond_keys.items():
                for k, g in key:
                    if k == kind:
                        flat_g.append(g)
                        flat_c.append(c)
            self._graph_cond[kind] = (np.array(flat_g, np.int64), np.array(flat_c, np.int64),
                                      len(graphs[kind]))
        pc_pat = [i for i, cs in enumerate(pat_conds) for _ in cs]
        pc_cond = [c for cs in pat_conds for c in cs]
        self._pc_pat = np.array(pc_pat, np.int64)
        self._pc_cond = np.array(pc_cond, np.int64)
        self._graphs = graphs
        if indexes is None:
            indexes = {}
            for kind in ("ea", "e"):
                items = sorted(graphs[kind].items(), key=lambda kv: kv[1])
                indexes[kind] = (Index.build([Graph(list(lb), [list(e) for e in es])
                                              for (lb, es), _ in items]) if items else None)
        self._index = indexes
        self._checks = 0

    # -- files ------------------------------------------------------------
    @classmethod
    def from_file(cls, path):
        """Patterns from a file: one SMARTS a line with an optional name after
        white space ('#' starts a comment), or CSV/TSV (.csv, .tsv) with a
        SMARTS column ('smarts', 'pattern' or the first) and an optional name
        column ('name', 'description', 'id' or the second)."""
        path = os.fspath(path)
        patterns, names, where = [], [], []
        try:
            with open(path, encoding="utf-8", newline="") as f:
                text = f.read()
        except OSError as e:
            raise OSError(e.errno, "%s: cannot read the pattern file (%s)" % (path, e.strerror),
                          path) from None
        if path.lower().endswith((".csv", ".tsv")):
            dialect = "excel-tab" if path.lower().endswith(".tsv") else "excel"
            rows = [(n + 1, r) for n, r in enumerate(csv.reader(io.StringIO(text),
                                                                  dialect=dialect)) if r]
            header = [c.strip().lower() for c in rows[0][1]] if rows else []
            s_col = n_col = None
            for want in ("smarts", "pattern"):
                if want in header:
                    s_col = header.index(want)
                    break
            if s_col is not None:
                for want in ("name", "description", "id", "regid"):
                    if want in header:
                        n_col = header.index(want)
                        break
                rows = rows[1:]
            else:
                s_col, n_col = 0, 1
            for line, r in rows:
                if len(r) <= s_col or not r[s_col].strip():
                    continue
                patterns.append(r[s_col].strip())
                names.append(r[n_col].strip() if n_col is not None and len(r) > n_col
                             else r[s_col].strip())
                where.append("%s:%d: pattern %d" % (path, line, len(patterns) - 1))
        else:
            for line, raw in enumerate(text.split("\n"), 1):
                s = _strip_comment(raw)
                if not s:
                    continue
                parts = s.split(None, 1)
                patterns.append(parts[0])
                names.append(parts[1].strip() if len(parts) > 1 else parts[0])
                where.append("%s:%d: pattern %d" % (path, line, len(patterns) - 1))
        return cls(patterns, names, _source=where)

    @classmethod
    def from_catalog(cls, name):
        """The entries of one of RDKit's FilterCatalog sets (PAINS, PAINS_A,
        BRENK, NIH, ZINC, ALL, ...: the names FilterCatalogParams knows), in
        the catalog's order, named by their descriptions. matches() then gives
        the entries FilterCatalog.GetMatches reports, by their own matching
        rules (minimum and maximum counts, combined filters)."""
        _rdkit()
        from rdkit.Chem import FilterCatalog as FC

        which = getattr(FC.FilterCatalogParams.FilterCatalogs, str(name).upper(), None)
        if which is None or not str(name).isidentifier():
            known = [k for k in dir(FC.FilterCatalogParams.FilterCatalogs) if k.isupper()]
            raise Error("from_catalog: no FilterCatalog set %r (known: %s)"
                        % (name, ", ".join(known)))
        catalog = FC.FilterCatalog(FC.FilterCatalogParams(which))
        items, names = [], []
        for i in range(catalog.GetNumEntries()):
            entry = catalog.GetEntry(i)
            mol = _entry_pattern(entry)
            items.append(_Pattern(mol, _rdkit().MolToSmarts(mol) if mol is not None else "",
                                  entry=entry, filterable=mol is not None))
            names.append(entry.GetDescription())
        screen = cls(items, names)
        screen._catalog = str(name).upper()
        return screen

    # -- answering --------------------------------------------------------
    def __len__(self):
        return len(self._patterns)

    def __repr__(self):
        return "Screen(%d patterns)" % len(self._patterns)

    def _mol(self, mol):
        Chem = _rdkit()
        if isinstance(mol, str):
            m = Chem.MolFromSmiles(mol)
            if m is None:
                raise Error("molecule %r: RDKit cannot read the SMILES" % mol)
            return m
        if isinstance(mol, Chem.Mol):
            return mol
        raise TypeError("expected an RDKit molecule or a SMILES string, got %s"
                        % type(mol).__name__)

    def candidates(self, mol):
        """(positions reaching RDKit's check, positions that hit unchecked)."""
        g = _MolGraph(mol)
        K = len(self._count_keys)
        ea = 2 * g.z + g.arom
        if len(g.z) and (g.z.max() >= _MAX_Z or g.z.min() < 0):
            raise Error("molecule: atomic number out of range")
        have = (np.bincount(self._ea_lut[ea], minlength=K + 1) +
                np.bincount(self._e_lut[g.z], minlength=K + 1))[:K]
        ok = (self._need <= have).all(axis=1)
        sat = np.zeros(self._ncond, bool)
        queried = 0 < len(g.edges) <= 512
        for kind in ("ea", "e"):
            ix = self._index[kind]
            if ix is None or not queried:
                continue
            labels = (ea if kind == "ea" else g.z).tolist()
            try:
                ids = ix.query(Graph(labels, g.edges))
            except Error:
                queried = False
                break
            flat_g, flat_c, ng = self._graph_cond[kind]
            hit = np.zeros(ng, bool)
            hit[ids] = True
            sat[flat_c[hit[flat_g]]] = True
        if queried or not len(g.edges):
            # Without edges the molecule holds no implied graph.
            unmet = np.bincount(self._pc_pat[~sat[self._pc_cond]], minlength=len(ok)) > 0
            ok &= ~unmet
        else:
            # Too large for the index: RDKit alone decides.
            exact = np.zeros(len(ok), bool)
            return np.flatnonzero(ok | ~self._filterable), np.flatnonzero(exact)
        ok |= ~self._filterable
        exact = ok & self._exact if queried else np.zeros(len(ok), bool)
        return np.flatnonzero(ok & ~exact), np.flatnonzero(exact)

    def _check(self, mol, i):
        p = self._patterns[i]
        if p.entry is not None:
            return p.entry.HasFilterMatch(mol)
        return mol.HasSubstructMatch(p.mol)

    def _atoms(self, mol, i, all_matches):
        p = self._patterns[i]
        if p.entry is not None:
            found = [tuple(sorted({a for _, a in fm.atomPairs})) for fm in
                     p.entry.GetFilterMatches(mol)]
            return found if all_matches else (found[0] if found else ())
        if all_matches:
            return [tuple(m) for m in mol.GetSubstructMatches(p.mol)]
        return tuple(mol.GetSubstructMatch(p.mol))

    def matches(self, mol, atoms=False, all_matches=False):
        """Ascending positions of the patterns mol matches; with atoms=True
        (position, atom indexes of one match) pairs, with all_matches=True
        (position, list of every match as GetSubstructMatches gives)."""
        mol = self._mol(mol)
        check, exact = self.candidates(mol)
        self._checks += len(check)
        hits = sorted([int(i) for i in exact] + [int(i) for i in check if self._check(mol, i)])
        if not atoms and not all_matches:
            return hits
        return [(i, self._atoms(mol, i, all_matches)) for i in hits]

    def run(self, molecules, threads=0, progress=False, atoms=False):
        """One result per input in input order (matches(), or None for an input
        RDKit cannot read), streamed. molecules: a path of a SMILES or SDF file
        (gzipped too) or an iterable of RDKit molecules or SMILES. threads: 1
        answers in this process; 0 (one per core) or N > 1 use N worker
        processes (RDKit's matching holds the interpreter lock)."""
        from . import _screen_run

        return _screen_run.run(self, molecules, threads, progress, atoms)

    def frame(self, molecules, threads=1):
        """A pandas DataFrame with one row per hit: molecule position,
        pattern position, pattern name and the atoms of one match."""
        import pandas as pd

        rows = []
        for pos, res in enumerate(self.run(molecules, threads=threads, atoms=True)):
            for i, atoms in res or ():
                rows.append((pos, i, self.names[i], atoms))
        return pd.DataFrame(rows, columns=["molecule", "pattern", "name", "atoms"])

    # -- saving -----------------------------------------------------------
    def save(self, directory):
        """Writes the screen (patterns, names, indexes) into directory (made
        if absent); Screen.load reads it without building the indexes."""
        directory = os.fspath(directory)
        if getattr(self, "_catalog", None) is None and any(
                p.entry is not None for p in self._patterns):
            raise Error("save: a screen of catalog entries is saved by its catalog name")
        os.makedirs(directory, exist_ok=True)
        # Query molecules are kept as RDKit's binary form (a SMARTS written
        # back from a molecule need not mean the same).
        meta = {"format": 1, "catalog": getattr(self, "_catalog", None),
                "patterns": [p.smarts for p in self._patterns],
                "molecules": [base64.b64encode(p.mol.ToBinary()).decode() if p.mol is not None
                              else None for p in self._patterns],
                "names": self.names, "indexes": {}}
        for kind, ix in self._index.items():
            if ix is not None:
                ix.save(os.path.join(directory, kind + ".idb"),
                        os.path.join(directory, kind + ".idx"))
                meta["indexes"][kind] = True
        fd, tmp = tempfile.mkstemp(dir=directory, prefix=".screen.", suffix=".json")
        try:
            with os.fdopen(fd, "w", encoding="utf-8") as f:
                json.dump(meta, f)
            os.replace(tmp, os.path.join(directory, "screen.json"))
        except BaseException:
            os.unlink(tmp)
            raise

    @classmethod
    def load(cls, directory):
        directory = os.fspath(directory)
        path = os.path.join(directory, "screen.json")
        try:
            with open(path, encoding="utf-8") as f:
                meta = json.load(f)
        except OSError as e:
            raise OSError(e.errno, "%s: cannot read the screen (%s)" % (path, e.strerror),
                          path) from None
        except ValueError as e:
            raise Error("%s: not a saved screen (%s)" % (path, e)) from None
        if meta.get("catalog"):
            return cls.from_catalog(meta["catalog"])
        indexes = {kind: (Index.load(os.path.join(directory, kind + ".idb"),
                                     os.path.join(directory, kind + ".idx"))
                          if meta["indexes"].get(kind) else None) for kind in ("ea", "e")}
        screen = cls.__new__(cls)
        Chem = _rdkit()
        _bond_codes()
        screen._patterns = []
        try:
            for s, b in zip(meta["patterns"], meta["molecules"]):
                screen._patterns.append(_Pattern(Chem.Mol(base64.b64decode(b)), s))
        except (KeyError, TypeError, ValueError, RuntimeError) as e:
            raise Error("%s: not a saved screen (%s)" % (path, e)) from None
        screen.names = meta["names"]
        screen._prepare(indexes)
        for kind, ix in indexes.items():
            n = len(screen._graphs[kind])
            if (ix is None and n) or (ix is not None and len(ix) != n):
                raise Error("%s: the saved index does not fit the patterns" % path)
        return screen

    def __getstate__(self):
        raise TypeError("a Screen is not pickled; save() it and load() it instead")


def _strip_comment(line):
    """A pattern line without its '#' comment: '#' starts a comment at the
    start of the line or after white space ('[#6]' is SMARTS)."""
    s = line.strip()
    if s.startswith("#"):
        return ""
    m = re.search(r"\s#", s)
    return (s[:m.start()] if m else s).strip()


def _split_entry(data):
    """(archive before the pattern's size, pattern bytes, archive after them,
    minimum count, maximum count) of a serialized one-pattern entry, or None."""
    m = re.match(rb"22 serialization::archive \d+ [^\n]*\n[^\n]*\n\d+ \d+ \d+ (\d+) ", data)
    if not m:
        return None
    try:
        pos = m.end() + int(m.group(1)) + 1
        end = data.index(b" ", pos)
        size = int(data[pos:end])
        tail = data[end + 1 + size:]
        rest = tail.split(b" ", 3)
        return data[:pos], data[end + 1:end + 1 + size], tail, int(rest[1]), int(rest[2])
    except (ValueError, IndexError):
        return None


def _entry_pattern(entry):
    """The query molecule of a catalog entry that is one SMARTS pattern with
    a minimum count of at least one, or None (such an entry is always checked
    by the entry itself). The pattern is read from the entry's serialized
    form and accepted only if an entry rebuilt from it with the same counts
    and properties serializes the same around the pattern."""
    Chem = _rdkit()
    from rdkit.Chem import FilterCatalog as FC

    data = entry.Serialize()
    parts = _split_entry(data)
    if parts is None:
        return None
    head, blob, tail, lo, hi = parts
    if lo < 1:
        return None
    try:
        mol = Chem.Mol(blob)
        matcher = FC.SmartsMatcher(entry.GetDescription(), mol, lo, hi)
        twin = FC.FilterCatalogEntry(entry.GetDescription(), matcher)
        for prop in entry.GetPropList():
            twin.SetProp(prop, entry.GetProp(prop))
        again = _split_entry(twin.Serialize())
    except Exception:
        return None
    if again is None or again[0] != head or again[2] != tail:
        return None
    return mol
