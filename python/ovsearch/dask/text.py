"""Graph text files read block by block: pieces cut at graph boundaries,
the count of graphs, the whole check of a query file."""

from ovsearch import Error, read_graphs


READ_BLOCK = 1 << 20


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
