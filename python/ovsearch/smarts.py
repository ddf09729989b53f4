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

import numpy as np

from . import Error, Graph, Index
from .staging import Outputs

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

# The labellings of the index graphs: element*2+aromatic, element, the
# element's class (carbon, hydrogen, any other), which SMARTS fixes where it
# says "not carbon nor hydrogen" or lists heteroatoms, and the aromatic flag
# alone (fused rings of "a").
KINDS = ("ea", "e", "c", "a")
CARBON, HYDROGEN, OTHER = 0, 1, 2
_ALL_CLASSES = frozenset({CARBON, HYDROGEN, OTHER})


def element_class(z):
    return CARBON if z == 6 else HYDROGEN if z == 1 else OTHER


def _class_set(node):
    """The element classes an atom query allows (a superset)."""
    text, children = node
    if text == "AtomAnd" and len(children) == 2:
        return _class_set(children[0]) & _class_set(children[1])
    if text == "AtomOr" and len(children) == 2:
        return _class_set(children[0]) | _class_set(children[1])
    m = _LEAF.match(text)
    if not m or children or m.group(1) not in ("AtomAtomicNum", "AtomType"):
        return _ALL_CLASSES
    value = int(m.group(2))
    z = value - 1000 if m.group(1) == "AtomType" and value >= 1000 else value
    if m.group(3) == "=":
        return frozenset({element_class(z)})
    if m.group(1) == "AtomAtomicNum" and z in (1, 6):
        return _ALL_CLASSES - {element_class(z)}  # "not carbon" leaves the other two
    return _ALL_CLASSES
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


def implied(pattern, known=None):
    """The Implied of an RDKit query molecule. known: per atom None or the
    (atom set, class set) read from its query tree (_tree_sets)."""
    Chem = _rdkit()
    n = pattern.GetNumAtoms()
    known = known or [None] * n
    sets = []
    for i, atom in enumerate(pattern.GetAtoms()):
        if known[i] is not None:
            sets.append(known[i][0])
        elif atom.HasQuery():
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

    # Element classes: pieces with an atom whose element is open but whose
    # class is not (what the finer labellings cannot say).
    c_choices = []
    for i, atom in enumerate(pattern.GetAtoms()):
        if known[i] is not None:
            cs = known[i][1]
        elif atom.HasQuery():
            cs = _class_set(_tree(atom.DescribeQuery()))
        else:
            cs = frozenset({element_class(atom.GetAtomicNum())}) if atom.GetAtomicNum() else \
                _ALL_CLASSES
        if fixed[i]:
            cs &= frozenset(element_class(z) for z, _ in sets[i])
        c_choices.append(sorted(cs) if cs != _ALL_CLASSES else None)
    for piece in _pieces(n, edges, [c is not None for c in c_choices]):
        if all(fixed[i] for i in piece):
            continue
        cond = _variants("c", piece, edges, c_choices)
        if cond is not None:
            conditions.append(cond)

    # Aromaticity alone: pieces with an atom of open element but known flag.
    a_choices = [sorted({a for _, a in st}) for st in sets]
    for piece in _pieces(n, edges, [len(c) == 1 for c in a_choices]):
        if all(fixed[i] for i in piece):
            continue
        conditions.append(_variants("a", piece, edges, a_choices))

    exact = False
    if len(Chem.GetMolFrags(pattern)) == 1 and n > 0:
        plain = [_plain_atom(a) for a in pattern.GetAtoms()]
        bonds = [_plain_bond(b) for b in pattern.GetBonds()]
        exact = all(p is not None for p in plain) and all(b is not None for b in bonds)
    return Implied(conditions, counts, exact)


def _tree_sets(tree, anchor):
    """(atom set, class set) an atom query tree (kind, negated, payload, key)
    allows: the rules of _atom_set and _class_set, and for $(X) those of X's
    first atom (anchor(pickle) gives them), where X's match begins."""
    kind, negated, payload, _ = tree
    if kind == "leaf" and (not negated or payload.endswith(" != val")):
        # A leaf's description says its negation ("!#6": "AtomAtomicNum 6 != val").
        return _atom_set((payload, [])), _class_set((payload, []))
    if negated or kind == "leaf":
        return _ANY, _ALL_CLASSES
    if kind == "rec":
        return anchor(payload)
    parts = [_tree_sets(child, anchor) for child in payload]
    atoms, classes = parts[0]
    for a, c in parts[1:]:
        if kind == "and":
            atoms, classes = _meet(atoms, a), classes & c
        else:
            atoms, classes = atoms | a, classes | c
    return atoms, classes


def _query_trees():
    """The C++ module's reader of atom query trees, or None without it."""
    from . import _core

    return getattr(_core, "_query_trees", None)


# Clauses that one atom query needs: each clause a list of references, one
# of which the molecule must make possible wherever the atom matches:
# ("rec", pickle) a recursive query molecule ($(X) holds at an atom only if X
# is found there), ("probe", key, path) a subtree without recursion that
# some molecule atom must match (the path of child positions from the root).
# OR distributes over the clauses of its children, up to this many.
MAX_CLAUSES = 16


def _clauses(tree, path):
    """The clauses an atom's query tree (kind, negated, payload, key) implies."""
    kind, negated, payload, key = tree
    m = _LEAF.match(payload) if kind == "leaf" and payload is not None else None
    if not negated and m and m.group(1) in ("AtomType", "AtomAtomicNum") and m.group(3) == "=":
        return []  # the counts hold what it fixes
    if key is not None:
        return [[("probe", key, path)]]
    if negated:
        return []
    if kind == "rec":
        return [[("rec", payload)]]
    if kind == "and":
        return [c for pos, child in enumerate(payload) for c in _clauses(child, path + (pos,))]
    if kind == "or":
        out = [[]]
        for pos, child in enumerate(payload):
            alternatives = _clauses(child, path + (pos,))
            if not alternatives:
                return []  # this child may hold without any unit
            out = [a + b for a in out for b in alternatives]
            if len(out) > MAX_CLAUSES:
                return []
        return out
    return []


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


class _Units:
    """The units a screen decides per molecule: the patterns, then (with the
    C++ loop) the recursive queries and atom probes they need. An item is a
    query molecule, None (a pattern that is always checked) or the position
    of a probe, (query molecule, atom, path) in probes."""

    def __init__(self, patterns, trees):
        self.trees = trees
        self.items = [p.mol if p.filterable else None for p in patterns]
        self.of = {}
        self.probes = []
        self.anchored = {}

    def unit(self, ref, owner, atom):
        """The unit of a clause reference (see _clauses) of owner's atom."""
        key = ref[:2]
        if key not in self.of:
            self.of[key] = len(self.items)
            if ref[0] == "rec":
                self.items.append(_rdkit().Mol(ref[1]))
            else:
                self.items.append(len(self.probes))
                self.probes.append((owner, atom, list(ref[2])))
        return self.of[key]

    def clauses(self, mol, one_atom):
        """(clauses of units, answered by its probe): with one_atom, a pattern
        of one atom without recursion is a hit wherever some molecule atom
        matches it, its probe."""
        if self.trees is None:
            return [], False
        trees = self.trees(mol)
        out = []
        for atom, tree in enumerate(trees):
            for clause in _clauses(tree, ()):
                out.append(sorted({self.unit(ref, mol, atom) for ref in clause}))
        if not (one_atom and mol.GetNumAtoms() == 1 and mol.GetNumBonds() == 0 and
                trees[0][3] is not None):
            return out, False
        probe = [self.unit(("probe", trees[0][3], ()), mol, 0)]
        if probe not in out:
            out.append(probe)
        return out, True

    def known(self, mol):
        """Per atom the (atom set, class set) its query tree allows, or None
        (without the C++ loop, or an atom without a query)."""
        if self.trees is None:
            return None
        return [_tree_sets(t, self.anchor) if t[2] is not None or t[0] != "leaf" else None
                for t in self.trees(mol)]

    def anchor(self, blob):
        """(atom set, class set) of a recursive query's first atom."""
        if blob not in self.anchored:
            self.anchored[blob] = (_ANY, _ALL_CLASSES)  # while being read
            sub = _rdkit().Mol(blob)
            if sub.GetNumAtoms():
                first = sub.GetAtomWithIdx(0)
                if first.HasQuery():
                    self.anchored[blob] = _tree_sets(self.trees(sub)[0], self.anchor)
                elif first.GetAtomicNum():
                    z = first.GetAtomicNum()
                    self.anchored[blob] = (frozenset({(z, 0), (z, 1)}),
                                           frozenset({element_class(z)}))
        return self.anchored[blob]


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
        graphs = {kind: {} for kind in KINDS}
        cond_keys = {}
        pat_conds = []
        keys = {}
        count_rows = []
        self._exact = np.zeros(P, bool)
        units = _Units(self._patterns, _query_trees())
        clauses, probe_of = [], []
        fast_exact = np.zeros(P, bool)
        for i in itertools.count():
            if i == len(units.items):
                break
            item = units.items[i]
            if item is None or isinstance(item, int):
                pat_conds.append([])
                count_rows.append({})
                clauses.append([])
                probe_of.append(item if item is not None else -1)
                continue
            probe_of.append(-1)
            cls, by_probe = units.clauses(item, i < P and self._patterns[i].entry is None)
            clauses.append(cls)
            if by_probe:
                fast_exact[i] = True
            imp = implied(item, units.known(item))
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
            if i < P:
                self._exact[i] = imp.exact and self._patterns[i].entry is None
        self._filterable = np.array([p.filterable for p in self._patterns], bool)
        self._units = (pat_conds, count_rows, clauses, probe_of, units.probes, fast_exact)
        # Counts: one column per (labelling, label) any unit needs.
        self._count_keys = list(keys)
        self._need = np.zeros((P, len(keys)), np.int32)
        for i, row in enumerate(count_rows[:P]):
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
        self._cond_keys = cond_keys
        self._graph_cond = {}
        for kind in KINDS:
            flat_g, flat_c = [], []
            for key, c in cond_keys.items():
                for k, g in key:
                    if k == kind:
                        flat_g.append(g)
                        flat_c.append(c)
            self._graph_cond[kind] = (np.array(flat_g, np.int64), np.array(flat_c, np.int64),
                                      len(graphs[kind]))
        pc_pat = [i for i, cs in enumerate(pat_conds[:P]) for _ in cs]
        pc_cond = [c for cs in pat_conds[:P] for c in cs]
        self._pc_pat = np.array(pc_pat, np.int64)
        self._pc_cond = np.array(pc_cond, np.int64)
        self._graphs = graphs
        if indexes is None:
            indexes = {}
            for kind in KINDS:
                items = sorted(graphs[kind].items(), key=lambda kv: kv[1])
                indexes[kind] = (Index.build([Graph(list(lb), [list(e) for e in es])
                                              for (lb, es), _ in items]) if items else None)
        self._index = indexes
        self._py_checks = 0
        self._fast = self._fast_screen()

    def _fast_screen(self):
        """The C++ answering loop over the same tables, or None where the
        module was built without RDKit's C++ library."""
        from . import _core

        if not hasattr(_core, "_RdkitScreen"):
            return None
        conds = {}
        for kind in KINDS:
            flat_g, flat_c, ng = self._graph_cond[kind]
            per = [[] for _ in range(ng)]
            for g, c in zip(flat_g.tolist(), flat_c.tolist()):
                per[g].append(c)
            conds[kind] = per
        pat_conds, count_rows, clauses, probe_of, probes, fast_exact = self._units
        columns = {k: i for i, k in enumerate(self._count_keys)}
        need = [sorted((columns[k], c) for k, c in row.items()) for row in count_rows]
        checks = [p.entry.Serialize() if p.entry is not None else p.mol for p in self._patterns]
        kind_of = [0] * self._ncond
        for key, c in self._cond_keys.items():
            kind_of[c] = KINDS.index(key[0][0])
        return _core._RdkitScreen(
            len(self._count_keys), self._ea_lut.tolist(), self._e_lut.tolist(), need,
            self._ncond, kind_of, [conds[k] for k in KINDS], pat_conds, clauses, probe_of,
            (self._exact | fast_exact).tolist(), self._filterable.tolist(),
            [self._index[k] for k in KINDS], checks, probes)

    @property
    def _checks(self):
        """RDKit checks made so far (assign 0 to reset)."""
        return self._py_checks + (self._fast.checks if self._fast is not None else 0)

    @_checks.setter
    def _checks(self, value):
        self._py_checks = value
        if self._fast is not None:
            self._fast.checks = 0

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
        for kind in KINDS:
            ix = self._index[kind]
            if ix is None or not queried:
                continue
            labels = (ea if kind == "ea" else g.z if kind == "e" else g.arom if kind == "a" else
                      np.where(g.z == 6, CARBON, np.where(g.z == 1, HYDROGEN, OTHER))).tolist()
            try:
                r = ix.query(Graph(labels, g.edges))
            except Error:
                queried = False
                break
            # A graph left undecided may be contained: its conditions count as met.
            ids = list(r) + list(r.undecided)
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
        if self._fast is not None:
            hits = self._fast.matches(mol)
        else:
            check, exact = self.candidates(mol)
            self._py_checks += len(check)
            hits = sorted([int(i) for i in exact] +
                          [int(i) for i in check if self._check(mol, i)])
        if not atoms and not all_matches:
            return hits
        return [(i, self._atoms(mol, i, all_matches)) for i in hits]

    def run(self, molecules, threads=0, progress=False, atoms=False):
        """One result per input in input order (matches(), or None for an input
        RDKit cannot read), streamed. molecules: a path of a SMILES or SDF file
        (gzipped too) or an iterable of RDKit molecules or SMILES. threads: 1
        answers in this process; 0 (one per core) or N > 1 use N threads of
        the C++ loop where the module has it, else N worker processes
        (RDKit's matching from Python holds the interpreter lock)."""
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
                "names": self.names, "indexes": {},
                # The C++ loop's units add index graphs: a build without it
                # (or with it, for a screen saved without) builds its own.
                "units": _query_trees() is not None}
        for kind, ix in self._index.items():
            if ix is not None:
                ix.save(os.path.join(directory, kind + ".idb"),
                        os.path.join(directory, kind + ".idx"))
                meta["indexes"][kind] = True
        with Outputs() as outputs:
            with open(outputs.add(os.path.join(directory, "screen.json")), "w",
                      encoding="utf-8") as f:
                json.dump(meta, f)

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
        if bool(meta.get("units")) == (_query_trees() is not None):
            indexes = {kind: (Index.load(os.path.join(directory, kind + ".idb"),
                                         os.path.join(directory, kind + ".idx"))
                              if meta["indexes"].get(kind) else None) for kind in KINDS}
        else:
            indexes = None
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
        for kind, ix in (indexes or {}).items():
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
