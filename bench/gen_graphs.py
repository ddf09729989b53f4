#!/usr/bin/python3
"""Synthetic workloads for the benchmark, made inside the repository.

    gen_graphs.py db --graphs N [--avg-edges 10] [--vlabels 20] [--elabels 4]
                     [--seed 1] [--jobs J] --out FILE
    gen_graphs.py queries --db FILE --count C [--seed 2] [--planted-out FILE] --out FILE

db: N connected simple graphs in the graph text format. Graph i depends only on
the seed and i, so a database of N graphs is a prefix of every larger one made
with the same parameters, and --jobs changes nothing but the speed. Edge
counts are spread evenly around --avg-edges (half to one and a half times);
vertex labels follow a skewed distribution (label k has weight 1/(k+1)), as
element counts do in molecules, edge labels a uniform one.

queries: each query is the disjoint union of 3 to 6 graphs of the database,
joined into one connected graph by random edges, plus as many random edges
again, with labels from the labels the database uses. The planted graphs are
contained in the query by construction: --planted-out writes, per query, its
position and the ascending positions of its planted graphs (tab-separated), so
that a run can check that each is answered.
"""

import argparse
import math
import multiprocessing
import random
import sys


def label_weights(count):
    total, cum = 0.0, []
    for k in range(count):
        total += 1.0 / (k + 1)
        cum.append(total)
    return cum


def random_graph(rng, avg_edges, vlabels_cum, elabels):
    """(labels, edges) of a connected simple graph."""
    lo = max(1, avg_edges // 2)
    m = rng.randint(lo, max(lo, avg_edges + avg_edges // 2))
    # Enough vertices for m simple edges, at most m + 1 for a spanning tree.
    n_min = max(2, math.ceil((1 + math.sqrt(1 + 8 * m)) / 2))
    n = rng.randint(n_min, m + 1)
    labels = rng.choices(range(len(vlabels_cum)), cum_weights=vlabels_cum, k=n)
    edges, pairs = [], set()
    for v in range(1, n):
        u = rng.randrange(v)
        pairs.add((u, v))
        edges.append((u, v, rng.randrange(elabels)))
    while len(edges) < m:
        u, v = sorted(rng.sample(range(n), 2))
        if (u, v) not in pairs:
            pairs.add((u, v))
            edges.append((u, v, rng.randrange(elabels)))
    return labels, edges


def graph_text(position, labels, edges):
    lines = ["t # %d" % position]
    lines += ["v %d %d" % (i, lb) for i, lb in enumerate(labels)]
    lines += ["e %d %d %d" % e for e in edges]
    return "\n".join(lines) + "\n"


def db_chunk(job):
    first, last, seed, avg_edges, vlabels, elabels = job
    cum = label_weights(vlabels)
    out = []
    for i in range(first, last):
        rng = random.Random("%d:%d" % (seed, i))
        out.append(graph_text(i, *random_graph(rng, avg_edges, cum, elabels)))
    return "".join(out)


def make_db(args):
    step = 20000
    jobs = [(a, min(a + step, args.graphs), args.seed, args.avg_edges, args.vlabels,
             args.elabels) for a in range(0, args.graphs, step)]
    with open(args.out, "w") as f:
        if args.jobs > 1 and len(jobs) > 1:
            with multiprocessing.Pool(args.jobs) as pool:
                for text in pool.imap(db_chunk, jobs):
                    f.write(text)
        else:
            for job in jobs:
                f.write(db_chunk(job))


def read_graphs(path):
    graphs = []
    with open(path) as f:
        for line in f:
            kind = line[0]
            if kind == "t":
                graphs.append(([], []))
            elif kind == "v":
                graphs[-1][0].append(int(line.split()[2]))
            elif kind == "e":
                u, v, lb = (int(x) for x in line.split()[1:])
                graphs[-1][1].append((u, v, lb))
    return graphs


def make_queries(args):
    db = read_graphs(args.db)
    if not db:
        sys.exit("gen_graphs.py: %s holds no graph" % args.db)
    vlabels = sorted({lb for labels, _ in db for lb in labels})
    elabels = sorted({e[2] for _, edges in db for e in edges})
    rng = random.Random(args.seed)
    queries, planted = [], []
    for q in range(args.count):
        picks = sorted(rng.sample(range(len(db)), min(len(db), rng.randint(3, 6))))
        labels, edges, starts = [], [], []
        for g in picks:
            base = len(labels)
            starts.append(base)
            labels += db[g][0]
            edges += [(u + base, v + base, lb) for u, v, lb in db[g][1]]
        pairs = {(min(u, v), max(u, v)) for u, v, _ in edges}

        def add(u, v):
            key = (min(u, v), max(u, v))
            if u != v and key not in pairs:
                pairs.add(key)
                edges.append((u, v, rng.choice(elabels)))
                return True
            return False

        # Join piece k to a vertex of an earlier piece, then as many edges again.
        for k in range(1, len(starts)):
            end = starts[k + 1] if k + 1 < len(starts) else len(labels)
            add(rng.randrange(starts[k]), rng.randrange(starts[k], end))
        extra, tries = len(starts) - 1, 0
        while extra > 0 and tries < 100:
            tries += 1
            if add(rng.randrange(len(labels)), rng.randrange(len(labels))):
                extra -= 1
        # A few vertices of their own, so that the query is more than its pieces.
        for _ in range(rng.randint(0, 3)):
            labels.append(rng.choice(vlabels))
            add(rng.randrange(len(labels) - 1), len(labels) - 1)
        queries.append(graph_text(q, labels, edges))
        planted.append("%d\t%s\n" % (q, " ".join(str(g) for g in picks)))
    with open(args.out, "w") as f:
        f.write("".join(queries))
    if args.planted_out:
        with open(args.planted_out, "w") as f:
            f.write("".join(planted))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = ap.add_subparsers(dest="command", required=True)
    d = sub.add_parser("db", help="a database of random connected graphs")
    d.add_argument("--graphs", type=int, required=True)
    d.add_argument("--avg-edges", type=int, default=10)
    d.add_argument("--vlabels", type=int, default=20)
    d.add_argument("--elabels", type=int, default=4)
    d.add_argument("--seed", type=int, default=1)
    d.add_argument("--jobs", type=int, default=1)
    d.add_argument("--out", required=True)
    q = sub.add_parser("queries", help="queries with database graphs planted in them")
    q.add_argument("--db", required=True)
    q.add_argument("--count", type=int, required=True)
    q.add_argument("--seed", type=int, default=2)
    q.add_argument("--planted-out")
    q.add_argument("--out", required=True)
    args = ap.parse_args()
    if args.command == "db":
        if args.graphs < 1 or args.avg_edges < 1 or args.vlabels < 1 or args.elabels < 1:
            ap.error("--graphs, --avg-edges, --vlabels and --elabels must be positive")
        make_db(args)
    else:
        make_queries(args)


if __name__ == "__main__":
    main()
