"""Screening on a cluster: a single index pair or the shards of a manifest
served by the workers, the queries cut into chunks and the answers merged
and written in query order."""

import itertools
import os
import uuid

from ovsearch import Error
from ovsearch.answers import answer_records
from ovsearch.staging import Outputs

from .cluster import PLUGIN_PREFIX, IndexCache, answer_chunk, read_input
from .shards import Shard, read_manifest
from .text import check_queries, text_pieces


class Screen:
    """The index side of a screening run on a client: a single index pair
    or the shards of a manifest, the worker plugin that holds them and the
    workers each shard is sent to first."""

    def __init__(self, client, shards, upload=False, retries=3):
        self.client = client
        # Workers may run in other directories: they get absolute paths.
        self.shards = [Shard(os.path.abspath(s.idb), os.path.abspath(s.idx), s.first, s.count)
                       for s in shards]
        shards = self.shards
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
