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
    def __init__(self, idb, idx, first, count):
        self.idb, self.idx, self.first, self.count = idb, idx, first, count


def shard_digest(idb, idx, first, count):
    """SHA-256 of a shard's entry: its first id and count, then the bytes of
    its graph file and overlay file; an entry moved, edited or pointing at
    other files no longer matches."""
    h = hashlib.sha256(b"%d %d\n" % (first, count))
    for path in (idb, idx):
        try:
            with open(path, "rb") as f:
                for block in iter(lambda: f.read(DIGEST_BLOCK), b""):
                    h.update(block)
        except OSError:
            raise Error("Input File %s cannot be opened. Program aborted." % path) from None
    return h.hexdigest()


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
    file, first graph id, graph count and digest (shard_digest),
    tab-separated; the file names are relative to the manifest's directory
    and shards[i].idb/.idx are where the files are now."""
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        f.write(MANIFEST_MAGIC + "\n")
        for (idb, idx), shard in zip(names, shards):
            digest = shard_digest(shard.idb, shard.idx, shard.first, shard.count)
            f.write("%s\t%s\t%d\t%d\t%s\n" % (idb, idx, shard.first, shard.count, digest))


def read_manifest(path, check_files=True):
    """The shards of a manifest, in graph-id order, with paths resolved
    against the manifest's directory; raises Error on any fault: a malformed
    line, ids that leave a gap or overlap, and (check_files) an entry whose
    files do not hold its graph count or do not match its digest."""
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
        if (len(fields) != 5 or not all(re.fullmatch(r"[0-9]+", x) for x in fields[2:4]) or
                not re.fullmatch(r"[0-9a-f]{64}", fields[4])):
            raise Error("%s: line %d: expected graph file, overlay file, first id, count and "
                        "digest" % (path, number))
        first, count = int(fields[2]), int(fields[3])
        if first != expected:
            raise Error("%s: line %d: first graph id %d, expected %d" % (path, number, first,
                                                                           expected))
        if count == 0 or first + count > 2**31 - 1:
            raise Error("%s: line %d: graph count %d out of range" % (path, number, count))
        shards.append(Shard(os.path.join(folder, fields[0]), os.path.join(folder, fields[1]),
                            first, count))
        digests.append(fields[4])
        expected += count
    if not shards:
        raise Error("%s: the manifest lists no shard" % path)
    if check_files:
        for number, (shard, digest) in enumerate(zip(shards, digests), 2):
            stored = stored_graph_count(shard.idx)
            if stored != shard.count:
                raise Error("%s: line %d: graph count %d, but %s holds %s graphs" % (
                    path, number, shard.count, shard.idx, "no" if stored is None else stored))
            if shard_digest(shard.idb, shard.idx, shard.first, shard.count) != digest:
                raise Error("%s: line %d: %s and %s do not match the entry's digest (files "
                            "changed, swapped or listed twice); rebuild the shards"
                            % (path, number, shard.idb, shard.idx))
    return shards


def build_shard(text, targets=None):
    """Worker task: the two index files of a piece of graph text, saved at
    targets (two paths the worker can write) or else returned as bytes:
    ("saved",), ("files", idb bytes, idx bytes) or ("error", message, the
    name the text had)."""
    from distributed import get_worker
    folder = tempfile.mkdtemp(dir=get_worker().local_directory)
    try:
        db = os.path.join(folder, "shard.txt")
        with open(db, "wb") as f:
            f.write(text)
        del text
        idb, idx = targets or (os.path.join(folder, "shard.idb"),
                               os.path.join(folder, "shard.idx"))
        try:
            index = Index.build(db)
            # A run that was given up has removed its staging directory:
            # do not make it again.
            if targets and not os.path.isdir(os.path.dirname(targets[0])):
                return "error", "the build was given up", db
            index.save(idb, idx)
        except Error as e:
            return "error", str(e), db
        del index  # before the files are read back
        if targets:
            return ("saved",)
        with open(idb, "rb") as f:
            idb_bytes = f.read()
        with open(idx, "rb") as f:
            idx_bytes = f.read()
        return "files", idb_bytes, idx_bytes
    finally:
        for name in os.listdir(folder):
            os.unlink(os.path.join(folder, name))
        os.rmdir(folder)


def shard_message(message, shard_path, database, first, line):
    """A build message about a shard's text, told about the whole database:
    the graph position and the line are shifted to the shard's start (the
    shards before it hold whole graphs, so positions and lines add up)."""
    m = re.match(r"^.*?: graph (\d+) \(line (\d+)\): (.*)$", message, re.S)
    if m:
        return "%s: graph %d (line %d): %s" % (database, first + int(m.group(1)),
                                               line - 1 + int(m.group(2)), m.group(3))
    return message.replace(shard_path, database)


def build_shards(client, database, prefix, shards, retries=3, total=None, shared=False):
    """Builds a K-shard index of a graph text file on the workers: prefix.i.idb
    and prefix.i.idx per shard and prefix.manifest. The file is cut at the
    lines that begin with 't' and each shard is checked by its build: the
    first fault of the earliest faulty shard is reported with its position
    and line in the whole file (the shards before it are whole graphs, so the
    counts agree). The client holds one shard's text at a time, at most one
    shard per worker is in flight, and the files appear only when all are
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
            raise Error(shard_message(str(e), database, database, 0, 1)) from None
    if shards < 1 or shards > total:
        raise Error("%s: %d shards for %d graphs" % (database, shards, total))
    names = [("%s.%d.idb" % (prefix, i), "%s.%d.idx" % (prefix, i)) for i in range(shards)]
    sizes = [total // shards + (i < total % shards) for i in range(shards)]
    window = max(1, len(client.scheduler_info()["workers"]))
    # Everything is made in a staging directory beside the outputs and moved
    # into place only once the whole build is done; a failure removes it, so
    # the files of an earlier build stay as they were.
    folder = os.path.dirname(os.path.abspath(prefix))
    stage = tempfile.mkdtemp(prefix="." + os.path.basename(prefix) + ".build-", dir=folder)
    try:
        targets = [(os.path.join(stage, "%d.idb" % i), os.path.join(stage, "%d.idx" % i))
                   for i in range(shards)]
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
                                    pure=False, retries=retries)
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
        write_manifest(manifest_tmp, [Shard(t[0], t[1], f, n)
                                      for t, f, n in zip(targets, firsts, sizes)],
                       [(os.path.basename(a), os.path.basename(b)) for a, b in names])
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


def save_shard(fut, pending, targets, database, failures):
    """Writes a finished shard's index files (unless the worker did), or
    notes its build message."""
    i, first, line = pending.pop(fut)
    result = fut.result()
    fut.release()
    if result[0] == "error":
        failures.append((first, shard_message(result[1], result[2], database, first, line)))
    elif result[0] == "files":
        for data, path in zip(result[1:], targets[i]):
            with open(path, "wb") as f:
                f.write(data)
