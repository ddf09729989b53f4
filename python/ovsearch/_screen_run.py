"""Streaming a screen over many molecules: reading SMILES and SDF files
(gzipped too), answering in this process or in worker processes, in input
order with a bounded number of molecules in flight."""

import contextlib
import gzip
import io
import os
import sys

from . import Error

# Molecules per task sent to a worker process.
CHUNK = 64


def _open_text(path):
    if path.lower().endswith(".gz"):
        return gzip.open(path, "rt", encoding="utf-8", errors="replace", newline="")
    return open(path, encoding="utf-8", errors="replace", newline="")


def _is_sdf(path):
    p = path.lower()
    if p.endswith(".gz"):
        p = p[:-3]
    return p.endswith((".sdf", ".sd", ".mol"))


def records(molecules):
    """(name, kind, payload) per input: kind "smi" (a SMILES line), "sdf" (a
    mol block) or "mol" (an RDKit molecule)."""
    if isinstance(molecules, (str, os.PathLike)):
        path = os.fspath(molecules)
        try:
            f = _open_text(path)
        except OSError as e:
            raise OSError(e.errno, "%s: cannot read the molecule file (%s)" % (path, e.strerror),
                          path) from None
        with f:
            if _is_sdf(path):
                block = []
                for line in f:
                    block.append(line)
                    if line.startswith("$$$$"):
                        text = "".join(block)
                        yield text.split("\n", 1)[0].strip(), "sdf", text
                        block = []
                if any(ln.strip() for ln in block):
                    text = "".join(block)
                    yield text.split("\n", 1)[0].strip(), "sdf", text
            else:
                for line in f:
                    line = line.rstrip("\r\n")
                    if not line.strip() or line.lstrip().startswith("#"):
                        continue
                    parts = line.split(None, 1)
                    yield (parts[1].strip() if len(parts) > 1 else ""), "smi", parts[0]
        return
    from .smarts import _rdkit

    Chem = _rdkit()
    for m in molecules:
        if isinstance(m, str):
            yield "", "smi", m
        elif m is None or isinstance(m, Chem.Mol):
            yield (m.GetProp("_Name") if m is not None and m.HasProp("_Name") else ""), "mol", m
        else:
            raise TypeError("expected RDKit molecules or SMILES strings, got %s"
                            % type(m).__name__)


def parse(kind, payload):
    """(molecule, None) or (None, RDKit's reason)."""
    from .smarts import _rdkit

    Chem = _rdkit()
    if kind == "mol":
        return (payload, None) if payload is not None else (None, "no molecule (None)")
    from rdkit import rdBase

    err = io.StringIO()
    rdBase.LogToPythonStderr()
    rdBase.EnableLog("rdApp.error")
    try:
        with contextlib.redirect_stderr(err):
            if kind == "smi":
                mol = Chem.MolFromSmiles(payload)
            else:
                mol = Chem.MolFromMolBlock(payload)
    finally:
        rdBase.DisableLog("rdApp.error")
    if mol is not None:
        return mol, None
    lines = [ln.split("] ", 1)[-1].strip() for ln in err.getvalue().splitlines() if ln.strip()]
    reason = next((ln for ln in lines if ln), "RDKit cannot read the molecule")
    return None, reason


def answer(screen, kind, payload, atoms):
    """(result or None, reason or None) of one record."""
    mol, reason = parse(kind, payload)
    if mol is None:
        return None, reason
    return screen.matches(mol, atoms=atoms), None


_worker_screen = None


def _work(task):
    atoms, recs = task
    return [answer(_worker_screen, kind, payload, atoms) for kind, payload in recs]


def _chunks(recs, size):
    chunk = []
    for r in recs:
        chunk.append(r)
        if len(chunk) == size:
            yield chunk
            chunk = []
    if chunk:
        yield chunk


def answers(screen, molecules, threads, progress=False, atoms=False):
    """(name, result, reason) per input in input order, streamed."""
    threads = (os.cpu_count() or 1) if threads == 0 else int(threads)
    if threads < 0:
        raise Error("run: threads must be 0 (one per core) or more, not %d" % threads)
    bar = _Progress() if progress else None
    recs = records(molecules)
    try:
        if threads <= 1:
            for name, kind, payload in recs:
                res, reason = answer(screen, kind, payload, atoms)
                if bar:
                    bar.tick()
                yield name, res, reason
            return
        yield from _parallel(screen, recs, threads, bar, atoms)
    finally:
        if bar:
            bar.close()


def _parallel(screen, recs, threads, bar, atoms):
    import collections
    import multiprocessing
    from concurrent.futures import ProcessPoolExecutor

    global _worker_screen
    _worker_screen = screen  # inherited by the forked workers
    pending = collections.deque()
    with ProcessPoolExecutor(threads, mp_context=multiprocessing.get_context("fork")) as pool:
        try:
            for chunk in _chunks(recs, CHUNK):
                names = [n for n, _, _ in chunk]
                task = (atoms, [(k, p) for _, k, p in chunk])
                pending.append((names, pool.submit(_work, task)))
                while len(pending) >= 2 * threads:
                    yield from _drain(pending.popleft(), bar)
            while pending:
                yield from _drain(pending.popleft(), bar)
        except BaseException:
            for _, fut in pending:
                fut.cancel()
            raise
        finally:
            _worker_screen = None


def _drain(item, bar):
    names, fut = item
    for name, (res, reason) in zip(names, fut.result()):
        if bar:
            bar.tick()
        yield name, res, reason


def run(screen, molecules, threads, progress, atoms):
    for _, res, _ in answers(screen, molecules, threads, progress, atoms):
        yield res


class _Progress:
    """A progress line on standard error: molecules done."""

    def __init__(self):
        self.n = 0

    def tick(self):
        self.n += 1
        if self.n % 1000 == 0:
            sys.stderr.write("\r%d molecules" % self.n)
            sys.stderr.flush()

    def close(self):
        sys.stderr.write("\r%d molecules\n" % self.n)
        sys.stderr.flush()
