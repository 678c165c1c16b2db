"""The scan pipeline: records cut into batches, scored in parallel, in order.

Small records are grouped into one batch and large ones are cut into
slices, so every batch costs about the same whatever the mix of records.
The cost of a start position varies a thousandfold with the window lengths
and the threshold, so batches are sized from the measured time of the
batches before: each should take about TARGET_SECONDS. Batches go to an
executor (a thread pool here, a cluster client elsewhere); at most a fixed
number are in flight, so memory is bounded by the batches, not by the
genome, and their results come back in input order.
"""

from __future__ import annotations

import concurrent.futures
from collections import deque
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from typing import Iterable, Iterator

from .batch import (Batch, BatchResult, Params, Slice, context, reach, run_batch,
                    start_positions)

# Batch sizes, in start positions. Small enough that a batch takes well
# under a second (Ctrl-C waits for the batches being scored) and holds a
# bounded number of rows, large enough that handing it out costs little
# next to scoring it. The first batches, before any is timed, are small.
FIRST_BATCH = 16
MAX_BATCH = 1 << 16
TARGET_SECONDS = 0.02
# A record is cut into this many slices per worker, but not into slices
# smaller than SHARE_FLOOR just to spread it.
BATCHES_PER_WORKER = 8
SHARE_FLOOR = 256
# Batch sizes follow the fastest of this many recent batches.
RECENT_BATCHES = 8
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
    scanned: int = 0  # start positions scored: all, or those of its regions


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


def record_pairs(inputs, circular) -> Iterator[tuple[object, bool]]:
    """(record, circular) pairs from a FASTA path, or from a list of paths and
    (name, sequence) pairs. `circular`: True for every record, or the names
    of the circular ones."""
    import os

    from .fasta import Record, read_records

    names = None if isinstance(circular, bool) else {name_bytes(n) for n in circular}
    if isinstance(inputs, (str, os.PathLike)):
        inputs = [inputs]
    for item in inputs:
        if isinstance(item, (str, os.PathLike)):
            records = read_records(os.fspath(item))
        else:
            name, sequence = item
            if isinstance(sequence, str):
                sequence = sequence.encode("ascii", "surrogateescape")
            records = [Record(name, bytes(sequence))]
        for record in records:
            ring = circular if names is None else name_bytes(record.name) in names
            yield record, ring


class Budget:
    """Start positions per batch, from the seconds per position that recent
    batches took (the fastest of them: a batch can take longer for reasons
    of its own, such as one-time tables made by the first calls), growing at
    most twofold per batch. A fixed size (--slice-size) is used as given."""

    def __init__(self, threads: int, fixed: int | None, seconds: float = TARGET_SECONDS):
        self.threads = threads
        self.fixed = fixed
        self.seconds = seconds
        self.size = fixed or FIRST_BATCH
        self.recent: deque[float] = deque(maxlen=RECENT_BATCHES)

    def slice_limit(self, positions: int) -> int:
        """Largest slice of a record of `positions` start positions."""
        if self.fixed:
            return self.fixed
        share = -(-positions // (self.threads * BATCHES_PER_WORKER))
        # Nor into slices much smaller than a batch: where handing out a batch
        # costs more (a cluster, with its longer batches) the floor rises too.
        floor = max(SHARE_FLOOR, self.size // BATCHES_PER_WORKER)
        return max(1, min(self.size, max(share, floor)))

    def observe(self, cost: int, seconds: float) -> None:
        """A batch of `cost` positions took `seconds`."""
        if self.fixed or cost <= 0:
            return
        self.recent.append(seconds / cost)
        fastest = min(self.recent)
        wanted = MAX_BATCH if fastest <= 0 else int(self.seconds / fastest)
        self.size = max(FIRST_BATCH, min(MAX_BATCH, wanted, 2 * self.size))


def batch_cost(batch: Batch) -> int:
    return sum(s.last - s.first + RECORD_COST for s in batch.slices)


def plan(records: Iterable[tuple[object, bool]], params: Params, budget: Budget,
         regions=None) -> Iterator[tuple[Batch, dict[int, RecordInfo]]]:
    """Cut (record, circular) pairs into batches of about budget.size positions:
    a record that fits a batch goes in whole (a batch may so reach twice the
    size), a larger one is sliced. With `regions` (regions.Regions), only
    their start positions are scored and records without one are passed
    over; a region that no record has is an error once all are read."""
    from .regions import start_ranges

    slices: list[Slice] = []
    infos: dict[int, RecordInfo] = {}
    filled = 0
    extra = reach(params.mindn, params.maxdn)
    for index, (record, circular) in enumerate(records):
        sequence = record.sequence
        n = len(sequence)
        name = name_bytes(record.name)
        positions = start_positions(n, params.maxdn, circular)
        if regions:
            spans = regions.spans(name, n)
            if spans is None:
                continue
            ranges = start_ranges(spans, positions)
        else:
            ranges = [(0, positions)] if positions else []
        scanned = sum(end - begin for begin, end in ranges)
        ranges = ranges or [(0, 0)]  # no start position: one empty slice
        ambiguity = dict(record.ambiguity) if record.ambiguity else {}
        info = RecordInfo(index, name, n, circular, positions, ambiguity, scanned)
        whole = scanned <= budget.size and not budget.fixed
        for number, (begin, end) in enumerate(ranges):
            first = begin
            while True:
                if whole:
                    take = end - first
                else:
                    take = min(end - first, budget.slice_limit(scanned),
                               max(1, budget.size - filled))
                last = first + take
                bases = context(sequence, circular, first, last, extra) if take else b""
                infos[index] = info
                slices.append(Slice(index, name, n, circular, first, last, bases,
                                    number == 0 and first == begin,
                                    number == len(ranges) - 1 and last == end))
                filled += take + RECORD_COST
                # A record cut here goes on in the next batch: one piece of a
                # record per batch, so its pieces spread over the workers.
                if filled >= budget.size or last < end:
                    yield Batch(params, tuple(slices)), infos
                    slices, infos, filled = [], {}, 0
                first = last
                if first >= end:
                    break
    if regions:
        regions.check_all_seen()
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
         cost: int | None = None, executor=None, regions=None) -> Iterator[Step]:
    """Score (record, circular) pairs; yields one Step per batch, in order.

    `executor` needs `.submit(fn, arg)` returning a future with `.result()`;
    by default a thread pool of `threads` workers is used.
    """
    own = executor is None
    if own:
        executor = ThreadPoolExecutor(max_workers=threads, thread_name_prefix="keldra-scan")
    def in_flight() -> int:
        # A cluster's workers come and go; it tells how many threads it has now.
        return max(4, 2 * getattr(executor, "threads", threads))

    # An executor whose every batch costs a round trip (a cluster) asks for longer ones.
    budget = Budget(threads, cost, getattr(executor, "batch_seconds", TARGET_SECONDS))
    pending: deque = deque()

    def finish() -> Step:
        batch, infos, future = pending.popleft()
        result = wait(future)
        budget.observe(batch_cost(batch), result.seconds)
        return Step(batch, result, infos)

    try:
        for batch, infos in plan(records, params, budget, regions):
            pending.append((batch, infos, executor.submit(run_batch, batch)))
            while len(pending) >= in_flight():
                yield finish()
        while pending:
            yield finish()
    finally:
        for _, _, future in pending:
            future.cancel()
        if own:
            executor.shutdown(wait=True, cancel_futures=True)
