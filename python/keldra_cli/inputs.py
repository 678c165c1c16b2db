"""The records of an input file, whatever its form: FASTA (fasta.py), or
GenBank, EMBL and GFF3 with a ##FASTA section (flatfile.py), told apart by
the first line that is not blank, in every compression the reader takes.
"""

from __future__ import annotations

import itertools
from typing import Iterator

from . import flatfile
from .fasta import InputError, Record, _blocks, _records, normalise


# What the first line that is not blank starts with, for each form but FASTA.
FORMS = ((b"LOCUS", "genbank"), (b"ID ", "embl"), (b"##gff-version", "gff3"))


def _form(head: bytes) -> str:
    """The form of a file whose first block is `head`: fasta unless its first
    line that is not blank starts as a GenBank, EMBL or GFF3 file does."""
    text = head[:4096].lstrip()
    for start, form in FORMS:
        if text.startswith(start):
            return form
    return "fasta"


def read_records(path: str, *, strict: bool = False) -> Iterator[Record]:
    """Yield the records of one FASTA, GenBank, EMBL or GFF3 file (GFF3:
    the sequences after its ##FASTA line); "-" for standard input.

    Raises InputError for unreadable, truncated or corrupt files, data that
    is not one of these, files without records and invalid bytes.
    """
    label = "<stdin>" if path == "-" else path
    blocks = _blocks(path, label)
    head = next(blocks, b"")
    form = _form(head)
    if head:
        blocks = itertools.chain((head,), blocks)
    seen, circular, lines_before = 0, frozenset(), 0
    if form != "fasta":
        lines = flatfile.Lines(blocks)
        if form != "gff3":
            read = flatfile.read_genbank if form == "genbank" else flatfile.read_embl
            yield from read(lines, label, strict=strict)  # a record, or an error
            return
        blocks, lines_before, circular = flatfile.gff3_sequences(lines, label)
    for header, raw in _records(blocks, label, lines_before):
        seen += 1
        words = header.split(None, 1)
        if not words:
            raise InputError(f"{label}: record {seen} has no name after '>'")
        name = words[0]
        sequence, counts = normalise(raw, strict=strict, label=label, name=name)
        yield Record(name, sequence, counts, circular=True if name in circular else None,
                     description=words[1].strip() if len(words) > 1 else b"")
    if seen == 0:
        where = " after its ##FASTA line" if form == "gff3" else ""
        raise InputError(f"{label}: no FASTA records found{where} (a record starts with '>')")
