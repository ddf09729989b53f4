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

from .cluster import IndexCache, answer_chunk, open_client
from .cli import main
from .screening import Screen
from .shards import MANIFEST_MAGIC, Shard, build_shards, read_manifest, write_manifest
from .text import check_queries, count_headers, text_pieces
from ovsearch.progress import Progress

__all__ = ["Screen", "build_shards", "read_manifest", "write_manifest", "Shard", "main",
           "IndexCache", "answer_chunk", "count_headers",
           "open_client", "check_queries", "text_pieces", "MANIFEST_MAGIC", "Progress"]
