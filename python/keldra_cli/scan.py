"""Parallel scoring of records, slice by slice, with results in order.

Every slice [a, b) of start positions is scored by one `predict` on a
linear engine over bases a .. b + 2*maxdn - 2: exactly the context those
windows read, so the rows equal the rows of one `predict` over the whole
record. A circular record gets its wrap-around context appended here (the
first 2*maxdn - 1 bases, repeated when the record is shorter), the same
extension a circular engine makes, so circular records are sliced too.

`predict` releases the interpreter lock, so slices on a thread pool score
in parallel. At most a fixed number of slices is in flight, so memory is
bounded by the slices, not by the genome.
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


def slice_contexts(sequence: bytes, maxdn: int, circular: bool,
                   slice_size: int) -> Iterator[tuple[int, int, bytes]]:
    """Yield (a, b, bases) for consecutive slices [a, b) of start positions."""
    n = len(sequence)
    reach = 2 * maxdn - 1
    positions = start_positions(n, maxdn, circular)
    wrap = b""
    if circular and n:
        wrap = sequence[:reach] if n >= reach else (sequence * (reach // n + 1))[:reach]
    for a in range(0, positions, slice_size):
        b = min(a + slice_size, positions)
        stop = b + reach
        if stop <= n:
            yield a, b, sequence[a:stop]
        else:
            yield a, b, sequence[a:] + wrap[:stop - n]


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
                    pending.append((info, 0, 0, None, True))
                size = self.slice_size or auto_slice_size(positions, self.threads)
                for a, b, bases in slice_contexts(record.sequence, self.maxdn, circular, size):
                    future = pool.submit(self.engine.predict, bases)
                    pending.append((info, a, b, future, b == positions))
                    while len(pending) >= self.in_flight:
                        yield self._finish(pending.popleft())
            while pending:
                yield self._finish(pending.popleft())
        finally:
            pool.shutdown(wait=True, cancel_futures=True)

    @staticmethod
    def _finish(entry) -> SliceResult:
        info, a, b, future, final = entry
        prediction = future.result() if future is not None else None
        return SliceResult(info, a, b, prediction, final)
