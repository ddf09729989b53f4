"""Screening and sharded indexes on a Dask cluster.

    python3 -m ovsearch.dask screen [--scheduler ADDRESS | --local N] [--upload]
            [--chunk Q] database.idb database.idx queryFile queryAnswer
    python3 -m ovsearch.dask screen [--scheduler ADDRESS | --local N] [--upload]
            [--chunk Q] --shards prefix.manifest queryFile queryAnswer
    python3 -m ovsearch.dask build [--scheduler ADDRESS [--shared] | --local N]
            --shards K database prefix

`screen` checks the whole query file, cuts it into chunks at graph
boundaries and answers the chunks on the workers, each of which loads every
index it serves once and keeps it for the run. The answers are written in
query order into the same answer file OVquery writes; with a sharded index
every chunk goes to every shard and the shards' answers, shifted by each
shard's first graph id, are merged into the answer of one index of the whole
database. `build` cuts a database into K shards by graph position, builds one
index pair per shard on the workers and writes the manifest that lists them.

Outputs are written under temporary names in their own directory and renamed
into place only when complete; a failure or an interrupt removes them and
leaves every existing file as it was.
"""

import argparse
import array
import itertools
import os
import re
import signal
import sys
import tempfile
import threading
import time
import uuid
import warnings

from ovsearch import Error, Graph, Index, parse_graphs, read_graphs

MANIFEST_MAGIC = "ovsearch-shards 1"
PLUGIN_PREFIX = "ovsearch-indexes-"
READ_BLOCK = 1 << 20


# ---------------------------------------------------------------- outputs

class Outputs:
    """Files written under temporary names beside their final paths and
    renamed into place together by commit(); discard() removes them."""

    def __init__(self, inputs=()):
        self.inputs = [p for p in inputs if p is not None]
        self.pending = []  # (temporary path, final path)

    def add(self, path):
        check_output_path(path, self.inputs, [final for _, final in self.pending])
        folder = os.path.dirname(os.path.abspath(path))
        fd, tmp = tempfile.mkstemp(prefix="." + os.path.basename(path) + ".", suffix=".part",
                                   dir=folder)
        # mkstemp makes the file private; the output gets the usual mode.
        os.fchmod(fd, 0o666 & ~current_umask())
        os.close(fd)
        self.pending.append((tmp, path))
        return tmp

    def commit(self):
        for tmp, final in self.pending:
            os.replace(tmp, final)
        self.pending = []

    def discard(self):
        for tmp, _ in self.pending:
            try:
                os.unlink(tmp)
            except FileNotFoundError:
                pass
        self.pending = []

    def __enter__(self):
        return self

    def __exit__(self, kind, value, trace):
        if kind is None:
            self.commit()
        else:
            self.discard()
        return False


def current_umask():
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


def check_output_path(path, inputs, outputs=()):
    """Raises Error unless path can be created as a new file that is none of
    the inputs and none of the other outputs."""
    folder = os.path.dirname(os.path.abspath(path))
    if os.path.isdir(path):
        raise Error("%s: the output is a directory" % path)
    if not os.path.isdir(folder):
        raise Error("%s: the output's directory does not exist" % path)
    if not os.access(folder, os.W_OK | os.X_OK):
        raise Error("%s: the output's directory is not writable" % path)
    for others, role in ((inputs, "an input"), (outputs, "another output")):
        for other in others:
            if (os.path.abspath(other) == os.path.abspath(path) or
                    (os.path.exists(path) and os.path.exists(other) and
                     os.path.samefile(path, other))):
                raise Error("%s: the output is also %s (%s)" % (path, role, other))


def answer_records(first_query, answers):
    """The answer-file bytes of consecutive queries: per query its number,
    its ascending graph ids and -1, little-endian 32-bit values."""
    out = array.array("i")
    for q, ids in enumerate(answers, first_query):
        out.append(q)
        out.extend(ids)
        out.append(-1)
    if sys.byteorder == "big":
        out.byteswap()
    return out.tobytes()


# ---------------------------------------------------------------- graph text

def text_pieces(path, sizes):
    """Yields (first graph position, graph count, text) of consecutive pieces
    of a graph text file cut before lines that begin with 't' (the headers),
    the i-th piece holding sizes[i] graphs; sizes is an iterable, and the
    last piece holds the rest of the file. The file is read block by block and
    at most one piece and one block are held at a time."""
    sizes = iter(sizes)
    need = next(sizes, None)
    first, scanned = 0, 0
    buf = bytearray()
    starts = []  # offsets of the headers in buf after its first
    with open(path, "rb") as f:
        while need is not None:
            block = f.read(READ_BLOCK)
            buf += block
            i = buf.find(b"\nt", max(scanned - 1, 0))
            while i >= 0:
                starts.append(i + 1)
                i = buf.find(b"\nt", i + 1)
            scanned = len(buf)
            k, begin = 0, 0
            while need is not None and len(starts) - k >= need:
                cut = starts[k + need - 1]
                yield first, need, bytes(buf[begin:cut])
                first += need
                begin, k = cut, k + need
                need = next(sizes, None)
            if begin:
                del buf[:begin]
                starts = [s - begin for s in starts[k:]]
                scanned -= begin
            if not block:
                if buf and need is not None:
                    yield first, len(starts) + 1, bytes(buf)
                return


def check_queries(path):
    """Parses the whole query file with the package's parser (OVquery's
    reading and messages); returns the number of queries or raises Error."""
    return sum(1 for _ in read_graphs(path))


def count_headers(path):
    """Number of lines that begin with 't' in a file, read block by block:
    the graphs of a graph text file, as the parser will count them."""
    n, last = 0, b"\n"
    try:
        with open(path, "rb") as f:
            while True:
                block = f.read(READ_BLOCK)
                if not block:
                    return n
                n += block.count(b"\nt") + (last == b"\n" and block[:1] == b"t")
                last = block[-1:]
    except OSError:
        raise Error("Input File %s cannot be opened. Program aborted." % path) from None


# ---------------------------------------------------------------- shards

class Shard:
    def __init__(self, idb, idx, first, count):
        self.idb, self.idx, self.first, self.count = idb, idx, first, count


def write_manifest(path, shards, names):
    """Manifest text: a magic line, then per shard its graph file, overlay
    file, first graph id and graph count, tab-separated; the file names are
    relative to the manifest's directory."""
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        f.write(MANIFEST_MAGIC + "\n")
        for (idb, idx), shard in zip(names, shards):
            f.write("%s\t%s\t%d\t%d\n" % (idb, idx, shard.first, shard.count))


def read_manifest(path):
    """The shards of a manifest, in graph-id order, with paths resolved
    against the manifest's directory; raises Error on any fault."""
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
    if lines[0] != MANIFEST_MAGIC:
        raise Error("%s: line 1: not a shard manifest (expected %r)" % (path, MANIFEST_MAGIC))
    if lines[-1] != "":
        raise Error("%s: line %d: no final line feed" % (path, len(lines)))
    folder = os.path.dirname(os.path.abspath(path))
    shards, expected = [], 0
    for number, line in enumerate(lines[1:-1], 2):
        fields = line.split("\t")
        if len(fields) != 4 or not all(re.fullmatch(r"[0-9]+", x) for x in fields[2:]):
            raise Error("%s: line %d: expected graph file, overlay file, first id and count"
                        % (path, number))
        first, count = int(fields[2]), int(fields[3])
        if first != expected:
            raise Error("%s: line %d: first graph id %d, expected %d" % (path, number, first,
                                                                           expected))
        if count == 0 or first + count > 2**31 - 1:
            raise Error("%s: line %d: graph count %d out of range" % (path, number, count))
        shards.append(Shard(os.path.join(folder, fields[0]), os.path.join(folder, fields[1]),
                            first, count))
        expected += count
    if not shards:
        raise Error("%s: the manifest lists no shard" % path)
    return shards


# ---------------------------------------------------------------- workers

class IndexCache:
    """Worker plugin: the indexes a worker serves, loaded on first use and
    kept until the run unregisters the plugin. Index files sent with the
    plugin (files: name -> bytes) are written into the worker's own
    directory first and removed with the plugin. Indexes are keyed by path
    and file identity, so a file replaced between runs is loaded again."""

    def __init__(self, files=None):
        self.files = files or {}

    def setup(self, worker):
        self.lock = threading.Lock()
        self.indexes = {}
        self.folder = None
        if self.files:
            self.folder = tempfile.mkdtemp(prefix="ovsearch-", dir=worker.local_directory)
            for name, data in self.files.items():
                with open(os.path.join(self.folder, name), "wb") as f:
                    f.write(data)
        self.files = list(self.files)  # the names; the bytes are on disk now

    def teardown(self, worker):
        self.indexes.clear()
        if self.folder:
            for name in self.files:
                os.unlink(os.path.join(self.folder, name))
            os.rmdir(self.folder)

    def path(self, name):
        return os.path.join(self.folder, os.path.basename(name)) if self.folder else name

    def get(self, idb, idx):
        idb, idx = self.path(idb), self.path(idx)
        key = tuple((p,) + file_identity(p) for p in (idb, idx))
        with self.lock:
            index = self.indexes.get(key)
            if index is None:
                index = self.indexes[key] = Index.load(idb, idx)
            return index


def read_input(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        raise Error("Input File %s cannot be opened. Program aborted." % path)


def file_identity(path):
    try:
        st = os.stat(path)
    except OSError:
        return ()
    return (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns)


def answer_chunk(plugin, idb, idx, offset, queries):
    """Worker task: the answers of a chunk of queries (graph text or
    (labels, edges) pairs) against one index, ids shifted by offset. An
    Error comes back as its message, so that it is not retried."""
    from distributed import get_worker
    worker = get_worker()
    cache = worker.plugins[plugin]
    try:
        index = cache.get(idb, idx)
        if isinstance(queries, bytes):
            graphs = parse_graphs(queries)
        else:
            graphs = [Graph(labels, edges) for labels, edges in queries]
        answers = index.query_many(graphs, threads=1)
    except Error as e:
        return str(e)
    if offset:
        answers = [[g + offset for g in ids] for ids in answers]
    return [list(ids) for ids in answers]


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
            # A run that was given up has removed its temporary files: do not
            # make them again.
            if targets and not all(os.path.exists(t) for t in targets):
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


# ---------------------------------------------------------------- progress

class Progress:
    """A progress line on standard error when it is a terminal: queries
    done, queries per second, time left; cleared at the end."""

    def __init__(self, total, on=None):
        self.total = total
        self.on = sys.stderr.isatty() if on is None else on
        self.start = time.monotonic()
        self.last = 0.0
        self.width = 0

    def update(self, done):
        if not self.on:
            return
        now = time.monotonic()
        if now - self.last < 0.25 and done < self.total:
            return
        self.last = now
        rate = done / (now - self.start) if now > self.start else 0
        line = "%d queries, %.0f queries/s" % (done, rate)
        if rate > 0:
            left = int(round((self.total - done) / rate))
            line += ", about %d:%02d left" % (left // 60, left % 60)
        sys.stderr.write("\r%-*s" % (self.width, line))
        sys.stderr.flush()
        self.width = max(self.width, len(line))

    def clear(self):
        if self.width:
            sys.stderr.write("\r%*s\r" % (self.width, ""))
            sys.stderr.flush()
            self.width = 0


# ---------------------------------------------------------------- screening

class Screen:
    """The index side of a screening run on a client: a single index pair
    or the shards of a manifest, the worker plugin that holds them and the
    workers each shard is sent to first."""

    def __init__(self, client, shards, upload=False, retries=3):
        self.client = client
        self.shards = shards
        self.retries = retries
        self.plugin = PLUGIN_PREFIX + uuid.uuid4().hex
        files = {}
        if upload:
            for shard in shards:
                for path in (shard.idb, shard.idx):
                    name = os.path.basename(path)
                    if name in files:
                        raise Error("%s: uploaded index files need distinct file names" % path)
                    files[name] = read_input(path)
        client.register_worker_plugin(IndexCache(files), name=self.plugin)
        self.homes = self.assign_workers()

    @classmethod
    def single(cls, client, idb, idx, upload=False, retries=3):
        return cls(client, [Shard(idb, idx, 0, None)], upload, retries)

    @classmethod
    def sharded(cls, client, manifest, upload=False, retries=3):
        return cls(client, read_manifest(manifest), upload, retries)

    def close(self):
        try:
            self.client.unregister_worker_plugin(self.plugin)
        except Exception:
            pass  # a cluster that is going away takes the plugin with it

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def assign_workers(self):
        """Per shard the workers that load it: the workers are dealt out
        round robin, so that each holds about K / workers shards."""
        workers = sorted(self.client.scheduler_info()["workers"])
        if len(self.shards) == 1 or not workers:
            return [None] * len(self.shards)
        homes = [[] for _ in self.shards]
        for i, w in enumerate(workers):
            homes[i % len(self.shards)].append(w)
        for i, h in enumerate(homes):
            if not h:
                h.append(workers[i % len(workers)])
        return homes

    def threads(self):
        return max(1, sum(self.client.nthreads().values()))

    def submit_chunk(self, queries):
        """One future per shard for a chunk of queries."""
        futures = []
        for shard, home in zip(self.shards, self.homes):
            futures.append(self.client.submit(
                answer_chunk, self.plugin, shard.idb, shard.idx, shard.first, queries,
                pure=False, retries=self.retries, workers=home,
                allow_other_workers=home is not None))
        return futures

    @staticmethod
    def merge(results):
        """The answers of a chunk from the results of its shards."""
        for r in results:
            if isinstance(r, str):
                raise Error(r)
        if len(results) == 1:
            return results[0]
        return [sum(per_query, []) for per_query in zip(*results)]

    def run(self, chunks, total, on_answers, progress=None):
        """Answers chunks, an iterable of (first query, count, queries), and
        passes each chunk's answers to on_answers(first, answers) in query
        order. At most four chunks per worker thread are in flight; on any
        failure the outstanding tasks are cancelled."""
        ChunkRun(self, chunks, 4 * self.threads()).run(total, on_answers, progress)

    def chunk_size(self, total):
        """Queries per chunk: some sixteen chunks per worker thread, so that
        the last wave leaves little idle, within 16 and 1,000 queries."""
        return max(16, min(1000, total // (16 * self.threads()) + 1))

    def screen_file(self, query_path, answer_path, progress=None, chunk=None, total=None):
        """Answers a query file into an answer file byte-identical to
        OVquery's and returns the number of queries. The query file is
        checked whole first (total: the count of an earlier check); the
        answer file appears only when complete. progress(done, total) is
        called as chunks are written."""
        if total is None:
            total = check_queries(query_path)
        inputs = [query_path] + [p for s in self.shards for p in (s.idb, s.idx)]
        with Outputs(inputs) as outputs:
            tmp = outputs.add(answer_path)
            with open(tmp, "wb") as out:
                if total:
                    size = chunk or self.chunk_size(total)
                    chunks = text_pieces(query_path, itertools.repeat(size))
                    self.run(chunks, total,
                             lambda first, answers: out.write(answer_records(first, answers)),
                             progress)
        return total

    def screen(self, queries, chunk=None):
        """Answers query graphs (an iterable of Graph) or a Dask bag of them:
        a list of ascending-id lists in query order, or for a bag a bag of
        them, partition for partition."""
        if hasattr(queries, "map_partitions"):
            shards = [(s.idb, s.idx, s.first) for s in self.shards]
            return queries.map_partitions(answer_partition, self.plugin, shards)
        pairs = [(list(g.labels), [tuple(e) for e in g.edges]) for g in queries]
        size = chunk or self.chunk_size(len(pairs))
        chunks = ((i, len(pairs[i:i + size]), pairs[i:i + size])
                  for i in range(0, len(pairs), size))
        answers = []
        self.run(chunks, len(pairs), lambda first, part: answers.extend(part))
        return answers


class ChunkRun:
    """The client side of one run of chunks: the chunks in flight, the
    results that wait for an earlier chunk, and the next chunk to hand on."""

    def __init__(self, screen, chunks, window):
        from distributed import as_completed
        self.screen = screen
        self.source = iter(chunks)
        self.window = window
        self.queue = as_completed()
        self.pending = {}  # future -> (chunk number, shard)
        self.results = {}  # chunk number -> [first, count, per-shard results, missing]
        self.submitted = 0
        self.written = 0

    def feed(self):
        while self.submitted - self.written < self.window:
            item = next(self.source, None)
            if item is None:
                return
            first, count, queries = item
            futures = self.screen.submit_chunk(queries)
            self.results[self.submitted] = [first, count, [None] * len(futures), len(futures)]
            for shard, fut in enumerate(futures):
                self.pending[fut] = (self.submitted, shard)
                self.queue.add(fut)
            self.submitted += 1

    def run(self, total, on_answers, progress):
        done = 0
        try:
            self.feed()
            for fut in self.queue:
                number, shard = self.pending.pop(fut)
                entry = self.results[number]
                entry[2][shard] = fut.result()
                fut.release()
                entry[3] -= 1
                while self.written in self.results and self.results[self.written][3] == 0:
                    first, count, parts, _ = self.results.pop(self.written)
                    on_answers(first, Screen.merge(parts))
                    self.written += 1
                    done += count
                    if progress:
                        progress(done, total)
                self.feed()
        except BaseException:
            self.screen.client.cancel(list(self.pending))
            raise


def answer_partition(graphs, plugin, shards):
    """A bag partition's answers, computed inside a task of the bag (while
    the Screen that made the bag is open)."""
    pairs = [(list(g.labels), [tuple(e) for e in g.edges]) for g in graphs]
    return Screen.merge([answer_chunk(plugin, idb, idx, first, pairs)
                               for idb, idx, first in shards])


# ---------------------------------------------------------------- building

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
    with Outputs([database]) as outputs:
        targets = [(outputs.add(idb), outputs.add(idx)) for idb, idx in names]
        manifest_tmp = outputs.add(prefix + ".manifest")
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
        write_manifest(manifest_tmp, [Shard(None, None, f, n) for f, n in zip(firsts, sizes)],
                       [(os.path.basename(a), os.path.basename(b)) for a, b in names])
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


# ---------------------------------------------------------------- command line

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


def open_client(args):
    """A client of the given scheduler, or of a local cluster of --local N
    worker processes (one per core by default) with one thread each."""
    import logging
    from distributed import Client, LocalCluster
    if args.scheduler:
        return Client(args.scheduler), None
    workers = args.local or os.cpu_count() or 1
    cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                           dashboard_address=":0", silence_logs=logging.ERROR)
    return Client(cluster), cluster


def terminate(signum, frame):
    raise KeyboardInterrupt


def run(args):
    if args.command == "screen":
        query_path, answer_path = args.paths[-2:]
        # Before any cluster is contacted: the query file and the output.
        total = check_queries(query_path)
        check_output_path(answer_path, [query_path] + args.paths[:-2] +
                          ([args.shards] if args.shards else []))
        if args.shards:
            read_manifest(args.shards)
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
            make = Screen.sharded if args.shards else Screen.single
            source = args.shards or args.paths[0]
            extra = [] if args.shards else [args.paths[1]]
            with make(client, source, *extra, upload=args.upload) as screen:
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


if __name__ == "__main__":
    # Run through the imported module, so that the functions sent to the
    # workers are found there by name.
    from ovsearch.dask import main as module_main
    sys.exit(module_main())
