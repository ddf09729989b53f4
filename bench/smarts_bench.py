"""SMARTS screen against RDKit's own ways, one thread, molecules parsed on
both sides: ovsearch.chem.Screen vs a FilterCatalog of the same patterns vs a
loop of HasSubstructMatch; answers compared pair for pair; then run() on 1
and 4 threads (the C++ loop; worker processes where the module has no C++
loop).

    PYTHONPATH=build/python /usr/bin/python3 bench/smarts_bench.py [OUT.json]

Patterns: the PAINS file, the BRENK, NIH and ZINC catalogs' patterns and
RLewis_smarts.txt from rdkit-data; molecules: the first 2,000 NCI molecules
there. Reported: patterns reaching RDKit's check per molecule (C++ loop and
Python loop), the share of molecules checked for nothing, the share of hits
found without a check, times (best of 3, FilterCatalog and the loop best of 2) and ratios.
Results go to OUT.json (default build/bench/smarts_bench.json).
"""

import argparse
import csv
import json
import os
import time

from rdkit import Chem, RDLogger
from rdkit.Chem import FilterCatalog as FC

from ovsearch import smarts
from ovsearch.chem import Screen

RDLogger.DisableLog("rdApp.*")
DATA = "/usr/share/RDKit/Data"


def patterns():
    out = [r[0] for r in csv.reader(open(os.path.join(DATA, "Pains", "wehi_pains.csv")))]
    for name in ("BRENK", "NIH", "ZINC"):
        cat = FC.FilterCatalog(FC.FilterCatalogParams(
            getattr(FC.FilterCatalogParams.FilterCatalogs, name)))
        for i in range(cat.GetNumEntries()):
            mol = smarts._entry_pattern(cat.GetEntry(i))
            if mol is not None:
                out.append(mol)
    for line in open(os.path.join(DATA, "SmartsLib", "RLewis_smarts.txt")):
        s = smarts._strip_comment(line)
        if s and Chem.MolFromSmarts(s.split()[0]) is not None:
            out.append(s.split()[0])
    return out


def _best(work, repeat=3):
    """The shortest of repeat runs of work(), in seconds."""
    best = None
    for _ in range(repeat):
        t = time.perf_counter()
        work()
        dt = time.perf_counter() - t
        best = dt if best is None else min(best, dt)
    return best


def main():
    parser = argparse.ArgumentParser(
        description="SMARTS screen against RDKit's FilterCatalog and a HasSubstructMatch loop")
    parser.add_argument("out", nargs="?", metavar="OUT.json",
                        default=os.path.join("build", "bench", "smarts_bench.json"),
                        help="where the results go (default build/bench/smarts_bench.json)")
    out_path = parser.parse_args().out
    pats = patterns()
    mols = [m for m in (Chem.MolFromSmiles(ln.split()[0])
                        for ln in open(os.path.join(DATA, "NCI", "first_5K.smi"))) if m][:2000]
    t = time.perf_counter()
    screen = Screen(pats)
    prepare = time.perf_counter() - t
    qmols = [Chem.MolFromSmarts(x) if isinstance(x, str) else x for x in pats]

    catalog = FC.FilterCatalog()
    for i, q in enumerate(qmols):
        catalog.AddEntry(FC.FilterCatalogEntry(str(i), FC.SmartsMatcher(str(i), q, 1)))

    def by_catalog():
        return [sorted(int(e.GetDescription()) for e in catalog.GetMatches(m)) for m in mols]

    def by_loop():
        return [[i for i, q in enumerate(qmols) if m.HasSubstructMatch(q)] for m in mols]

    ref_cat, ref_loop = by_catalog(), by_loop()
    t_cat, t_loop = _best(by_catalog, 2), _best(by_loop, 2)
    got = [screen.matches(m) for m in mols]
    t_screen = _best(lambda: [screen.matches(m) for m in mols])
    screen._checks = 0
    for m in mols:
        screen.matches(m)
    checks = screen._checks / len(mols)
    fast = screen._fast
    cand = [fast.candidates(m) if fast is not None else screen.candidates(m) for m in mols]
    unchecked = sum(len(e) for _, e in cand) / max(1, sum(len(c) + len(e) for c, e in cand))
    nothing = sum(1 for c, e in cand if not len(c)) / len(mols)
    py_checks = sum(len(screen.candidates(m)[0]) for m in mols) / len(mols)

    scaling = {}
    for n in (1, 4):
        res = list(screen.run(mols, threads=n))
        assert res == got
        scaling[n] = _best(lambda: list(screen.run(mols, threads=n)))
    result = {
        "patterns": len(pats), "molecules": len(mols), "prepare_s": prepare,
        "filtercatalog_s": t_cat, "hassubstructmatch_loop_s": t_loop, "screen_s": t_screen,
        "speedup_vs_filtercatalog": t_cat / t_screen, "speedup_vs_loop": t_loop / t_screen,
        "same_answers": got == ref_cat == ref_loop,
        "cpp_loop": fast is not None,
        "rdkit_checks_per_molecule": checks,
        "rdkit_checks_per_molecule_python_loop": py_checks,
        "share_of_hits_unchecked": unchecked,
        "share_of_molecules_checked_for_nothing": nothing,
        "run_1_thread_s": scaling[1], "run_4_threads_s": scaling[4],
        "scaling_4": scaling[1] / scaling[4],
    }
    os.makedirs(os.path.dirname(os.path.abspath(out_path)), exist_ok=True)
    with open(out_path, "w") as f:
        json.dump(result, f, indent=1)
    print(json.dumps(result, indent=1))


if __name__ == "__main__":
    main()
