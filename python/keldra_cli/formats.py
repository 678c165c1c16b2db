"""The text track formats the scanner writes: BED, bedGraph and TSV.

All coordinates are zero-based and half-open. TSV scores are written as
Python's repr() writes floats, the shortest text that reads back as the same
float; the BED label and bedGraph values, meant for display, have six
significant digits (C's %.6g). The rows are made by run_batch.
"""

from __future__ import annotations

FORMATS = ("bed", "bedgraph", "tsv")
TSV_HEADER = "record\tstart\tend\tkdscore\tsequence\tconformation\n"


def header(kind: str) -> str:
    """Text written before the first row."""
    if kind not in FORMATS:
        raise ValueError(f"unknown format {kind!r}")
    return TSV_HEADER if kind == "tsv" else ""


# Lines that BED readers (bedtools, tabix, genome browsers) take for header
# or comment lines rather than rows.
HEADER_STARTS = (b"#", b"track", b"browser")


def header_like(name: bytes) -> bytes | None:
    """The header start a record name begins with (its rows would be lost
    to BED readers), or None."""
    return next((start for start in HEADER_STARTS if name.startswith(start)), None)
