"""What a scan is asked to do, made and checked in one place.

Every door of the scanner (`keldra scan`, the array, summary and report
functions, the cluster functions) turns what it was given into one
`ScanRequest` with `make_request` and hands it to the pipeline; the writers,
the per-input outputs, the summary and the report take it as it is. The
output is chosen from its name with `choose_output`, before anything is
opened or connected. A bad argument is a `RequestError`, one line naming
the argument as the door spells it (`--bin-size` on the command line,
`bin_size` for a function).
"""

from __future__ import annotations

import dataclasses
import os
from dataclasses import dataclass
from typing import Callable

from .formats import DEFAULT_FORMAT, FORMATS, batch_rows, format_of, unique_names
from .parameters import (DEFAULT_BIN_STAT, DEFAULT_MAXDN, DEFAULT_MINDN, DEFAULT_THRESHOLD,
                         DEFAULT_VALUE_AT, Params, check_bins, check_value_at, circular_records,
                         thread_count)
from .regions import Regions, regions_from


class RequestError(ValueError):
    """An argument a scan cannot be made of; the message is one line."""


class Spelling:
    """How a door names its arguments in messages."""

    __slots__ = ("names",)

    def __init__(self, names: dict[str, str]):
        self.names = names

    def __call__(self, name: str) -> str:
        return self.names.get(name, name)


# The command's options; the functions' keywords are their own names.
COMMAND = Spelling({"format": "--format", "output": "--output", "log10": "--log10",
                    "bin_size": "--bin-size", "bin_stat": "--bin-stat", "threads": "--threads",
                    "mindn": "--mindn", "maxdn": "--maxdn", "region": "--region",
                    "regions": "--regions", "genes": "--genes", "promoter": "--promoter",
                    "downstream": "--downstream", "track_line": "--track-line",
                    "value_at": "--value-at"})
KEYWORDS = Spelling({"region": "region"})


# Frozen, without slots: remaking a class for slots costs every scan's start-up.
@dataclass(frozen=True)
class Output:
    """The track a scan writes: its format, BGZF or not, and its values'
    form (bins of `bin_size` bases with their `bin_stat`, log10, where they
    sit: `value_at`)."""

    format: str = DEFAULT_FORMAT
    bgzf: bool = False
    bin_size: int = 1
    bin_stat: str = DEFAULT_BIN_STAT
    log10: bool = False
    genes: object = None  # gene_models.GeneModels: merged calls annotated with them
    track_line: bool = False  # a bedGraph's browser track line first (formats.track_line)
    value_at: str = DEFAULT_VALUE_AT  # parameters.VALUE_AT

    @property
    def rows(self) -> str:
        """What the batches return for it."""
        return batch_rows(self.format, self.bin_size)

    @property
    def unique_names(self) -> str:
        return unique_names(self.format, self.bgzf)

    @property
    def header_lines(self) -> bool:
        """Whether its rows are text that BED readers may take for header lines."""
        return not FORMATS[self.format].binary


def choose_output(path: str = "-", format: str | None = None, *, bin_size: int = 1,
                  bin_stat: str | None = None, log10: bool = False, track_line: bool = False,
                  value_at: str | None = None, spelling: Spelling = KEYWORDS,
                  option: str | None = None, shown: str | None = None) -> Output:
    """The output for the name `path` ("-": standard output): the format
    given, else the name's ending, else the default; BGZF for a `.gz`
    ending. `bin_stat` None: the default statistic (a statistic given
    applies to the formats that have bins); `value_at` None: the default
    placement (one given applies to the formats that place values). `option` names where the path
    came from in messages (default: the door's name for the output) and
    `shown` the text given there."""
    option = option or spelling("output")
    shown = path if shown is None else shown
    if format is not None and format not in FORMATS:
        raise RequestError(f"{spelling('format')} must be one of {', '.join(FORMATS)}, "
                           f"not {format!r}")
    chosen, bgzf = format_of(path, format)
    form = FORMATS[chosen]
    if form.binary and bgzf:
        raise RequestError(f"{option} {shown!r}: a bigWig is compressed already; "
                           "drop the '.gz'")
    if log10 and not form.log10:
        takers = " and ".join(f.name for f in FORMATS.values() if f.log10)
        raise RequestError(f"{spelling('log10')} applies to {spelling('format')} {takers} only")
    binned = bin_size != 1 and not isinstance(bin_size, bool) and isinstance(bin_size, int)
    for name, given in (("bin_size", binned), ("bin_stat", bin_stat is not None)):
        if given and not form.bins:
            takers = " and ".join(f.name for f in FORMATS.values() if f.bins)
            raise RequestError(f"{spelling(name)} applies to {spelling('format')} "
                               f"{takers} only")
    if bin_stat is None:
        bin_stat = DEFAULT_BIN_STAT
    if value_at is not None:
        try:
            check_value_at(value_at, spelling("value_at"))
        except ValueError as error:
            raise RequestError(str(error)) from None
        if not form.placed:
            takers = " and ".join(f.name for f in FORMATS.values() if f.placed)
            raise RequestError(f"{spelling('value_at')} applies to {spelling('format')} "
                               f"{takers} only")
    else:
        value_at = DEFAULT_VALUE_AT
    if track_line and chosen != "bedgraph":
        raise RequestError(f"{spelling('track_line')} applies to {spelling('format')} "
                           "bedgraph only")
    try:
        check_bins(bin_size, bin_stat, spelling("bin_size"), spelling("bin_stat"))
    except (TypeError, ValueError) as error:
        raise RequestError(str(error)) from None
    return Output(chosen, bgzf, bin_size, bin_stat, bool(log10), track_line=bool(track_line),
                  value_at=value_at)


@dataclass(frozen=True)
class ScanRequest:
    """Everything one scan is asked to do.

    params: what each batch scores and returns (see parameters.Params);
    output: the track, or None when the scan returns arrays or feeds only
    a table or a page; circular: True, False or the circular names;
    regions: the start positions to score (None: all); threads: scoring
    threads (or the cluster's); executor: where batches run (None: a local
    pool); slice_size: start positions per slice (None: chosen per record);
    strict: ambiguity codes are an error rather than N.
    """

    params: Params
    outputs: tuple[Output, ...] = ()
    circular: bool | frozenset[bytes] = False
    regions: Regions | None = None
    threads: int = 1
    executor: object = None
    slice_size: int | None = None
    strict: bool = False

    @property
    def output(self) -> Output | None:
        """The first track (a scan of one track: its only one)."""
        return self.outputs[0] if self.outputs else None

    def fresh_regions(self) -> Regions | None:
        """The regions for one run: each run marks the names it has seen."""
        return None if self.regions is None else regions_from(self.regions)

    def source(self, inputs, warn: Callable[[str], None] | None = None,
               names_per_input: bool = False, unique_names: str | None = None):
        """The (record, circular) pairs of `inputs` as this scan reads them;
        `unique_names` words the output's reason for unique names anew."""
        from .scan import RecordSource

        if unique_names is None:
            unique_names = next((o.unique_names for o in self.outputs if o.unique_names), "")
        return RecordSource(inputs, self.circular, self.params.maxdn, strict=self.strict,
                            warn=warn, header_lines=any(o.header_lines for o in self.outputs),
                            unique_names=unique_names, names_per_input=names_per_input,
                            indexed=self.regions is not None)

    def on(self, executor, threads: int | None = None) -> "ScanRequest":
        """The same request run by `executor` (a connected cluster)."""
        return dataclasses.replace(self, executor=executor,
                                   threads=executor.threads if threads is None else threads)

    def rows_of(self, kind: str, log10: bool = False) -> Params:
        """The parameter set of a few rows of format rows `kind`, as this scan
        scores them (the report's window views), values at their windows'
        starts (a view's slice has no lead: batch.Slice)."""
        return dataclasses.replace(self.params, kind=kind, log10=log10, values=False,
                                   sequences=False, summary=False, bin_size=1,
                                   bin_stat=DEFAULT_BIN_STAT, also=(),
                                   value_at=DEFAULT_VALUE_AT, bigwig=False)


def make_request(*, mindn: int = DEFAULT_MINDN, maxdn: int = DEFAULT_MAXDN,
                 threshold: float = DEFAULT_THRESHOLD, output: Output | None = None,
                 outputs: tuple[Output, ...] = (), circular=False, regions=(), region_files=(), mask_n: bool = False,
                 threads: int | None = None, executor=None, slice_size: int | None = None,
                 strict: bool = False, sequences: bool = False, values: bool = False,
                 summary: bool = False, spelling: Spelling = KEYWORDS,
                 note: Callable[[str], None] | None = None,
                 warn: Callable[[str], None] | None = None, genes=None,
                 promoter: tuple[int, int] | None = None,
                 downstream: int | None = None) -> ScanRequest:
    """The one request of a scan, checked: parameters the module rejects,
    thread counts, circular names and regions fail here, before any input
    is read. `output`: the track, or `outputs`: several tracks of one scan
    (every one from the same batches). `values`: a text track's batches also return arrays (the plot
    and the report); `summary`: they return what the records' table needs;
    `note` hears that more threads than cores were asked for, `warn` that
    the regions given hold none (nothing is then scored). `regions` (texts,
    tuples or a regions.Regions) or `region_files` given: only their start
    positions are scored; neither: every one. `genes`: a GFF3 or GTF file
    (or a gene_models.GeneModels) whose genes annotate the merged calls, with the
    `promoter` reach (UP, DOWN) and the `downstream` reach (annotate.py);
    it is opened here and read while the scan runs."""
    outputs = tuple(outputs) or ((output,) if output is not None else ())
    if genes is not None or promoter is not None or downstream is not None:
        outputs = with_genes(outputs, genes, promoter, downstream, spelling, warn)
    for name, flag in (("mask_n", mask_n), ("sequences", sequences), ("strict", strict),
                       ("values", values), ("summary", summary)):
        if not isinstance(flag, bool):
            raise TypeError(f"{name} must be a bool, not {type(flag).__name__}")
    if executor is not None and not callable(getattr(executor, "submit", None)):
        raise TypeError("executor must have a submit(function, argument) method "
                        f"(a concurrent.futures executor), not {type(executor).__name__}")
    rows, also = batch_kinds(outputs)
    log10 = any(o.log10 for o in outputs)
    value_at = track_placement(outputs, spelling)
    binned = next((o for o in outputs if o.bin_size > 1), None)
    bins = (binned.bin_size, binned.bin_stat) if binned else (1, DEFAULT_BIN_STAT)
    bigwig = any(FORMATS[o.format].writer == "bigwig" for o in outputs)
    readers = [o for o in outputs if o.rows == "values"]
    # The arrays come back beside a bigWig's blocks only for another reader.
    alone = len(readers) == 1 and FORMATS[readers[0].format].writer == "bigwig"
    try:
        params = Params(mindn, maxdn, threshold, rows, log10=log10,
                        values=values or (bigwig and not alone),
                        sequences=sequences, mask_n=bool(mask_n), summary=summary,
                        bin_size=bins[0], bin_stat=bins[1], also=also, value_at=value_at,
                        bigwig=bigwig)
    except OverflowError as error:
        if spelling is COMMAND:
            raise RequestError(f"--mindn {mindn}, --maxdn {maxdn}: {error}") from None
        raise
    except (ValueError, TypeError) as error:
        if spelling is COMMAND:
            raise RequestError(str(error)) from None
        raise
    count = thread_count(threads, None if note is None else lambda text: note("--" + text))
    chosen = None
    if isinstance(regions, Regions) or regions or region_files:
        chosen = regions_from(regions, region_files, label=spelling("region"))
        if not chosen and warn is not None:
            given = [f"{spelling('regions')} {path}" for path in region_files]
            warn(f"{', '.join(given) or spelling('region')}: no regions; "
                 "no start position is scored")
    return ScanRequest(params, outputs, circular_records(circular), chosen, count, executor,
                       slice_size, bool(strict))


def track_placement(outputs: tuple[Output, ...], spelling: Spelling) -> str:
    """Where the values of the tracks of one scan sit: one placement for
    all of them, as their batches place values once."""
    placements = {o.value_at for o in outputs if FORMATS[o.format].placed}
    if len(placements) > 1:
        raise RequestError(f"{spelling('value_at')}: the tracks of one scan place their "
                           f"values alike, not {' and '.join(sorted(placements))}")
    return placements.pop() if placements else DEFAULT_VALUE_AT


def batch_kinds(outputs: tuple[Output, ...]) -> tuple[str, tuple[str, ...]]:
    """The row kind the batches of `outputs` return and the kinds they also
    format: arrays first when a track is made of values (bigWig, bins), so
    their scores are the ones log10 applies to; no track: arrays."""
    kinds: list[str] = []
    for output in outputs:
        if output.rows not in kinds:
            kinds.append(output.rows)
    if not kinds:
        return "values", ()
    if "values" in kinds:
        kinds.remove("values")
        return "values", tuple(kinds)
    return kinds[0], tuple(kinds[1:])


DEFAULT_PROMOTER = (1000, 100)
DEFAULT_DOWNSTREAM = 1000


def with_genes(outputs: tuple[Output, ...], genes, promoter, downstream, spelling: Spelling,
               warn) -> tuple[Output, ...]:
    """The outputs, those of merged calls with the gene models, opened
    (gene_models.GeneInputError when the file cannot be read)."""
    if genes is None:
        given = "promoter" if promoter is not None else "downstream"
        raise RequestError(f"{spelling(given)} applies with {spelling('genes')} only")
    takers = [f.name for f in FORMATS.values() if f.calls]
    if not any(FORMATS[output.format].calls for output in outputs):
        raise RequestError(f"{spelling('genes')} annotates merged calls: it applies to "
                           f"{spelling('format')} {' and '.join(takers)} only")
    if promoter is None:
        promoter = DEFAULT_PROMOTER
    if downstream is None:
        downstream = DEFAULT_DOWNSTREAM
    reach = tuple(promoter) if isinstance(promoter, (tuple, list)) else ()
    if (len(reach) != 2 or not all(isinstance(v, int) and not isinstance(v, bool) and v >= 0
                                   for v in reach) or sum(reach) < 1):
        raise RequestError(f"{spelling('promoter')} must be two whole numbers of bases, "
                           f"upstream and downstream of the TSS, not both 0 (got {promoter!r})")
    if isinstance(downstream, bool) or not isinstance(downstream, int) or downstream < 0:
        raise RequestError(f"{spelling('downstream')} must be a whole number of bases "
                           f"(got {downstream!r})")
    from .gene_models import GeneModels

    if not isinstance(genes, GeneModels):
        genes = GeneModels(genes, f"{spelling('genes')} {os.fspath(genes)}", reach, downstream,
                           warn)
        if spelling is COMMAND:
            genes.prefetch()  # read while the command sets the scan up
    return tuple(dataclasses.replace(output, genes=genes) if FORMATS[output.format].calls
                 else output for output in outputs)


def path_or_inputs(inputs) -> list:
    """The inputs as a list (one path given alone is a list of one)."""
    return [inputs] if isinstance(inputs, (str, os.PathLike)) else list(inputs)
