"""Staged outputs: files written under temporary names beside their final
paths and renamed into place together only when all are complete, and the
checks that an output path can be written."""

import os
import tempfile

from . import Error


class Outputs:
    """Files written under temporary names beside their final paths and
    renamed into place together by commit(); discard() removes them."""

    def __init__(self, inputs=()):
        self.inputs = [p for p in inputs if p is not None]
        self.pending = []  # (temporary path, final path)

    def add(self, path):
        check_output_path(path, self.inputs, [final for _, final in self.pending])
        folder = os.path.dirname(os.path.abspath(path))
        fd, tmp = tempfile.mkstemp(prefix="." + os.path.basename(path) + ".", suffix=".part",
                                   dir=folder)
        # mkstemp makes the file private; the output gets the usual mode.
        os.fchmod(fd, 0o666 & ~current_umask())
        os.close(fd)
        self.pending.append((tmp, path))
        return tmp

    def commit(self):
        for tmp, final in self.pending:
            os.replace(tmp, final)
        self.pending = []

    def discard(self):
        for tmp, _ in self.pending:
            try:
                os.unlink(tmp)
            except FileNotFoundError:
                pass
        self.pending = []

    def __enter__(self):
        return self

    def __exit__(self, kind, value, trace):
        if kind is None:
            self.commit()
        else:
            self.discard()
        return False


def current_umask():
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


def check_output_path(path, inputs, outputs=()):
    """Raises Error unless path can be created as a new file that is none of
    the inputs and none of the other outputs."""
    folder = os.path.dirname(os.path.abspath(path))
    if os.path.isdir(path):
        raise Error("%s: the output is a directory" % path)
    if not os.path.isdir(folder):
        raise Error("%s: the output's directory does not exist" % path)
    if not os.access(folder, os.W_OK | os.X_OK):
        raise Error("%s: the output's directory is not writable" % path)
    for others, role in ((inputs, "an input"), (outputs, "another output")):
        for other in others:
            if (os.path.abspath(other) == os.path.abspath(path) or
                    (os.path.exists(path) and os.path.exists(other) and
                     os.path.samefile(path, other))):
                raise Error("%s: the output is also %s (%s)" % (path, role, other))
