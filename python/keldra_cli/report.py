"""The HTML report of a scan (`keldra scan --report FILE.html`, or
`write_report` from Python): one self-contained page that works offline.

It holds a genome-wide view of each record (its reported windows in bins,
the log10 of the highest and of the mean kdscore per bin; a strip, or a
ring for a circular record), the top calls with their best window, each
with a genome-browser view (igv.js, embedded from the igv-notebook
package) of its neighbourhood: the bases, the score track and the windows;
and the records' table. The page's size is bounded whatever the input:
OVERVIEWS records get a view of at most BINS bins, the table lists at most
RECORD_ROWS records, and the views hold VIEW_POSITIONS start positions
together (NEIGHBOURHOOD either side of a best window at most).

The top calls are the merged calls (as -f regions merges windows) that the
POOL * top highest windows make: exact for any batching, and the scan's
own calls when no more windows than that are reported.

The report is a scan writer (scan.Writer): the bins and the calls per
record are made per slice from the batch's arrays with NumPy, the highest
windows are kept as arrays, and when a record ends the bases around its
kept windows are kept too, so that the best windows' neighbourhoods are
scored again at the end by the same native batch call as the scan (their
rows are the scan's, byte for byte).
"""

from __future__ import annotations

import base64
import datetime
import gzip
import html
import itertools
import json
import os
from dataclasses import dataclass, field
from importlib.util import find_spec
from pathlib import Path
from typing import Iterable

import numpy

from .batch import Batch, Slice, reach, run_batch
from .parameters import (DEFAULT_MAXDN, DEFAULT_MINDN, DEFAULT_REPORT_TOP, DEFAULT_THRESHOLD,
                         MAX_REPORT_TOP,
                         Params)
from .report_page import CODE, PAGE

# A genome-wide view: at most BINS bins for at most OVERVIEWS records (the
# longest ones), so that many contigs do not make the page large.
BINS = 1500
OVERVIEWS = 24
# Start positions either side of a best window that its browser view holds,
# fewer when many calls share VIEW_POSITIONS (about 27 bytes of page each).
NEIGHBOURHOOD = 300
VIEW_POSITIONS = 100_000
# The calls are made of the POOL * top highest windows.
POOL = 10
# Records listed in the page's table (those drawn or holding a call first),
# and the page's bytes they may take: the table and its download.
RECORD_ROWS = 5000
RECORD_BYTES = 1_500_000
# A description is shown to this many characters.
DESCRIPTION = 100
# The table is folded away above this many records.
OPEN_ROWS = 30
INSTALL_HINT = ("--report needs igv-notebook, whose igv.js the page embeds: "
                "pip install igv-notebook (or '.[report]' from keldra's source tree)")
SUFFIXES = (".html", ".htm")


class ReportUnavailable(Exception):
    """The report cannot be made here (igv-notebook is missing)."""


def igv_script() -> tuple[str, str]:
    """The text of igv.js as igv-notebook ships it, and its version (found
    without importing the package, which needs a notebook kernel)."""
    spec = find_spec("igv_notebook")
    if spec is None or not spec.submodule_search_locations:
        raise ReportUnavailable(INSTALL_HINT)
    for folder in map(Path, spec.submodule_search_locations):
        for name in ("igv.iife.js", "igv.min.js"):
            path = folder / "js" / name
            if path.is_file():
                stamp = folder / "VERSION_IGV"
                version = stamp.read_text().strip() if stamp.is_file() else "unknown"
                return path.read_text(encoding="utf-8"), version
    raise ReportUnavailable(f"{INSTALL_HINT}: the installed one has no igv.js")


def check_name(path: str) -> None:
    if not os.fspath(path).lower().endswith(SUFFIXES):
        raise ValueError(f"{os.fspath(path)}: the name must end in .html")


@dataclass(slots=True)
class _Overview:
    index: int
    name: bytes
    length: int
    circular: bool
    positions: int
    peak: numpy.ndarray   # per bin the highest score as the batches give it (-inf: none)
    total: numpy.ndarray  # per bin the sum of kdscore
    count: numpy.ndarray  # per bin the windows


@dataclass(slots=True)
class _Record:
    """What the page keeps of a record: the merged calls of its reported
    windows counted as they come, and the bases around its kept windows."""

    name: bytes
    length: int
    circular: bool
    positions: int
    calls: int = 0
    reach: int = -1  # the furthest window end so far
    last: int = -1  # the start of its last call
    heads: list = field(default_factory=list)  # call starts a ring's last call may reach
    excerpts: list = field(default_factory=list)  # (first, bases) at unwrapped positions


class SequenceTap:
    """The (record, circular) pairs of a source, passed on unchanged; the
    sequences of the records whose batches are still out are kept (by
    reference) for the report to read their windows' neighbourhoods, and
    every record's header description."""

    def __init__(self, source):
        self.source = source
        self.sequences: dict[int, bytes] = {}
        self.descriptions: dict[int, bytes] = {}

    def __iter__(self):
        for index, (record, circular) in enumerate(self.source):
            self.sequences[index] = record.sequence
            description = getattr(record, "description", b"")
            if description:
                self.descriptions[index] = description
            yield record, circular

    def release(self, index: int) -> bytes:
        """The sequence of record `index`, forgotten here with every one before it."""
        sequence = self.sequences.get(index, b"")
        for old in [i for i in self.sequences if i <= index]:
            del self.sequences[old]
        return sequence


def _empty_windows():
    return (numpy.empty(0, numpy.int64),) * 3 + (numpy.empty(0, numpy.float64),)


class Report:
    """A scan writer that collects the page; the scan's request (a
    request.ScanRequest) needs values=True (the arrays, with plain kdscore)
    and summary=True. The window views are scored as that request asks."""

    def __init__(self, request, tap: SequenceTap, top: int = DEFAULT_REPORT_TOP):
        from .summary import SummaryTable, models_of

        params = request.params
        self.request = request
        self.params = params
        self.view_params: dict[tuple[str, bool], Params] = {}
        self.tap = tap
        self.top = top
        self.pool = POOL * top
        self.neighbourhood = max(1, min(NEIGHBOURHOOD, VIEW_POSITIONS // (2 * top)))
        self.genes = models_of(request)  # gene_models.GeneModels, or None
        self.table = SummaryTable(genes=self.genes)
        self.extra = reach(params.mindn, params.maxdn)
        self.overviews: list[_Overview] = []
        self.current: _Overview | None = None
        self.records: dict[int, _Record] = {}
        # The highest windows so far (record index, start, end, score), at
        # least the pool's; `cut`: once the pool is full, a window must
        # score above it to enter (an equal one comes later in the input).
        self.best = _empty_windows()
        self.cut: float | None = None
        self.level = 0  # the calls are made of this many of the highest windows
        # The values kind with log10 hands over log10 scores (same order).
        self.logged = params.kind == "values" and params.log10

    # The scan's side: every Step in input order.
    def write(self, step) -> None:
        self.table.write(step)
        for piece, record, _, values in step.slices():
            if piece.opens:
                self._open(record)
            if values is not None and len(values.start):
                self._add(record.index, values)
            if piece.closes:
                self._close(piece)

    def close(self) -> None:
        self.table.close()

    def _open(self, record) -> None:
        bins = max(1, min(BINS, record.positions))
        self.current = _Overview(record.index, record.name, record.length, record.circular,
                                 record.positions, numpy.full(bins, -numpy.inf),
                                 numpy.zeros(bins), numpy.zeros(bins, numpy.int64))
        self.records[record.index] = _Record(record.name, record.length, record.circular,
                                             record.positions)

    def _add(self, index: int, values) -> None:
        view = self.current
        starts, scores = values.start, values.score
        # Starts increase: each bin's windows are one run of the slice, found
        # by searching for the bins' first positions, ceil(k * positions / bins).
        count, positions = len(view.peak), max(1, view.positions)
        low, high = int(starts[0]) * count // positions, int(starts[-1]) * count // positions
        bins = numpy.arange(low, high + 1)
        firsts = numpy.searchsorted(starts, (bins * positions + count - 1) // count)
        sizes = numpy.diff(numpy.append(firsts, len(starts)))
        bins, firsts, sizes = bins[sizes > 0], firsts[sizes > 0], sizes[sizes > 0]
        linear = 10.0 ** scores if self.logged else scores
        numpy.maximum.at(view.peak, bins, numpy.maximum.reduceat(scores, firsts))
        numpy.add.at(view.total, bins, numpy.add.reduceat(linear, firsts))
        numpy.add.at(view.count, bins, sizes)
        ends = values.end
        # Windows of no length (no length qualified) are no window to show or merge.
        real = ends > starts
        if not real.all():
            starts, ends, scores = starts[real], ends[real], scores[real]
        if not len(starts):
            return
        self._count_calls(self.records[index], starts, ends)
        if self.cut is not None:
            keep = scores > self.cut
            starts, ends, scores = starts[keep], ends[keep], scores[keep]
        if len(scores) > self.pool:
            keep = scores >= numpy.partition(scores, len(scores) - self.pool)[-self.pool]
            starts, ends, scores = starts[keep], ends[keep], scores[keep]
        records, best_starts, best_ends, best_scores = self.best
        self.best = (numpy.concatenate((records, numpy.full(len(starts), index, numpy.int64))),
                     numpy.concatenate((best_starts, starts)),
                     numpy.concatenate((best_ends, ends)),
                     numpy.concatenate((best_scores, scores)))
        if len(self.best[0]) > 2 * self.pool:
            self._compact()

    def _count_calls(self, record: _Record, starts, ends) -> None:
        """A new call begins at a window that starts past every earlier
        window's end (touching ones merge, as bedtools merge has them)."""
        furthest = numpy.maximum.accumulate(ends)
        before = numpy.concatenate(([record.reach], furthest[:-1]))
        heads = starts[starts > before]
        if len(heads):
            record.calls += len(heads)
            record.last = int(heads[-1])
            if record.circular:  # the last call may run past the origin onto these
                record.heads += heads[heads <= self.extra + 1].tolist()
        record.reach = max(record.reach, int(furthest[-1]))

    def _compact(self) -> None:
        """Keep the pool's windows: highest score first, of equal ones the
        first in the input."""
        records, starts, ends, scores = self.best
        order = numpy.lexsort((starts, records, -scores))[:self.pool]
        self.best = (records[order], starts[order], ends[order], scores[order])
        if len(order) == self.pool:
            self.cut = float(scores[order[-1]])
            held = set(numpy.unique(self.best[0]).tolist())
            for index, record in self.records.items():
                if record.excerpts and index not in held:
                    record.excerpts = []

    def _close(self, piece) -> None:
        view = self.current
        if view is not None:
            self.overviews.append(view)
            if len(self.overviews) > OVERVIEWS:
                self.overviews.remove(min(self.overviews, key=lambda v: (v.length, -v.index)))
        sequence = self.tap.release(piece.record)
        record = self.records.get(piece.record)
        if record is None:
            return
        if record.circular and record.calls > 1:
            over = record.reach - record.length
            record.calls -= sum(1 for head in record.heads if head <= over and head < record.last)
        record.heads = []
        records, starts, _, scores = self.best
        mine = records == piece.record
        if self.cut is not None:  # the pool's last window scores the cut itself
            mine &= scores >= self.cut
        if mine.any():
            record.excerpts = self._excerpts(record, sequence, starts[mine])

    def _excerpts(self, record: _Record, sequence: bytes, starts) -> list:
        """The bases the views of windows starting at `starts` read, in as
        few pieces as their ranges make."""
        starts = numpy.sort(starts)
        firsts = numpy.maximum(0, starts - self.neighbourhood)
        lasts = starts + self.neighbourhood + self.extra + 1
        if not record.circular:
            lasts = numpy.minimum(lasts, record.length)
        furthest = numpy.maximum.accumulate(lasts)
        breaks = numpy.flatnonzero(firsts[1:] > furthest[:-1]) + 1
        pieces = []
        for a, b in zip(numpy.concatenate(([0], breaks)).tolist(),
                        numpy.concatenate((breaks - 1, [len(starts) - 1])).tolist()):
            first, last = int(firsts[a]), int(furthest[b])
            pieces.append((first, _ring_bases(sequence, first, last)))
        return pieces

    def _bases(self, index: int, first: int, last: int) -> bytes:
        """Bases first .. last - 1 of record `index` (past a ring's end: its start)."""
        for at, bases in self.records[index].excerpts:
            if at <= first and last <= at + len(bases):
                return bases[first - at:last - at]
        raise AssertionError(f"no bases kept for {first}..{last} of record {index}")

    def _rows(self, index: int, kind: str, first: int, last: int, log10: bool = False) -> bytes:
        params = self.view_params.get((kind, log10))
        if params is None:
            params = self.view_params[(kind, log10)] = self.request.rows_of(kind, log10)
        record = self.records[index]
        bases = self._bases(index, first, last + self.extra) if last > first else b""
        piece = Slice(index, record.name, record.length, record.circular, first, last, bases)
        return run_batch(Batch(params, (piece,))).text

    # The calls.
    def calls(self) -> list[dict]:
        """The top calls, highest best window first (of equal ones the first
        in the input): record, start, end (end past a ring's length where
        the call crosses the origin), windows (those of the level in it),
        and its best window's start, end and score."""
        if len(self.best[0]) > self.pool:
            self._compact()
        records, starts, ends, scores = self.best
        order = numpy.lexsort((starts, records, -scores))
        self.best = records, starts, ends, scores = (records[order], starts[order], ends[order],
                                                     scores[order])
        self.level = self._level()
        records, starts, ends, scores = (a[:self.level] for a in self.best)
        order = numpy.lexsort((starts, records))
        records, starts, ends, scores = (records[order].tolist(), starts[order].tolist(),
                                         ends[order].tolist(), scores[order].tolist())
        found, at = [], 0
        while at < len(records):
            index, stop = records[at], at
            while stop < len(records) and records[stop] == index:
                stop += 1
            found += self._merged(index, starts[at:stop], ends[at:stop], scores[at:stop])
            at = stop
        found.sort(key=lambda c: (-c["score"], c["index"], c["best_start"]))
        return found[:self.top]

    def _level(self) -> int:
        """How many of the highest windows the calls are made of: the fewest
        that make `top` calls, else those that make the most; their lowest
        score is a threshold (no window left out scores as much)."""
        records, starts, ends, scores = (a.tolist() for a in self.best)
        merging = _Merging(self.records)
        most, chosen = 0, len(scores)
        for at, (index, start, end) in enumerate(zip(records, starts, ends)):
            merging.add(index, start, end)
            last = at + 1 == len(scores)
            if (scores[at + 1] < scores[at]) if not last else self.cut is None:
                if merging.count >= self.top:
                    return at + 1
                if merging.count > most:
                    most, chosen = merging.count, at + 1
        return chosen

    def _merged(self, index: int, starts, ends, scores) -> list[dict]:
        calls = []
        for start, end, score in zip(starts, ends, scores):
            if calls and start <= calls[-1]["end"]:
                call = calls[-1]
                call["end"] = max(call["end"], end)
                call["windows"] += 1
                if score > call["score"]:
                    call.update(score=score, best_start=start, best_end=end)
            else:
                calls.append({"index": index, "start": start, "end": end, "windows": 1,
                              "score": score, "best_start": start, "best_end": end})
        record = self.records[index]
        length = record.length
        # A ring's last call may run past the origin into its first ones.
        while record.circular and len(calls) > 1 and calls[-1]["end"] - length >= \
                calls[0]["start"]:
            head, call = calls.pop(0), calls[-1]
            call["end"] = max(call["end"], head["end"] + length)
            call["windows"] += head["windows"]
            if head["score"] >= call["score"]:  # of equal ones the first in the record
                call.update(score=head["score"], best_start=head["best_start"],
                            best_end=head["best_end"])
        if record.circular and calls and calls[-1]["end"] - calls[-1]["start"] >= length:
            calls[-1].update(start=0, end=length)
        return calls

    def _view(self, call: dict) -> dict:
        """The call's best window's TSV row and the data of its browser view."""
        index, start = call["index"], call["best_start"]
        record = self.records[index]
        row = self._rows(index, "tsv", start, start + 1)
        # The name first, as bytes; the other columns are ASCII.
        fields = [field.decode("ascii") for field in row.rstrip(b"\n").split(b"\t")[1:]]
        first = max(0, start - self.neighbourhood)
        last = min(record.positions, start + self.neighbourhood)
        bedgraph = self._rows(index, "bedgraph", first, last, log10=True)
        bed = self._rows(index, "bed", first, last)
        end = min(record.length, last + self.extra)
        chrom = _chrom(record.name)
        fasta = (f">{chrom}:{first + 1}-{end} @len={record.length}\n").encode() + \
            self._bases(index, first, end) + b"\n"
        if chrom.encode() != record.name:  # rows name the record; the view its alias
            bedgraph = _renamed(bedgraph, record.name, chrom)
            bed = _renamed(bed, record.name, chrom)
        window_end = int(fields[1])
        call_start, call_end = call["start"], call["end"]
        if start < call_start:  # the best window lies past the origin of a ring's call
            call_start, call_end = call_start - record.length, call_end - record.length
        call_start, call_end = max(first, call_start), min(end, call_end)
        shown_start = max(first, min(call_start, start) - 20)
        shown_end = min(end, max(call_end, window_end) + 20)
        return {"start": int(fields[0]), "end": window_end, "kdscore": fields[2],
                "sequence": fields[3], "conformation": fields[4], "chrom": chrom,
                "call": [call_start, call_end], "range": [first, end],
                "locus": f"{chrom}:{shown_start + 1}-{shown_end}",
                "fasta": _data_uri(fasta), "bedgraph": _data_uri(bedgraph),
                "bed": _data_uri(bed)}

    # The page.
    def top_rows(self) -> list[tuple[dict, dict]]:
        """The top calls, each with its best window's row and view."""
        return [({**call, "record": _text(self.records[call["index"]].name)}, self._view(call))
                for call in self.calls()]

    def _description(self, index: int) -> str:
        text = _text(self.tap.descriptions.get(index, b""))
        return text if len(text) <= DESCRIPTION else text[:DESCRIPTION - 1] + "\u2026"

    def page(self, made: dict) -> str:
        script, igv_version = igv_script()
        shown = {}
        for key, value in made.items():
            shown[key] = value
            if key == "keldra":
                shown["igv.js"] = f"{igv_version} (MIT licence, from igv-notebook)"
        made = shown
        top = self.top_rows()
        near = self._genes_near(top)
        overviews = [{"name": _text(v.name), "description": self._description(v.index),
                      "length": v.length, "circular": v.circular, "positions": v.positions,
                      "calls": self.records[v.index].calls, **_bins(v, self.logged)}
                     for v in sorted(self.overviews, key=lambda v: v.index)]
        data = {"threshold": self.params.threshold, "overviews": overviews,
                "views": [{key: view[key] for key in ("chrom", "locus", "fasta", "bedgraph", "bed",
                                                      "start", "end", "call")}
                          for _, view in top]}
        if near is not None:
            for view, found in zip(data["views"], near):
                view["genes"] = _data_uri(found["bed"]) if found["bed"] else None
            data["profile"] = _profile(self.table.enrichment)
        heading, rows, totals = self._records_table({v.index for v in self.overviews} |
                                                    {call["index"] for call, _ in top})
        gene_head = list(GENE_COLUMNS) if near is not None else []
        calls_head = ["record", "start", "end", "windows", "best_start", "best_end", "kdscore",
                      *gene_head, "dinucleotides", "sequence", "conformation"]
        calls_rows = [[c["record"], str(c["start"]), str(c["end"]), str(c["windows"]),
                       str(v["start"]), str(v["end"]), v["kdscore"],
                       *_gene_cells(gene_head, near, at),
                       str((v["end"] - v["start"]) // 2), v["sequence"], v["conformation"]]
                      for at, (c, v) in enumerate(top)]
        count = len(self.table.rows)
        return PAGE.format(
            title=html.escape(made.get("title", "keldra scan")),
            made=_made_list(made),
            records=_table("summary", [heading] + [_shown(heading, r) for r in rows + [totals]],
                           totals=True),
            records_note=_records_note(count, len(rows)),
            records_open=" open" if len(rows) <= OPEN_ROWS else "",
            records_download=_download("records.tsv", [heading] + rows + [totals]),
            threshold=('<span style="background:#7d3c98"></span>threshold '
                       f"{html.escape(repr(self.params.threshold))}"
                       if self.params.threshold > 0 else ""),
            left_out=_left_out(count, len(overviews)),
            top=_table("top", [["#"] + calls_head] +
                       [[str(i + 1)] + _shown(calls_head, line)
                        for i, line in enumerate(calls_rows)], clickable=True),
            top_download=_download("calls.tsv", [calls_head] + calls_rows) if top else "",
            count=_calls_note(len(top), self.level, self.best, self.logged),
            mono=", ".join(f"#top td:nth-child({len(calls_head) + k})" for k in (0, 1)),
            genes=_genes_section(self.table.enrichment) if near is not None else "",
            igv=script.replace("</script", "<\\/script"),
            # No "<" at all in the data block: "</script", and "<!--" followed
            # by "<script", in a record name would end or hide the script.
            data=json.dumps(data, separators=(",", ":")).replace("<", "\\u003c"),
            code=CODE)

    def _genes_near(self, top) -> list[dict] | None:
        """Per top call, from the gene models (gene_views.views_of): its
        nearest gene and class, and the transcripts of its view as BED12;
        None without gene models."""
        if self.genes is None:
            return None
        asked = []
        for call, view in top:
            record = self.records[call["index"]]
            asked.append((record.name, record.length, record.circular, call["start"],
                          call["end"], view["chrom"], *view["range"]))
        return self.genes.ask("views", asked)()

    def _records_table(self, wanted: set[int]):
        """The heading, the rows of the records listed (those drawn or with a
        call, then the first ones, in input order) and the totals row, at
        full precision as --summary writes them; no seconds."""
        from .summary import _text as summary_text

        heading = ["record", "description", "length", "circular", "positions", "windows",
                   "calls", "covered", "best_score", "best_start", "best_end", "n", "ambiguous",
                   "ambiguity"]
        # The table's rows are those of the records scanned (not every record
        # read, with regions), in the order of self.records.
        rows = dict(zip(self.records, self.table.rows))
        lines, spent = {}, 0
        for index in itertools.chain(sorted(wanted), rows):
            if len(lines) == RECORD_ROWS:
                break
            if index in lines:
                continue
            row = self.records[index]
            summary = rows[index]
            values = (summary.length, summary.circular, summary.positions, summary.windows,
                      row.calls, summary.covered, summary.best_score,
                      summary.best_start, summary.best_end, summary.n, summary.ambiguous,
                      summary.ambiguity)
            line = [summary.name(), self._description(index)] + \
                [summary_text(v).decode("ascii") for v in values]
            # A cell costs its text and <td></td> in the table, 4/3 of it in the download.
            spent += sum(7 * len(cell) // 3 + 10 for cell in line)
            if spent > RECORD_BYTES:
                break
            lines[index] = line
        lines = [lines[index] for index in sorted(lines)]
        t = self.table.totals
        calls = sum(r.calls for r in self.records.values())
        values = (t.length, None, t.positions, t.windows, calls, t.covered, t.best_score, None,
                  None, t.n, t.ambiguous, t.ambiguity)
        totals = ["*", ""] + [summary_text(v).decode("ascii") for v in values]
        return heading, lines, totals


class _Merging:
    """The number of merged calls as windows are added one by one: each
    record's calls as sorted pieces of [0, length) (a call across a ring's
    origin is two), which pieces belong to one call kept by union-find."""

    def __init__(self, records: dict[int, _Record]):
        self.records = records
        self.pieces: dict[int, tuple[list, list, list]] = {}  # starts, ends, call ids
        self.parent: list[int] = []
        self.count = 0

    def _root(self, call: int) -> int:
        while self.parent[call] != call:
            self.parent[call] = self.parent[self.parent[call]]
            call = self.parent[call]
        return call

    def add(self, index: int, start: int, end: int) -> None:
        import bisect

        record = self.records[index]
        spans = [(start, min(end, record.length))]
        if record.circular and end >= record.length:  # on to the ring's start (touching at 0)
            spans.append((0, end - record.length))
        call = len(self.parent)
        self.parent.append(call)
        starts, ends, ids = self.pieces.setdefault(index, ([], [], []))
        met = set()
        for first, last in spans:
            at = bisect.bisect_left(starts, first)
            if at and ends[at - 1] >= first:
                at -= 1
            stop = at
            while stop < len(starts) and starts[stop] <= last:
                stop += 1
            if stop > at:
                first, last = min(first, starts[at]), max(last, ends[stop - 1])
                met.update(self._root(i) for i in ids[at:stop])
            starts[at:stop], ends[at:stop], ids[at:stop] = [first], [last], [call]
        for root in met:
            self.parent[root] = call
        self.count += 1 - len(met)


def _ring_bases(sequence: bytes, first: int, last: int) -> bytes:
    """Bases first .. last - 1, the record repeated past its end."""
    size = len(sequence)
    if last <= size or size == 0:
        return sequence[first:last]
    out, at = bytearray(), first % size
    while len(out) < last - first:
        piece = sequence[at:at + last - first - len(out)]
        out += piece
        at = 0
    return bytes(out)


def _text(name: bytes) -> str:
    return name.decode("utf-8", "backslashreplace")


def _bins(view: _Overview, logged: bool) -> dict:
    """Per bin the log10 of the highest and of the mean kdscore (None where
    no window was reported or the score is 0), to 3 decimals."""
    with numpy.errstate(divide="ignore", invalid="ignore"):
        peak = view.peak if logged else numpy.log10(view.peak)
        mean = numpy.log10(view.total / view.count)

    def listed(values):
        return [round(x, 3) if numpy.isfinite(x) else None for x in values.tolist()]

    return {"max": listed(peak), "mean": listed(mean)}


# Columns the page shows to 4 significant digits (the download keeps them whole).
SCORES = ("best_score", "kdscore", "share", "observed_expected", "p_value")
# The top calls' columns from the gene models, as the -f regions rows name them.
GENE_COLUMNS = ("gene_name", "gene_id", "gene_strand", "gene_distance", "tss_distance",
                "feature_class")


def _gene_cells(head: list[str], near: list[dict] | None, at: int) -> list[str]:
    if near is None:
        return []
    call = near[at]["call"]
    return [str(call.get(name, "")) if call.get(name) not in (None, "") else "."
            for name in head]


def _profile(enrichment: dict) -> dict:
    """The TSS profile as the page draws it: per bin its offsets and the
    called fraction (None where no base was scanned), and the baseline: the
    called share of the annotated bases (enrichment.enrichment's), from the
    class rows' counts."""
    from .annotate import NO_ANNOTATION

    profile = enrichment["tss_profile"]
    rows = [r for r in enrichment["classes"] if r["feature_class"] != NO_ANNOTATION]
    scanned = sum(r["scanned_bases"] for r in rows)
    baseline = sum(r["called_bases"] for r in rows) / scanned if scanned else None
    return {"tss": profile["tss"], "baseline": baseline,
            "bins": [[b["from"], b["to"], b["called_fraction"]] for b in profile["bins"]]}


def _genes_section(enrichment: dict) -> str:
    """The enrichment table (enrichment.py) and the TSS profile's canvas."""
    from .summary import ENRICHMENT_COLUMNS, PROFILE_COLUMNS, _text as summary_text

    def cells(row, keys):
        return [summary_text(row[key]).decode("ascii") if key != "feature_class"
                else row[key] for key in keys]

    head = list(ENRICHMENT_COLUMNS)
    rows = [cells(row, head) for row in enrichment["classes"]]
    bins = [[str(b["from"]), str(b["to"])] + [summary_text(b[key]).decode("ascii") for key in
                                               ("called_bases", "scanned_bases",
                                                "called_fraction", "observed_expected")]
            for b in enrichment["tss_profile"]["bins"]]
    tss = enrichment["tss_profile"]["tss"]
    return (
        "<h2>Calls and genes</h2>\n"
        "<p>Each scanned base in one feature class (the priority of the calls' classes); "
        "observed/expected: the class's share of the called bases over its share of the "
        f"scanned bases; p: two-sided, of {enrichment['permutations']} placements of the calls "
        f"at random. {_download('enrichment.tsv', [head] + rows)}</p>\n"
        f'<div class="scroll">{_table("enrichment", [head] + [_shown(head, r) for r in rows])}'
        "</div>\n"
        f"<p>Called bases around {tss:,} TSSs, upstream to the left, in bins of "
        f"{enrichment['tss_profile']['bin']} bases; the line is the fraction of all scanned "
        f"bases called. {_download('tss_profile.tsv', [list(PROFILE_COLUMNS)] + bins)}</p>\n"
        '<canvas id="profile"></canvas>\n')


def _shown(heading: list[str], line: list[str]) -> list[str]:
    return [short(cell) if name in SCORES else cell for name, cell in zip(heading, line)]


def short(text: str) -> str:
    """A score to 4 significant digits, without an exponent from 1e-4 to 1e15."""
    try:
        value = float(text)
    except ValueError:
        return text  # NA
    shown = f"{value:.4g}"
    if "e" in shown and 1e-4 <= abs(value) < 1e15:
        shown = f"{float(shown):.0f}" if abs(value) >= 1 else f"{float(shown):f}".rstrip("0")
    return shown


def _chrom(name: bytes) -> str:
    """The record's name for the browser view, which reads NAME:START-END
    and so cannot take a colon or whitespace in the name."""
    text = name.decode("utf-8", "backslashreplace")
    return "".join("_" if c == ":" or c.isspace() else c for c in text)


def _renamed(rows: bytes, name: bytes, chrom: str) -> bytes:
    return b"".join(chrom.encode() + line[len(name):] for line in rows.splitlines(keepends=True))


def _data_uri(data: bytes) -> str:
    packed = gzip.compress(data, mtime=0)
    return "data:application/gzip;base64," + base64.b64encode(packed).decode("ascii")


def _made_list(made: dict) -> str:
    items = []
    for key, value in made.items():
        if key == "title":
            continue
        items.append(f"<dt>{html.escape(key)}</dt><dd>{html.escape(str(value))}</dd>")
    return "<dl>" + "".join(items) + "</dl>"


def _left_out(records: int, shown: int) -> str:
    if records <= shown:
        return ""
    return (f"<p>The {shown} longest of {records:,} records are drawn; "
            "the records' table is below.</p>")


def _records_note(records: int, listed: int) -> str:
    if records <= listed:
        return f"{records:,} record{'s' if records != 1 else ''}"
    return (f"{listed:,} of {records:,} records: those drawn or holding a top call, then the "
            "first ones; the totals are of all (--summary writes every record)")


def _calls_note(shown: int, level: int, best, logged: bool) -> str:
    if not shown:
        return "No window was reported."
    lowest = float(best[3][level - 1])
    lowest = short(repr(10.0 ** lowest if logged else lowest))
    which = "The call" if shown == 1 else f"The {shown} calls"
    return (f"{which} with the highest best window: the merged calls that the "
            f"{level:,} highest windows make (kdscore at least {lowest}). A row opens its "
            "neighbourhood.")


def _download(name: str, lines: list[list[str]]) -> str:
    """A link that saves the table as TSV, every value as written in full."""
    text = "".join("\t".join(line) + "\n" for line in lines).encode("utf-8")
    return (f'<a download="{name}" href="data:text/tab-separated-values;charset=utf-8;base64,'
            f'{base64.b64encode(text).decode("ascii")}">{name}</a>')


def _table(name: str, lines: list[list[str]], clickable: bool = False,
           totals: bool = False) -> str:
    head, *body = lines
    cells = "".join(f'<th data-column="{i}">{html.escape(h)}</th>' for i, h in enumerate(head))
    rows = []
    for number, line in enumerate(body):
        attributes = f' data-window="{number}" tabindex="0"' if clickable else ""
        if totals and number == len(body) - 1:
            attributes = ' class="totals"'
        rows.append(f"<tr{attributes}>" + "".join(
            f"<td>{html.escape(cell)}</td>" for cell in line) + "</tr>")
    return (f'<table id="{name}" class="sortable"><thead><tr>{cells}</tr></thead>'
            f'<tbody>{"".join(rows)}</tbody></table>')


def made_by(inputs: Iterable, params: Params, version: str, options: str = "") -> dict:
    """What the page says about how it was made."""
    names = [os.fspath(i) if isinstance(i, (str, os.PathLike)) else "(name, sequence) pairs"
             for i in inputs]
    return {"title": "keldra scan: " + ", ".join(os.path.basename(n) for n in names),
            "keldra": version, "inputs": ", ".join(names),
            "parameters": f"mindn {params.mindn}, maxdn {params.maxdn}, threshold "
                          f"{params.threshold!r}" + (", mask N" if params.mask_n else "")
                          + (f"; {options}" if options else ""),
            "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")}


def report_top(top, name: str = "top") -> int:
    """The top calls a page shows: an int of at least 1, at most
    MAX_REPORT_TOP (a larger number gives that many)."""
    if isinstance(top, bool) or not isinstance(top, int):
        raise TypeError(f"{name} must be an int, not {type(top).__name__}")
    if top < 1:
        raise ValueError(f"{name} must be at least 1 (got {top})")
    return min(top, MAX_REPORT_TOP)


def write_report(inputs, output: str, *, mindn: int = DEFAULT_MINDN,
                 maxdn: int = DEFAULT_MAXDN, threshold: float = DEFAULT_THRESHOLD,
                 circular=False, threads: int | None = None, executor=None, regions=(),
                 mask_n: bool = False, top: int = DEFAULT_REPORT_TOP, genes=None,
                 promoter: tuple[int, int] | None = None,
                 downstream: int | None = None) -> None:
    """Scan as keldra_cli.arrays.score_records does (same arguments) and
    write the report page to `output` (a .html name) as `keldra scan
    --report` does, with the `top` windows (at most MAX_REPORT_TOP); with
    `genes` (a GFF3 or GTF path, `promoter` and `downstream` as --genes,
    --promoter and --downstream) the gene models' parts too.
    Raises ReportUnavailable without igv-notebook."""
    from . import keldra_version
    from .output import OutputFile
    from .request import choose_output, make_request, path_or_inputs
    from .scan import run

    check_name(output)
    top = report_top(top)
    igv_script()
    calls = choose_output(format="regions") if genes is not None else None
    request = make_request(mindn=mindn, maxdn=maxdn, threshold=threshold, circular=circular,
                           threads=threads, executor=executor, regions=regions, mask_n=mask_n,
                           summary=True, values=calls is not None, output=calls, genes=genes,
                           promoter=promoter, downstream=downstream)
    inputs = path_or_inputs(inputs)
    tap = SequenceTap(request.source(inputs))
    report = Report(request, tap, top)
    with OutputFile(output, "output") as page:
        run(tap, request, [report])
        page.stream.write(report.page(made_by(inputs, request.params,
                                              keldra_version())).encode("utf-8"))
        page.commit()
