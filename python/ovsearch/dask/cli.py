"""The command line python3 -m ovsearch.dask."""

import argparse
import re
import signal
import sys

from ovsearch import DEFAULT_MAX_STEPS, Error
from ovsearch.progress import Progress
from ovsearch.staging import check_output_path

from .cluster import close_client, open_client
from .screening import Screen
from .shards import build_shards, read_manifest, shard_names
from .text import check_queries, count_headers


USAGE = """usage: python3 -m ovsearch.dask screen [--scheduler ADDRESS | --local N [--threads T]] [--upload] [--chunk Q] [--max-steps N] [--accel FILE] database.idb database.idx queryFile queryAnswer
       python3 -m ovsearch.dask screen [--scheduler ADDRESS | --local N [--threads T]] [--upload] [--chunk Q] [--max-steps N] --shards prefix.manifest queryFile queryAnswer
       python3 -m ovsearch.dask build [--scheduler ADDRESS [--shared] | --local N [--threads T]] [--accel [--max-steps N]] --shards K database prefix
       python3 -m ovsearch.dask screen-smarts [--scheduler ADDRESS | --local N] [--chunk M] PATTERNS MOLECULES OUT.tsv"""

HELP = """
  --scheduler ADDRESS  run on the Dask cluster of that scheduler
  --local N            answer on N worker threads on this machine (default: one per
                       core), in this process, sharing each loaded index
  --threads T          --local in N / T worker processes of T threads each
                       instead; N must be a multiple of T
  --upload             send the index files to the workers instead of their paths
  --chunk Q            queries per chunk (default: about 1/16 of a thread's share,
                       16 to 1,000); screen-smarts: molecules per chunk
  --max-steps N        search steps one containment test may take (default 10000000,
                       0: unlimited); screen writes a pair that runs out as not
                       contained, reports it on standard error and ends with status
                       2; build bounds the tests of the --accel build with it
  --accel FILE         screen: walk the containment order of the acceleration file
                       of the index pair (the same answers); with --shards the
                       manifest names the shards' acceleration files
  --accel              build: also build each shard's acceleration file
                       (prefix.i.accel), listed in the manifest
  --shards FILE | K    screen: the manifest of a sharded index; build: the number
                       of shards
  --shared             build: the workers write the index files into prefix's
                       directory themselves (always so on a --local cluster)
  --help               print this help and exit

screen-smarts writes the TSV of python3 -m ovsearch.screen (RDKit's answers for
every molecule and pattern), byte for byte.

Exit status: 0 complete, 1 failed (no file changed), 2 complete but some pairs
undecided within the step budget, 130 (143 on SIGTERM) interrupted (no file
changed)."""

MAX_STEPS_LIMIT = 2**64 - 1


class UsageError(Exception):
    pass


class Parser(argparse.ArgumentParser):
    def error(self, message):
        raise UsageError(message)


def max_steps(text):
    if not re.fullmatch(r"[0-9]+", text) or int(text) > MAX_STEPS_LIMIT:
        raise argparse.ArgumentTypeError(
            "a decimal number of steps (0: unlimited), not '%s'" % text)
    return int(text)


def command_parser(command):
    """The options of one command (the first argument)."""
    p = Parser(prog="python3 -m ovsearch.dask " + command, add_help=False)
    where = p.add_mutually_exclusive_group()
    where.add_argument("--scheduler")
    where.add_argument("--local", type=int)
    p.add_argument("--threads", type=int)
    p.add_argument("--shards")
    p.add_argument("--max-steps", type=max_steps)
    p.add_argument("--chunk", type=int)
    if command == "screen":
        p.add_argument("--upload", action="store_true")
        p.add_argument("--accel")
    else:
        p.add_argument("--shared", action="store_true")
        p.add_argument("--accel", action="store_true")
    p.add_argument("paths", nargs="*")
    return p


def parse_args(argv):
    if not argv or argv[0] not in ("screen", "build", "screen-smarts"):
        raise UsageError("the first argument is the command: screen, build or screen-smarts")
    args = command_parser(argv[0]).parse_intermixed_args(argv[1:])
    args.command = argv[0]
    if args.local is not None and args.local < 1:
        raise UsageError("--local needs at least 1 worker")
    if args.threads is not None:
        if args.local is None:
            raise UsageError("--threads is an option of --local")
        if args.threads < 1 or args.local % args.threads:
            raise UsageError("--threads T needs a divisor of --local N")
    if args.chunk is not None and (args.command == "build" or args.chunk < 1):
        raise UsageError("--chunk is an option of screen and screen-smarts and needs at least 1")
    if args.command == "screen-smarts":
        if len(args.paths) != 3 or args.shards or args.threads or args.max_steps is not None:
            raise UsageError("screen-smarts takes patterns, molecules and an output file")
        return args
    if args.command == "screen":
        if len(args.paths) != (2 if args.shards else 4):
            raise UsageError("screen takes two index files, a query file and an answer file")
        if args.accel and args.shards:
            raise UsageError("--accel FILE is for a single index: a manifest names the "
                             "shards' acceleration files")
    else:
        if not args.shards or len(args.paths) != 2:
            raise UsageError("build takes --shards K, a database and a prefix")
        if not re.fullmatch(r"[1-9][0-9]{0,5}", args.shards):
            raise UsageError("--shards K needs a whole number from 1 to 999999")
    return args


class Interrupts:
    """SIGTERM raised as KeyboardInterrupt, as Ctrl-C is; remembers which
    signal came for the exit status."""

    def __init__(self):
        self.signum = signal.SIGINT

    def __call__(self, signum, frame):
        self.signum = signum
        raise KeyboardInterrupt


def library_steps(n):
    """A step budget the library takes: beyond 64-bit signed, no limit."""
    return None if n is None else (0 if n >= 2**63 else n)


class UndecidedReport:
    """The messages of pairs that ran out of steps, as OVquery prints them:
    one line per pair as it is written, a summary at the end."""

    def __init__(self, query_path, budget, progress):
        self.query_path, self.budget, self.progress = query_path, budget, progress

    def pair(self, query, graph):
        self.progress.clear()
        print("%s: query %d, graph %d: undecided after %d steps (--max-steps); written as "
              "not contained" % (self.query_path, query, graph, self.budget), file=sys.stderr)

    def summary(self, count):
        if count:
            print("ovsearch.dask: %d pairs undecided within %d steps each (--max-steps); "
                  "written as not contained" % (count, self.budget), file=sys.stderr)


def check_build_outputs(args):
    database, prefix = args.paths
    names = [prefix + ".manifest"] + [
        p for n in shard_names(prefix, int(args.shards), args.accel) for p in n]
    for i, path in enumerate(names):
        check_output_path(path, [database], names[:i])


def run_smarts(args):
    """screen-smarts: OUT.tsv as python3 -m ovsearch.screen writes it, and
    its status (0 once the molecule file was read through)."""
    from .smarts import screen_smarts

    patterns, molecules, out = args.paths
    check_output_path(out, [patterns, molecules])
    client, cluster = open_client(args)
    try:
        total, invalid = screen_smarts(client, patterns, molecules, out, args.chunk)
    except (OSError, ImportError, TypeError) as e:
        raise Error(str(e)) from None
    finally:
        close_client(client, cluster)
    print("%d molecules, %d invalid" % (total, invalid), file=sys.stderr)
    return 0


def run(args):
    """Runs the command; returns the exit status of a complete run."""
    if args.command == "screen-smarts":
        return run_smarts(args)
    if args.command == "screen":
        query_path, answer_path = args.paths[-2:]
        # Before any cluster is contacted: the query file and the output.
        total = check_queries(query_path)
        check_output_path(answer_path, [query_path] + args.paths[:-2] +
                          [p for p in (args.shards, args.accel) if p])
        shards = read_manifest(args.shards) if args.shards else None
    else:
        check_build_outputs(args)
        total = count_headers(args.paths[0])
    client, cluster = open_client(args)
    try:
        if args.command == "build":
            # The workers of a local cluster see the client's files.
            build_shards(client, *args.paths, int(args.shards), total=total,
                         shared=args.shared or cluster is not None, accel=args.accel,
                         max_steps=library_steps(args.max_steps))
            return 0
        return screen_queries(client, args, shards, total)
    finally:
        close_client(client, cluster)


def screen_queries(client, args, shards, total):
    query_path, answer_path = args.paths[-2:]
    steps = library_steps(args.max_steps)
    progress = Progress(0)
    try:
        if shards is not None:
            screen = Screen(client, shards, upload=args.upload, max_steps=steps)
        else:
            screen = Screen.single(client, *args.paths[:2], upload=args.upload,
                                   accel=args.accel, max_steps=steps)
        report = UndecidedReport(query_path, DEFAULT_MAX_STEPS if args.max_steps is None
                                 else args.max_steps, progress)
        with screen:
            def show(done, total):
                progress.total = total
                progress.update(done)
            screen.screen_file(query_path, answer_path, show, args.chunk, total, report.pair)
    finally:
        progress.clear()
    report.summary(screen.undecided)
    return 2 if screen.undecided else 0


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if "--help" in argv or "-h" in argv:  # also after a command: screen --help
        print(USAGE + "\n" + HELP)
        return 0
    try:
        args = parse_args(argv)
    except UsageError as e:
        print(USAGE)
        print("error: %s" % e, file=sys.stderr)
        return 1
    interrupts = Interrupts()
    previous = signal.signal(signal.SIGTERM, interrupts)
    try:
        return run(args)
    except Error as e:
        # The programs' open messages go to standard output, the rest to standard error.
        text = str(e)
        print(text, file=sys.stdout if text.startswith(("Input File ", "Output File ")) else
              sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("interrupted; no output was written", file=sys.stderr)
        return 128 + interrupts.signum
    except Exception as e:
        # Cluster faults: an unreachable scheduler, a chunk whose workers kept
        # dying, a worker without the package.
        print("ovsearch.dask: %s: %s" % (type(e).__name__, str(e).split("\n")[0]),
              file=sys.stderr)
        return 1
    finally:
        signal.signal(signal.SIGTERM, previous)

