"""Cluster set-up: the client of a scheduler or of a local cluster, the
worker plugin that holds the indexes a worker serves and the task that
answers a chunk of queries on a worker."""

import os
import signal
import sys
import tempfile
import threading

from ovsearch import Error, Graph, Index, parse_graphs


PLUGIN_PREFIX = "ovsearch-indexes-"
# Queries answered between two looks at whether the run was given up.
STOP_CHECK_QUERIES = 16


class IndexCache:
    """Worker plugin: the indexes a worker serves, loaded on first use and
    kept until the run unregisters the plugin; the worker's threads share
    them (queries on one index need no lock). Index files sent with the
    plugin (files: name -> bytes) are written into the worker's own
    directory first and removed with the plugin. Indexes are keyed by path
    and file identity, so a file replaced between runs is loaded again."""

    def __init__(self, files=None):
        self.files = files or {}

    def setup(self, worker):
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.indexes = {}
        self.folder = None
        if self.files:
            self.folder = tempfile.mkdtemp(prefix="ovsearch-", dir=worker.local_directory)
            for name, data in self.files.items():
                with open(os.path.join(self.folder, name), "wb") as f:
                    f.write(data)
        self.files = list(self.files)  # the names; the bytes are on disk now

    def teardown(self, worker):
        # Tasks still running (threads of this process cannot be killed)
        # stop at their next look.
        self.stopping.set()
        self.indexes.clear()
        if self.folder:
            for name in self.files:
                os.unlink(os.path.join(self.folder, name))
            os.rmdir(self.folder)

    def path(self, name):
        return os.path.join(self.folder, os.path.basename(name)) if self.folder else name

    def get(self, idb, idx, accel=None):
        """The index of a pair (and acceleration file), loaded once: a thread
        that asks while another loads it waits for that load; other indexes
        load meanwhile."""
        paths = [self.path(p) for p in (idb, idx, accel) if p]
        key = tuple((p,) + file_identity(p) for p in paths)
        with self.lock:
            slot = self.indexes.setdefault(key, [threading.Lock(), None])
        with slot[0]:
            if slot[1] is None:
                slot[1] = Index.load(paths[0], paths[1], accel=paths[2] if accel else None)
            return slot[1]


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


def answer_chunk(plugin, shard, queries, max_steps=None):
    """Worker task: the answers of a chunk of queries (graph text or
    (labels, edges) pairs) against one index, shard = (graph file, overlay
    file, acceleration file or None, first id), each test within max_steps
    steps (None: the library's default, 0: no limit). Returns the id lists
    and the (query in the chunk, graph) pairs left undecided, ids shifted by
    the first id. An Error comes back as its message, so that it is not
    retried. A run given up meanwhile (the plugin torn down) ends the task
    within a few queries."""
    from distributed import get_worker
    idb, idx, accel, offset = shard
    cache = get_worker().plugins[plugin]
    try:
        index = cache.get(idb, idx, accel)
        if isinstance(queries, bytes):
            graphs = parse_graphs(queries)
        else:
            graphs = [Graph(labels, edges) for labels, edges in queries]
        answers = []
        for i in range(0, len(graphs), STOP_CHECK_QUERIES):
            if cache.stopping.is_set():
                return "the run was given up"
            answers += index.query_many(graphs[i:i + STOP_CHECK_QUERIES], threads=1,
                                        max_steps=max_steps)
    except Error as e:
        return str(e)
    undecided = [(q, g + offset) for q, ids in enumerate(answers) for g in ids.undecided]
    if offset:
        return [[g + offset for g in ids] for ids in answers], undecided
    return [list(ids) for ids in answers], undecided


def open_client(args):
    """A client of the given scheduler, or of a local cluster of --local N
    worker threads (one per core by default): by default one worker of N
    threads inside this process, which loads each index once and hands the
    answers over without copies; with --threads T, N / T worker processes
    of T threads each."""
    import logging
    from distributed import Client, LocalCluster
    if args.scheduler:
        return Client(args.scheduler), None
    threads = args.local or os.cpu_count() or 1
    per_process = args.threads or threads
    # Ctrl-C reaches every process of the terminal's group: worker processes
    # start with it ignored (and keep it so), and the client alone stops the
    # run and closes the cluster.
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        cluster = LocalCluster(n_workers=threads // per_process,
                               threads_per_worker=per_process,
                               processes=args.threads is not None, dashboard_address=":0",
                               silence_logs=logging.ERROR)
    finally:
        signal.signal(signal.SIGINT, previous)
    return Client(cluster), cluster


def close_client(client, cluster):
    """Closes what open_client opened. After Ctrl-C (a KeyboardInterrupt on
    its way) the log messages of the shutdown are dropped: the workers log
    the connections the interruption cut, and the one line the command
    prints is what the user should see."""
    import logging
    if sys.exc_info()[0] is KeyboardInterrupt:
        logging.disable(logging.ERROR)
    client.close()
    if cluster is not None:
        cluster.close()
