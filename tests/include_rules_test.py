"""The include rule of the house: common <- engine <- builder <- ovsearch <-
programs and bindings. A folder includes headers of its own layer and those
below it; the Python module only the public header; nothing outside a
program folder (OVindex/, OVquery/, tools/) includes a program folder's
header, nor one program folder another's.

    /usr/bin/python3 tests/include_rules_test.py   (OV_SOURCE_DIR: the source tree)
"""

import os
import subprocess
import re
import sys
import unittest

SOURCE = os.environ.get("OV_SOURCE_DIR",
                        os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir))

# The folders of the layers and the roots each may include.
LAYERS = {
    "common": {"common"},
    "engine": {"common", "engine"},
    "builder": {"common", "engine", "builder"},
    "ovsearch": {"common", "engine", "builder", "ovsearch"},
    "include": set(),
}
LIBRARIES = {"common", "engine", "builder", "ovsearch"}
PROGRAMS = {"OVindex", "OVquery", "tools"}
PUBLIC_HEADER = "ovsearch/ovsearch.h"
INCLUDE = re.compile(r'^\s*#\s*include\s*["<]([^">]+)[">]', re.M)
SUFFIXES = (".h", ".hpp", ".cpp", ".cc")


def breaks_rule(folder, header):
    """Why a file of the top-level folder may not include header (a path as
    written in the include), or None when it may."""
    root = header.split("/")[0] if "/" in header else None
    if root not in LIBRARIES | PROGRAMS | {"tests", "bench"}:
        return None  # a local or a system header
    if folder in LAYERS:
        if root not in LAYERS[folder]:
            return "%s/ is below %s/" % (folder, root)
        return None
    if folder == "python":
        return None if header == PUBLIC_HEADER else "the bindings include only " + PUBLIC_HEADER
    if root in PROGRAMS and root != folder:
        return "%s/ is a program folder" % root
    return None


def is_build_folder(name):
    """build/ and build-*/ hold build trees, not sources (builder/ is a source folder)."""
    return name.startswith(".") or name == "build" or name.startswith("build-")


def source_files(source):
    """The files of the tree: those git tracks or would track (not the
    ignored ones) in a checkout, else every file outside build folders."""
    try:
        listed = subprocess.run(["git", "-C", source, "ls-files", "-co", "--exclude-standard"],
                                capture_output=True, text=True, check=True).stdout.split("\n")
        return sorted(f for f in listed if f)
    except (OSError, subprocess.CalledProcessError):
        pass
    out = []
    for dirpath, dirnames, filenames in os.walk(source):
        dirnames[:] = [d for d in dirnames if not is_build_folder(d)]
        out += [os.path.relpath(os.path.join(dirpath, n), source) for n in filenames]
    return sorted(out)


def violations(source):
    """(file, include, reason) of every include that breaks the rule."""
    out = []
    for rel in source_files(source):
        parts = rel.split(os.sep)
        if len(parts) < 2 or is_build_folder(parts[0]) or not rel.endswith(SUFFIXES):
            continue
        path = os.path.join(source, rel)
        if not os.path.isfile(path):
            continue
        with open(path, encoding="utf-8", errors="replace") as f:
            for header in INCLUDE.findall(f.read()):
                reason = breaks_rule(parts[0], header)
                if reason:
                    out.append((rel, header, reason))
    return out


class IncludeRule(unittest.TestCase):
    def test_the_source_tree_keeps_the_rule(self):
        found = violations(SOURCE)
        self.assertEqual(found, [], "\n".join("%s includes %s: %s" % v for v in found))

    def test_the_rule_refuses_what_it_should(self):
        cases = [
            ("common", "engine/loaded_index.h", False),
            ("engine", "builder/index_builder.h", False),
            ("builder", "ovsearch/ovsearch.h", False),
            ("engine", "OVquery/command_line.h", False),
            ("tests", "OVquery/command_line.h", False),
            ("OVindex", "OVquery/command_line.h", False),
            ("python", "engine/loaded_index.h", False),
            ("python", "ovsearch/graph_input.h", False),
            ("python", PUBLIC_HEADER, True),
            ("builder", "engine/query_workspace.h", True),
            ("ovsearch", "builder/index_builder.h", True),
            ("OVquery", "OVquery/command_line.h", True),
            ("bench", "tests/posting_list_filter.h", True),
            ("tests", "query_test_support.h", True),
            ("engine", "gtest/gtest.h", True),
        ]
        for folder, header, allowed in cases:
            with self.subTest(folder=folder, header=header):
                self.assertEqual(breaks_rule(folder, header) is None, allowed)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
