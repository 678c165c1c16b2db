"""One unit of scanner work: a batch of slices scored and formatted at once.

A slice is a range [first, last) of start positions of one record, with the
bases those windows read: bases first .. last + reach - 1 of the record,
where reach = 2 * maxdn - 1, and for a circular record the record repeated
past its end. The rows of a slice equal the rows of those start positions in
one prediction over the whole record, so a batch of slices (many small
records, or the pieces of one large record) is scored independently of the
others and the results are concatenated in order.

`run_batch` takes one picklable Batch and returns one picklable BatchResult,
so the same call runs on a local thread pool or on a cluster worker.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field

import numpy

TEXT_KINDS = ("bed", "bedgraph", "tsv")
KINDS = TEXT_KINDS + ("values",)


@dataclass(frozen=True, slots=True)
class Params:
    """What is scored and what comes back.

    kind: "bed", "bedgraph" or "tsv" give text rows; "values" gives arrays.
    log10: bedGraph values, and the values kind's score, as log10(kdscore).
    values: a text kind also returns the arrays, with plain kdscore (for the plot).
    sequences: the values kind also returns sequence and conformation text.
    """

    mindn: int
    maxdn: int
    threshold: float
    kind: str
    log10: bool = False
    values: bool = False
    sequences: bool = False

    def __post_init__(self):
        if self.kind not in KINDS:
            raise ValueError(f"unknown kind {self.kind!r}; expected one of {', '.join(KINDS)}")


@dataclass(frozen=True, slots=True)
class Slice:
    """Start positions [first, last) of record number `record` (input order).

    `bases` holds the context those windows read (see the module docstring);
    a record without start positions is one empty slice (first == last).
    """

    record: int
    name: bytes
    length: int
    circular: bool
    first: int
    last: int
    bases: bytes


@dataclass(frozen=True, slots=True)
class Batch:
    params: Params
    slices: tuple[Slice, ...]


@dataclass(frozen=True, slots=True)
class SliceValues:
    """Rows of one slice as arrays; start and end are record coordinates
    (end may pass the record's length on a circular record)."""

    start: numpy.ndarray   # int64
    end: numpy.ndarray     # int64
    score: numpy.ndarray   # float64, log10 when asked
    length: numpy.ndarray  # int32, window length in dinucleotides
    sequence: list[str] | None = None
    conformation: list[str] | None = None


@dataclass(frozen=True, slots=True)
class BatchResult:
    """text: the rows of every slice, in order (empty for the values kind).
    rows: reported windows per slice. values: per slice arrays, for the values
    kind or when Params.values is set; empty otherwise."""

    text: bytes
    rows: tuple[int, ...]
    values: tuple[SliceValues, ...] = field(default=())


def reach(maxdn: int) -> int:
    """Bases a slice needs beyond its last start position, plus one."""
    return 2 * maxdn - 1


def start_positions(length: int, maxdn: int, circular: bool) -> int:
    if circular:
        return length
    return max(0, length - reach(maxdn))


def context(sequence: bytes, circular: bool, first: int, last: int, maxdn: int) -> bytes:
    """The bases the windows starting at first .. last - 1 read."""
    stop = last + reach(maxdn)
    n = len(sequence)
    if stop <= n:
        return sequence[first:stop]
    if not circular:
        raise ValueError("a linear slice must lie inside its record")
    wanted = stop - first
    out = sequence[first:]
    while len(out) < wanted:
        out += sequence[:wanted - len(out)]
    return out


def run_batch(batch: Batch) -> BatchResult:
    import keldra

    params = batch.params
    engine = keldra.Engine(params.mindn, params.maxdn, params.threshold, False)
    texts: list[str] = []
    rows: list[int] = []
    values: list[SliceValues] = []
    for piece in batch.slices:
        prediction = engine.predict(piece.bases) if piece.last > piece.first else None
        rows.append(len(prediction) if prediction is not None else 0)
        if params.kind in TEXT_KINDS and prediction is not None:
            texts.append(_TEXT[params.kind](piece, prediction, params.log10))
        if params.kind == "values" or params.values:
            values.append(_values(piece, prediction, params))
    text = "".join(texts).encode("utf-8", "surrogateescape")
    return BatchResult(text, tuple(rows), tuple(values))


def _values(piece: Slice, prediction, params: Params) -> SliceValues:
    if prediction is None:
        empty = numpy.empty(0, dtype=numpy.int64)
        return SliceValues(empty, empty.copy(), numpy.empty(0, dtype=numpy.float64),
                           numpy.empty(0, dtype=numpy.int32),
                           [] if params.sequences else None, [] if params.sequences else None)
    start = numpy.asarray(prediction.start, dtype=numpy.int64) + piece.first
    end = numpy.asarray(prediction.end, dtype=numpy.int64) + piece.first
    score = numpy.asarray(prediction.kdscore, dtype=numpy.float64)
    if params.log10 and params.kind == "values":
        score = numpy.log10(score)
    length = ((end - start) // 2).astype(numpy.int32)
    sequences = list(prediction.sequence) if params.sequences else None
    conformations = list(prediction.conformation) if params.sequences else None
    return SliceValues(start, end, score, length, sequences, conformations)


# Text rows, as the scanner has always written them. The name is decoded so
# that it encodes back to the same bytes.

def _name(piece: Slice) -> str:
    return piece.name.decode("utf-8", "surrogateescape")


def _bed(piece: Slice, prediction, log10: bool) -> str:
    name, length, offset = _name(piece), piece.length, piece.first
    lines = []
    for start, end, score in zip(prediction.start, prediction.end, prediction.kdscore):
        if end == start:
            continue  # no window length qualified: nothing to draw
        shade = round(100.0 * math.log10(score))
        shade = 0 if shade < 0 else 1000 if shade > 1000 else shade
        start += offset
        end += offset
        label = f"\t{score:.6g}\t{shade}\t.\n"
        if end <= length:
            lines.append(f"{name}\t{start}\t{end}{label}")
        elif start:
            # Past the end of a circular record: [start, length) and the rest
            # from 0, cut at the window's own start if it is longer than the record.
            lines.append(f"{name}\t{start}\t{length}{label}")
            lines.append(f"{name}\t0\t{min(end - length, start)}{label}")
        else:
            lines.append(f"{name}\t0\t{length}{label}")
    return "".join(lines)


def _bedgraph(piece: Slice, prediction, log10: bool) -> str:
    name, offset = _name(piece), piece.first
    scores = map(math.log10, prediction.kdscore) if log10 else prediction.kdscore
    return "".join(f"{name}\t{start + offset}\t{start + offset + 1}\t{score:.6g}\n"
                   for start, score in zip(prediction.start, scores))


def _tsv(piece: Slice, prediction, log10: bool) -> str:
    name, offset, p = _name(piece), piece.first, prediction
    return "".join(
        f"{name}\t{start + offset}\t{end + offset}\t{score!r}\t{bases}\t{conformation}\n"
        for start, end, score, bases, conformation
        in zip(p.start, p.end, p.kdscore, p.sequence, p.conformation))


_TEXT = {"bed": _bed, "bedgraph": _bedgraph, "tsv": _tsv}
