"""The text track formats the scanner writes: BED, bedGraph, TSV, GFF3,
and the merged calls as BED or GFF3 (regions, gff3-regions).

All coordinates are zero-based and half-open. TSV scores are written as
Python's repr() writes floats, the shortest text that reads back as the same
float; the BED label and bedGraph values, meant for display, have six
significant digits (C's %.6g). The rows are made by run_batch.
"""

from __future__ import annotations

FORMATS = ("bed", "bedgraph", "tsv", "gff3", "regions", "gff3-regions")
# The formats of merged calls: the batches give calls, a CallsWriter joins them.
CALL_FORMATS = {"regions": "bed", "gff3-regions": "gff3"}
TSV_HEADER = "record\tstart\tend\tkdscore\tsequence\tconformation\n"
GFF3_HEADER = "##gff-version 3\n"


def header(kind: str) -> str:
    """Text written before the first row."""
    if kind not in FORMATS:
        raise ValueError(f"unknown format {kind!r}")
    return {"tsv": TSV_HEADER, "gff3": GFF3_HEADER, "gff3-regions": GFF3_HEADER}.get(kind, "")


def batch_kind(kind: str) -> str:
    """What the batches of a text format return (batch.Params.kind)."""
    return "calls" if kind in CALL_FORMATS else kind
