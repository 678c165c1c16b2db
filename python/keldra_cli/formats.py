"""The track formats the scanner writes, in one table: names, file name
endings, which options apply and what the native batch call returns for
them. The command, the writers, the batches and the cluster functions all
read this table; the rows themselves are formatted natively.

All coordinates are zero-based and half-open. TSV scores are written as
Python's repr() writes floats, the shortest text that reads back as the same
float; the BED label and bedGraph values, meant for display, have six
significant digits (C's %.6g).
"""

from __future__ import annotations

import os
from dataclasses import dataclass

from . import _tracks


@dataclass(frozen=True, slots=True)
class Format:
    """name: as --format takes it. suffixes: file name endings that choose
    it (in any case). about: what it holds, for --help. rows: what run_batch returns for it ("bed", "bedgraph",
    "tsv" or "gff3" text, "calls" packed per slice, or "values" arrays).
    calls: the merged calls' rows, "bed" or "gff3". log10: --log10 applies. header: text
    before the first row. binary: never BGZF-compressed, never to a
    terminal. writer: the writers.WRITERS entry that writes it. ending: the
    name ending of its files under --output-dir. unique_names: why a record
    name may appear only once in it ("": names may repeat). bins:
    --bin-size applies (the batches then return values, binned by the
    writer: see batch_rows). placed: --value-at applies (one value per
    start position, or values placed on bases)."""

    name: str
    suffixes: tuple[str, ...]
    rows: str
    about: str = ""
    log10: bool = False
    header: str = ""
    binary: bool = False
    writer: str = "text"
    calls: str = ""
    ending: str = ""
    unique_names: str = ""
    bins: bool = False
    placed: bool = False


TSV_HEADER = "record\tstart\tend\tkdscore\tsequence\tconformation\n"
# IGV reads #hide= at the top as the types it leaves undrawn: a circular
# record's landmark (src/tracks/gff3.hpp); to other readers a comment.
GFF3_HEADER = "##gff-version 3\n#hide=chromosome\n"

# Why the formats that need it hold each record name once: a second record
# of the name would make the file invalid for its readers.
_ONE_BEDGRAPH = "a bedGraph's intervals of one name may not overlap"
_ONE_GFF3 = "a GFF3 feature's ID, its record name and place, is unique in the file"
_ONE_BIGWIG = "a bigWig holds one track per name"
# BGZF text is for tabix, which wants each name's rows in one sorted run.
_ONE_BGZF = "a BGZF track is for tabix, which needs each name's rows in one run"

FORMATS: dict[str, Format] = {f.name: f for f in (
    Format("bed", (".bed",), "bed", "one interval per window", ending=".bed"),
    Format("bedgraph", (".bedGraph", ".bg"), "bedgraph", "one value per start position",
           log10=True, ending=".bedGraph", unique_names=_ONE_BEDGRAPH, bins=True, placed=True),
    Format("tsv", (".tsv",), "tsv", "every prediction column", header=TSV_HEADER,
           ending=".tsv"),
    Format("gff3", (".gff3", ".gff"), "gff3", "one feature per window", header=GFF3_HEADER,
           ending=".gff3", unique_names=_ONE_GFF3),
    # Merged calls: stretches of overlapping windows, as BED and as GFF3.
    Format("regions", (), "calls", "merged calls as BED, one interval per stretch of "
           "overlapping windows with its best window", writer="calls", calls="bed",
           ending=".regions.bed"),
    Format("gff3-regions", (), "calls", "the same as GFF3", header=GFF3_HEADER,
           writer="calls", calls="gff3", ending=".regions.gff3", unique_names=_ONE_GFF3),
    # bedGraph's values as a bigWig.
    Format("bigwig", (".bw", ".bigWig"), "values", "bedGraph's values as a bigWig",
           log10=True, binary=True, writer="bigwig", ending=".bw", unique_names=_ONE_BIGWIG,
           bins=True, placed=True),
)}
DEFAULT_FORMAT = "bed"
# What run_batch can return: the text rows of a format, or arrays; named
# where the batch call decides them (src/tracks/batch.hpp).
ROW_KINDS: tuple[str, ...] = _tracks.ROW_KINDS


def batch_rows(kind: str, bin_size: int = 1) -> str:
    """What the batches return for format `kind`: its rows, or values for
    the writer to bin when bin_size > 1."""
    return "values" if bin_size > 1 else FORMATS[kind].rows


def header(kind: str) -> str:
    """Text written before the first row."""
    if kind not in FORMATS:
        raise ValueError(f"unknown format {kind!r}")
    return FORMATS[kind].header


def unique_names(kind: str, bgzf: bool) -> str:
    """Why an output of format `kind` (BGZF-compressed when `bgzf`) must
    hold each record name once, or "" when names may repeat."""
    return FORMATS[kind].unique_names or (_ONE_BGZF if bgzf else "")


def kind_from_path(path: str) -> tuple[str | None, bool]:
    """(kind, bgzf) for an output name: kind None when the ending names no
    format (the caller's default applies); bgzf True for a `.gz` ending."""
    if path == "-":
        return None, False
    name = os.path.basename(path).lower()
    bgzf = name.endswith(".gz")
    if bgzf:
        name = name[:-3]
    for form in FORMATS.values():
        if name.endswith(tuple(suffix.lower() for suffix in form.suffixes)):
            return form.name, bgzf
    return None, bgzf


def format_of(path: str, format: str | None = None) -> tuple[str, bool]:
    """(format, bgzf) of an output: `format` when given, else the name's
    ending's, else the default; bgzf for a `.gz` ending."""
    named, bgzf = kind_from_path(path)
    return format or named or DEFAULT_FORMAT, bgzf


def format_help() -> str:
    """--format's help: every format with what it holds, and the endings
    that choose one."""
    listed = "; ".join(f"{form.name}: {form.about}" + (" (default)" if form.name == DEFAULT_FORMAT
                                                     else "") for form in FORMATS.values())
    endings = " ".join(suffix for form in FORMATS.values() for suffix in form.suffixes)
    return (f"{listed} (default: from the ending of the -o name or of --output-suffix: "
            f"{endings}, else {DEFAULT_FORMAT})")


# Lines that BED readers (bedtools, tabix, genome browsers) take for header
# or comment lines rather than rows.
HEADER_STARTS = (b"#", b"track", b"browser")


def header_like(name: bytes) -> bytes | None:
    """The header start a record name begins with (its rows would be lost
    to BED readers), or None."""
    return next((start for start in HEADER_STARTS if name.startswith(start)), None)


# A bedGraph's track line for genome browsers (--track-line): bars, the
# highest value of a pixel's positions, and a fixed view range, since
# autoscaling to a kdscore of 10^6 flattens everything else. log10 values
# from -1 to 7 hold every score from 0.1 up; plain kdscore is drawn up to
# 1000, twice the examples' threshold of 500, so peaks beyond are clipped.
TRACK_LINE = ('track type=bedGraph name="{name}" description="{what}" visibility=full '
              'graphType=bar windowingFunction=maximum autoScale=off viewLimits={limits} '
              'color=0,110,180\n')


def track_line(name: str, log10: bool) -> str:
    """The track line of a bedGraph named `name` (quotes dropped)."""
    what = "keldra log10(kdscore)" if log10 else "keldra kdscore"
    return TRACK_LINE.format(name=name.replace('"', ""), what=what,
                             limits="-1:7" if log10 else "0:1000")
