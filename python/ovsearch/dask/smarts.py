"""SMARTS screening on a cluster: the molecules cut into chunks, each chunk
answered by a worker's screen (built once per worker from the same PATTERNS
argument), the answers written in input order as python3 -m ovsearch.screen
writes them."""

import collections
import os
import threading
import uuid

from ovsearch._screen_run import answer, records
from ovsearch.screen import load_screen, write_table

PLUGIN_PREFIX = "ovsearch-smarts-"
# Molecules per task.
CHUNK = 256


class ScreenCache:
    """Worker plugin: the screen of one PATTERNS argument, built on first use
    and kept until the run unregisters the plugin."""

    def __init__(self, patterns):
        self.patterns = patterns

    def setup(self, worker):
        self.lock = threading.Lock()
        self.screen = None

    def teardown(self, worker):
        self.screen = None

    def get(self):
        with self.lock:
            if self.screen is None:
                self.screen = load_screen(self.patterns)
            return self.screen


def screen_chunk(plugin, recs):
    """Worker task: (result, reason) per (kind, payload) record."""
    from distributed import get_worker

    screen = get_worker().plugins[plugin].get()
    return [answer(screen, kind, payload, False) for kind, payload in recs]


def worker_patterns(patterns):
    """PATTERNS as workers in other directories read it."""
    return patterns if patterns.startswith("catalog:") else os.path.abspath(patterns)


def screen_smarts(client, patterns, molecules, out, chunk=None, window=None):
    """Writes OUT.tsv for MOLECULES against PATTERNS on the client's cluster;
    (molecules, invalid). The screen is built here first, so that a bad
    PATTERNS fails before any cluster work with ovsearch.screen's message."""
    screen = load_screen(patterns)
    chunk = chunk or CHUNK
    window = window or 2 * max(1, len(client.scheduler_info().get("workers", {})))
    plugin = PLUGIN_PREFIX + uuid.uuid4().hex
    client.register_worker_plugin(ScreenCache(worker_patterns(patterns)), name=plugin)
    try:
        return write_table(out, screen.names, _rows(client, plugin, molecules, chunk, window),
                           inputs=(patterns, molecules))
    finally:
        try:
            client.unregister_worker_plugin(plugin)
        except Exception:
            pass  # a cluster that is going away takes the plugin with it


def _rows(client, plugin, molecules, chunk, window):
    """(name, result, reason) per molecule in input order, at most window
    chunks in flight."""
    pending = collections.deque()
    batch = []

    def submit():
        task = [(kind, payload) for _, kind, payload in batch]
        pending.append(([name for name, _, _ in batch],
                        client.submit(screen_chunk, plugin, task, pure=False)))

    def drain():
        names, fut = pending.popleft()
        for name, (res, reason) in zip(names, fut.result()):
            yield name, res, reason

    try:
        for rec in records(molecules):
            batch.append(rec)
            if len(batch) == chunk:
                submit()
                batch = []
                while len(pending) >= window:
                    yield from drain()
        if batch:
            submit()
        while pending:
            yield from drain()
    finally:
        for _, fut in pending:
            fut.cancel()
