"""Parallel scoring of records, slice by slice, with results in order.

Every slice [a, b) of start positions is scored by one `predict` on a
linear engine over bases a .. b + 2*maxdn - 2: exactly the context those
windows read, so the rows equal the rows of one `predict` over the whole
record. A circular record gets its wrap-around context appended here (the
first 2*maxdn - 1 bases, repeated when the record is shorter), the same
extension a circular engine makes, so circular records are sliced too.

`predict` releases the interpreter lock, so slices on a thread pool score
in parallel. At most a fixed number of slices is in flight, so memory is
bounded by the slices, not by the genome. Where few positions reach the
threshold, slices grow (each `predict` then runs longer per return to the
interpreter lock); where many do, they shrink, so a slice holds a bounded
number of rows. Slicing never changes the output.
"""

from __future__ import annotations

import math
from collections import deque
from concurrent.futures import Future, ThreadPoolExecutor
from dataclasses import dataclass
from typing import Iterable, Iterator

import keldra

# Slices are sized so every thread gets several, within these bounds.
MIN_SLICE = 64
MAX_SLICE = 4096
SLICES_PER_THREAD = 4
# Sparse results let slices grow up to this many positions, as long as a
# slice keeps to about this many rows.
MAX_SPARSE_SLICE = 1 << 17
ROWS_PER_SLICE = 4096


@dataclass
class RecordInfo:
    """What the writers need to know about a record once it is sliced."""

    name: str
    length: int
    circular: bool
    positions: int
    ambiguity: dict


@dataclass
class SliceResult:
    """Rows of start positions [first, last) of one record.

    The prediction's coordinates are relative to `first`; `final` marks the
    record's last slice (a record without start positions has one empty
    slice with prediction None).
    """

    record: RecordInfo
    first: int
    last: int
    prediction: object
    final: bool


def start_positions(length: int, maxdn: int, circular: bool) -> int:
    if circular:
        return length
    return max(0, length - (2 * maxdn - 1))


def auto_slice_size(positions: int, threads: int) -> int:
    wanted = math.ceil(positions / (threads * SLICES_PER_THREAD)) if positions else 1
    return max(MIN_SLICE, min(MAX_SLICE, wanted))


class SliceSizer:
    """Sizes of consecutive slices: fixed, or adapted to the rows they yield."""

    def __init__(self, positions: int, threads: int, fixed: int | None):
        self.fixed = fixed
        self.size = fixed or auto_slice_size(positions, threads)
        spread = math.ceil(positions / (threads * SLICES_PER_THREAD)) if positions else 1
        self.largest = max(self.size, min(MAX_SPARSE_SLICE, spread))

    def observe(self, positions: int, rows: int) -> None:
        if self.fixed or positions < self.size:
            return
        if rows > ROWS_PER_SLICE:
            self.size = max(MIN_SLICE, min(self.size, MAX_SLICE) // 2)
        elif 2 * rows < ROWS_PER_SLICE:
            self.size = min(self.largest, 2 * self.size)


def slice_contexts(sequence: bytes, maxdn: int, circular: bool,
                   sizer: SliceSizer | int) -> Iterator[tuple[int, int, bytes]]:
    """Yield (a, b, bases) for consecutive slices [a, b) of start positions."""
    n = len(sequence)
    reach = 2 * maxdn - 1
    positions = start_positions(n, maxdn, circular)
    if isinstance(sizer, int):
        sizer = SliceSizer(positions, 1, sizer)
    wrap = b""
    if circular and n:
        wrap = sequence[:reach] if n >= reach else (sequence * (reach // n + 1))[:reach]
    a = 0
    while a < positions:
        b = min(a + sizer.size, positions)
        stop = b + reach
        if stop <= n:
            yield a, b, sequence[a:stop]
        else:
            yield a, b, sequence[a:] + wrap[:stop - n]
        a = b


class Scanner:
    """Scores records on a thread pool and yields their slices in order."""

    def __init__(self, mindn: int, maxdn: int, threshold: float, threads: int,
                 slice_size: int | None = None):
        # Raises the module's own errors for invalid parameters.
        self.engine = keldra.Engine(mindn, maxdn, threshold, False)
        self.maxdn = maxdn
        self.threads = threads
        self.slice_size = slice_size
        self.in_flight = max(4, 2 * threads)

    def scan(self, records: Iterable[tuple[object, bool]]) -> Iterator[SliceResult]:
        """`records` yields (fasta.Record, circular) pairs."""
        pending: deque[tuple[RecordInfo, int, int, Future | None, bool]] = deque()
        pool = ThreadPoolExecutor(max_workers=self.threads, thread_name_prefix="keldra-scan")
        try:
            for record, circular in records:
                n = len(record.sequence)
                positions = start_positions(n, self.maxdn, circular)
                info = RecordInfo(record.name, n, circular, positions, dict(record.ambiguity))
                if positions == 0:
                    pending.append((info, 0, 0, None, True, None))
                sizer = SliceSizer(positions, self.threads, self.slice_size)
                for a, b, bases in slice_contexts(record.sequence, self.maxdn, circular, sizer):
                    future = pool.submit(self.engine.predict, bases)
                    pending.append((info, a, b, future, b == positions, sizer))
                    while len(pending) >= self.in_flight:
                        yield self._finish(pending.popleft())
            while pending:
                yield self._finish(pending.popleft())
        finally:
            pool.shutdown(wait=True, cancel_futures=True)

    @staticmethod
    def _finish(entry) -> SliceResult:
        info, a, b, future, final, sizer = entry
        prediction = future.result() if future is not None else None
        if sizer is not None and prediction is not None:
            sizer.observe(b - a, len(prediction))
        return SliceResult(info, a, b, prediction, final)
