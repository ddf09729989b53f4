"""cmake --install puts both programs and the tools into <prefix>/bin, runnable
from there."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

BUILD = os.environ.get("OV_BUILD_DIR", "")
CMAKE = os.environ.get("CMAKE_COMMAND", "cmake")
PROGRAMS = [p for p in os.environ.get("OV_INSTALLED", "").split(",") if p]


class Install(unittest.TestCase):
    def test_install_puts_every_program_in_bin(self):
        prefix = tempfile.mkdtemp(prefix="ovinstall_test_")
        try:
            r = subprocess.run([CMAKE, "--install", BUILD, "--prefix", prefix],
                               capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            bin_dir = os.path.join(prefix, "bin")
            self.assertEqual(sorted(os.listdir(bin_dir)), sorted(PROGRAMS))
            for name in PROGRAMS:
                with self.subTest(program=name):
                    path = os.path.join(bin_dir, name)
                    self.assertTrue(os.access(path, os.X_OK))
                    # Without arguments every program prints its usage line.
                    r = subprocess.run([path], capture_output=True, text=True)
                    self.assertEqual(r.returncode, 1)
                    self.assertIn("usage: " + name, r.stdout + r.stderr)
        finally:
            shutil.rmtree(prefix)


if __name__ == "__main__":
    unittest.main()
