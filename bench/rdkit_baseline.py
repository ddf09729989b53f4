#!/usr/bin/env python3
"""RDKit baseline: the substructure loop a chemist would write.

Every database graph and every query becomes an RDKit molecule built straight
from the graph (vertex label = atomic number, edge label = bond type 1 single,
2 double, 3 triple, 4 aromatic with the aromatic flags set on the bond and its
atoms; no sanitization; property cache without strict valence checks; rings as
the symmetrized smallest set of smallest rings, as sanitization perceives them).
HasSubstructMatch rejects a pattern atom that lies in more rings than its image:
with rings from FastFindRings, which are not a smallest set (atoms of fused
systems such as fluorene come out in three rings), true pairs would be missed. Each database molecule gets its pattern fingerprint once. Per
query: the query's pattern fingerprint, the screen (a database molecule stays
only when all its bits are set in the query's), then HasSubstructMatch on the
survivors.

    /usr/bin/python3 bench/rdkit_baseline.py --db DB.txt --queries Q.txt \
        --answers OUT.ans --times OUT.tsv [--screen words|probe] [--label-offset K]

--screen words (default) does the bit subset test on 64-bit words with numpy,
pruning the survivors word by word; --screen probe calls
DataStructs.AllProbeBitsMatch once per database molecule. --label-offset adds K
to every vertex and edge label (synthetic graphs use label 0, which RDKit reads
as a wildcard atom and an unspecified bond).

Writes the answer file in the format of OVquery, per-query times as
query<TAB>us<TAB>candidates<TAB>answers, and one JSON line of set-up figures
on standard output. With --expect OVQUERY.ans, pairs on which the answers
differ are re-tested without the screen, so the summary tells screen misses
from differences of the matcher itself.
"""

import argparse
import json
import struct
import sys
import time

from answer_file import read_answers

try:
    from rdkit import Chem, DataStructs, RDLogger
    import numpy as np
except ImportError as e:  # pragma: no cover - reported by the caller
    print(json.dumps({"error": "RDKit or numpy missing for %s: %s" % (sys.executable, e)}))
    sys.exit(3)


def read_graphs(path, limit=None):
    graphs = []
    labels = edges = None
    with open(path) as f:
        for line in f:
            c = line[0]
            if c == "t":
                if limit is not None and len(graphs) == limit:
                    labels = None
                    break
                labels, edges = [], []
                graphs.append((labels, edges))
            elif c == "v":
                labels.append(int(line.split()[2]))
            elif c == "e":
                _, u, v, lb = line.split()
                edges.append((int(u), int(v), int(lb)))
    return graphs


BOND = None


def to_mol(labels, edges, offset, rings=True):
    global BOND
    if BOND is None:
        BOND = {1: Chem.BondType.SINGLE, 2: Chem.BondType.DOUBLE, 3: Chem.BondType.TRIPLE,
                4: Chem.BondType.AROMATIC}
    m = Chem.RWMol()
    for lb in labels:
        m.AddAtom(Chem.Atom(lb + offset))
    for u, v, lb in edges:
        code = lb + offset
        m.AddBond(u, v, BOND[code])
        if code == 4:
            m.GetBondBetweenAtoms(u, v).SetIsAromatic(True)
            m.GetAtomWithIdx(u).SetIsAromatic(True)
            m.GetAtomWithIdx(v).SetIsAromatic(True)
    mol = m.GetMol()
    mol.UpdatePropertyCache(strict=False)
    if rings:
        Chem.GetSymmSSSR(mol)  # stored on the molecule as its ring information
    return mol


def fp_words(fp, nbits):
    arr = np.zeros((nbits,), dtype=np.uint8)
    DataStructs.ConvertToNumpyArray(fp, arr)
    return np.packbits(arr, bitorder="little").view(np.uint64)



def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--db", required=True)
    ap.add_argument("--queries", required=True)
    ap.add_argument("--answers", required=True)
    ap.add_argument("--times", required=True)
    ap.add_argument("--screen", choices=("words", "probe"), default="words")
    ap.add_argument("--label-offset", type=int, default=0)
    ap.add_argument("--fp-size", type=int, default=2048)
    ap.add_argument("--max-queries", type=int, default=None)
    ap.add_argument("--repeat", type=int, default=1, help="runs; the best time per query is kept")
    ap.add_argument("--expect", help="answer file of OVquery to compare with")
    args = ap.parse_args()
    RDLogger.DisableLog("rdApp.*")

    t0 = time.perf_counter()
    db_graphs = read_graphs(args.db)
    q_graphs = read_graphs(args.queries, args.max_queries)
    t_read = time.perf_counter() - t0

    t0 = time.perf_counter()
    db = [to_mol(l, e, args.label_offset) for l, e in db_graphs]
    queries = [to_mol(l, e, args.label_offset) for l, e in q_graphs]
    t_mols = time.perf_counter() - t0

    nbits = args.fp_size
    t0 = time.perf_counter()
    fps = [Chem.PatternFingerprint(m, fpSize=nbits) for m in db]
    t_fps = time.perf_counter() - t0
    t0 = time.perf_counter()
    # Column-major words: word w of every database fingerprint is contiguous.
    words = np.ascontiguousarray(np.stack([fp_words(fp, nbits) for fp in fps]).T)
    t_words = time.perf_counter() - t0
    nwords = words.shape[0]
    all_ids = np.arange(len(db), dtype=np.int64)

    best = [float("inf")] * len(queries)
    for _ in range(max(1, args.repeat)):
        rows, answers = [], []
        for qi, qmol in enumerate(queries):
            start = time.perf_counter()
            qfp = Chem.PatternFingerprint(qmol, fpSize=nbits)
            if args.screen == "probe":
                cand = [g for g, fp in enumerate(fps) if DataStructs.AllProbeBitsMatch(fp, qfp)]
            else:
                qw = ~fp_words(qfp, nbits)
                cand = all_ids
                for w in range(nwords):
                    if qw[w] and cand.size:
                        cand = cand[(words[w, cand] & qw[w]) == 0]
                cand = cand.tolist()
            found = [g for g in cand if qmol.HasSubstructMatch(db[g])]
            us = (time.perf_counter() - start) * 1e6
            best[qi] = min(best[qi], us)
            rows.append((qi, best[qi], len(cand), len(found)))
            answers.append(found)

    with open(args.answers, "wb") as f:
        for qi, found in enumerate(answers):
            f.write(struct.pack("<%di" % (len(found) + 2), qi, *found, -1))
    with open(args.times, "w") as f:
        f.write("query\tus\tcandidates\tanswers\n")
        for r in rows:
            f.write("%d\t%.3f\t%d\t%d\n" % r)

    summary = {"read_s": t_read, "mols_s": t_mols, "fingerprints_s": t_fps,
               "fp_words_s": t_words, "screen": args.screen, "fp_size": nbits,
               "label_offset": args.label_offset, "queries": len(queries),
               "database": len(db)}
    if args.expect:
        expect = read_answers(args.expect)[:len(queries)]
        extra = missing = screen_missed = matcher_missing = ring_explained = 0
        examples = []
        for qi, (got, want) in enumerate(zip(answers, expect)):
            g_set, w_set = set(got), set(want)
            for g in sorted(w_set - g_set):
                missing += 1
                if queries[qi].HasSubstructMatch(db[g]):
                    screen_missed += 1
                else:
                    matcher_missing += 1
                    # The same pair on molecules without ring information, where
                    # the matcher drops its rule that an atom may not lie in more
                    # rings than its image: does every mapping found break that rule?
                    plain_q = to_mol(*q_graphs[qi], args.label_offset, rings=False)
                    plain_g = to_mol(*db_graphs[g], args.label_offset, rings=False)
                    maps = plain_q.GetSubstructMatches(plain_g, uniquify=False,
                                                       maxMatches=10000)
                    qr, gr = queries[qi].GetRingInfo(), db[g].GetRingInfo()
                    if maps and all(any(gr.NumAtomRings(i) > qr.NumAtomRings(j)
                                        for i, j in enumerate(m)) for m in maps):
                        ring_explained += 1
                if len(examples) < 5:
                    examples.append({"query": qi, "graph": g, "kind": "missing",
                                     "smiles": Chem.MolToSmiles(db[g])})
            for g in sorted(g_set - w_set):
                extra += 1
                if len(examples) < 5:
                    examples.append({"query": qi, "graph": g, "kind": "extra"})
        summary["compare"] = {"queries_compared": len(expect), "missing": missing,
                              "extra": extra, "missing_by_screen": screen_missed,
                              "missing_by_matcher": matcher_missing,
                              "matcher_missing_found_without_rings": ring_explained,
                              "examples": examples}
    print(json.dumps(summary))


if __name__ == "__main__":
    main()
