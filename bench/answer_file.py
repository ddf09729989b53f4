"""Reads an answer file (per query its number, the contained graph ids, -1)
and the exact-answer tables of the shared data."""

import struct


def read_answers(path):
    """The id lists of the records of an answer file, in record order."""
    with open(path, "rb") as f:
        data = f.read()
    vals = struct.unpack("<%di" % (len(data) // 4), data)
    out, cur, start = [], None, True
    for v in vals:
        if start:
            cur = []
            start = False
        elif v == -1:
            out.append(cur)
            start = True
        else:
            cur.append(v)
    return out


def read_exact(path, first=0):
    """The id lists of an exact-answer table (query, count, ascending ids per
    line), the first `first` queries only when first is not 0."""
    out = []
    with open(path) as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            out.append([int(x) for x in parts[2].split()] if len(parts) > 2 and parts[2] else [])
    return out[:first] if first else out
