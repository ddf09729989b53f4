"""How molecules become graphs: the heavy atoms of the largest piece, vertex
label = atomic number (plus LABEL_STEP times a charge code with charges),
edge label = bond code (1 single, 2 double, 3 triple, 4 aromatic after RDKit's
aromaticity perception; 1 and 2 of a Kekule form with bonds="kekule"),
hydrogens as vertices with hydrogens=True; and graphs back to molecules.

Used by ovsearch.chem and by the converter tools/ovmol.py. This module needs
nothing but the standard library until a molecule is converted: load_rdkit()
imports RDKit (ImportError with a hint when it is missing) and the functions
that take or make molecules need it loaded.
"""

import logging
import re
import sys

Chem = None  # rdkit.Chem once load_rdkit() has run

# Size limits of one graph, as OVindex and OVquery accept them.
DATABASE_LIMITS = (1025, 1024)
QUERY_LIMITS = (524288, 349525)

BOND_CODES = {"SINGLE": 1, "DOUBLE": 2, "TRIPLE": 3, "AROMATIC": 4}
# With --charges a vertex label is the atomic number plus LABEL_STEP times the
# charge code; atomic numbers stay below it.
LABEL_STEP = 200
MAX_CHARGE_CODE = (2**31 - 1) // LABEL_STEP - 1
CODE_BONDS = {code: name for name, code in BOND_CODES.items()}
BOND_STYLES = ("aromatic", "kekule")


class Skip(Exception):
    """One record is skipped, with the reason."""


class Labelling:
    """How molecules become graphs; written as the fourth field of every side
    file line, e.g. "bonds=aromatic charges=no hydrogens=no". A side file of
    three fields has the default labelling."""

    def __init__(self, bonds="aromatic", charges=False, hydrogens=False):
        self.bonds, self.charges, self.hydrogens = bonds, charges, hydrogens

    @classmethod
    def checked(cls, bonds="aromatic", charges=False, hydrogens=False):
        """A labelling of checked options: TypeError for a non-str bonds or a
        non-bool charges or hydrogens, ValueError for a bonds other than
        "aromatic" and "kekule"; each names the option and its choices."""
        if not isinstance(bonds, str):
            raise TypeError('bonds must be "aromatic" or "kekule", not %s' % type(bonds).__name__)
        if bonds not in BOND_STYLES:
            raise ValueError('bonds must be "aromatic" or "kekule", not %r' % bonds)
        for name, value in (("charges", charges), ("hydrogens", hydrogens)):
            if not isinstance(value, bool):
                raise TypeError("%s must be True or False, not %r" % (name, value))
        return cls(bonds, charges, hydrogens)

    def __str__(self):
        return "bonds=%s charges=%s hydrogens=%s" % (
            self.bonds, "yes" if self.charges else "no", "yes" if self.hydrogens else "no")

    def __eq__(self, other):
        return str(self) == str(other)

    @staticmethod
    def parse(text):
        fields = dict(f.partition("=")[::2] for f in text.split(" "))
        if (sorted(fields) != ["bonds", "charges", "hydrogens"] or
                fields["bonds"] not in ("aromatic", "kekule") or
                fields["charges"] not in ("yes", "no") or fields["hydrogens"] not in ("yes", "no")):
            return None
        return Labelling(fields["bonds"], fields["charges"] == "yes", fields["hydrogens"] == "yes")


def charge_code(charge):
    return 2 * charge - 1 if charge > 0 else -2 * charge


def code_charge(code):
    return (code + 1) // 2 if code % 2 else -(code // 2)


def load_rdkit():
    """Imports RDKit for the functions of this module (once)."""
    global Chem
    if Chem is not None:
        return Chem
    try:
        from rdkit import Chem as chem, rdBase
    except ImportError as e:
        raise ImportError(
            "RDKit is not available to %s (%s); on Debian install python3-rdkit "
            "and use /usr/bin/python3" % (sys.executable, e)) from None
    # RDKit's own messages become skip reasons instead of going to stderr.
    rdBase.LogToPythonLogger()
    logger = logging.getLogger("rdkit")
    logger.handlers = [RDKitMessages]
    logger.propagate = False
    Chem = chem
    return Chem


class _Messages(logging.Handler):
    def __init__(self):
        super().__init__()
        self.lines = []

    def emit(self, record):
        text = re.sub(r"^\[\d\d:\d\d:\d\d\] ", "", record.getMessage()).strip()
        if text:
            self.lines.append(text)

    def take(self):
        lines, self.lines = self.lines, []
        return lines


RDKitMessages = _Messages()


def parse_molecule(kind, data, labelling):
    """The sanitized molecule as the labelling wants it (Kekule bonds, explicit
    hydrogens), or Skip with RDKit's reason."""
    RDKitMessages.take()
    if kind == "smi":
        mol = Chem.MolFromSmiles(data, sanitize=False)
        what = "invalid SMILES"
    else:
        mol = Chem.MolFromMolBlock(data, sanitize=False, removeHs=False)
        what = "invalid mol block"
    if mol is None:
        messages = RDKitMessages.take()
        raise Skip(what + (": " + messages[0] if messages else ""))
    try:
        Chem.SanitizeMol(mol)
    except Exception as e:  # RDKit raises several kinds of sanitization errors
        raise Skip("cannot sanitize: %s" % (str(e).strip() or type(e).__name__))
    if labelling.hydrogens:
        mol = Chem.AddHs(mol)
    if labelling.bonds == "kekule":
        try:
            Chem.Kekulize(mol, clearAromaticFlags=True)
        except Exception as e:  # RDKit raises several kinds of kekulization errors
            raise Skip("cannot kekulize: %s" % (str(e).strip() or type(e).__name__))
    RDKitMessages.take()
    return mol


def heavy_components(mol, hydrogens=False):
    """Connected pieces of the heavy-atom graph (with the hydrogens if asked),
    as ascending atom indexes."""
    heavy = [a.GetIdx() for a in mol.GetAtoms() if a.GetAtomicNum() > (0 if hydrogens else 1)]
    heavy_set = set(heavy)
    seen, pieces = set(), []
    for start in heavy:
        if start in seen:
            continue
        seen.add(start)
        stack, piece = [start], []
        while stack:
            i = stack.pop()
            piece.append(i)
            for n in mol.GetAtomWithIdx(i).GetNeighbors():
                j = n.GetIdx()
                if j in heavy_set and j not in seen:
                    seen.add(j)
                    stack.append(j)
        pieces.append(sorted(piece))
    return pieces


def atom_label(atom, labelling):
    label = atom.GetAtomicNum()
    charge = atom.GetFormalCharge()
    if labelling.charges and charge:
        if charge_code(charge) > MAX_CHARGE_CODE:
            raise Skip("atom %d: charge %+d has no label" % (atom.GetIdx() + 1, charge))
        label += LABEL_STEP * charge_code(charge)
    return label


def molecule_graph(mol, limits, labelling):
    """(vertex labels, edges as (u, v, code), atom indexes kept) of the largest piece."""
    pieces = heavy_components(mol, labelling.hydrogens)
    if not pieces:
        raise Skip("no heavy atom")

    def bonds_of(piece):
        inside = set(piece)
        return [b for b in mol.GetBonds()
                if b.GetBeginAtomIdx() in inside and b.GetEndAtomIdx() in inside]

    # Largest by atoms, then by bonds; the first of equal pieces.
    piece = max(pieces, key=lambda p: (len(p), len(bonds_of(p))))
    bonds = bonds_of(piece)
    if not bonds:
        raise Skip("a single heavy atom (a graph needs at least one edge)")
    if len(piece) > limits[0] or len(bonds) > limits[1]:
        raise Skip("%d heavy atoms and %d bonds exceed the limits of %d vertices and %d edges"
                   % (len(piece), len(bonds), limits[0], limits[1]))
    position = {atom: k for k, atom in enumerate(piece)}
    labels = [atom_label(mol.GetAtomWithIdx(i), labelling) for i in piece]
    edges = []
    for b in bonds:
        code = BOND_CODES.get(str(b.GetBondType()))
        if code is None:
            raise Skip("bond %d-%d of type %s has no bond code"
                       % (b.GetBeginAtomIdx() + 1, b.GetEndAtomIdx() + 1, b.GetBondType()))
        edges.append((position[b.GetBeginAtomIdx()], position[b.GetEndAtomIdx()], code))
    return labels, edges, piece


def piece_smiles(mol, piece):
    """SMILES of the molecule fragment that holds the kept heavy atoms."""
    kept = set(piece)
    mapping = []
    frags = Chem.GetMolFrags(mol, asMols=True, sanitizeFrags=False, fragsMolAtomMapping=mapping)
    for frag, atoms in zip(frags, mapping):
        if kept & set(atoms):
            try:
                frag = Chem.RemoveHs(frag)
            except Exception:  # keep the explicit hydrogens rather than lose the record
                pass
            try:
                return Chem.MolToSmiles(frag)
            except Exception:  # a Kekule form without aromatic flags may not write
                return Chem.MolToSmiles(frag, kekuleSmiles=True, canonical=False)
    return ""


def graph_molecule(labels, edges, charges=False):
    """The molecule of a graph: atoms by atomic number (and charge), bonds by code."""
    mol = Chem.RWMol()
    for lb in labels:
        atom = Chem.Atom(lb % LABEL_STEP if charges else lb)
        if charges:
            atom.SetFormalCharge(code_charge(lb // LABEL_STEP))
        mol.AddAtom(atom)
    for u, v, code in edges:
        mol.AddBond(u, v, getattr(Chem.BondType, CODE_BONDS[code]))
        if code == 4:
            mol.GetBondBetweenAtoms(u, v).SetIsAromatic(True)
            mol.GetAtomWithIdx(u).SetIsAromatic(True)
            mol.GetAtomWithIdx(v).SetIsAromatic(True)
    mol.UpdatePropertyCache(strict=False)
    return mol


def sanitized(mol):
    """A sanitized copy, or (None, reason). Graphs carry no hydrogen counts, so an
    aromatic ring that needs [nH] cannot be kekulized as it is: aromatic N or P
    atoms with two bonds that RDKit names among the unkekulized atoms get one
    hydrogen, one more each round, until the molecule sanitizes."""
    hydrogens = []
    while True:
        m = Chem.RWMol(mol)
        for i in hydrogens:
            m.GetAtomWithIdx(i).SetNumExplicitHs(1)
        try:
            Chem.SanitizeMol(m)
            RDKitMessages.take()
            return m.GetMol(), None
        except Exception as e:  # RDKit raises several kinds of sanitization errors
            reason = str(e).strip() or type(e).__name__
        RDKitMessages.take()
        match = re.search(r"Unkekulized atoms:([\d ]+)", reason)
        unkekulized = [int(i) for i in match.group(1).split()] if match else []
        candidates = [i for i in unkekulized if i not in hydrogens and
                      mol.GetAtomWithIdx(i).GetAtomicNum() in (7, 15) and
                      mol.GetAtomWithIdx(i).GetDegree() == 2]
        if not candidates:
            return None, reason
        hydrogens.append(candidates[0])
