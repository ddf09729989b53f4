"""Cluster set-up: the client of a scheduler or of a local cluster, the
worker plugin that holds the indexes a worker serves and the task that
answers a chunk of queries on a worker."""

import os
import tempfile
import threading

from ovsearch import Error, Graph, Index, parse_graphs


PLUGIN_PREFIX = "ovsearch-indexes-"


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
