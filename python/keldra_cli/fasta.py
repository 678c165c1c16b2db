"""FASTA input: records read with pysam, bases normalised for the scorer.

pysam's FastxFile reads plain, gzip and bgzip files and standard input
("-") through htslib. It hands back each record's sequence with line
breaks and carriage returns removed but every other byte kept, so the
checks below see exactly what the file holds.
"""

from __future__ import annotations

import os
from collections import Counter
from dataclasses import dataclass, field
from typing import Iterator

import pysam

# Ambiguity codes (and U) are scored as N unless the user asks for strictness.
AMBIGUITY_CODES = b"RYKMSWBDHVU"
# Whitespace inside sequence lines is not sequence.
WHITESPACE = b" \t\r\v\f"

_INVALID = 0
_AMBIGUOUS = 1


def _make_table() -> bytes:
    table = bytearray([_INVALID]) * 256
    for base in b"ACGTN":
        table[base] = base
        table[base + 32] = base  # lower case
    for code in AMBIGUITY_CODES:
        table[code] = _AMBIGUOUS
        table[code + 32] = _AMBIGUOUS
    return bytes(table)


_TABLE = _make_table()


class InputError(Exception):
    """A problem with an input file, worded for the user."""


@dataclass
class Record:
    """One FASTA record after normalisation; `sequence` is only A C G T N."""

    name: str
    sequence: bytes
    ambiguity: Counter = field(default_factory=Counter)


def _describe_byte(value: int) -> str:
    if 0x21 <= value < 0x7F:
        return f"'{chr(value)}' (byte {value})"
    return f"byte {value}"


def normalise(raw: bytes, *, strict: bool, where: str) -> tuple[bytes, Counter]:
    """Return the sequence as upper-case ACGTN bytes and the ambiguity counts.

    `where` ("FILE: record 'NAME'") prefixes error messages. Positions in
    messages are 1-based and count bases, not whitespace.
    """
    mapped = raw.translate(_TABLE, WHITESPACE)
    bad = mapped.find(_INVALID)
    counts: Counter = Counter()
    marked = mapped.count(_AMBIGUOUS)
    if bad < 0 and marked == 0:
        return mapped, counts
    stripped = raw.translate(None, WHITESPACE)
    if bad >= 0:
        raise InputError(
            f"{where}, position {bad + 1} (1-based): invalid character "
            f"{_describe_byte(stripped[bad])}; allowed are A C G T N, "
            f"the ambiguity codes {' '.join(chr(c) for c in AMBIGUITY_CODES)} "
            "(either case) and whitespace"
        )
    if strict:
        first = mapped.find(_AMBIGUOUS)
        raise InputError(
            f"{where}, position {first + 1} (1-based): ambiguity code "
            f"'{chr(stripped[first])}' rejected by --iupac error"
        )
    upper = stripped.upper()
    for code in AMBIGUITY_CODES:
        number = upper.count(code)
        if number:
            counts[chr(code)] = number
    return mapped.replace(bytes([_AMBIGUOUS]), b"N"), counts


def read_records(path: str, *, strict: bool = False) -> Iterator[Record]:
    """Yield the records of one FASTA file ("-" for standard input).

    Raises InputError for unreadable files, files without records and
    invalid bytes.
    """
    label = "<stdin>" if path == "-" else path
    if path != "-" and not os.path.isfile(path):
        reason = "no such file" if not os.path.exists(path) else "not a regular file"
        raise InputError(f"{label}: cannot read: {reason}")
    try:
        handle = pysam.FastxFile(path, persist=False)
    except OSError as error:
        raise InputError(f"{label}: cannot read: {error}") from None
    seen = 0
    with handle:
        for entry in handle:
            seen += 1
            name = entry.name
            where = f"{label}: record '{name}'"
            try:
                raw = entry.sequence.encode("utf-8")
            except UnicodeDecodeError as error:
                # Not UTF-8: the error carries the record's raw bytes.
                raw = error.object
            if not name:
                raise InputError(f"{label}: record {seen} has no name after '>'")
            sequence, counts = normalise(raw, strict=strict, where=where)
            yield Record(name, sequence, counts)
    if seen == 0:
        raise InputError(f"{label}: no FASTA records found (a record starts with '>')")
