"""What `keldra scan` says on standard error while it runs: warnings and
notes (kept clear of the progress bar) and the closing summary."""

from __future__ import annotations

import os
import sys
import time

from .fasta import display_name
from .parameters import plural

PROG = "keldra"

# The progress bar on the terminal while a scan runs (stop() in process.py
# ends its line before the stop message).
active_bar = None


def warn(message: str) -> None:
    text = f"{PROG} scan: warning: {message}"
    if active_bar is not None:
        active_bar.write(text, file=sys.stderr)  # keeps the bar intact
    else:
        print(text, file=sys.stderr)


def note(message: str) -> None:
    print(f"{PROG} scan: note: {message}", file=sys.stderr)


def print_summary(table, started: float) -> None:
    """The records' table (summary.SummaryTable, closed) as prose on
    standard error, with the scan's seconds since `started`."""
    seconds = time.perf_counter() - started
    for row in table.rows:
        shape = "circular" if row.circular else "linear"
        line = (f"{display_name(row.record)}: {plural(row.length, 'base')}, {shape}, "
                f"{plural(row.windows, 'window')}")
        if row.ambiguity:
            detail = ", ".join(f"{code}={count}" for code, count in row.ambiguity.items())
            line += f"; {plural(row.ambiguous, 'ambiguity code')} scored as N ({detail})"
        print(f"{PROG} scan: {line}", file=sys.stderr)
    totals = table.totals
    rate = totals.length / seconds if seconds > 0 else 0.0
    print(f"{PROG} scan: {plural(totals.records, 'record')}, {plural(totals.length, 'base')}, "
          f"{plural(totals.windows, 'window')} reported in {seconds:.2f} s "
          f"({rate:,.0f} bases/s)", file=sys.stderr)


class ProgressBar:
    """One tqdm bar on a terminal (see progress_bar) for the whole scan, in
    bases of all inputs: with a total, when the inputs' sizes tell it, it
    shows the share done and the time left; the record being scored is its
    label."""

    def __init__(self, bar):
        self.bar = bar

    def write(self, step) -> None:
        for item in step.slices():
            piece, record = item.piece, item.record
            if piece.opens:
                self.bar.set_description(display_name(record.name), refresh=False)
            done = piece.last - piece.first
            if piece.closes:  # the bases no window starts at count with their record
                done += max(0, record.length - record.scanned)
            if self.bar.total is not None and self.bar.n + done > self.bar.total:
                self.bar.total = self.bar.n + done  # an estimate, passed
            self.bar.update(done)

    def close(self) -> None:
        pass


# Bytes of each file looked at to tell how much of it is sequence.
SAMPLE = 1 << 16


def estimated_bases(inputs) -> int | None:
    """The bases of `inputs` as their sizes tell them: every input a plain
    file (no compression, not standard input), its size times the share of
    sequence letters in its first bytes; None when an input cannot tell."""
    total = 0
    for path in inputs:
        if not isinstance(path, str) or path == "-":
            return None
        try:
            with open(path, "rb") as stream:
                head = stream.read(SAMPLE)
                size = os.fstat(stream.fileno()).st_size
        except OSError:
            return None
        if head[:2] == b"\x1f\x8b" or head[:6] == b"\xfd7zXZ\x00" or head[:3] == b"BZh" \
                or not head.lstrip().startswith(b">"):
            return None  # compressed, or another form: its size says little
        sequence = sum(len(line) for line in head.splitlines() if not line.startswith(b">"))
        total += size * sequence // max(1, len(head))
    return total


def progress_bar(total: int | None = None):
    """A tqdm bar on a terminal, None otherwise."""
    if not sys.stderr.isatty():
        return None
    from tqdm import tqdm

    return tqdm(total=total, unit="bp", unit_scale=True, file=sys.stderr, dynamic_ncols=True,
                leave=False)
