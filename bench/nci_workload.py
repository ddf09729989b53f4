#!/usr/bin/python3
"""A small molecule workload from the NCI sample that Debian's rdkit-data
package installs (/usr/share/RDKit/Data/NCI/first_5K.smi, 4,999 molecules).

    nci_workload.py --out DIR

The first 4,000 molecules are cut into BRICS fragments (RDKit's
BRICSDecompose; the attachment points are dummy atoms, which tools/ovmol.py
leaves out); the distinct fragments, in the order they first appear, make the
database nci_frags.txt. The last 999 molecules, none of them cut, are the
queries nci_mols.txt. Both go through tools/ovmol.py, so the side files
nci_frags.tsv and nci_mols.tsv name every graph. Exit status 1 with one line
when RDKit or the sample is missing.
"""

import argparse
import os
import subprocess
import sys

SAMPLE = "/usr/share/RDKit/Data/NCI/first_5K.smi"
REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DATABASE_MOLECULES = 4000


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--out", required=True, help="directory for the four files")
    ap.add_argument("--sample", default=SAMPLE)
    args = ap.parse_args()
    try:
        from rdkit import Chem, RDLogger
        from rdkit.Chem import BRICS
    except ImportError:
        sys.exit("nci_workload.py: RDKit is not installed for %s (Debian: python3-rdkit)"
                 % sys.executable)
    if not os.path.exists(args.sample):
        sys.exit("nci_workload.py: %s not found (Debian: apt-get install rdkit-data)"
                 % args.sample)
    RDLogger.DisableLog("rdApp.*")
    os.makedirs(args.out, exist_ok=True)
    with open(args.sample) as f:
        records = [line.split() for line in f if line.strip()]
    frags, seen = [], set()
    for smiles, name in records[:DATABASE_MOLECULES]:
        mol = Chem.MolFromSmiles(smiles)
        if mol is None:
            continue
        for k, frag in enumerate(sorted(BRICS.BRICSDecompose(mol))):
            if frag not in seen:
                seen.add(frag)
                frags.append("%s nci%s_frag%d\n" % (frag, name, k))
    frag_smi = os.path.join(args.out, "nci_frags.smi")
    mol_smi = os.path.join(args.out, "nci_mols.smi")
    with open(frag_smi, "w") as f:
        f.write("".join(frags))
    with open(mol_smi, "w") as f:
        f.write("".join("%s nci%s\n" % (s, n) for s, n in records[DATABASE_MOLECULES:]))
    ovmol = os.path.join(REPO, "tools", "ovmol.py")
    # Fragments of one heavy atom are no graph; ovmol.py lists them and goes on.
    for extra, src, dst in (([], frag_smi, "nci_frags.txt"),
                            (["--queries"], mol_smi, "nci_mols.txt")):
        r = subprocess.run([sys.executable, ovmol, "graphs"] + extra +
                           [src, os.path.join(args.out, dst)], capture_output=True, text=True)
        if r.returncode != 0:
            sys.exit("nci_workload.py: ovmol.py failed on %s: %s" % (src, r.stderr.strip()[-500:]))


if __name__ == "__main__":
    main()
