"""Builds the extension ovsearch._core with the project's CMake build (only
the module's target, without the tests) and lets setuptools install it with
the package's Python files. Settings: CMAKE_BUILD_PARALLEL_LEVEL (jobs,
default up to 4), OV_CMAKE_ARGS (more configure arguments)."""

import glob
import os
import shlex
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build_dir = os.path.abspath(os.path.join(self.build_temp, "cmake"))
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(min(os.cpu_count() or 1, 4))
        cmake = shutil.which("cmake")
        if cmake is None:
            raise RuntimeError("ovsearch needs cmake to build its extension")
        subprocess.check_call(
            [cmake, "-S", ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
             "-DOV_BUILD_TESTS=OFF", "-DOV_PYTHON=ON", "-DPython3_EXECUTABLE=" + sys.executable]
            + shlex.split(os.environ.get("OV_CMAKE_ARGS", "")))
        subprocess.check_call([cmake, "--build", build_dir, "--target", "ovsearch_core",
                               "-j", jobs])
        built = glob.glob(os.path.join(build_dir, "python", "ovsearch", "_core*.so"))
        if len(built) != 1:
            raise RuntimeError("the CMake build made no single ovsearch/_core module: %s" % built)
        target = self.get_ext_fullpath(ext.name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(built[0], target)


setup(ext_modules=[Extension("ovsearch._core", sources=[])], cmdclass={"build_ext": CMakeBuild})
