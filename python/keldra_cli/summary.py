"""The summary table of a scan: one row per record and the totals, as TSV
or JSON (`keldra scan --summary FILE.tsv|FILE.json`, or `scan_summary`
from Python).

The native batches give, per slice, the bases its windows cover, its best
window and the few intervals of its windows' union that can meet another
slice's (tracks/summary.hpp); the slices of a record are joined here, a
handful of intervals per slice and nothing per row, so the table is exact
whatever the batching: a base is covered when any reported window holds
it, on a circular record after folding the windows that run past the
origin onto the record's beginning.
"""

from __future__ import annotations

import json
import os
import time
from collections import Counter
from dataclasses import dataclass, field
from typing import Iterable

from .parameters import DEFAULT_MAXDN, DEFAULT_MINDN, DEFAULT_THRESHOLD
from .regions import join_intervals

SUFFIXES = (".tsv", ".json")
# The columns of the TSV and the keys of a JSON record, in order.
COLUMNS = ("record", "length", "circular", "positions", "windows", "covered", "best_score",
           "best_start", "best_end", "n", "ambiguous", "ambiguity", "seconds")
# The totals row of the TSV is named so (as samtools idxstats names its own).
TOTALS_NAME = b"*"
MISSING = "NA"


@dataclass(slots=True)
class RecordSummary:
    """One record's row. best_*: the reported window with the highest
    kdscore (of equal ones the first), None when none was reported; its
    start and end are those of the window's TSV row. seconds: time spent
    scoring the record's slices, added over the threads that scored them."""

    record: bytes
    length: int
    circular: bool
    positions: int  # start positions scored (all, or those of the regions)
    windows: int = 0
    covered: int = 0
    best_score: float | None = None
    best_start: int | None = None
    best_end: int | None = None
    n: int = 0  # bases given as N
    ambiguous: int = 0  # bases given as ambiguity codes, scored as N
    ambiguity: dict[str, int] = field(default_factory=dict)
    seconds: float = 0.0
    # Joining the slices: the furthest window end so far, and on a circular
    # record the intervals that may fold onto its beginning.
    _reach: int = field(default=0, repr=False, compare=False)
    _ring: list = field(default_factory=list, repr=False, compare=False)

    def name(self) -> str:
        """The record name as text (bytes that are not UTF-8 as \\xNN)."""
        return self.record.decode("utf-8", "backslashreplace")

    def add(self, rows: int, digest: tuple) -> None:
        covered, max_end, best, best_start, best_end, seconds, head, ring = digest
        # The earlier slices' union reaches from before this slice's first
        # start position to _reach without a gap, so it overlaps this slice's
        # union exactly where that union lies before _reach.
        reach = self._reach
        overlap = 0
        for at in range(0, len(head), 2):
            start, end = head[at], head[at + 1]
            if start < reach:
                overlap += min(end, reach) - start
        self.covered += covered - overlap
        self._reach = max(reach, max_end)
        if best is not None and (self.best_score is None or best > self.best_score):
            self.best_score, self.best_start, self.best_end = best, best_start, best_end
        self._ring.extend(zip(ring[0::2], ring[1::2]))
        self.windows += rows
        self.seconds += seconds

    def finish(self) -> None:
        """Fold what runs past a circular record's origin onto its start."""
        if self._ring:
            joined = join_intervals(self._ring)
            self.covered += _folded(joined, self.length) - sum(e - s for s, e in joined)
        self._ring = []

    def values(self) -> dict:
        return {"record": self.name(), "length": self.length, "circular": self.circular,
                "positions": self.positions, "windows": self.windows, "covered": self.covered,
                "best_score": self.best_score, "best_start": self.best_start,
                "best_end": self.best_end, "n": self.n, "ambiguous": self.ambiguous,
                "ambiguity": dict(self.ambiguity), "seconds": round(self.seconds, 6)}


def _folded(intervals: list[tuple[int, int]], length: int) -> int:
    """Bases of a ring of `length` under the intervals, taken modulo length."""
    pieces = []
    for start, end in intervals:
        width = end - start
        if width >= length:
            return length
        start %= length
        end = start + width
        if end <= length:
            pieces.append((start, end))
        else:
            pieces += [(start, length), (0, end - length)]
    return sum(e - s for s, e in join_intervals(pieces))


@dataclass(slots=True)
class Totals:
    records: int = 0
    circular: int = 0
    length: int = 0
    positions: int = 0
    windows: int = 0
    covered: int = 0
    best_score: float | None = None
    best_record: str | None = None
    n: int = 0
    ambiguous: int = 0
    ambiguity: dict[str, int] = field(default_factory=dict)
    seconds: float = 0.0  # the scan's wall time


class SummaryTable:
    """A scan writer (scan.Writer) that keeps one RecordSummary per record;
    the scan's Params need summary=True. `rows` and `totals` are complete
    once closed."""

    def __init__(self):
        self.started = time.perf_counter()
        self.rows: list[RecordSummary] = []
        self.totals = Totals()

    def write(self, step) -> None:
        for piece, rows, digest in zip(step.batch.slices, step.result.rows,
                                       step.result.summaries):
            if piece.opens:
                info = step.records[piece.record]
                self.rows.append(RecordSummary(
                    info.name, info.length, info.circular, info.scanned, n=info.n,
                    ambiguous=sum(info.ambiguity.values()), ambiguity=dict(info.ambiguity)))
            row = self.rows[-1]
            row.add(rows, digest)
            if piece.closes:
                row.finish()

    def close(self) -> None:
        totals = Totals(seconds=round(time.perf_counter() - self.started, 6))
        codes: Counter = Counter()
        for row in self.rows:
            totals.records += 1
            totals.circular += row.circular
            totals.length += row.length
            totals.positions += row.positions
            totals.windows += row.windows
            totals.covered += row.covered
            totals.n += row.n
            totals.ambiguous += row.ambiguous
            codes.update(row.ambiguity)
            if row.best_score is not None and (totals.best_score is None
                                               or row.best_score > totals.best_score):
                totals.best_score, totals.best_record = row.best_score, row.name()
        totals.ambiguity = dict(sorted(codes.items()))
        self.totals = totals

    def json_bytes(self) -> bytes:
        totals = self.totals
        document = {"records": [row.values() for row in self.rows],
                    "totals": {key: getattr(totals, key) for key in Totals.__slots__}}
        return (json.dumps(document, indent=1, allow_nan=False) + "\n").encode("utf-8")

    def tsv_bytes(self) -> bytes:
        lines = ["\t".join(COLUMNS).encode("ascii")]
        for row in self.rows:
            lines.append(_line(row.record, (
                row.length, row.circular, row.positions, row.windows, row.covered,
                row.best_score, row.best_start, row.best_end, row.n, row.ambiguous,
                row.ambiguity, round(row.seconds, 6))))
        t = self.totals
        lines.append(_line(TOTALS_NAME, (
            t.length, None, t.positions, t.windows, t.covered, t.best_score, None, None, t.n,
            t.ambiguous, t.ambiguity, t.seconds)))
        return b"\n".join(lines) + b"\n"

    def data(self, path: str) -> bytes:
        """The table in the format of `path`'s ending (see table_format)."""
        return self.json_bytes() if table_format(path) == ".json" else self.tsv_bytes()


def _line(name: bytes, values: tuple) -> bytes:
    return b"\t".join((name, *(_text(value) for value in values)))


def _text(value) -> bytes:
    if value is None:
        return MISSING.encode()
    if isinstance(value, bool):
        return b"true" if value else b"false"
    if isinstance(value, dict):
        text = ",".join(f"{code}={count}" for code, count in value.items()) or MISSING
        return text.encode("ascii")
    return repr(value).encode("ascii")


def table_format(path: str) -> str:
    """".tsv" or ".json", by the name's ending (case does not matter);
    ValueError for any other name."""
    ending = os.path.splitext(os.fspath(path))[1].lower()
    if ending not in SUFFIXES:
        raise ValueError(f"{os.fspath(path)}: the name must end in .tsv or .json, "
                         "the table's format")
    return ending


def scan_summary(inputs, *, mindn: int = DEFAULT_MINDN, maxdn: int = DEFAULT_MAXDN,
                 threshold: float = DEFAULT_THRESHOLD,
                 circular: bool | str | Iterable[str] = False, threads: int | None = None,
                 executor=None, regions=(), mask_n: bool = False) -> SummaryTable:
    """Scan as keldra_cli.arrays.score_records does (same arguments) and
    return the closed SummaryTable: `.rows` (RecordSummary per record),
    `.totals`, and `.tsv_bytes()` / `.json_bytes()` as --summary writes
    them."""
    from .request import make_request
    from .scan import run

    request = make_request(mindn=mindn, maxdn=maxdn, threshold=threshold, circular=circular,
                           threads=threads, executor=executor, regions=regions, mask_n=mask_n,
                           summary=True)
    table = SummaryTable()
    run(request.source(inputs), request, [table])
    return table
