#!/usr/bin/python3
"""Molecules to the graph text format of OVindex and OVquery, and back.

  ovmol.py graphs [--format smi|sdf] [--names SIDE] [--queries] [--strict]
                  [--bonds aromatic|kekule] [--charges] [--hydrogens] INPUT OUTPUT
  ovmol.py smiles [--names SIDE] [--charges] GRAPHS OUTPUT
  ovmol.py sdf [--names SIDE] [--charges] GRAPHS OUTPUT

A molecule becomes a graph of its heavy atoms: vertex label = atomic number,
edge label = bond code (1 single, 2 double, 3 triple, 4 aromatic after RDKit's
aromaticity perception). Hydrogens and dummy atoms (*) are left out; of a
molecule in several pieces only the largest is kept. --bonds kekule writes the
bonds of a Kekule form (1 and 2 only) instead of aromatic ones; --charges adds
the formal charge to the atom label (LABEL_STEP times its code: +1 -> 1,
-1 -> 2, +2 -> 3, ...; neutral atoms keep their atomic number); --hydrogens
keeps every hydrogen as a vertex. The side file (TSV: position, name, SMILES
of the kept piece, labelling) maps each graph position back to its record and
records these choices. Records that cannot be converted are reported on
standard error with their line and skipped (--strict: the first ends the run).

Needs RDKit (Debian: apt-get install python3-rdkit, used by /usr/bin/python3).
"""

import argparse
import glob
import importlib.machinery
import os
import re
import signal
import sys
import tempfile
import types


def find_labelling():
    """The package's labelling module, without the rest of the package (whose
    compiled part a source tree lacks): beside this script in a source tree
    (../python/ovsearch), the installed package, or the package below this
    script's install prefix."""
    here = os.path.dirname(os.path.realpath(__file__))
    candidates = [os.path.join(here, os.pardir, "python", "ovsearch", "labelling.py")]
    # The installed package: ovsearch/ in a folder of the module search path.
    candidates += [os.path.join(p or os.curdir, "ovsearch", "labelling.py") for p in sys.path]
    prefix = os.path.join(here, os.pardir)
    for pattern in ("lib*/python3*/*-packages", "local/lib*/python3*/*-packages"):
        candidates += sorted(glob.glob(os.path.join(prefix, pattern, "ovsearch", "labelling.py")))
    for path in candidates:
        if os.path.isfile(path):
            module = types.ModuleType("ovsearch_labelling")
            module.__file__ = path
            importlib.machinery.SourceFileLoader(module.__name__, path).exec_module(module)
            return module
    sys.stderr.write("ovmol.py: the package ovsearch (its labelling module) is neither beside "
                     "this script nor installed\n")
    sys.exit(1)


molecules = find_labelling()
from_labelling = ("DATABASE_LIMITS", "QUERY_LIMITS", "LABEL_STEP", "CODE_BONDS", "Skip",
                  "Labelling", "parse_molecule", "molecule_graph", "piece_smiles",
                  "graph_molecule", "sanitized")
globals().update({name: getattr(molecules, name) for name in from_labelling})

PROG = "ovmol.py"
# Records skipped before the first converted one after which a file is taken
# for one that holds no molecules of its format.
LEADING_SKIPS = 5


class Failure(Exception):
    """A whole run fails: one line on standard error, exit status 1."""


class Parser(argparse.ArgumentParser):
    def error(self, message):
        self.print_usage(sys.stderr)
        sys.stderr.write("%s: %s\n" % (self.prog, message))
        sys.exit(1)


def clean(text):
    """A name as one TSV field: no tabs or line breaks."""
    return re.sub(r"[\t\r\n]+", " ", text).strip()


# ---- Reading molecule files ----

def smiles_records(text):
    """(line, SMILES, name) per record: blank lines and # comments are not records."""
    for number, line in enumerate(text.splitlines(), 1):
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        fields = line.strip().split(None, 1)
        yield number, fields[0], clean(fields[1]) if len(fields) > 1 else ""


def sdf_records(text):
    """(line of the title, mol block, title) per record, records ending at $$$$."""
    block, start = [], 1
    for number, line in enumerate(text.splitlines(), 1):
        if line.rstrip() == "$$$$":
            yield start, "\n".join(block) + "\n", clean(block[0]) if block else ""
            block, start = [], number + 1
        else:
            block.append(line)
    if any(line.strip() for line in block):
        yield start, "\n".join(block) + "\n", clean(block[0])


def graph_text(position, labels, edges):
    lines = ["t # %d" % position]
    lines += ["v %d %d" % (i, lb) for i, lb in enumerate(labels)]
    lines += ["e %d %d %d" % e for e in edges]
    return "\n".join(lines) + "\n"


def input_kind(path, forced):
    if forced:
        return forced
    ext = os.path.splitext(path)[1].lower()
    if ext in (".sdf", ".sd", ".mol"):
        return "sdf"
    return "smi"


def side_path(output, given):
    if given:
        return given
    root, ext = os.path.splitext(output)
    path = (root if ext else output) + ".tsv"
    if os.path.abspath(path) == os.path.abspath(output):
        raise Failure("the output %s would be overwritten by its side file; give --names" % output)
    return path


def read_text(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", errors="replace")
    except OSError as e:
        raise Failure("%s cannot be read: %s" % (path, e.strerror))


def same_file(a, b):
    try:
        return os.path.samefile(a, b)
    except OSError:
        return os.path.abspath(a) == os.path.abspath(b)


def check_roles(inputs, outputs):
    """Refuses an output that is an input or another output."""
    for i, out in enumerate(outputs):
        for other in inputs + outputs[:i]:
            if same_file(out, other):
                raise Failure("%s is the same file as %s; nothing written" % (out, other))


def write_texts(files):
    """Writes [(path, text)] under temporary names beside the paths and renames
    them into place only once all are written: on any failure or interrupt the
    temporaries go and the paths keep what they held."""
    temps = []
    try:
        for path, text in files:
            directory = os.path.dirname(os.path.abspath(path))
            try:
                fd, temp = tempfile.mkstemp(dir=directory,
                                            prefix="." + os.path.basename(path) + ".tmp")
            except OSError as e:
                raise Failure("%s cannot be written: %s" % (path, e.strerror))
            temps.append(temp)
            try:
                with os.fdopen(fd, "wb") as f:
                    f.write(text.encode("utf-8"))
                os.chmod(temp, os.stat(path).st_mode & 0o7777 if os.path.exists(path)
                         else 0o666 & ~current_umask())
            except OSError as e:
                raise Failure("%s cannot be written: %s" % (path, e.strerror))
        for temp, (path, _) in zip(temps, files):
            os.replace(temp, path)
        temps = []
    finally:
        for temp in temps:
            try:
                os.unlink(temp)
            except OSError:
                pass


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def to_graphs(args):
    kind = input_kind(args.input, args.format)
    names_path = side_path(args.output, args.names)
    check_roles([args.input], [args.output, names_path])
    text = read_text(args.input)
    records = smiles_records(text) if kind == "smi" else sdf_records(text)
    limits = QUERY_LIMITS if args.queries else DATABASE_LIMITS
    labelling = Labelling(args.bonds, args.charges, args.hydrogens)
    base = os.path.basename(args.input)
    graphs, side, skipped = [], [], 0
    for line, data, name in records:
        try:
            mol = parse_molecule(kind, data, labelling)
            labels, edges, piece = molecule_graph(mol, limits, labelling)
        except Skip as why:
            if args.strict:
                raise Failure("%s:%d: %s (--strict: nothing written)" % (args.input, line, why))
            sys.stderr.write("%s:%d: skipped: %s\n" % (args.input, line, why))
            skipped += 1
            if skipped == LEADING_SKIPS and not graphs:
                raise Failure("%s: the first %d records could not be converted; stopped, "
                              "nothing written (not a %s file? --format chooses the format)"
                              % (args.input, skipped, "SMILES" if kind == "smi" else "SDF"))
            continue
        position = len(graphs)
        graphs.append(graph_text(position, labels, edges))
        side.append("%d\t%s\t%s\t%s\n" % (position, name or "%s:%d" % (base, line),
                                          clean(piece_smiles(mol, piece)), labelling))
    if not graphs:
        raise Failure("%s: no record could be converted; nothing written" % args.input)
    write_texts([(args.output, "".join(graphs)), (names_path, "".join(side))])
    sys.stderr.write("%s: %d graphs written to %s, names in %s; %d records skipped\n"
                     % (PROG, len(graphs), args.output, names_path, skipped))


# ---- Reading graph text ----

def read_graphs(path, charges=False):
    """[(line of the header, labels, edges)], checking the graph text format;
    with charges, a label is an atomic number plus LABEL_STEP times a charge code."""
    data = read_text(path)
    if data and not data.endswith("\n"):
        raise Failure("%s: the last line has no line feed" % path)
    graphs = []

    def unfinished():
        return graphs and not graphs[-1][2]

    for number, line in enumerate(data.split("\n")[:-1], 1):
        where = "%s:%d: " % (path, number)
        fields = line.split(" ")
        numbers = fields[2:] if fields[0] == "t" else fields[1:]
        if "\r" in line:
            raise Failure(where + "carriage return (lines end with a single line feed)")
        if not all(re.fullmatch(r"[0-9]+", f) for f in numbers):
            raise Failure(where + "expected unsigned numbers separated by one blank")
        if fields[0] == "t" and len(fields) == 3 and fields[1] == "#":
            if unfinished():
                raise Failure(where + "the graph before this header has no edge line")
            graphs.append((number, [], []))
        elif fields[0] == "v" and len(fields) == 3 and graphs and not graphs[-1][2]:
            label = int(fields[2])
            if (label % LABEL_STEP if charges else label) > 118:
                raise Failure(where + "vertex label %d is not an atomic number%s"
                              % (label, " with a charge" if charges else ""))
            graphs[-1][1].append(label)
        elif fields[0] == "e" and len(fields) == 4 and graphs and graphs[-1][1]:
            u, v, code = (int(f) for f in fields[1:])
            n = len(graphs[-1][1])
            if u >= n or v >= n:
                raise Failure(where + "edge endpoint beyond the %d vertices" % n)
            if code not in CODE_BONDS:
                raise Failure(where + "edge label %d is not a bond code 1-4" % code)
            if u == v or any({u, v} == {a, b} for a, b, _ in graphs[-1][2]):
                raise Failure(where + "the graph is not simple (self-loop or repeated edge)")
            graphs[-1][2].append((u, v, code))
        else:
            raise Failure(where + "expected t # <id>, then v <id> <label> lines, "
                          "then e <u> <v> <label> lines")
    if not graphs:
        raise Failure("%s: no graph" % path)
    if unfinished():
        raise Failure("%s: the last graph has no edge line" % path)
    return graphs


def read_side_file(path):
    """The names of a side file and its labelling (one for all its lines)."""
    names, labelling = [], None
    for number, line in enumerate(read_text(path).splitlines(), 1):
        fields = line.split("\t")
        if len(fields) not in (3, 4) or fields[0] != str(number - 1):
            raise Failure("%s:%d: expected position %d<TAB>name<TAB>smiles[<TAB>labelling]"
                          % (path, number, number - 1))
        this = Labelling.parse(fields[3]) if len(fields) == 4 else Labelling()
        if this is None:
            raise Failure("%s:%d: labelling \"%s\" is not of the form "
                          "bonds=aromatic|kekule charges=yes|no hydrogens=yes|no"
                          % (path, number, fields[3]))
        if labelling is not None and this != labelling:
            raise Failure("%s:%d: labelling \"%s\" differs from that of line 1" %
                          (path, number, this))
        labelling = this
        names.append(fields[1])
    return names, labelling


def from_graphs(args, write_sdf):
    check_roles([args.input] + ([args.names] if args.names else []), [args.output])
    names, labelling = read_side_file(args.names) if args.names else (None, None)
    if labelling is not None and args.charges and not labelling.charges:
        raise Failure("%s records charges=no, but --charges was given" % args.names)
    charges = args.charges or (labelling is not None and labelling.charges)
    graphs = read_graphs(args.input, charges)
    if names is not None and len(names) < len(graphs):
        raise Failure("%s has %d lines for %d graphs" % (args.names, len(names), len(graphs)))
    out = []
    for position, (line, labels, edges) in enumerate(graphs):
        mol = graph_molecule(labels, edges, charges)
        name = names[position] if names else str(position)
        good, reason = sanitized(mol)
        if good is None:
            sys.stderr.write("%s:%d: note: graph %d written unsanitized: %s\n"
                             % (args.input, line, position, reason))
        m = good if good is not None else mol
        if write_sdf:
            m.SetProp("_Name", name)
            block = molecules.Chem.MolToMolBlock(m, kekulize=good is not None)
            out.append("%s> <position>\n%d\n\n$$$$\n" % (block, position))
        else:
            out.append("%s %s\n" % (molecules.Chem.MolToSmiles(m), name))
    write_texts([(args.output, "".join(out))])
    sys.stderr.write("%s: %d molecules written to %s\n" % (PROG, len(out), args.output))


def main(argv):
    parser = Parser(prog=PROG, description="Molecules to graph text and back.")
    sub = parser.add_subparsers(dest="command", metavar="command", parser_class=Parser)
    sub.required = True
    g = sub.add_parser("graphs", help="SMILES or SDF file to graph text and a side file")
    g.add_argument("--format", choices=("smi", "sdf"),
                   help="input format (default: sdf for .sdf/.sd/.mol, else smi)")
    g.add_argument("--names", metavar="SIDE",
                   help="side file: position, name, SMILES (default: OUTPUT with .tsv)")
    g.add_argument("--queries", action="store_true",
                   help="the output is a query file: the larger query limits apply")
    g.add_argument("--bonds", choices=("aromatic", "kekule"), default="aromatic",
                   help="aromatic rings as bond code 4 (default) or as a Kekule form")
    g.add_argument("--charges", action="store_true",
                   help="atom labels carry the formal charge")
    g.add_argument("--hydrogens", action="store_true", help="hydrogens become vertices")
    g.add_argument("--strict", action="store_true",
                   help="the first record that cannot be converted ends the run")
    g.add_argument("input", metavar="INPUT")
    g.add_argument("output", metavar="OUTPUT")
    for command, what in (("smiles", "SMILES"), ("sdf", "SDF")):
        p = sub.add_parser(command, help="graph text to a %s file" % what)
        p.add_argument("--names", metavar="SIDE",
                       help="side file whose names the records take (and its labelling)")
        p.add_argument("--charges", action="store_true",
                       help="labels carry charges (graphs made with graphs --charges)")
        p.add_argument("input", metavar="GRAPHS")
        p.add_argument("output", metavar="OUTPUT")
    args = parser.parse_args(argv)
    # SIGTERM ends the run through the clean-up of write_texts, as SIGINT does.
    signal.signal(signal.SIGTERM, lambda sig, frame: sys.exit(128 + sig))
    try:
        try:
            molecules.load_rdkit()
        except ImportError as e:
            raise Failure(str(e)) from None
        if args.command == "graphs":
            to_graphs(args)
        else:
            from_graphs(args, args.command == "sdf")
    except Failure as e:
        sys.stderr.write("%s: %s\n" % (PROG, e))
        return 1
    except KeyboardInterrupt:
        sys.stderr.write("%s: interrupted\n" % PROG)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
