"""Reads and writes answer files (through the package's module
ovsearch.answers) and reads the exact-answer tables of the shared data."""

import importlib.machinery
import os
import types


def _answers_module():
    """ovsearch.answers, from the source tree beside bench/ (it needs no
    compiled part) or else the installed package."""
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "python",
                        "ovsearch", "answers.py")
    if not os.path.isfile(path):
        from ovsearch import answers
        return answers
    module = types.ModuleType("ovsearch_answers")
    module.__file__ = path
    importlib.machinery.SourceFileLoader(module.__name__, path).exec_module(module)
    return module


_answers = _answers_module()
read_answers = _answers.read_answers
answer_records = _answers.answer_records


def read_exact(path, first=0):
    """The id lists of an exact-answer table (query, count, ascending ids per
    line), the first `first` queries only when first is not 0."""
    out = []
    with open(path) as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            out.append([int(x) for x in parts[2].split()] if len(parts) > 2 and parts[2] else [])
    return out[:first] if first else out
