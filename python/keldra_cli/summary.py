"""The summary table of a scan: one row per record and the totals, as TSV
or JSON (`keldra scan --summary FILE.tsv|FILE.json`, or `scan_summary`
from Python).

The native batches give, per slice, the bases its windows cover, its best
window and the few intervals of its windows' union that can meet another
slice's (tracks/summary.hpp); the slices of a record are joined here, a
handful of intervals per slice and nothing per row, so the table is exact
whatever the batching: a base is covered when any reported window holds
it, on a circular record after folding the windows that run past the
origin onto the record's beginning. Calls are counted as `-f regions`
merges them, a call across a ring's origin once.

The percentiles are of the scores of every start position scored
(`positions`), by NumPy's default (linear) rule. The scan finds a
position's score exactly only when it reaches the threshold, so the
positions not reported (and those --mask-n leaves out) count as below
every reported score, and a percentile that needs one of them is None
(NA). The slices give their scores counted by value (few distinct
values), merged here per record and per input: exact, with no second pass.

With gene models (--genes) the table also gets the enrichment of the
calls in each feature class and their profile around TSSs
(enrichment.py), from each record's merged calls and scanned start
positions, computed where the models are held (the annotator's process).
"""

from __future__ import annotations

import json
import math
import os
import time
from collections import Counter
from dataclasses import dataclass, field
from typing import Iterable

from .parameters import DEFAULT_MAXDN, DEFAULT_MINDN, DEFAULT_THRESHOLD
from .regions import join_intervals

SUFFIXES = (".tsv", ".json")
# The columns of the TSV and the keys of a JSON record, in order.
# New columns go at the end, so that scripts reading by position keep working.
PERCENTILES = (("p50", 50), ("p90", 90), ("p99", 99), ("p99.9", 99.9))
COLUMNS = ("record", "length", "circular", "positions", "windows", "covered", "best_score",
           "best_start", "best_end", "n", "ambiguous", "ambiguity", "seconds", "input",
           "calls", *(name for name, _ in PERCENTILES))
# The input column of the totals row: every input.
ALL_INPUTS = "*"
# Score counts merged by value once they hold this many (16 bytes each).
MERGE_AT = 1 << 20
# The totals row of the TSV is named so (as samtools idxstats names its own).
TOTALS_NAME = b"*"
MISSING = "NA"
# The enrichment's tables in the TSV, after the records' (a blank line apart).
ENRICHMENT_COLUMNS = ("feature_class", "calls", "called_bases", "scanned_bases", "share",
                      "observed_expected", "p_value")
PROFILE_COLUMNS = ("tss_from", "tss_to", "called_bases", "scanned_bases", "called_fraction",
                   "observed_expected")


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
    input: str | None = None  # the input file ("-": standard input); None: given in Python
    calls: int = 0  # merged calls, as -f regions writes them (one across a ring's origin)
    percentiles: dict[str, float | None] = field(default_factory=dict)
    # Joining the slices: the furthest window end so far, and on a circular
    # record the intervals that may fold onto its beginning.
    _reach: int = field(default=0, repr=False, compare=False)
    _ring: list = field(default_factory=list, repr=False, compare=False)
    scores: "ScoreCounts" = field(default_factory=lambda: ScoreCounts(), repr=False,
                                  compare=False)

    def name(self) -> str:
        """The record name as text (bytes that are not UTF-8 as \\xNN)."""
        return self.record.decode("utf-8", "backslashreplace")

    def add(self, rows: int, digest) -> None:
        best, head, ring = digest.best_score, digest.head, digest.ring
        # The earlier slices' union reaches from before this slice's first
        # start position to _reach without a gap, so it overlaps this slice's
        # union exactly where that union lies before _reach, and an interval
        # starting at or before _reach joins its last call.
        reach = self._reach
        overlap = joins = 0
        for at in range(0, len(head), 2):
            start, end = head[at], head[at + 1]
            if start < reach:
                overlap += min(end, reach) - start
            if reach and start <= reach:
                joins += 1
        self.covered += digest.covered - overlap
        self.calls += digest.intervals - joins
        max_end, best_start, best_end = digest.max_end, digest.best_start, digest.best_end
        self._reach = max(reach, max_end)
        if best is not None and (self.best_score is None or best > self.best_score):
            self.best_score, self.best_start, self.best_end = best, best_start, best_end
        self._ring.extend(zip(ring[0::2], ring[1::2]))
        self.windows += rows
        self.seconds += digest.seconds
        self.scores.add(digest.score_values, digest.score_counts)

    def finish(self) -> None:
        """Fold what runs past a circular record's origin onto its start;
        the percentiles."""
        if self._ring:
            joined = join_intervals(self._ring)
            self.covered += _folded(joined, self.length) - sum(e - s for s, e in joined)
            # The last call takes in the first ones its end reaches past the
            # origin (tracks/calls.hpp close_ring); taking every other one, it
            # is the whole ring.
            taken = sum(1 for start, _ in joined if start + self.length <= self._reach)
            self.calls -= min(taken, max(0, self.calls - 1))
        self._ring = []
        self.percentiles = self.scores.percentiles(self.positions)

    def values(self) -> dict:
        return {"record": self.name(), "length": self.length, "circular": self.circular,
                "positions": self.positions, "windows": self.windows, "covered": self.covered,
                "best_score": self.best_score, "best_start": self.best_start,
                "best_end": self.best_end, "n": self.n, "ambiguous": self.ambiguous,
                "ambiguity": dict(self.ambiguity), "seconds": round(self.seconds, 6),
                "input": self.input, "calls": self.calls, **self.percentiles}


class ScoreCounts:
    """Scores counted by value: the slices' (values, counts) bytes, float64
    and uint64, increasing, kept as they come; exact order statistics of all
    of them, read natively (_tracks.scores_at merges the runs).
    Past MERGE_AT values they are merged by value (NumPy, imported only
    then: a scan of fewer reported windows need not load it)."""

    __slots__ = ("parts", "size")
    # The last percentiles taken, by what they were taken of.
    _last: tuple = (None, None)

    def __init__(self):
        self.parts: list[tuple[bytes, bytes]] = []
        self.size = 0  # values held

    def add(self, values: bytes, counts: bytes) -> None:
        if values:
            self.parts.append((values, counts))
            self.size += len(values) // 8
            if self.size >= MERGE_AT:
                self._merge()

    def add_counts(self, other: "ScoreCounts") -> None:
        for values, counts in other.parts:
            self.add(values, counts)

    def _merge(self) -> None:
        import numpy as np

        values = np.concatenate([np.frombuffer(v, np.float64) for v, _ in self.parts])
        counts = np.concatenate([np.frombuffer(c, np.uint64) for _, c in self.parts])
        order = np.argsort(values, kind="stable")
        values, counts = values[order], counts[order]
        first = np.flatnonzero(np.r_[True, values[1:] != values[:-1]])
        self.parts = [(values[first].tobytes(), np.add.reduceat(counts, first).tobytes())]
        self.size = len(first)

    def percentiles(self, population: int) -> dict[str, float | None]:
        """PERCENTILES of `population` scores of which these are the highest
        (the others below all of them, unknown), as np.percentile gives them."""
        reported = sum(sum(memoryview(c).cast("Q")) for _, c in self.parts)
        unknown = population - reported
        # np.percentile's linear rule, step by step, for the same float: the
        # two order statistics about (n - 1) q and the weight between them.
        wanted = {}
        for name, percent in PERCENTILES:
            h = (population - 1) * (percent / 100)
            low = min(math.floor(h), population - 1)
            if population > 0 and low >= unknown:
                wanted[name] = (low, min(low + 1, population - 1), h - low)
        out: dict[str, float | None] = dict.fromkeys(name for name, _ in PERCENTILES)
        if not wanted:
            return out
        held = tuple(v for v, _ in self.parts)
        last, known = ScoreCounts._last
        if last is not None and last[0] == population and len(last[1]) == len(held) \
                and all(x is y for x, y in zip(last[1], held)):
            return dict(known)  # the same scores: a record alone in its input
        from . import _tracks

        ranks = [rank - unknown for low, high, _ in wanted.values() for rank in (low, high)]
        got = iter(_tracks.scores_at(self.parts, ranks))
        for name, (_, _, t) in wanted.items():
            a, b = next(got), next(got)
            out[name] = b - (b - a) * (1 - t) if t >= 0.5 else a + (b - a) * t
        ScoreCounts._last = ((population, held), dict(out))
        return out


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
    """The totals of the records of one input, or (input ALL_INPUTS) of all."""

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
    seconds: float = 0.0  # of all: the scan's wall time; of an input: its records' seconds
    input: str | None = ALL_INPUTS
    calls: int = 0
    percentiles: dict[str, float | None] = field(default_factory=dict)

    def values(self) -> dict:
        out = {key: getattr(self, key) for key in Totals.__slots__ if key != "percentiles"}
        return {**out, **self.percentiles}


def _totals(rows: list[RecordSummary], scores: "ScoreCounts", **fields) -> Totals:
    totals = Totals(**fields)
    codes: Counter = Counter()
    for row in rows:
        totals.records += 1
        totals.circular += row.circular
        totals.length += row.length
        totals.positions += row.positions
        totals.windows += row.windows
        totals.covered += row.covered
        totals.calls += row.calls
        totals.n += row.n
        totals.ambiguous += row.ambiguous
        codes.update(row.ambiguity)
        if row.best_score is not None and (totals.best_score is None
                                           or row.best_score > totals.best_score):
            totals.best_score, totals.best_record = row.best_score, row.name()
    totals.ambiguity = dict(sorted(codes.items()))
    totals.percentiles = scores.percentiles(totals.positions)
    return totals


def input_label(item) -> str | None:
    """An input as the table names it: its path as given ("-": standard
    input); None for a (name, sequence) pair."""
    return os.fsdecode(item) if isinstance(item, (str, bytes, os.PathLike)) else None


class SummaryTable:
    """A scan writer (scan.Writer) that keeps one RecordSummary per record;
    the scan's Params need summary=True. `rows`, `totals` and `inputs`
    (a Totals per input that has a row, in input order) are complete once
    closed. name_inputs() gives the records' input column its names.
    With `genes` (gene_models.GeneModels; the scan's batches then give
    merged calls) `enrichment` is the enrichment.enrichment_of the
    records' calls once closed."""

    def __init__(self, inputs=(), genes=None):
        self.started = time.perf_counter()
        self.rows: list[RecordSummary] = []
        self.totals = Totals()
        self.inputs: list[Totals] = []
        self._labels: list[str | None] = []
        self._numbers: list[int] = []  # per row, its input's number
        # The scores of the records done, of all and per input's number.
        self._scores = ScoreCounts()
        self._input_scores: dict[int, ScoreCounts] = {}
        self.name_inputs(inputs)
        self.genes = genes
        # With genes, per row: its scanned start ranges and its calls' packed
        # pieces, then (once it closes) those calls as GFF3 rows.
        self._scanned: list[list] = []
        self._calls: list = []
        self._records: list | None = None  # once closed, until the enrichment is made
        self._enrichment = None

    def name_inputs(self, inputs) -> None:
        """The scan's inputs, as given to it (paths and (name, sequence) pairs)."""
        if isinstance(inputs, (str, os.PathLike)):
            inputs = [inputs]
        self._labels = [input_label(item) for item in inputs]

    def _label(self, number: int) -> str | None:
        return self._labels[number] if number < len(self._labels) else None

    def write(self, step) -> None:
        calls = step.result.calls if self.genes is not None else ()
        for at, (piece, rows, digest) in enumerate(zip(step.batch.slices, step.result.rows,
                                                       step.result.summaries)):
            if piece.opens:
                info = step.records[piece.record]
                self.rows.append(RecordSummary(
                    info.name, info.length, info.circular, info.scanned, n=info.n,
                    ambiguous=sum(info.ambiguity.values()), ambiguity=dict(info.ambiguity),
                    input=self._label(info.input)))
                self._numbers.append(info.input)
                if self.genes is not None:
                    self._scanned.append([])
                    self._calls.append([])
            row = self.rows[-1]
            row.add(rows, digest)
            if self.genes is not None:
                self._add_calls(piece, calls[at])
            if piece.closes:
                row.finish()
                self._scores.add_counts(row.scores)
                number = self._numbers[-1]
                self._input_scores.setdefault(number, ScoreCounts()).add_counts(row.scores)
                row.scores = ScoreCounts()  # its percentiles are taken

    def _add_calls(self, piece, calls: bytes) -> None:
        """A slice's scanned start positions and calls; a record's calls
        joined once it closes (a ring's last may run across its origin)."""
        if piece.first < piece.last:
            self._scanned[-1].append((piece.first, piece.last))
        self._calls[-1].append(calls)
        if piece.closes:
            from . import _tracks

            text, _ = _tracks.join_calls("gff3", piece.name, piece.length, piece.circular,
                                         self._calls[-1], True)
            self._calls[-1] = text

    def close(self) -> None:
        self.totals = _totals(self.rows, self._scores,
                              seconds=round(time.perf_counter() - self.started, 6))
        self.inputs = []
        for number in dict.fromkeys(self._numbers):
            rows = [row for row, n in zip(self.rows, self._numbers) if n == number]
            seconds = round(sum(row.seconds for row in rows), 6)
            self.inputs.append(_totals(rows, self._input_scores.get(number, ScoreCounts()),
                                       seconds=seconds, input=self._label(number)))
        if self.genes is not None:
            self._records = [(row.record, row.length, row.circular, scanned, calls)
                             for row, scanned, calls in zip(self.rows, self._scanned,
                                                            self._calls)]
            self._scanned, self._calls = [], []

    @property
    def enrichment(self) -> dict | None:
        """enrichment.enrichment_of the calls (None without gene models),
        made when first asked for: a scan that writes no table needs none."""
        if self._enrichment is None and self._records is not None:
            self._enrichment = self.genes.ask("enrichment", self._records)()
            self._records = None
        return self._enrichment

    def json_bytes(self) -> bytes:
        document = {"records": [row.values() for row in self.rows],
                    "totals": self.totals.values(),
                    "inputs": [totals.values() for totals in self.inputs]}
        if self.enrichment is not None:
            document["enrichment"] = self.enrichment
        return (json.dumps(document, indent=1, allow_nan=False) + "\n").encode("utf-8")

    def tsv_bytes(self) -> bytes:
        lines = [b"\t".join(name.encode("ascii") for name in COLUMNS)]
        # With several inputs each one's records end with a totals row of its own.
        several = len(self.inputs) > 1
        ends = {}
        if several:
            last = {n: at for at, n in enumerate(self._numbers)}
            ends = {at: totals for at, totals in zip(sorted(last.values()), self.inputs)}
        for at, row in enumerate(self.rows):
            lines.append(_line(row.record, (
                row.length, row.circular, row.positions, row.windows, row.covered,
                row.best_score, row.best_start, row.best_end, row.n, row.ambiguous,
                row.ambiguity, round(row.seconds, 6), row.input, row.calls,
                *(row.percentiles.get(name) for name, _ in PERCENTILES))))
            if at in ends:
                lines.append(_totals_line(ends[at]))
        lines.append(_totals_line(self.totals))
        enrichment = self.enrichment
        if enrichment is not None:
            lines += [b"", b"\t".join(name.encode("ascii") for name in ENRICHMENT_COLUMNS)]
            lines += [_line(row["feature_class"].encode("ascii"),
                            tuple(row[key] for key in ENRICHMENT_COLUMNS[1:]))
                      for row in enrichment["classes"]]
            lines += [b"", b"\t".join(name.encode("ascii") for name in PROFILE_COLUMNS)]
            lines += [_line(str(row["from"]).encode("ascii"),
                            (row["to"], row["called_bases"], row["scanned_bases"],
                             row["called_fraction"], row["observed_expected"]))
                      for row in enrichment["tss_profile"]["bins"]]
        return b"\n".join(lines) + b"\n"

    def data(self, path: str) -> bytes:
        """The table in the format of `path`'s ending (see table_format)."""
        return self.json_bytes() if table_format(path) == ".json" else self.tsv_bytes()


def _totals_line(t: Totals) -> bytes:
    return _line(TOTALS_NAME, (
        t.length, None, t.positions, t.windows, t.covered, t.best_score, None, None, t.n,
        t.ambiguous, t.ambiguity, t.seconds, t.input, t.calls,
        *(t.percentiles.get(name) for name, _ in PERCENTILES)))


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
    if isinstance(value, str):  # an input's path, as it is (tabs and newlines escaped)
        return os.fsencode(value).replace(b"\\", b"\\\\").replace(b"\t", b"\\t") \
            .replace(b"\n", b"\\n")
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
                 executor=None, regions=(), mask_n: bool = False, genes=None,
                 promoter: tuple[int, int] | None = None,
                 downstream: int | None = None) -> SummaryTable:
    """Scan as keldra_cli.arrays.score_records does (same arguments) and
    return the closed SummaryTable: `.rows` (RecordSummary per record),
    `.totals`, and `.tsv_bytes()` / `.json_bytes()` as --summary writes
    them. With `genes` (a GFF3 or GTF path, with `promoter` and
    `downstream`, as calls_frame takes them) also `.enrichment`."""
    from .request import choose_output, make_request
    from .scan import run

    calls = choose_output(format="regions") if genes is not None else None
    request = make_request(mindn=mindn, maxdn=maxdn, threshold=threshold, circular=circular,
                           threads=threads, executor=executor, regions=regions, mask_n=mask_n,
                           summary=True, output=calls, genes=genes, promoter=promoter,
                           downstream=downstream)
    table = SummaryTable(inputs, genes=models_of(request))
    run(request.source(inputs), request, [table])
    return table


def models_of(request):
    """The gene models of a scan request's merged calls, or None."""
    return next((output.genes for output in request.outputs
                 if getattr(output, "genes", None) is not None), None)
