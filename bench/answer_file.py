"""Reads an answer file: per query its number, the contained graph ids, -1."""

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
