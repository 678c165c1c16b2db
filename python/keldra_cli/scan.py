"""The scan pipeline: records cut into batches, scored in parallel, in order.

Small records are grouped into one batch and large ones are cut into
slices, so every batch costs about the same whatever the mix of records.
Batches go to an executor (a thread pool here, a cluster client elsewhere);
at most a fixed number are in flight, so memory is bounded by the batches,
not by the genome, and their results come back in input order.
"""

from __future__ import annotations

import concurrent.futures
import math
from collections import deque
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from typing import Iterable, Iterator

from .batch import Batch, BatchResult, Params, Slice, context, run_batch, start_positions

# Cost of a batch, in start positions. Batches are sized so every worker
# gets several, within these bounds: small enough that one batch takes well
# under a second (Ctrl-C waits for the batches in flight), large enough that
# handing it out costs little next to scoring it.
MIN_BATCH = 256
MAX_BATCH = 1 << 15
BATCHES_PER_WORKER = 4
# Handing a record to a batch costs about as much as scoring this many positions.
RECORD_COST = 16
# How often a wait on a batch returns to the interpreter, so signals are seen.
WAIT_SECONDS = 0.1


@dataclass(slots=True)
class RecordInfo:
    """What the consumers of a scan know about a record (in input order)."""

    index: int
    name: bytes
    length: int
    circular: bool
    positions: int
    ambiguity: dict


@dataclass(slots=True)
class Step:
    """One finished batch, with the records its slices belong to."""

    batch: Batch
    result: BatchResult
    records: dict[int, RecordInfo]

    def slices(self) -> Iterator[tuple[Slice, RecordInfo, int, object]]:
        """(slice, record, rows, values or None) for every slice of the batch."""
        values = self.result.values or (None,) * len(self.batch.slices)
        for piece, rows, arrays in zip(self.batch.slices, self.result.rows, values):
            yield piece, self.records[piece.record], rows, arrays


def name_bytes(name) -> bytes:
    return name if isinstance(name, bytes) else name.encode("utf-8", "surrogateescape")


class Budget:
    """Start positions per batch: from MIN_BATCH doubling with every batch up
    to MAX_BATCH, so all workers get work at once and later batches cost
    little to hand out; a record is cut into at least BATCHES_PER_WORKER
    slices per worker where that keeps slices at MIN_BATCH or more. A fixed
    size (--slice-size) is used as given."""

    def __init__(self, threads: int, fixed: int | None):
        self.threads = threads
        self.fixed = fixed
        self.size = fixed or MIN_BATCH

    def slice_limit(self, positions: int) -> int:
        if self.fixed:
            return self.fixed
        share = math.ceil(positions / (self.threads * BATCHES_PER_WORKER))
        return max(MIN_BATCH, min(self.size, share))

    def grow(self) -> None:
        if not self.fixed:
            self.size = min(MAX_BATCH, 2 * self.size)


def plan(records: Iterable[tuple[object, bool]], params: Params, budget: Budget
         ) -> Iterator[tuple[Batch, dict[int, RecordInfo]]]:
    """Cut (record, circular) pairs into batches of about budget.size positions."""
    slices: list[Slice] = []
    infos: dict[int, RecordInfo] = {}
    filled = 0
    for index, (record, circular) in enumerate(records):
        sequence = record.sequence
        n = len(sequence)
        positions = start_positions(n, params.maxdn, circular)
        info = RecordInfo(index, name_bytes(record.name), n, circular, positions,
                          dict(record.ambiguity))
        first = 0
        while True:
            take = min(positions - first, budget.slice_limit(positions),
                       max(1, budget.size - filled))
            last = first + take
            bases = context(sequence, circular, first, last, params.maxdn) if take else b""
            slices.append(Slice(index, info.name, n, circular, first, last, bases))
            infos[index] = info
            filled += take + RECORD_COST
            if filled >= budget.size:
                yield Batch(params, tuple(slices)), infos
                slices, infos, filled = [], {}, 0
                budget.grow()
            first = last
            if first >= positions:
                break
    if slices:
        yield Batch(params, tuple(slices)), infos


def wait(future):
    """future.result(), returning to the interpreter now and then so that a
    signal handler (Ctrl-C) can run while a batch is scored."""
    while True:
        try:
            return future.result(timeout=WAIT_SECONDS)
        except (concurrent.futures.TimeoutError, TimeoutError):
            continue


def scan(records: Iterable[tuple[object, bool]], params: Params, threads: int,
         cost: int | None = None, executor=None) -> Iterator[Step]:
    """Score (record, circular) pairs; yields one Step per batch, in order.

    `executor` needs `.submit(fn, arg)` returning a future with `.result()`;
    by default a thread pool of `threads` workers is used.
    """
    own = executor is None
    if own:
        executor = ThreadPoolExecutor(max_workers=threads, thread_name_prefix="keldra-scan")
    in_flight = max(4, 2 * threads)
    pending: deque = deque()
    try:
        for batch, infos in plan(records, params, Budget(threads, cost)):
            pending.append((batch, infos, executor.submit(run_batch, batch)))
            while len(pending) >= in_flight:
                batch, infos, future = pending.popleft()
                yield Step(batch, wait(future), infos)
        while pending:
            batch, infos, future = pending.popleft()
            yield Step(batch, wait(future), infos)
    finally:
        for _, _, future in pending:
            future.cancel()
        if own:
            executor.shutdown(wait=True, cancel_futures=True)
