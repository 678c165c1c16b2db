"""One unit of scanner work: a batch of slices scored and formatted at once.

A slice is a range [first, last) of start positions of one record, with the
bases those windows read: bases first .. last + reach - 1 of the record
(reach(mindn, maxdn): 2 * maxdn - 1, or less where maxdn is beyond any
window that can give a row), for a circular record the record repeated past
its end. reach, start_positions and context (the bases of a slice) come
from the native module: the core decides them. The rows of a slice equal
the rows of those start positions in one prediction over the whole record,
so a batch of slices (many small records, or the pieces of one large
record) is scored independently of the others and the results are
concatenated in order.

A track of values placed on bases (Params.value_at "center" or "cover")
is cut by bases too: a slice places the values of bases [first, until)
(from 0 for a record's first slice), and its `lead` slices are the start
positions before it whose windows reach those bases, scored for that only;
so each base's value is the same however the record is sliced.

`run_batch` takes one picklable Batch and returns one picklable BatchResult,
so the same call runs on a local thread pool or on a cluster worker.
"""

from __future__ import annotations

import dataclasses
from dataclasses import dataclass, field
from typing import TYPE_CHECKING

from . import _tracks
from ._tracks import reach, start_positions
from ._tracks import slice_bases as context
from .parameters import Params

if TYPE_CHECKING:
    import numpy

__all__ = ["Batch", "BatchResult", "Params", "PlacedValues", "Slice", "SliceValues", "context",
           "import_for_batches", "reach", "run_batch", "start_positions"]


@dataclass(slots=True)  # not frozen: a frozen init costs ~3 us, per record
class Slice:
    """Start positions [first, last) of record number `record` (input order).

    `bases` holds the context those windows read (see the module docstring);
    a record without start positions is one empty slice (first == last).
    `opens` and `closes`: the first and the last slice of the record.
    `until` and `lead`: with values placed on bases, the end of the bases
    whose values it places and the slices of start positions before it
    whose windows reach them (see the module docstring).
    `chrom`: the record's number in its output (the order the output's
    records are written in), when the planner knows it: a bigWig's blocks,
    which hold it, are then compressed where the batch is scored.
    """

    record: int
    name: bytes
    length: int
    circular: bool
    first: int
    last: int
    bases: bytes
    opens: bool = True
    closes: bool = True
    until: int = 0
    lead: tuple = ()
    chrom: int | None = None


@dataclass(frozen=True, slots=True)
class Batch:
    params: Params
    slices: tuple[Slice, ...]


@dataclass(slots=True)
class SliceValues:
    """Rows of one slice as arrays; start and end are record coordinates
    (end may pass the record's length on a circular record)."""

    start: numpy.ndarray   # int64
    end: numpy.ndarray     # int64
    score: numpy.ndarray   # float64, log10 when asked
    length: numpy.ndarray  # int32, window length in dinucleotides
    sequence: list[str] | None = None
    conformation: list[str] | None = None


@dataclass(slots=True)
class PlacedValues:
    """Values of one slice placed on bases (Params.value_at): each base
    [start, start + 1) with its value (log10 when asked), increasing."""

    start: numpy.ndarray  # int64
    score: numpy.ndarray  # float64


@dataclass(frozen=True, slots=True)
class BatchResult:
    """text: the rows of every slice, in order (empty for the values kind).
    rows: reported windows per slice. values: per slice arrays, for the values
    kind or when Params.values is set; empty otherwise. seconds: how long the
    scoring took (the scanner sizes later batches from it). calls: per slice
    its merged calls, packed, for the calls kind (writers.CallsWriter joins
    them); empty otherwise. summaries: per slice, with Params.summary, what
    the summary table needs of it (a _tracks.SliceSummary, read by
    summary.RecordSummary.add); empty otherwise. texts: per Params.also kind,
    in order, its text formatted from the same rows (b"" for calls, whose
    packed calls are `calls`). placed: per slice its PlacedValues, for the
    values kind with Params.value_at other than "start"; empty otherwise.
    bigwig: with Params.bigwig, the batch's track values (the placed ones
    when there are) cut into bigWig blocks (a _tracks.BigWigPiece), else
    None."""

    text: bytes
    rows: tuple[int, ...]
    values: tuple[SliceValues, ...] = field(default=())
    seconds: float = 0.0
    calls: tuple[bytes, ...] = field(default=())
    summaries: tuple = field(default=())
    texts: tuple[bytes, ...] = field(default=())
    placed: tuple[PlacedValues, ...] = field(default=())
    bigwig: object = None


def import_for_batches(params: Params) -> None:
    """Imports NumPy, when the batches return arrays, in the calling thread:
    an import that fails on a pool thread (memory running out) can hand the
    other pool threads, waiting on the same import, a half-made module."""
    if params.kind == "values" or params.values:
        import numpy  # noqa: F401


def run_batch(batch: Batch) -> BatchResult:
    """Score and format every slice of the batch (natively, with the
    interpreter lock released)."""
    p = batch.params
    out = _tracks.run_batch(p.engine, batch.slices, kind=p.kind, also=p.also,
                            log10=p.log10, values=p.values, sequences=p.sequences,
                            mask_n=p.mask_n, summary=p.summary, value_at=p.value_at)
    values: tuple[SliceValues, ...] = ()
    piece = None
    if out.columns is not None:
        import numpy  # only here: text scans start faster without it

        start = numpy.frombuffer(out.columns.start, dtype=numpy.int64)
        score = numpy.frombuffer(out.columns.score, dtype=numpy.float64)
        if p.bigwig and out.placed is None:
            # Here, on the thread (or worker) that scored the batch.
            piece = _tracks.bigwig_piece(batch.slices, out.rows, start, score, p.bin_size,
                                         p.bin_stat)
        if not p.bigwig or p.values:
            values = tuple(_split(out.columns, start, score, out.rows, p.sequences))
    placed: tuple[PlacedValues, ...] = ()
    if out.placed is not None:
        import numpy

        bases, scores, counts = out.placed
        start = numpy.frombuffer(bases, dtype=numpy.int64)
        score = numpy.frombuffer(scores, dtype=numpy.float64)
        placed = tuple(_placed(start, score, counts))
        if p.bigwig:
            # Each slice's placed values lie on the bases [first, until),
            # from 0 for a record's first slice: the ranges its tiles are cut by.
            spans = tuple(dataclasses.replace(s, first=0 if s.opens else s.first, last=s.until)
                          for s in batch.slices)
            piece = _tracks.bigwig_piece(spans, counts, start, score, p.bin_size, p.bin_stat)
    return BatchResult(out.text, out.rows, values, out.seconds, out.calls, out.summaries,
                       out.texts, placed, piece)


def _placed(start, score, rows: tuple[int, ...]):
    at = 0
    for count in rows:
        yield PlacedValues(start[at:at + count], score[at:at + count])
        at += count


def _split(columns, start, score, rows: tuple[int, ...], sequences: bool):
    import numpy

    end = numpy.frombuffer(columns.end, dtype=numpy.int64)
    length = numpy.frombuffer(columns.length, dtype=numpy.int32)
    if sequences:
        bases = bytes(columns.sequence).decode("ascii")
        conformation = bytes(columns.conformation).decode("ascii")
    row = text_at = 0
    for count in rows:
        stop = row + count
        texts = None, None
        if sequences:
            # Every row has 2 * length characters in both text columns.
            widths = 2 * length[row:stop].astype(numpy.int64)
            ends = text_at + numpy.cumsum(widths)
            starts = ends - widths
            texts = ([bases[a:b] for a, b in zip(starts.tolist(), ends.tolist())],
                     [conformation[a:b] for a, b in zip(starts.tolist(), ends.tolist())])
            text_at = int(ends[-1]) if count else text_at
        yield SliceValues(start[row:stop], end[row:stop], score[row:stop], length[row:stop],
                          *texts)
        row = stop
