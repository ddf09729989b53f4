"""Streaming a screen over many molecules: reading SMILES and SDF files
(gzipped too), answering in this process or in worker processes, in input
order with a bounded number of molecules in flight."""

import contextlib
import gzip
import io
import os

from . import Error
from .progress import Progress

# Molecules per task sent to a worker process.
CHUNK = 64
# Molecules per thread and call of the C++ loop: small enough that Ctrl-C
# is seen within a fraction of a second between calls.
FAST_CHUNK = 512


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
    bar = Progress(on=True, unit="molecules") if progress else None
    recs = records(molecules)
    try:
        if screen._fast is not None and not atoms:
            yield from _fast(screen, recs, threads, bar)
            return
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
            bar.clear()


def _fast(screen, recs, threads, bar):
    """The C++ loop on threads threads (it releases the interpreter lock),
    molecules read here. With more than one thread the loop answers a chunk
    on a thread of its own while this one reads the next chunk and hands out
    the rows of the last: the reading and the rows are this process's serial
    part."""
    n = max(threads, 1)

    def parsed_chunks():
        for chunk in _chunks(recs, FAST_CHUNK * n):
            yield chunk, [parse(kind, payload) for _, kind, payload in chunk]

    def rows(chunk, parsed, found):
        for (name, _, _), (mol, reason), res in zip(chunk, parsed, found):
            if bar:
                bar.tick()
            yield name, (res if mol is not None else None), reason

    if n == 1:
        for chunk, parsed in parsed_chunks():
            yield from rows(chunk, parsed, screen._fast.match_many([m for m, _ in parsed], 1))
        return
    from concurrent.futures import ThreadPoolExecutor

    loop = ThreadPoolExecutor(1)
    try:
        last = None
        for chunk, parsed in parsed_chunks():
            job = loop.submit(screen._fast.match_many, [m for m, _ in parsed], n)
            if last is not None:
                yield from rows(last[0], last[1], last[2].result())
            last = (chunk, parsed, job)
        if last is not None:
            yield from rows(last[0], last[1], last[2].result())
    finally:
        # An interrupt or a consumer that stops early: the chunk under way
        # ends (a fraction of a second), the queued one is dropped.
        loop.shutdown(wait=True, cancel_futures=True)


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
