"""The answer file of OVquery: per query its number, the ascending ids of
the database graphs it contains and -1, as little-endian 32-bit values."""

import array
import sys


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


def read_answers(path):
    """The id lists of the records of an answer file, in record order."""
    with open(path, "rb") as f:
        data = f.read()
    values = array.array("i")
    values.frombytes(data[:len(data) - len(data) % 4])
    if sys.byteorder == "big":
        values.byteswap()
    out, cur, start = [], None, True
    for v in values:
        if start:
            cur = []
            start = False
        elif v == -1:
            out.append(cur)
            start = True
        else:
            cur.append(v)
    return out
