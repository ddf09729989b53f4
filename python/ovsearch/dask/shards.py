"""Sharded indexes: the manifest that lists the shards, and the build of
the shards of a database on the workers."""

import hashlib
import os
import re
import shutil
import signal
import struct
import tempfile
import warnings

from ovsearch import Error, Index
from ovsearch.staging import current_umask

from .text import count_headers, text_pieces


MANIFEST_MAGIC = "ovsearch-shards 2"
OLD_MANIFEST_MAGIC = "ovsearch-shards 1"
DIGEST_BLOCK = 1 << 20


class Shard:
    """One index pair of a sharded database (or the whole of it: count
    None), with its acceleration file when it has one."""

    def __init__(self, idb, idx, first, count, accel=None):
        self.idb, self.idx, self.first, self.count = idb, idx, first, count
        self.accel = accel

    def paths(self):
        return [self.idb, self.idx] + ([self.accel] if self.accel else [])


def shard_digest(idb, idx, first, count):
    """SHA-256 of a shard's entry: its first id and count, then the bytes of
    its graph file and overlay file; an entry moved, edited or pointing at
    other files no longer matches."""
    h = hashlib.sha256(b"%d %d\n" % (first, count))
    for path in (idb, idx):
        hash_file(h, path)
    return h.hexdigest()


def accel_digest(entry_digest, accel):
    """SHA-256 of a shard's acceleration file, chained to the digest of its
    entry: the file of another shard or another build does not match."""
    h = hashlib.sha256(entry_digest.encode("ascii") + b"\n")
    hash_file(h, accel)
    return h.hexdigest()


def hash_file(h, path):
    try:
        with open(path, "rb") as f:
            for block in iter(lambda: f.read(DIGEST_BLOCK), b""):
                h.update(block)
    except OSError:
        raise Error("Input File %s cannot be opened. Program aborted." % path) from None


def stored_graph_count(idx):
    """The number of graphs of an index: the first value of its overlay file."""
    try:
        with open(idx, "rb") as f:
            head = f.read(4)
    except OSError:
        raise Error("Input File %s cannot be opened. Program aborted." % idx) from None
    return struct.unpack("<i", head)[0] if len(head) == 4 else None


def write_manifest(path, shards, names):
    """Manifest text: a magic line, then per shard its graph file, overlay
    file, first graph id, graph count and digest (shard_digest), and for a
    shard with an acceleration file its name and accel_digest,
    tab-separated; the file names (names[i]: two or three) are relative to
    the manifest's directory and shards[i]'s paths are where the files are
    now."""
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        f.write(MANIFEST_MAGIC + "\n")
        for files, shard in zip(names, shards):
            digest = shard_digest(shard.idb, shard.idx, shard.first, shard.count)
            f.write("%s\t%s\t%d\t%d\t%s" % (files[0], files[1], shard.first, shard.count,
                                              digest))
            if shard.accel:
                f.write("\t%s\t%s" % (files[2], accel_digest(digest, shard.accel)))
            f.write("\n")


def read_manifest(path, check_files=True):
    """The shards of a manifest, in graph-id order, with paths resolved
    against the manifest's directory; raises Error on any fault: a malformed
    line, ids that leave a gap or overlap, and (check_files) an entry whose
    files do not hold its graph count or do not match its digests."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        raise Error("Input File %s cannot be opened. Program aborted." % path)
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        raise Error("%s: not a shard manifest (not UTF-8 text)" % path)
    lines = text.split("\n")
    if lines[0] == OLD_MANIFEST_MAGIC:
        raise Error("%s: line 1: a shard manifest of an older version, without digests; "
                    "rebuild it with python3 -m ovsearch.dask build" % path)
    if lines[0] != MANIFEST_MAGIC:
        raise Error("%s: line 1: not a shard manifest (expected %r)" % (path, MANIFEST_MAGIC))
    if lines[-1] != "":
        raise Error("%s: line %d: no final line feed" % (path, len(lines)))
    folder = os.path.dirname(os.path.abspath(path))
    shards, digests, expected = [], [], 0
    for number, line in enumerate(lines[1:-1], 2):
        fields = line.split("\t")
        if (len(fields) not in (5, 7) or
                not all(re.fullmatch(r"[0-9]+", x) for x in fields[2:4]) or
                not all(re.fullmatch(r"[0-9a-f]{64}", x) for x in fields[4::2])):
            raise Error("%s: line %d: expected graph file, overlay file, first id, count and "
                        "digest, then optionally acceleration file and digest"
                        % (path, number))
        first, count = int(fields[2]), int(fields[3])
        if first != expected:
            raise Error("%s: line %d: first graph id %d, expected %d" % (path, number, first,
                                                                           expected))
        if count == 0 or first + count > 2**31 - 1:
            raise Error("%s: line %d: graph count %d out of range" % (path, number, count))
        accel = os.path.join(folder, fields[5]) if len(fields) == 7 else None
        shards.append(Shard(os.path.join(folder, fields[0]), os.path.join(folder, fields[1]),
                            first, count, accel))
        digests.append(fields[4::2])
        expected += count
    if not shards:
        raise Error("%s: the manifest lists no shard" % path)
    if check_files:
        for number, (shard, digest) in enumerate(zip(shards, digests), 2):
            check_entry(path, number, shard, digest)
    return shards


def check_entry(path, number, shard, digests):
    """Raises Error unless a manifest entry's files hold its graph count and
    match its digests (digests: the pair's and, with an acceleration file,
    that file's)."""
    stored = stored_graph_count(shard.idx)
    if stored != shard.count:
        raise Error("%s: line %d: graph count %d, but %s holds %s graphs" % (
            path, number, shard.count, shard.idx, "no" if stored is None else stored))
    if shard_digest(shard.idb, shard.idx, shard.first, shard.count) != digests[0]:
        raise Error("%s: line %d: %s and %s do not match the entry's digest (files "
                    "changed, swapped or listed twice); rebuild the shards"
                    % (path, number, shard.idb, shard.idx))
    if shard.accel and accel_digest(digests[0], shard.accel) != digests[1]:
        raise Error("%s: line %d: %s does not match the entry's acceleration digest (file "
                    "changed, swapped or listed twice); rebuild the shards"
                    % (path, number, shard.accel))


def build_shard(text, targets=None, accel=None):
    """Worker task: the index files of a piece of graph text, saved at
    targets (paths the worker can write: two, or three with the acceleration
    file) or else returned as bytes: ("saved",), ("files", bytes of each) or
    ("error", message, the name the text had, the Error's (unit, position,
    line, reason) or None). accel: None, or the (threads, max_steps) of the
    acceleration file's build."""
    from distributed import get_worker
    folder = tempfile.mkdtemp(dir=get_worker().local_directory)
    try:
        db = os.path.join(folder, "shard.txt")
        with open(db, "wb") as f:
            f.write(text)
        del text
        names = ("shard.idb", "shard.idx", "shard.accel")[:3 if accel else 2]
        paths = targets or [os.path.join(folder, name) for name in names]
        try:
            if accel:
                index = Index.build(db, accel=True, threads=accel[0], max_steps=accel[1])
            else:
                index = Index.build(db)
            # A run that was given up has removed its staging directory:
            # do not make it again.
            if targets and not os.path.isdir(os.path.dirname(targets[0])):
                return "error", "the build was given up", db, None
            index.save(*paths)
        except Error as e:
            return "error", str(e), db, error_fields(e)
        del index  # before the files are read back
        if targets:
            return ("saved",)
        out = ["files"]
        for path in paths:
            with open(path, "rb") as f:
                out.append(f.read())
        return tuple(out)
    finally:
        for name in os.listdir(folder):
            os.unlink(os.path.join(folder, name))
        os.rmdir(folder)


def error_fields(e):
    """The fields of an Error that place it: (unit, position, line, reason)."""
    return e.unit, e.position, e.line, e.reason


def shard_message(message, shard_path, database, first, line, fields):
    """A build message about a shard's text, told about the whole database:
    the graph position and the line are shifted to the shard's start (the
    shards before it hold whole graphs, so positions and lines add up).
    fields: the Error's (unit, position, line, reason), or None."""
    unit, position, at, reason = fields or (None, None, None, None)
    if unit == "graph" and position is not None and at is not None:
        return "%s: graph %d (line %d): %s" % (database, first + position, line - 1 + at, reason)
    return message.replace(shard_path, database)


def build_shards(client, database, prefix, shards, retries=3, total=None, shared=False,
                 accel=False, max_steps=None):
    """Builds a K-shard index of a graph text file on the workers: prefix.i.idb
    and prefix.i.idx per shard (with accel also prefix.i.accel, built within
    max_steps steps per containment test: None the library's default, 0 no
    limit) and prefix.manifest. The file is cut at the lines that begin
    with 't' and each shard is checked by its build: the first fault of the
    earliest faulty shard is reported with its position and line in the
    whole file (the shards before it are whole graphs, so the counts agree).
    The client holds one shard's text at a time, at most one shard per
    worker thread is in flight, and the files appear only when all are
    complete. shared: the workers write the index files straight into
    prefix's directory (a path they share with the client) instead of
    sending them back."""
    from distributed import as_completed
    if total is None:
        total = count_headers(database)
    if total == 0:
        # No header at all: the library's own message for such a file.
        try:
            Index.build(database)
        except Error as e:
            raise Error(shard_message(str(e), database, database, 0, 1,
                                      error_fields(e))) from None
    if shards < 1 or shards > total:
        raise Error("%s: %d shards for %d graphs" % (database, shards, total))
    names = shard_names(prefix, shards, accel)
    sizes = [total // shards + (i < total % shards) for i in range(shards)]
    # One shard per worker thread in flight; an acceleration build shares
    # the threads out among the shards built at once.
    window = max(1, sum(client.nthreads().values()))
    accel_build = (max(1, window // min(window, shards)), max_steps) if accel else None
    # Everything is made in a staging directory beside the outputs and moved
    # into place only once the whole build is done; a failure removes it, so
    # the files of an earlier build stay as they were.
    folder = os.path.dirname(os.path.abspath(prefix))
    stage = tempfile.mkdtemp(prefix="." + os.path.basename(prefix) + ".build-", dir=folder)
    try:
        targets = [[os.path.join(stage, "%d.%s" % (i, ext)) for ext in SHARD_FILES[:len(n)]]
                   for i, n in enumerate(names)]
        manifest_tmp = os.path.join(stage, "manifest")
        pending, failures = {}, []
        queue = as_completed()
        line = 1
        for i, (first, n, text) in enumerate(text_pieces(database, sizes)):
            # The text goes with the task, so that the scheduler can send it
            # again when a worker dies; scattered data would die with it.
            with warnings.catch_warnings():
                warnings.filterwarnings("ignore", "Large object", UserWarning)
                fut = client.submit(build_shard, text, targets[i] if shared else None,
                                    accel_build, pure=False, retries=retries)
            pending[fut] = (i, first, line)
            line += text.count(b"\n")
            del text
            queue.add(fut)
            while len(pending) >= window:
                save_shard(next(queue), pending, targets, database, failures)
        for fut in queue:
            save_shard(fut, pending, targets, database, failures)
        if failures:
            raise Error(min(failures)[1])
        firsts = [sum(sizes[:i]) for i in range(shards)]
        write_manifest(manifest_tmp, [Shard(t[0], t[1], f, n, t[2] if accel else None)
                                      for t, f, n in zip(targets, firsts, sizes)],
                       [[os.path.basename(p) for p in n] for n in names])
        mode = 0o666 & ~current_umask()
        moves = [(t, final) for pair, final_pair in zip(targets, names)
                 for t, final in zip(pair, final_pair)]
        moves.append((manifest_tmp, prefix + ".manifest"))
        # No interrupt between the first and the last rename.
        blocked = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM})
        try:
            for tmp, final in moves:
                os.chmod(tmp, mode)
                os.replace(tmp, final)
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, blocked)
    finally:
        shutil.rmtree(stage, ignore_errors=True)
    return prefix + ".manifest"


SHARD_FILES = ("idb", "idx", "accel")


def shard_names(prefix, shards, accel=False):
    """The files of a K-shard build: per shard prefix.i.idb, prefix.i.idx
    and with accel prefix.i.accel."""
    exts = SHARD_FILES[:3 if accel else 2]
    return [["%s.%d.%s" % (prefix, i, ext) for ext in exts] for i in range(shards)]


def save_shard(fut, pending, targets, database, failures):
    """Writes a finished shard's index files (unless the worker did), or
    notes its build message."""
    i, first, line = pending.pop(fut)
    result = fut.result()
    fut.release()
    if result[0] == "error":
        failures.append((first, shard_message(result[1], result[2], database, first, line,
                                              result[3])))
    elif result[0] == "files":
        for data, path in zip(result[1:], targets[i]):
            with open(path, "wb") as f:
                f.write(data)
