#!/usr/bin/env python3
"""Prints an OVquery answer file, one line per query: '<query number>: <ids>'.

The file is a sequence of little-endian 32-bit values; each record is the
query number, the ids of the contained database graphs, then -1.
"""
import struct
import sys


def records(data):
    values = struct.unpack("<%di" % (len(data) // 4), data[: len(data) // 4 * 4])
    record = []
    for v in values:
        if v == -1:
            if record:
                yield record[0], record[1:]
            record = []
        else:
            record.append(v)
    if record:
        yield record[0], record[1:] + ["(record cut off)"]


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: print_answers.py queryAnswer")
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    for query, ids in records(data):
        print("%d:%s" % (query, "".join(" " + str(i) for i in ids)))


if __name__ == "__main__":
    main()
