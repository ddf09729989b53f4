"""python3 -m ovsearch.screen [-j N] PATTERNS MOLECULES OUT.tsv

Screens every molecule of MOLECULES (SMILES or SDF, gzipped too) against the
SMARTS patterns of PATTERNS (a pattern file, a saved screen directory or
catalog:NAME for one of RDKit's FilterCatalog sets) and writes OUT.tsv: a
header, then one row per molecule (position, name, names of the patterns hit
joined by ';'); a molecule RDKit cannot read gets 'invalid' and RDKit's reason.
OUT.tsv appears only once complete. Status 0 when the molecule file was read
through (however many molecules were invalid: their count is on standard
error), 1 on an error.
"""

import argparse
import os
import sys

from . import Error
from .staging import Outputs


def load_screen(patterns):
    """The screen of a PATTERNS argument."""
    from .smarts import Screen

    if patterns.startswith("catalog:"):
        return Screen.from_catalog(patterns[len("catalog:"):])
    if os.path.isdir(patterns):
        return Screen.load(patterns)
    return Screen.from_file(patterns)


def _clean(text):
    return " ".join(str(text).replace("\t", " ").split())


def write_table(out, names, rows, inputs=()):
    """Writes OUT.tsv from (name, result, reason) rows (result None for a
    molecule RDKit cannot read), complete or not at all, and never over one
    of inputs; (molecules, invalid)."""
    invalid = total = 0
    with Outputs(inputs=inputs) as outputs:
        with open(outputs.add(out), "w", encoding="utf-8", newline="\n") as f:
            f.write("position\tname\tstatus\tpatterns\n")
            for pos, (name, res, reason) in enumerate(rows):
                total += 1
                if res is None:
                    invalid += 1
                    f.write("%d\t%s\tinvalid\t%s\n" % (pos, _clean(name), _clean(reason)))
                else:
                    f.write("%d\t%s\tok\t%s\n" % (pos, _clean(name),
                                                  ";".join(_clean(names[i]) for i in res)))
    return total, invalid


def main(argv=None):
    ap = argparse.ArgumentParser(prog="python3 -m ovsearch.screen",
                                 description="Screen molecules against SMARTS patterns with "
                                             "RDKit's exact answers.")
    ap.add_argument("-j", "--jobs", type=int, default=1,
                    help="threads of the C++ loop, else worker processes (0: one per core; "
                         "default 1)")
    ap.add_argument("--progress", action=argparse.BooleanOptionalAction, default=None,
                    help="progress on standard error (default: when it is a terminal)")
    ap.add_argument("patterns", help="pattern file, saved screen directory or catalog:NAME")
    ap.add_argument("molecules", help="SMILES or SDF file (.gz too)")
    ap.add_argument("out", help="output TSV")
    args = ap.parse_args(argv)
    if args.jobs < 0:
        ap.error("-j: expected 0 or more")
    progress = sys.stderr.isatty() if args.progress is None else args.progress
    try:
        from ._screen_run import answers

        screen = load_screen(args.patterns)
        total, invalid = write_table(args.out, screen.names,
                                     answers(screen, args.molecules, args.jobs, progress),
                                     inputs=(args.patterns, args.molecules))
    except (Error, OSError, ImportError, TypeError) as e:
        print("ovsearch.screen: %s" % e, file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("ovsearch.screen: interrupted", file=sys.stderr)
        return 1
    print("%d molecules, %d invalid" % (total, invalid), file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
