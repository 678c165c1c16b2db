"""What `keldra scan` says on standard error while it runs: warnings and
notes (kept clear of the progress bar) and the closing summary."""

from __future__ import annotations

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
    """A tqdm bar on a terminal (see progress_bar), per record."""

    def __init__(self, bar):
        self.bar = bar

    def write(self, step) -> None:
        for item in step.slices():
            piece, record = item.piece, item.record
            if piece.opens:  # a new record: its own total and rate
                self.bar.reset(total=record.scanned)
                self.bar.set_description(display_name(record.name), refresh=False)
            self.bar.update(piece.last - piece.first)

    def close(self) -> None:
        pass


def progress_bar():
    """A tqdm bar on a terminal, None otherwise."""
    if not sys.stderr.isatty():
        return None
    from tqdm import tqdm

    return tqdm(unit="bp", unit_scale=True, file=sys.stderr, dynamic_ncols=True,
                leave=False)
