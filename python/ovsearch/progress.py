"""The progress line of a long run on standard error."""

import sys
import time


class Progress:
    """A progress line on standard error when it is a terminal: items done
    (queries unless told), items per second and, with a total, the time
    left; redrawn at most every 0.25 s and cleared at the end."""

    def __init__(self, total=None, on=None, unit="queries"):
        self.total = total
        self.on = sys.stderr.isatty() if on is None else on
        self.unit = unit
        self.start = time.monotonic()
        self.last = 0.0
        self.width = 0
        self.done = 0

    def update(self, done):
        self.done = done
        if not self.on:
            return
        now = time.monotonic()
        if now - self.last < 0.25 and (self.total is None or done < self.total):
            return
        self.last = now
        rate = done / (now - self.start) if now > self.start else 0
        line = "%d %s, %.0f %s/s" % (done, self.unit, rate, self.unit)
        if rate > 0 and self.total is not None:
            left = int(round((self.total - done) / rate))
            line += ", about %d:%02d left" % (left // 60, left % 60)
        sys.stderr.write("\r%-*s" % (self.width, line))
        sys.stderr.flush()
        self.width = max(self.width, len(line))

    def tick(self):
        """One more item done."""
        self.update(self.done + 1)

    def clear(self):
        if self.width:
            sys.stderr.write("\r%*s\r" % (self.width, ""))
            sys.stderr.flush()
            self.width = 0
