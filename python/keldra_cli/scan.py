"""The scan pipeline: records -> plan -> batches -> executor -> writers.

Every entry point (the command, the cluster functions, the array
functions) runs this one pipeline:

- `RecordSource` is the one source of records: FASTA files (or standard
  input) and (name, sequence) pairs, with one policy for odd records: an
  empty record is skipped (with a warning), a linear record too short for
  a window is warned about, and a name seen twice too, or it is an error
  where the output needs unique names.
- `plan` cuts the records into batches of slices (below); the parameters
  are one `Params`, validated where it was made (parameters.py).
- `scan` runs the batches on an executor and yields one `Step` per batch,
  in input order.
- `run` hands every Step to each writer in turn, then closes them; a writer
  is any object with `write(step)` and `close()` (see `Writer`).
  `write_track` is `run` with the writer of a format (writers.py).

Small records are grouped into one batch and large ones are cut into
slices, so every batch costs about the same whatever the mix of records.
The cost of a start position varies a thousandfold with the window lengths
and the threshold, so batches are sized from the measured time of the
batches before: each should take about the executor's `Sizing.seconds`.
Their rows are bounded too, from the rows per position of the recent
batches, and so are their bases. Batches go to an executor (a thread pool
here, a cluster client elsewhere); at most a fixed number are in flight, so
memory is bounded by the batches, not by the genome, and their results come
back in input order.
"""

from __future__ import annotations

import bisect
import concurrent.futures
import functools
import re
import os
from collections import deque
from collections.abc import Iterable as AnyIterable
from dataclasses import dataclass, field
from typing import Callable, Iterable, Iterator, NamedTuple, Protocol

from .batch import (Batch, BatchResult, Slice, context, import_for_batches, reach, run_batch,
                    start_positions)
from .fasta import BASES, InputError, Record, display_name
from .fasta_index import index_paths, indexed_records
from .inputs import read_records
from .read_ahead import read_ahead
from .formats import header_like
from .parameters import (Params, circular_records, name_bytes, path_text, plural,
                         sequence_bytes)
from .threads import ThreadPool

# How an executor wants its batches sized. `seconds`: what a batch should
# take to score; `first`: start positions of the batches before any is
# timed, and `blind`: how many of those go out (None: as many as may be in
# flight); `positions`: the most a batch holds (its bases and rows bound the
# memory of the batches in flight); `growth`: the most a batch grows from
# one timed batch to the next (the first ones can be slower or faster than
# the rest); `per_worker`: how many slices a large record is cut into per
# worker thread, for the threads to finish together.
@dataclass(frozen=True, slots=True)
class Sizing:
    seconds: float
    first: int
    positions: int
    growth: int
    per_worker: int
    blind: int | None = None


# A local batch takes well under a second (Ctrl-C waits for the batches being
# scored), and handing it out costs little next to scoring it. An executor
# whose every batch costs a round trip (a cluster) gives its own Sizing.
# Sparse rows (a high threshold) make cheap positions: large batches, so that
# handing them out does not keep the scoring threads waiting.
FIRST_BATCH = 16
MAX_BATCH = 1 << 19
TARGET_SECONDS = 0.02
LOCAL_SIZING = Sizing(TARGET_SECONDS, FIRST_BATCH, MAX_BATCH, growth=2, per_worker=8)
# Expected rows per batch at the most, whatever the executor: they bound the
# memory of the batches in flight.
MAX_ROWS = 1 << 16
# A record is not cut into slices smaller than SHARE_FLOOR, nor than a
# SLICES_PER_BATCH-th of a batch, just to spread it.
SHARE_FLOOR = 256
SLICES_PER_BATCH = 8
# Batch sizes follow the fastest of this many recent batches.
RECENT_BATCHES = 8
# Handing a record to a batch costs about as much as scoring this many positions.
RECORD_COST = 16
# How often a wait on a batch returns to the interpreter, so signals are seen.
WAIT_SECONDS = 0.1
_NOT_BASE = re.compile(b"[^" + BASES + BASES.lower() + b"]")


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
    n: int = 0  # bases given as N (ambiguity codes, read as N, not counted)
    input: int = 0  # the number of the input it was read from
    # A ring's BED in several slices: its start positions past its first
    # slice whose windows can run past the origin, as slices (writers.RingRows).
    wrap: tuple = ()


class SliceStep(NamedTuple):
    """One slice of a finished batch: its record, its rows, and its values
    (batch.SliceValues) or None."""

    piece: Slice
    record: RecordInfo
    rows: int
    values: object


@dataclass(slots=True)
class Step:
    """One finished batch, with the records its slices belong to."""

    batch: Batch
    result: BatchResult
    records: dict[int, RecordInfo]
    # Made on the first slices() call: every writer of the Step reads them.
    _slices: list[SliceStep] | None = field(default=None, repr=False, compare=False)

    def slices(self) -> Iterator[SliceStep]:
        """A SliceStep for every slice of the batch, in order."""
        if self._slices is None:
            values = self.result.values or (None,) * len(self.batch.slices)
            records = self.records
            self._slices = [SliceStep(piece, records[piece.record], rows, arrays)
                            for piece, rows, arrays in zip(self.batch.slices, self.result.rows,
                                                           values)]
        return iter(self._slices)

    def track_values(self) -> Iterator[SliceStep]:
        """What a track of values is written from, slice by slice: the
        slices() with their values placed on bases when the scan places them
        (Params.value_at), else the slices() as they are."""
        if not self.result.placed:
            return self.slices()
        return (item._replace(values=placed)
                for item, placed in zip(self.slices(), self.result.placed))

    def text(self, kind: str) -> bytes:
        """The batch's rows of text kind `kind`: its main kind's, or one of
        the kinds it also formatted (Params.also)."""
        params = self.batch.params
        if kind == params.kind:
            return self.result.text
        return self.result.texts[params.also.index(kind)]


class Writer(Protocol):
    """What the pipeline hands its Steps to, in input order. write() sees
    every Step; close() runs once, after the last Step, and finishes the
    output (it does not commit an output file: the caller does, after every
    writer closed). A Step's slices carry their record (RecordInfo): a
    record begins at a slice with `opens` and ends at one with `closes`
    (with regions, its first start position need not be 0)."""

    def write(self, step: Step) -> None: ...

    def close(self) -> None: ...


class RecordSource:
    """(record, circular) pairs from input paths ("-": standard input) and
    (name, sequence) pairs, in input order; iterate once.

    `circular`: True for every record, a record name, or names; a record
    not so named is circular when its file says so (a GenBank or EMBL
    record marked circular, Is_circular=true in a GFF3), else linear.
    `maxdn`: for the warning about linear records shorter than one window.
    `strict`: ambiguity codes are an error rather than N. `warn`: gets the
    text of each warning (None: not shown). Empty records are skipped.
    `header_lines`: warn about names whose rows BED readers take for header
    lines (for a text track). `unique_names`: a name seen twice is an
    InputError whose message ends with this text, rather than a warning;
    `names_per_input`: names need differ only within each input (one output
    per input). `found` holds the circular names that were seen, once
    iterated; `reading` the number of the input being read. Each record's
    `input` is the number of its input. `indexed`: a FASTA with an index
    beside it (fasta_index.py) gives records whose bases are read only
    where the scan asks (a scan of regions).
    """

    def __init__(self, inputs, circular=False, maxdn: int | None = None, *,
                 strict: bool = False, warn: Callable[[str], None] | None = None,
                 header_lines: bool = False, unique_names: str = "",
                 names_per_input: bool = False, indexed: bool = False):
        if isinstance(inputs, (str, os.PathLike)):
            inputs = [inputs]
        elif isinstance(inputs, (bytes, bytearray)) or not isinstance(inputs, AnyIterable):
            raise TypeError("inputs must be a path or a list of paths and (name, sequence) "
                            f"pairs, not {type(inputs).__name__}")
        self.inputs = inputs
        self.circular = circular_records(circular)
        self.maxdn = maxdn
        self.strict = strict
        self.warn = warn or (lambda message: None)
        self.header_lines = header_lines
        self.unique_names = unique_names
        self.names_per_input = names_per_input
        self.indexed = indexed
        self.found: set[bytes] = set()
        self.reading = 0  # the input being read

    def _records(self) -> Iterator[tuple[str, Record]]:
        for number, item in enumerate(self.inputs):
            self.reading = number
            if isinstance(item, (str, os.PathLike)):
                path = path_text(item, "inputs")
                label = "<stdin>" if path == "-" else path
                index = self.indexed and index_paths(path)
                # A long record streamed keeps its first and last bases for a ring's windows.
                context = None if self.maxdn is None else 2 * self.maxdn
                records = (indexed_records(path, label, *index, strict=self.strict) if index
                           else read_records(path, strict=self.strict, context=context))
                for record in records:
                    record.input = number
                    yield label, record
            elif isinstance(item, tuple) and len(item) == 2:
                name, sequence = item
                yield "<sequence>", Record(name_bytes(name), sequence_bytes(sequence),
                                           input=number)
            else:
                raise TypeError("inputs must hold paths and (name, sequence) pairs, "
                                f"not {type(item).__name__}")

    def __iter__(self) -> Iterator[tuple[Record, bool]]:
        seen: dict[bytes, str] = {}  # name: the label of the input it came first from
        names = None if isinstance(self.circular, bool) else self.circular
        current = 0
        for label, record in read_ahead(self._records()):
            if self.names_per_input and record.input != current:
                seen, current = {}, record.input
            shown = display_name(record.name)
            first = seen.get(record.name)
            if first is not None:
                where = "appears more than once" if first == label else f"is also in {first}"
                if self.unique_names:
                    raise InputError(f"{label}: record name '{shown}' {where}; "
                                     f"{self.unique_names}")
                self.warn(f"{label}: record name '{shown}' {where}; its rows are written "
                          "under the one name")
            elif self.header_lines and (start := header_like(record.name)) is not None:
                self.warn(f"{label}: record name '{shown}' starts with '{start.decode()}': "
                          "BED readers (bedtools, tabix, genome browsers) take its rows "
                          "for header lines")
            seen.setdefault(record.name, label)
            if not record.sequence:
                self.warn(f"{label}: record '{shown}' is empty; skipped")
                continue
            named = self.circular if names is None else record.name in names
            if names is not None and named:
                self.found.add(record.name)
            circular = named or bool(record.circular)
            window = None if self.maxdn is None else 2 * self.maxdn
            if not circular and window is not None and len(record.sequence) < window:
                self.warn(f"{label}: record '{shown}' has "
                          f"{plural(len(record.sequence), 'base')}, "
                          f"fewer than one {window}-base window; no start positions")
            yield record, circular

    def missing(self) -> list[bytes]:
        """Circular names given but not seen (once iterated)."""
        names = set() if isinstance(self.circular, bool) else self.circular
        return sorted(names - self.found)


class Budget:
    """Start positions per batch, from the seconds per position that recent
    batches took (the fastest of them: a batch can take longer for reasons
    of its own, such as one-time tables made by the first calls) and their
    rows per position (the densest of them, so a batch is expected to hold
    at most MAX_ROWS rows), growing at most `sizing.growth`-fold per batch.
    A fixed size (--slice-size) is used as given."""

    def __init__(self, threads: int, fixed: int | None, sizing: Sizing = LOCAL_SIZING):
        self.threads = threads
        self.fixed = fixed
        self.sizing = sizing
        self.size = fixed or sizing.first
        self.recent: deque[float] = deque(maxlen=RECENT_BATCHES)
        self.density: deque[float] = deque(maxlen=RECENT_BATCHES)

    def timed(self) -> bool:
        """True once a batch has been timed (or the size is fixed)."""
        return bool(self.fixed or self.recent)

    def slice_limit(self, positions: int) -> int:
        """Largest slice of a record of `positions` start positions."""
        if self.fixed:
            return self.fixed
        share = -(-positions // (self.threads * self.sizing.per_worker))
        # Nor into slices much smaller than a batch: where handing out a batch
        # costs more (a cluster, with its longer batches) the floor rises too.
        floor = max(SHARE_FLOOR, self.size // SLICES_PER_BATCH)
        return max(1, min(self.size, max(share, floor)))

    def observe(self, cost: int, seconds: float, rows: int = 0) -> None:
        """A batch of `cost` positions took `seconds` and gave `rows` rows."""
        if self.fixed or cost <= 0:
            return
        sizing = self.sizing
        self.recent.append(seconds / cost)
        self.density.append(rows / cost)
        fastest, densest = min(self.recent), max(self.density)
        wanted = sizing.positions if fastest <= 0 else int(sizing.seconds / fastest)
        if densest > 0:
            wanted = min(wanted, int(MAX_ROWS / densest))
        self.size = max(FIRST_BATCH, min(sizing.positions, wanted, sizing.growth * self.size))


def batch_cost(batch: Batch) -> int:
    return sum(s.last - s.first + RECORD_COST for s in batch.slices)


def plan(records: Iterable[tuple[object, bool]], params: Params, budget: Budget,
         regions=None, per_input: bool = False) -> Iterator[tuple[Batch, dict[int, RecordInfo]]]:
    """Cut (record, circular) pairs into batches of about budget.size positions:
    a record that fits a batch goes in whole (a batch may so reach twice the
    size), a larger one is sliced. With `regions` (regions.Regions) only
    their start positions are scored and records without one are passed
    over; a region of no record is an error once every record is read.
    A batch holds records of one input only (a record's `input`, 0 if it has
    none), so that the batches of each input can go to an output of its own;
    `per_input`: they do, so each input's records are numbered from 0 in
    their output (Slice.chrom)."""
    from .regions import start_ranges

    slices: list[Slice] = []
    infos: dict[int, RecordInfo] = {}
    filled = 0
    extra = reach(params.mindn, params.maxdn)
    placing = params.value_at != "start"
    source = 0
    chrom = -1  # the record's number in its output
    iterator, index = iter(records), -1
    while True:
        try:
            record, circular = next(iterator)
        except StopIteration:
            break
        except Exception:
            # A record that cannot be read: the records before it are whole,
            # so their batch is scored first.
            if slices:
                yield Batch(params, tuple(slices)), infos
            raise
        index += 1
        sequence = record.sequence
        n = len(sequence)
        name = name_bytes(record.name)
        positions = start_positions(n, params.maxdn, circular)
        if regions is not None:
            spans = regions.spans(name, n)
            if spans is None:
                continue
            ranges = start_ranges(spans, positions)
        else:
            ranges = [(0, positions)] if positions else []
        scanned = sum(end - begin for begin, end in ranges)
        if isinstance(sequence, bytes):
            bases_of = functools.partial(context, sequence)
        else:  # read from its file where its windows read (fasta_index, fasta_native)
            sequence.need(ranges, extra, circular)
            bases_of = sequence.context
        if n and (scanned == 0 or scanned < positions) and isinstance(sequence, bytes):
            # Bases no window reads: predict checks them, with its errors.
            bad = _NOT_BASE.search(sequence)
            if bad is not None:
                params.engine.predict(sequence[:bad.start() + 1])
        ranges = ranges or [(0, 0)]  # no start position: one empty slice
        ambiguity = dict(record.ambiguity) if record.ambiguity else {}
        unknown = sequence.count(b"N") + sequence.count(b"n") - sum(ambiguity.values())
        previous, source = source, getattr(record, "input", 0)
        if slices and source != previous:
            yield Batch(params, tuple(slices)), infos
            slices, infos, filled = [], {}, 0
        chrom = 0 if per_input and source != previous else chrom + 1
        info = RecordInfo(index, name, n, circular, positions, ambiguity, scanned, unknown,
                          source)
        whole = scanned <= budget.size and not budget.fixed
        # BED rows of a ring in several slices are put in order by their
        # writer (writers.RingRows), which wants each slice's rows alone.
        alone = circular and "bed" in (params.kind, *params.also) \
            and not (whole and len(ranges) == 1)
        wraps = n - extra  # no window of an earlier start reaches past the origin
        for number, (begin, end) in enumerate(ranges):
            first = begin
            while True:
                if alone and slices:
                    yield Batch(params, tuple(slices)), infos
                    slices, infos, filled = [], {}, 0
                if whole:
                    take = end - first
                else:
                    take = min(end - first, budget.slice_limit(scanned),
                               max(1, budget.size - filled))
                last = first + take
                bases = bases_of(circular, first, last, extra) if take else b""
                if alone and number == 0 and first == begin:
                    info.wrap = tuple(
                        Slice(index, name, n, True, a, b, bases_of(True, a, b, extra),
                              False, False)
                        for a, b in ((max(lo, last, wraps), hi) for lo, hi in ranges) if a < b)
                infos[index] = info
                piece = Slice(index, name, n, circular, first, last, bases,
                              number == 0 and first == begin,
                              number == len(ranges) - 1 and last == end, chrom=chrom)
                if placing:
                    # Its bases run to the next start position scored, or the end.
                    piece.until = last if last < end else \
                        ranges[number + 1][0] if number + 1 < len(ranges) else n
                    piece.lead = tuple(
                        Slice(index, name, n, circular, a, b,
                              bases_of(circular, a, b, extra), False, False)
                        for a, b in lead_ranges(ranges, piece, extra))
                slices.append(piece)
                filled += take + RECORD_COST
                # A record cut here goes on in the next batch: one piece of a
                # record per batch, so its pieces spread over the workers.
                if filled >= budget.size or last < end or alone:
                    yield Batch(params, tuple(slices)), infos
                    slices, infos, filled = [], {}, 0
                first = last
                if first >= end:
                    break
    if regions is not None:
        regions.check_all_seen()
    if slices:
        yield Batch(params, tuple(slices)), infos


def lead_ranges(ranges: list[tuple[int, int]], piece: Slice, back: int) -> list[tuple[int, int]]:
    """The start positions of `ranges` (the scored ones, increasing) outside
    `piece` whose windows, of at most back + 1 bases, can reach the bases it
    places values on ([first, until), from 0 for the record's first slice;
    on a ring windows run on past the end from 0), as (first, last) pairs."""
    n, first, last = piece.length, piece.first, piece.last
    low = 0 if piece.opens else first
    if not piece.circular:
        near = [(max(0, low - back), first)]
    elif piece.until - low + back >= n:
        near = [(0, first), (last, n)]
    elif low >= back:
        near = [(low - back, first)]
    else:
        near = [(n + low - back, n), (0, first)]
    out = []
    for a, b in near:
        # The ranges that end past a, up to the first that starts at b or after.
        at = bisect.bisect_right(ranges, (a, n + 1)) - 1
        for lo, hi in ranges[max(at, 0):]:
            if lo >= b:
                break
            lo, hi = max(lo, a), min(hi, b)
            if lo < hi:
                out.append((lo, hi))
    return out


def wait(future):
    """future.result(), returning to the interpreter now and then so that a
    signal handler (Ctrl-C) can run while a batch is scored."""
    while True:
        try:
            return future.result(timeout=WAIT_SECONDS)
        except (concurrent.futures.TimeoutError, TimeoutError):
            continue


def scan(records: Iterable[tuple[object, bool]], params: Params, threads: int,
         cost: int | None = None, executor=None, regions=None,
         per_input: bool = False) -> Iterator[Step]:
    """Score (record, circular) pairs; yields one Step per batch, in order.

    `executor` needs `.submit(fn, arg)` returning a future with `.result()`;
    by default a thread pool of `threads` workers is used.
    """
    import_for_batches(params)
    own = executor is None
    if own:
        executor = ThreadPool(threads, "scoring")
    sizing = getattr(executor, "sizing", LOCAL_SIZING)
    budget = Budget(threads, cost, sizing)

    def in_flight() -> int:
        if sizing.blind is not None and not budget.timed():
            return sizing.blind
        # A cluster's workers come and go; it tells how many threads it has now.
        return max(4, 2 * getattr(executor, "threads", threads))

    pending: deque = deque()

    def finish() -> Step:
        batch, infos, future = pending.popleft()
        result = wait(future)
        budget.observe(batch_cost(batch), result.seconds, sum(result.rows))
        return Step(batch, result, infos)

    batches = plan(records, params, budget, regions, per_input)
    try:
        while True:
            try:
                batch, infos = next(batches)
            except StopIteration:
                break
            except Exception:
                # A record that cannot be read: the batches of the records
                # before it are finished first, so their rows are written.
                while pending:
                    yield finish()
                raise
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


def run(records: Iterable[tuple[object, bool]], request, writers: list,
        per_input: bool = False) -> int:
    """Scan as `request` (request.ScanRequest) asks and hand every Step to
    each of `writers` (in order), then close them; returns the number of
    windows reported. `per_input`: the writers write each input to an
    output of its own."""
    windows = 0
    for step in scan(records, request.params, request.threads, request.slice_size,
                     request.executor, request.fresh_regions(), per_input):
        for writer in writers:
            writer.write(step)
        windows += sum(step.result.rows)
    for writer in writers:
        writer.close()
    return windows


def write_track(records: Iterable[tuple[object, bool]], request, output,
                observers: tuple = ()) -> int:
    """`run` into the writers of the request's outputs on `output` (an
    OutputFile, or one per output in order; not committed here), with
    `observers`, more writers, after them."""
    from .writers import open_writer

    files = output if isinstance(output, (list, tuple)) else [output]
    writers = [open_writer(choice, file, request.threads)
               for choice, file in zip(request.outputs, files, strict=True)]
    return run(records, request, [*writers, *observers])
