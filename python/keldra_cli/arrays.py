"""Scores as NumPy arrays: a sequence, or every record of a FASTA file,
scored on all cores without a Python object per row.

    from keldra_cli.arrays import score_fasta, score_sequence

    track = score_sequence("CGCGCGCGCGCGTATA", mindn=6, maxdn=6)
    track.start, track.end, track.score, track.length

    for track in score_fasta("genome.fa", threshold=500, circular={"plasmid"}):
        print(track.name, len(track), track.score.max())

Each RecordArrays holds, per reported window, start and end (int64, end
exclusive, in bases; a window of a circular record may end past the
record's length), score (float64, the kdscore) and length (int32, the
window's length in dinucleotides): 28 bytes per row. The sequence and
conformation text of every window (lists of str) only with sequences=True.
The rows are those of keldra.Engine(mindn, maxdn, threshold, circular)
.predict(sequence), bit for bit. `regions` (texts NAME[:START-END], 1-based
and inclusive, or (name, start, end) tuples, 0-based and half-open; see
keldra_cli.regions) limits the scan to their start positions and to the
records they name; `mask_n=True` leaves out the rows whose window holds N.

With pandas installed (the `pandas` extra), `track.to_pandas()` gives one
record's windows as a DataFrame, `to_frame(tracks)` joins the arrays of
many records (of score_fasta, or of keldra_cli.cluster.scan_arrays) into
one, and `score_fasta_frame(path, ...)` scores a whole FASTA file into one:
columns chrom (categorical, the record names in input order), start, end,
score, length, and sequence and conformation with sequences=True.
"""

from __future__ import annotations

from dataclasses import dataclass
from itertools import chain
from typing import Iterable, Iterator

import numpy

from .parameters import DEFAULT_MAXDN, DEFAULT_MINDN, DEFAULT_THRESHOLD, name_bytes, path_text, sequence_bytes
from .request import ScanRequest, make_request
from .scan import scan

__all__ = ["RecordArrays", "calls_frame", "score_fasta", "score_fasta_frame",
           "score_records", "score_sequence", "to_frame"]

PANDAS_MISSING = ("DataFrames need pandas: pip install pandas "
                  "(or '.[pandas]' from keldra's source tree)")


@dataclass(frozen=True, slots=True)
class RecordArrays:
    """The reported windows of one record, as parallel arrays."""

    name: str
    start: numpy.ndarray   # int64
    end: numpy.ndarray     # int64
    score: numpy.ndarray   # float64
    length: numpy.ndarray  # int32, dinucleotides
    sequence: list[str] | None = None
    conformation: list[str] | None = None

    def __len__(self) -> int:
        return len(self.start)

    def to_pandas(self):
        """The windows as a pandas DataFrame (see to_frame)."""
        return to_frame([self])


def _pandas():
    try:
        import pandas
    except ImportError as error:
        raise ImportError(PANDAS_MISSING) from error
    return pandas


def to_frame(tracks: Iterable[RecordArrays]):
    """One pandas DataFrame of the windows of every RecordArrays, in order:
    chrom (categorical; its categories are the record names in order, also
    of records without a window), start, end (int64), score (float64),
    length (int32), and sequence and conformation when the arrays hold them.
    The columns are joined whole, without a Python step per window."""
    pandas = _pandas()
    tracks = list(tracks)
    texts = {track.sequence is not None for track in tracks}
    if len(texts) > 1:
        raise ValueError("to_frame: some tracks hold sequences and others do not")
    names: dict[str, int] = {}
    for track in tracks:
        names.setdefault(track.name, len(names))
    codes = numpy.repeat(numpy.array([names[t.name] for t in tracks], dtype=numpy.int32),
                         [len(t) for t in tracks])
    columns = {"chrom": pandas.Categorical.from_codes(codes, categories=list(names))}
    for column, dtype in (("start", numpy.int64), ("end", numpy.int64),
                          ("score", numpy.float64), ("length", numpy.int32)):
        parts = [getattr(t, column) for t in tracks]
        columns[column] = numpy.concatenate(parts) if parts else numpy.empty(0, dtype)
    if texts == {True}:
        for column in ("sequence", "conformation"):
            columns[column] = list(chain.from_iterable(getattr(t, column) for t in tracks))
    return pandas.DataFrame(columns)


def collect(records: Iterable[tuple[object, bool]], request: ScanRequest) -> Iterator[RecordArrays]:
    """Scan (record, circular) pairs as `request` asks and join each record's slices."""
    params = request.params
    parts: list = []
    current = None
    for step in scan(records, params, request.threads, request.slice_size, request.executor,
                     request.fresh_regions()):
        for item in step.slices():
            piece, record, values = item.piece, item.record, item.values
            if current is not None and record.index != current.index:
                yield _joined(current, parts, params.sequences)
                parts = []
            current = record
            parts.append(values)
    if current is not None:
        yield _joined(current, parts, params.sequences)


def _joined(record, parts, sequences: bool) -> RecordArrays:
    columns = [numpy.concatenate([getattr(p, column) for p in parts])
               for column in ("start", "end", "score", "length")]
    texts = (None, None)
    if sequences:
        texts = ([s for p in parts for s in p.sequence], [c for p in parts for c in p.conformation])
    name = record.name.decode("utf-8", "surrogateescape")
    return RecordArrays(name, *columns, *texts)


def score_records(inputs, *, mindn: int = DEFAULT_MINDN, maxdn: int = DEFAULT_MAXDN,
                  threshold: float = DEFAULT_THRESHOLD,
                  circular: bool | str | Iterable[str] = False, sequences: bool = False,
                  threads: int | None = None, executor=None, regions=(),
                  mask_n: bool = False) -> Iterator[RecordArrays]:
    """Yield the arrays of every record, in input order. `inputs`: a FASTA
    path, or a list of paths and (name, sequence) pairs; `circular`: True
    for every record, one record name, or the names of the circular ones;
    `executor`: where the batches run (a thread pool of `threads` by
    default); `regions`, `mask_n`: see the module docstring. Empty records
    are skipped, as `keldra scan` skips them. Raises TypeError, ValueError
    or OverflowError for invalid arguments at once, and ValueError for a
    region of no record once the input is read."""
    request = make_request(mindn=mindn, maxdn=maxdn, threshold=threshold, circular=circular,
                           sequences=sequences, threads=threads, executor=executor,
                           regions=regions, mask_n=mask_n)
    return collect(request.source(inputs), request)


def score_sequence(sequence: bytes | str, *, mindn: int = DEFAULT_MINDN,
                   maxdn: int = DEFAULT_MAXDN, threshold: float = DEFAULT_THRESHOLD,
                   circular: bool = False, sequences: bool = False, threads: int | None = None,
                   name: str = "sequence", executor=None, mask_n: bool = False) -> RecordArrays:
    """Score one sequence (A C G T N, either case) on `threads` threads (all
    cores by default). Raises ValueError for invalid parameters or bases,
    as Engine.predict does, and TypeError for arguments of the wrong type."""
    if not isinstance(circular, bool):
        raise TypeError(f"circular must be a bool, not {type(circular).__name__}")
    record = (name_bytes(name), sequence_bytes(sequence))
    tracks = score_records([record], mindn=mindn, maxdn=maxdn, threshold=threshold,
                           circular=circular, sequences=sequences, threads=threads,
                           executor=executor, mask_n=mask_n)
    track = next(tracks, None)
    if track is None:  # the empty sequence
        empty = numpy.empty(0, numpy.int64)
        texts = ([], []) if sequences else (None, None)
        return RecordArrays(record[0].decode("utf-8", "surrogateescape"), empty, empty.copy(),
                            numpy.empty(0, numpy.float64), numpy.empty(0, numpy.int32), *texts)
    return track


def score_fasta_frame(path: str, **options):
    """Every record of a FASTA file in one pandas DataFrame: to_frame of
    score_fasta(path, **options). Raises ImportError, naming the extra, when
    pandas is not installed, before anything is scored."""
    _pandas()
    return to_frame(score_fasta(path, **options))


def calls_frame(path: str, genes=None, *, promoter: tuple[int, int] | None = None,
                downstream: int | None = None, mindn: int = DEFAULT_MINDN,
                maxdn: int = DEFAULT_MAXDN, threshold: float = DEFAULT_THRESHOLD,
                circular: bool | str | Iterable[str] = False, threads: int | None = None,
                executor=None, regions=(), mask_n: bool = False):
    """The merged calls of a FASTA (or GenBank, EMBL) file, those of `keldra scan -f regions`,
    as one pandas DataFrame, a row per call: chrom (categorical, every
    record in input order), start, end (0-based, half-open; a call across
    the origin of a circular record ends past its length, in one row),
    score (the best window's kdscore), best_start, best_end (the best
    window). With `genes` (a GFF3 or GTF path, as --genes takes it, with
    `promoter` and `downstream` as --promoter and --downstream) also
    gene_id, gene_name, gene_biotype, gene_strand (text, missing where
    there is no gene or no value), gene_distance, tss_distance,
    tes_distance (Int64, <NA> where there is no gene) and feature_class
    (categorical); see docs/cli.md. A record the
    annotation does not name is no_annotation, with a UserWarning. Raises
    ImportError, naming the extra, when pandas is missing, and
    InputError for a file that cannot be used."""
    _pandas()
    return frame_of_calls(calls_request(genes, promoter=promoter, downstream=downstream,
                                        mindn=mindn, maxdn=maxdn, threshold=threshold,
                                        circular=circular, threads=threads, executor=executor,
                                        regions=regions, mask_n=mask_n), path)


def calls_request(genes=None, **options) -> ScanRequest:
    """The request of calls_frame's scan: merged calls as GFF3 rows, with
    the gene models when given (make_request's keywords)."""
    from .request import choose_output

    return make_request(output=choose_output(format="gff3-regions"), genes=genes, **options)


def frame_of_calls(request: ScanRequest, path):
    """calls_frame of the file at `path`, scanned as `request` (of
    calls_request) asks."""
    pandas = _pandas()
    from .scan import run
    from .writers import CallsWriter

    models = request.output.genes
    index = models.index() if models is not None else None  # read before the scan
    sink = _Collected()
    run(request.source(path_text(path)), request, [CallsWriter(sink, "gff3"), sink])
    names, lengths, circulars, rows = _calls_of(b"".join(sink.parts), sink.records)
    codes = numpy.array([row[0] for row in rows], numpy.int32)
    columns = {"chrom": pandas.Categorical.from_codes(
        codes, categories=[n.decode("utf-8", "surrogateescape") for n in names])}
    for at, column in enumerate(("start", "end", "score", "best_start", "best_end"), 1):
        columns[column] = numpy.array([row[at] for row in rows],
                                      numpy.float64 if column == "score" else numpy.int64)
    if index is not None:
        columns.update(_annotation(pandas, index, names, lengths, circulars, codes,
                                   columns["start"], columns["end"]))
    return pandas.DataFrame(columns)


class _Collected:
    """The calls' GFF3 text, and the records as the scan met them."""

    def __init__(self):
        self.parts: list[bytes] = []
        self.records: list[tuple[bytes, int, bool]] = []

    def write_text(self, data: bytes) -> None:
        self.parts.append(data)

    def write(self, step) -> None:
        for piece in step.batch.slices:
            if piece.opens:
                self.records.append((piece.name, piece.length, piece.circular))

    def close(self) -> None:
        pass


def _calls_of(text: bytes, records: list[tuple[bytes, int, bool]]):
    """The records and calls of -f gff3-regions text: names, lengths,
    circular records' numbers, and per call (record, start, end, score,
    best_start, best_end), 0-based and half-open."""
    from .genes import _unescape

    names = [name for name, _, _ in records]
    code = {name: at for at, name in enumerate(names)}
    rows = []
    for line in text.split(b"\n"):
        if not line or line[0] == 35:  # '#'
            continue
        fields = line.split(b"\t")
        attributes = dict(item.split(b"=", 1) for item in fields[8].split(b";") if b"=" in item)
        if b"best_start" not in attributes:  # a circular record's landmark
            continue
        rows.append((code[_unescape(fields[0])], int(fields[3]) - 1, int(fields[4]),
                     float(attributes[b"kdscore"]), int(attributes[b"best_start"]) - 1,
                     int(attributes[b"best_end"])))
    circulars = {at for at, (_, _, circular) in enumerate(records) if circular}
    return names, [length for _, length, _ in records], circulars, rows


def _annotation(pandas, index, names, lengths, circulars, codes, start, end) -> dict:
    """The annotation columns of calls_frame's calls, record by record."""
    import warnings

    from .annotate import CLASSES, NO_ANNOTATION

    count = len(codes)
    gene = numpy.full(count, -1, numpy.int64)
    numbers = {c: numpy.zeros(count, numpy.int64) for c in ("distance", "tss", "tes")}
    klass = numpy.full(count, len(CLASSES), numpy.int8)  # no_annotation
    for record in numpy.unique(codes).tolist():
        at = numpy.flatnonzero(codes == record)
        answers = index.answer(names[record], lengths[record], record in circulars, start[at],
                               end[at])
        if answers is None:
            warnings.warn(f"genes: no record named '{names[record].decode('utf-8', 'replace')}'"
                          f" in the annotation; its calls are {NO_ANNOTATION}", stacklevel=3)
            continue
        gene[at] = answers.gene
        for column in numbers:
            numbers[column][at] = getattr(answers, column)
        klass[at] = answers.klass
    found = gene >= 0
    described = {g: index.genes.describe(g) for g in numpy.unique(gene[found]).tolist()}
    signs = {1: "+", -1: "-", 0: "."}
    strand = index.genes.gene_strand
    text = {}
    for position, column in enumerate(("gene_id", "gene_name", "gene_biotype")):
        text[column] = [described[g][position] or None if g >= 0 else None
                        for g in gene.tolist()]
    text["gene_strand"] = [signs[int(strand[g])] if g >= 0 else None for g in gene.tolist()]
    for column, name in (("distance", "gene_distance"), ("tss", "tss_distance"),
                         ("tes", "tes_distance")):
        text[name] = pandas.array(numpy.where(found, numbers[column], 0), dtype="Int64")
        text[name][~found] = pandas.NA
    text["feature_class"] = pandas.Categorical.from_codes(
        klass, categories=[*CLASSES, NO_ANNOTATION])
    return text


def score_fasta(path: str, *, mindn: int = DEFAULT_MINDN, maxdn: int = DEFAULT_MAXDN,
                threshold: float = DEFAULT_THRESHOLD,
                circular: bool | str | Iterable[str] = False, sequences: bool = False,
                threads: int | None = None, executor=None, regions=(),
                mask_n: bool = False) -> Iterator[RecordArrays]:
    """Yield the arrays of every record of a FASTA file (plain, gzip, bgzip, xz or bzip2),
    in file order. Ambiguity codes are scored as N. `circular` is True for
    every record, one record name, or the names of the circular ones;
    `regions`, `mask_n`: see the module docstring. A file that cannot be
    used raises keldra_cli.fasta.InputError, an OSError (FileNotFoundError
    for a missing file)."""
    return score_records(path_text(path), mindn=mindn, maxdn=maxdn, threshold=threshold,
                         circular=circular, sequences=sequences, threads=threads,
                         executor=executor, regions=regions, mask_n=mask_n)
