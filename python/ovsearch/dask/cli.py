"""The command line python3 -m ovsearch.dask."""

import argparse
import re
import signal
import sys

from ovsearch import Error
from ovsearch.progress import Progress
from ovsearch.staging import check_output_path

from .cluster import open_client
from .screening import Screen
from .shards import build_shards, read_manifest
from .text import check_queries, count_headers


USAGE = """usage: python3 -m ovsearch.dask screen [--scheduler ADDRESS | --local N] [--upload] [--chunk Q] database.idb database.idx queryFile queryAnswer
       python3 -m ovsearch.dask screen [--scheduler ADDRESS | --local N] [--upload] [--chunk Q] --shards prefix.manifest queryFile queryAnswer
       python3 -m ovsearch.dask build [--scheduler ADDRESS [--shared] | --local N] --shards K database prefix"""


class UsageError(Exception):
    pass


class Parser(argparse.ArgumentParser):
    def error(self, message):
        raise UsageError(message)


def parse_args(argv):
    p = Parser(prog="python3 -m ovsearch.dask", add_help=False)
    p.add_argument("command", choices=["screen", "build"])
    where = p.add_mutually_exclusive_group()
    where.add_argument("--scheduler")
    where.add_argument("--local", type=int)
    p.add_argument("--shards")
    p.add_argument("--upload", action="store_true")
    p.add_argument("--shared", action="store_true")
    p.add_argument("--chunk", type=int)
    p.add_argument("paths", nargs="*")
    args = p.parse_intermixed_args(argv)
    if args.local is not None and args.local < 1:
        raise UsageError("--local needs at least 1 worker")
    if args.chunk is not None and args.chunk < 1:
        raise UsageError("--chunk needs at least 1 query")
    if args.command == "screen":
        if len(args.paths) != (2 if args.shards else 4):
            raise UsageError("screen takes two index files, a query file and an answer file")
    else:
        if not args.shards or len(args.paths) != 2 or args.upload:
            raise UsageError("build takes --shards K, a database and a prefix")
        if not re.fullmatch(r"[1-9][0-9]{0,5}", args.shards):
            raise UsageError("--shards K needs a whole number from 1 to 999999")
    if args.shared and args.command != "build":
        raise UsageError("--shared is an option of build")
    return args


def terminate(signum, frame):
    raise KeyboardInterrupt


def run(args):
    if args.command == "screen":
        query_path, answer_path = args.paths[-2:]
        # Before any cluster is contacted: the query file and the output.
        total = check_queries(query_path)
        check_output_path(answer_path, [query_path] + args.paths[:-2] +
                          ([args.shards] if args.shards else []))
        shards = read_manifest(args.shards) if args.shards else None
    else:
        database, prefix = args.paths
        shards = int(args.shards)
        outputs = [prefix + ".manifest"] + ["%s.%d.%s" % (prefix, i, ext)
                                            for i in range(shards) for ext in ("idb", "idx")]
        for i, path in enumerate(outputs):
            check_output_path(path, [database], outputs[:i])
        total = count_headers(database)
    client, cluster = open_client(args)
    try:
        if args.command == "build":
            # The workers of a local cluster see the client's files.
            build_shards(client, database, prefix, shards, total=total,
                         shared=args.shared or cluster is not None)
            return
        progress = Progress(0)
        try:
            if shards is not None:
                screen = Screen(client, shards, upload=args.upload)
            else:
                screen = Screen.single(client, *args.paths[:2], upload=args.upload)
            with screen:
                def show(done, total):
                    progress.total = total
                    progress.update(done)
                screen.screen_file(query_path, answer_path, show, args.chunk, total)
        finally:
            progress.clear()
    finally:
        client.close()
        if cluster is not None:
            cluster.close()


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if "--help" in argv or "-h" in argv:  # also after a command: screen --help
        print(USAGE)
        return 0
    try:
        args = parse_args(argv)
    except UsageError as e:
        print(USAGE)
        print("error: %s" % e, file=sys.stderr)
        return 1
    previous = signal.signal(signal.SIGTERM, terminate)
    try:
        run(args)
    except Error as e:
        # The programs' open messages go to standard output, the rest to standard error.
        text = str(e)
        print(text, file=sys.stdout if text.startswith(("Input File ", "Output File ")) else
              sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("interrupted; no output was written", file=sys.stderr)
        return 1
    except Exception as e:
        # Cluster faults: an unreachable scheduler, a chunk whose workers kept
        # dying, a worker without the package.
        print("ovsearch.dask: %s: %s" % (type(e).__name__, str(e).split("\n")[0]),
              file=sys.stderr)
        return 1
    finally:
        signal.signal(signal.SIGTERM, previous)
    return 0

