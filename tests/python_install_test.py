"""pip install --no-build-isolation of a copy of the source tree into a fresh
virtual environment (offline), then import and query from another directory."""

import os
import shutil
import subprocess
import sys

import pytest

SOURCE = os.environ.get("OV_SOURCE_DIR",
                        os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def copy_tree(dest):
    """The source tree without build directories and version-control data."""
    def ignore(folder, names):
        top = os.path.abspath(folder) == os.path.abspath(SOURCE)
        return [n for n in names if n in (".git", "__pycache__") or
                (top and (n == "build" or n.startswith("build-")) and os.path.isdir(os.path.join(folder, n)))]
    shutil.copytree(SOURCE, dest, ignore=ignore)


def test_pip_install_builds_and_imports_anywhere(tmp_path):
    python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
    for module in ("venv", "ensurepip", "pip"):
        if subprocess.run([python, "-c", "import " + module], capture_output=True).returncode:
            pytest.skip("%s lacks the module %s (Debian: python3-venv, python3-pip)"
                        % (python, module))
    if shutil.which("cmake") is None:
        pytest.skip("cmake is not on PATH")
    src, venv, elsewhere = tmp_path / "src", tmp_path / "venv", tmp_path / "elsewhere"
    copy_tree(src)
    elsewhere.mkdir()
    subprocess.run([python, "-m", "venv", "--system-site-packages", str(venv)], check=True)
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "LD_PRELOAD")}
    env.update(PIP_NO_INDEX="1", CMAKE_BUILD_PARALLEL_LEVEL=str(min(os.cpu_count() or 1, 4)))
    r = subprocess.run([str(venv / "bin" / "pip"), "install", "--no-build-isolation",
                        "--no-index", "-q", str(src)], capture_output=True, text=True, env=env,
                       timeout=1200)
    assert r.returncode == 0, r.stdout[-3000:] + r.stderr[-3000:]
    script = (
        "import os, pickle, ovsearch\n"
        "assert not ovsearch.__file__.startswith(%r)\n"
        "d = os.path.dirname(ovsearch.__file__)\n"
        "assert os.path.exists(os.path.join(d, 'py.typed'))\n"
        "assert os.path.exists(os.path.join(d, '_core.pyi'))\n"
        "g = ovsearch.Graph([6, 8], [(0, 1, 2)])\n"
        "ix = pickle.loads(pickle.dumps(ovsearch.Index.build([g])))\n"
        "print(ovsearch.__version__, ix.query(ovsearch.Graph([6, 8, 7], [(0, 1, 2), (0, 2, 1)])))\n"
        "import ovsearch.dask, ovsearch.labelling\n" % str(src))
    r = subprocess.run([str(venv / "bin" / "python"), "-c", script], cwd=elsewhere,
                       capture_output=True, text=True, env=env)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == [open(os.path.join(SOURCE, "python", "ovsearch", "_version.py"))
                                .read().split('"')[1], "[0]"]
