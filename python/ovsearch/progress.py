"""The progress line of a long run on standard error."""

import sys
import time


class Progress:
    """A progress line on standard error when it is a terminal: queries
    done, queries per second, time left; cleared at the end."""

    def __init__(self, total, on=None):
        self.total = total
        self.on = sys.stderr.isatty() if on is None else on
        self.start = time.monotonic()
        self.last = 0.0
        self.width = 0

    def update(self, done):
        if not self.on:
            return
        now = time.monotonic()
        if now - self.last < 0.25 and done < self.total:
            return
        self.last = now
        rate = done / (now - self.start) if now > self.start else 0
        line = "%d queries, %.0f queries/s" % (done, rate)
        if rate > 0:
            left = int(round((self.total - done) / rate))
            line += ", about %d:%02d left" % (left // 60, left % 60)
        sys.stderr.write("\r%-*s" % (self.width, line))
        sys.stderr.flush()
        self.width = max(self.width, len(line))

    def clear(self):
        if self.width:
            sys.stderr.write("\r%*s\r" % (self.width, ""))
            sys.stderr.flush()
            self.width = 0
