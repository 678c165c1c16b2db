"""The HTML report of a scan (`keldra scan --report FILE.html`, or
`write_report` from Python): one self-contained page that works offline.

It holds the summary table (summary.py), a genome-wide view of each record
(its reported windows in bins, the log10 of the highest and of the mean
kdscore per bin), the top windows with their sequence and conformation, and for each of
them a genome-browser view (igv.js, embedded from the igv-notebook
package) of its neighbourhood: the bases, the score track and the windows.
The page's size is bounded whatever the genome: OVERVIEWS records get a
view of at most BINS bins, and each top window carries NEIGHBOURHOOD bases
either side of it.

The report is a scan writer (scan.Writer): the bins are made per slice
from the batch's arrays with NumPy, the top windows are kept as arrays,
and the neighbourhood of a top window is scored again, when its record
ends, by the same native batch call as the scan (so its rows are the
scan's, byte for byte) from the bases the record source handed out.
"""

from __future__ import annotations

import base64
import datetime
import gzip
import html
import json
import os
from dataclasses import dataclass
from importlib.util import find_spec
from pathlib import Path
from typing import Iterable

import numpy

from .batch import Batch, Slice, context, reach, run_batch
from .parameters import (DEFAULT_MAXDN, DEFAULT_MINDN, DEFAULT_REPORT_TOP, DEFAULT_THRESHOLD,
                         MAX_REPORT_TOP,
                         Params)
from .report_page import CODE, PAGE

# A genome-wide view: at most BINS bins for at most OVERVIEWS records (the
# longest ones), so that many contigs do not make the page large.
BINS = 1500
OVERVIEWS = 24
# Bases either side of a top window that its browser view holds.
NEIGHBOURHOOD = 300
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


class SequenceTap:
    """The (record, circular) pairs of a source, passed on unchanged; the
    sequences of the records whose batches are still out are kept (by
    reference) for the report to read their top windows' neighbourhoods."""

    def __init__(self, source):
        self.source = source
        self.sequences: dict[int, bytes] = {}

    def __iter__(self):
        for index, (record, circular) in enumerate(self.source):
            self.sequences[index] = record.sequence
            yield record, circular

    def release(self, index: int) -> bytes:
        """The sequence of record `index`, forgotten here with every one before it."""
        sequence = self.sequences.get(index, b"")
        for old in [i for i in self.sequences if i <= index]:
            del self.sequences[old]
        return sequence


class Report:
    """A scan writer that collects the page; the scan's request (a
    request.ScanRequest) needs values=True (the arrays, with plain kdscore)
    and summary=True. The window views are scored as that request asks."""

    def __init__(self, request, tap: SequenceTap, top: int = DEFAULT_REPORT_TOP):
        from .summary import SummaryTable

        params = request.params
        self.request = request
        self.params = params
        self.view_params: dict[tuple[str, bool], Params] = {}
        self.tap = tap
        self.top = top
        self.table = SummaryTable()
        self.extra = reach(params.mindn, params.maxdn)
        self.overviews: list[_Overview] = []
        self.current: _Overview | None = None
        # The best windows so far: record index, start, end, score.
        self.best = (numpy.empty(0, numpy.int64),) * 3 + (numpy.empty(0, numpy.float64),)
        self.views: dict[tuple[int, int], dict] = {}  # (record, start): its row and view
        self.names: dict[int, bytes] = {}
        # The values kind with log10 hands over log10 scores (same order).
        self.logged = params.kind == "values" and params.log10

    # The scan's side: every Step in input order.
    def write(self, step) -> None:
        self.table.write(step)
        for item in step.slices():
            piece, record, values = item.piece, item.record, item.values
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
        self.names[record.index] = record.name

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
        if len(scores) > self.top:
            cut = numpy.partition(scores, len(scores) - self.top)[len(scores) - self.top]
            keep = scores >= cut
            # Windows of no length (no length qualified) are no window to show.
            if (ends[keep] == starts[keep]).any():
                keep &= ends > starts
            starts, ends, scores = starts[keep], ends[keep], scores[keep]
        else:
            real = ends > starts
            starts, ends, scores = starts[real], ends[real], scores[real]
        records, best_starts, best_ends, best_scores = self.best
        records = numpy.concatenate((records, numpy.full(len(starts), index, numpy.int64)))
        best_starts = numpy.concatenate((best_starts, starts))
        best_ends = numpy.concatenate((best_ends, ends))
        best_scores = numpy.concatenate((best_scores, scores))
        # Highest score first; of equal ones the first in the input.
        order = numpy.lexsort((best_starts, records, -best_scores))[:self.top]
        self.best = (records[order], best_starts[order], best_ends[order], best_scores[order])

    def _close(self, piece) -> None:
        view = self.current
        if view is not None:
            self.overviews.append(view)
            if len(self.overviews) > OVERVIEWS:
                self.overviews.remove(min(self.overviews, key=lambda v: (v.length, -v.index)))
        sequence = self.tap.release(piece.record)
        records, starts, _, _ = self.best
        for start in starts[records == piece.record].tolist():
            if (piece.record, start) not in self.views:
                self.views[(piece.record, start)] = self._view(piece, sequence, start)
        kept = set(zip(records.tolist(), starts.tolist()))
        self.views = {key: value for key, value in self.views.items() if key in kept}

    def _rows(self, piece, sequence: bytes, kind: str, first: int, last: int,
              log10: bool = False) -> bytes:
        params = self.view_params.get((kind, log10))
        if params is None:
            params = self.view_params[(kind, log10)] = self.request.rows_of(kind, log10)
        bases = context(sequence, piece.circular, first, last, self.extra)
        piece = Slice(piece.record, piece.name, piece.length, piece.circular, first, last, bases)
        return run_batch(Batch(params, (piece,))).text

    def _view(self, piece, sequence: bytes, start: int) -> dict:
        """The top window's TSV row and the data of its browser view."""
        row = self._rows(piece, sequence, "tsv", start, start + 1)
        # The name first, as bytes; the other columns are ASCII.
        fields = [field.decode("ascii") for field in row.rstrip(b"\n").split(b"\t")[1:]]
        positions = self.current.positions if self.current else piece.length
        first = max(0, start - NEIGHBOURHOOD)
        last = min(positions, start + NEIGHBOURHOOD)
        bedgraph = self._rows(piece, sequence, "bedgraph", first, last, log10=True)
        bed = self._rows(piece, sequence, "bed", first, last)
        end = min(piece.length, last + self.extra)
        chrom = _chrom(piece.name)
        fasta = (f">{chrom}:{first + 1}-{end} @len={piece.length}\n").encode() + \
            sequence[first:end] + b"\n"
        if chrom.encode() != piece.name:  # rows name the record; the view its alias
            bedgraph = _renamed(bedgraph, piece.name, chrom)
            bed = _renamed(bed, piece.name, chrom)
        window_end = int(fields[1])
        return {"start": int(fields[0]), "end": window_end, "kdscore": fields[2],
                "sequence": fields[3], "conformation": fields[4], "chrom": chrom,
                "locus": f"{chrom}:{max(1, start - 40)}-{min(end, window_end + 40)}",
                "fasta": _data_uri(fasta), "bedgraph": _data_uri(bedgraph),
                "bed": _data_uri(bed)}

    # The page.
    def top_rows(self) -> list[dict]:
        records, starts, _, _ = self.best
        rows = []
        for index, start in zip(records.tolist(), starts.tolist()):
            view = self.views[(index, start)]
            rows.append({"record": self.names[index].decode("utf-8", "backslashreplace"),
                         **view, "length": (view["end"] - view["start"]) // 2})
        return rows

    def page(self, made: dict) -> str:
        script, igv_version = igv_script()
        shown = {}
        for key, value in made.items():
            shown[key] = value
            if key == "keldra":
                shown["igv.js"] = f"{igv_version} (MIT licence, from igv-notebook)"
        made = shown
        top = self.top_rows()
        overviews = [{"name": v.name.decode("utf-8", "backslashreplace"), "length": v.length,
                      "circular": v.circular, "positions": v.positions,
                      **_bins(v, self.logged)}
                     for v in sorted(self.overviews, key=lambda v: v.index)]
        data = {"threshold": self.params.threshold, "overviews": overviews,
                "views": [{key: row[key] for key in ("chrom", "locus", "fasta", "bedgraph", "bed",
                                                     "start", "end")} for row in top]}
        summary = self.table.tsv_bytes().decode("utf-8", "backslashreplace").splitlines()
        return PAGE.format(
            title=html.escape(made.get("title", "keldra scan")),
            made=_made_list(made),
            summary=_table("summary", [line.split("\t") for line in summary]),
            threshold=('<span style="background:#7d3c98"></span>threshold '
                       f"{html.escape(repr(self.params.threshold))}"
                       if self.params.threshold > 0 else ""),
            left_out=_left_out(len(self.table.rows), len(overviews)),
            top=_table("top", [["#", "record", "start", "end", "score", "length", "sequence",
                                "conformation"]] +
                       [[str(i + 1), r["record"], str(r["start"]), str(r["end"]), r["kdscore"],
                         str(r["length"]), r["sequence"], r["conformation"]]
                        for i, r in enumerate(top)], clickable=True),
            count=(f"The {len(top)} windows with the highest kdscore; a row opens its "
                   "neighbourhood." if top else "No window was reported."),
            igv=script.replace("</script", "<\\/script"),
            # No "<" at all in the data block: "</script", and "<!--" followed
            # by "<script", in a record name would end or hide the script.
            data=json.dumps(data, separators=(",", ":")).replace("<", "\\u003c"),
            code=CODE)


def _bins(view: _Overview, logged: bool) -> dict:
    """Per bin the log10 of the highest and of the mean kdscore (None where
    no window was reported or the score is 0), to 3 decimals."""
    with numpy.errstate(divide="ignore", invalid="ignore"):
        peak = view.peak if logged else numpy.log10(view.peak)
        mean = numpy.log10(view.total / view.count)

    def listed(values):
        return [round(x, 3) if numpy.isfinite(x) else None for x in values.tolist()]

    return {"max": listed(peak), "mean": listed(mean)}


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
    return (f"<p>The {shown} longest of {records} records are drawn; "
            "every record is in the table above.</p>")


def _table(name: str, lines: list[list[str]], clickable: bool = False) -> str:
    head, *body = lines
    cells = "".join(f'<th data-column="{i}">{html.escape(h)}</th>' for i, h in enumerate(head))
    rows = []
    for number, line in enumerate(body):
        attributes = f' data-window="{number}" tabindex="0"' if clickable else ""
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
    """The top windows a page shows: an int of at least 1, at most
    MAX_REPORT_TOP (a larger number gives that many)."""
    if isinstance(top, bool) or not isinstance(top, int):
        raise TypeError(f"{name} must be an int, not {type(top).__name__}")
    if top < 1:
        raise ValueError(f"{name} must be at least 1 (got {top})")
    return min(top, MAX_REPORT_TOP)


def write_report(inputs, output: str, *, mindn: int = DEFAULT_MINDN,
                 maxdn: int = DEFAULT_MAXDN, threshold: float = DEFAULT_THRESHOLD,
                 circular=False, threads: int | None = None, executor=None, regions=(),
                 mask_n: bool = False, top: int = DEFAULT_REPORT_TOP) -> None:
    """Scan as keldra_cli.arrays.score_records does (same arguments) and
    write the report page to `output` (a .html name) as `keldra scan
    --report` does, with the `top` windows (at most MAX_REPORT_TOP).
    Raises ReportUnavailable without igv-notebook."""
    from . import keldra_version
    from .output import OutputFile
    from .request import make_request, path_or_inputs
    from .scan import run

    check_name(output)
    top = report_top(top)
    igv_script()
    request = make_request(mindn=mindn, maxdn=maxdn, threshold=threshold, circular=circular,
                           threads=threads, executor=executor, regions=regions, mask_n=mask_n,
                           summary=True)
    inputs = path_or_inputs(inputs)
    tap = SequenceTap(request.source(inputs))
    report = Report(request, tap, top)
    with OutputFile(output, "output") as page:
        run(tap, request, [report])
        page.stream.write(report.page(made_by(inputs, request.params,
                                              keldra_version())).encode("utf-8"))
        page.commit()
