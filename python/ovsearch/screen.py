"""python3 -m ovsearch.screen [-j N] PATTERNS MOLECULES OUT.tsv

Screens every molecule of MOLECULES (SMILES or SDF, gzipped too) against the
SMARTS patterns of PATTERNS (a pattern file, a saved screen directory or
catalog:NAME for one of RDKit's FilterCatalog sets) and writes OUT.tsv: a
header, then one row per molecule (position, name, names of the patterns hit
joined by ';'); a molecule RDKit cannot read gets 'invalid' and RDKit's reason.
OUT.tsv appears only once complete. Status 0 when every molecule was read,
2 when some were not, 1 on an error.
"""

import argparse
import os
import sys
import tempfile

from . import Error


def _load(spec):
    from .smarts import Screen

    if spec.startswith("catalog:"):
        return Screen.from_catalog(spec[len("catalog:"):])
    if os.path.isdir(spec):
        return Screen.load(spec)
    return Screen.from_file(spec)


def _clean(text):
    return " ".join(str(text).replace("\t", " ").split())


def main(argv=None):
    ap = argparse.ArgumentParser(prog="python3 -m ovsearch.screen",
                                 description="Screen molecules against SMARTS patterns with "
                                             "RDKit's exact answers.")
    ap.add_argument("-j", "--jobs", type=int, default=1,
                    help="worker processes (0: one per core; default 1)")
    ap.add_argument("--progress", action=argparse.BooleanOptionalAction, default=None,
                    help="progress on standard error (default: when it is a terminal)")
    ap.add_argument("patterns", help="pattern file, saved screen directory or catalog:NAME")
    ap.add_argument("molecules", help="SMILES or SDF file (.gz too)")
    ap.add_argument("out", help="output TSV")
    args = ap.parse_args(argv)
    if args.jobs < 0:
        ap.error("-j: expected 0 or more")
    progress = sys.stderr.isatty() if args.progress is None else args.progress
    out_dir = os.path.dirname(os.path.abspath(args.out))
    tmp = None
    try:
        from ._screen_run import answers

        screen = _load(args.patterns)
        fd, tmp = tempfile.mkstemp(dir=out_dir, prefix="." + os.path.basename(args.out) + ".")
        invalid = total = 0
        with os.fdopen(fd, "w", encoding="utf-8", newline="\n") as f:
            f.write("position\tname\tstatus\tpatterns\n")
            for pos, (name, res, reason) in enumerate(
                    answers(screen, args.molecules, args.jobs, progress)):
                total += 1
                if res is None:
                    invalid += 1
                    f.write("%d\t%s\tinvalid\t%s\n" % (pos, _clean(name), _clean(reason)))
                else:
                    f.write("%d\t%s\tok\t%s\n" % (pos, _clean(name),
                                                  ";".join(_clean(screen.names[i]) for i in res)))
        os.replace(tmp, args.out)
        tmp = None
    except (Error, OSError, ImportError, TypeError) as e:
        print("ovsearch.screen: %s" % e, file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("ovsearch.screen: interrupted", file=sys.stderr)
        return 1
    finally:
        if tmp is not None:
            try:
                os.unlink(tmp)
            except OSError:
                pass
    print("%d molecules, %d invalid" % (total, invalid), file=sys.stderr)
    return 0 if invalid == 0 else 2


if __name__ == "__main__":
    sys.exit(main())
