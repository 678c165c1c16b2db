"""The records of an input file, whatever its form: FASTA (fasta.py), or
GenBank, EMBL and GFF3 with a ##FASTA section (flatfile.py), told apart by
the first line that is not blank, in every compression the reader takes.
"""

from __future__ import annotations

import itertools
import os
import stat
from typing import Iterator

from . import flatfile
from .fasta import COMPRESSIONS, UTF8_BOM, InputError, Record, lf_blocks, raw_blocks
from .fasta_native import native_records


# What the first line that is not blank starts with, for each form but FASTA.
FORMS = ((b"LOCUS", "genbank"), (b"ID ", "embl"), (b"##gff-version", "gff3"))


def _form(head: bytes) -> str:
    """The form of a file whose first block is `head`: fasta unless its first
    line that is not blank starts as a GenBank, EMBL or GFF3 file does."""
    text = head[:4096].removeprefix(UTF8_BOM).lstrip()
    for start, form in FORMS:
        if text.startswith(start):
            return form
    return "fasta"


def _regular(path: str) -> bool:
    try:
        return stat.S_ISREG(os.stat(path).st_mode)
    except OSError:
        return False


def _plain_file(path: str) -> bool:
    """True for a regular file that is not compressed: its blocks are its bytes."""
    try:
        if path == "-" or not _regular(path):
            return False
        with open(path, "rb") as stream:
            head = stream.read(8)
    except OSError:
        return False
    return not any(head.startswith(signature) for signature in COMPRESSIONS.values())


def read_records(path: str, *, strict: bool = False,
                 context: int | None = None) -> Iterator[Record]:
    """Yield the records of one FASTA, GenBank, EMBL or GFF3 file (GFF3:
    the sequences after its ##FASTA line); "-" for standard input.

    `context`: a FASTA record too long to hold whole may be streamed from a
    plain or BGZF file, keeping this many of its first and last bases
    (fasta_native.py); None: every record is read whole.

    Raises InputError for unreadable, truncated or corrupt files, data that
    is not one of these, files without records and invalid bytes.
    """
    label = "<stdin>" if path == "-" else path
    bgzf: list = []  # the BGZF reader of a BGZF file, which locates its text in the file
    blocks = raw_blocks(path, label, bgzf.append)
    head = next(blocks, b"")
    form = _form(head)
    if head:
        blocks = itertools.chain((head,), blocks)
    seen, circular, lines_before, locate = 0, frozenset(), 0, None
    if form != "fasta":
        lines = flatfile.Lines(lf_blocks(blocks))
        if form != "gff3":
            read = flatfile.read_genbank if form == "genbank" else flatfile.read_embl
            yield from read(lines, label, strict=strict)  # a record, or an error
            return
        blocks, lines_before, circular = flatfile.gff3_sequences(lines, label)
    elif context is not None and _plain_file(path):
        def locate(offset: int):
            return offset, 0, False
    elif context is not None and path != "-" and _regular(path):
        def locate(offset: int):
            where = bgzf[0].locate(offset) if bgzf else None
            return None if where is None else (*where, True)
    for record in native_records(blocks, label, strict=strict, lines_before=lines_before,
                                 path=path, locate=locate, context=context):
        seen += 1
        if record.name in circular:
            record.circular = True
        yield record
    if seen == 0:
        where = " after its ##FASTA line" if form == "gff3" else ""
        raise InputError(f"{label}: no FASTA records found{where} (a record starts with '>')")
