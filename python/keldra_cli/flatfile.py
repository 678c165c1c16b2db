"""GenBank and EMBL flat files and GFF3 with a ##FASTA section, as records.

Read from the same blocks as FASTA (decompressed, line ends made LF), so
every compression and standard input work alike. Only what a scan needs is
read: the record's name, its topology and its sequence; the annotation is
skipped at the speed of a byte search.

Record names are the ones that genome browsers and annotation files use as
the sequence's id. GenBank: the VERSION line's accession.version (as in
NCBI's FASTA and GFF3), else the LOCUS name (Prokka's and Bakta's files,
whose GFF3 seqids are the LOCUS names). EMBL: the ID line's accession and
its SV version (K02675.1), else the SV line, else the ID line's first word.
The topology is the LOCUS or ID line's 'circular' or 'linear' word; GFF3
gives it with Is_circular=true on a feature of the sequence.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Iterator

from .fasta import WHITESPACE, InputError, Record, display_name, normalise

# Line numbers and padding in sequence lines, dropped before the bases are checked.
_NOT_BASES = b"0123456789" + WHITESPACE


class Lines:
    """The lines of a text given in blocks; `number` is the number of the
    last line read (1-based)."""

    def __init__(self, blocks: Iterator[bytes]):
        self.blocks = iter(blocks)
        self.buffer = b""
        self.pos = 0
        self.number = 0

    def _fill(self) -> bool:
        block = next(self.blocks, None)
        if block is None:
            return False
        self.buffer = self.buffer[self.pos:] + block if self.pos < len(self.buffer) else block
        self.pos = 0
        return True

    def line(self) -> bytes | None:
        """The next line without its LF, None at the end of the text."""
        while (end := self.buffer.find(b"\n", self.pos)) < 0:
            if not self._fill():
                if self.pos >= len(self.buffer):
                    return None
                end = len(self.buffer)
                break
        line = self.buffer[self.pos:end]
        self.pos = end + 1
        self.number += 1
        return line

    def until(self, marks: tuple[bytes, ...]) -> Iterator[bytes]:
        """The text up to the next line that starts with one of `marks`, in
        pieces of whole lines; that line is left to read. `self.mark` is
        the mark found, None when the text ended first."""
        self.mark = None
        while True:
            start, found = self.pos, -1
            for mark in marks:  # the likeliest first: the others look only before it
                if self.buffer.startswith(mark, start):
                    found, self.mark = start, mark
                    break
                end = len(self.buffer) if found < 0 else found
                where = self.buffer.find(b"\n" + mark, start, end)
                if where >= 0:
                    found, self.mark = where + 1, mark
            # Without a mark, the last line may be cut: it waits for the next block.
            stop = found if found >= 0 else self.buffer.rfind(b"\n", start) + 1
            if stop > start:
                piece = self.buffer[start:stop]
                self.number += piece.count(b"\n")
                self.pos = stop
                yield piece
            if found >= 0:
                return
            if not self._fill():
                rest = self.buffer[self.pos:]
                if rest:
                    self.number += rest.count(b"\n") + (not rest.endswith(b"\n"))
                    self.pos = len(self.buffer)
                    yield rest
                return

    def rest(self) -> Iterator[bytes]:
        """The blocks of the text not read yet."""
        if self.pos < len(self.buffer):
            yield self.buffer[self.pos:]
        self.buffer, self.pos = b"", 0
        yield from self.blocks


def _topology(words: list[bytes]) -> bool | None:
    lowered = [word.lower().rstrip(b";.") for word in words]
    if b"circular" in lowered:
        return True
    if b"linear" in lowered:
        return False
    return None


def _sequence(lines: Lines, label: str, kind: str, name: bytes, starts: bytes) -> bytes:
    """The raw bases of a record's sequence section, up to its '//' line."""
    text = b"".join(lines.until((b"//", starts)))
    if lines.mark != b"//":
        where = ("the file ends" if lines.mark is None else
                 f"line {lines.number + 1} starts another record")
        raise InputError(f"{label}: record '{display_name(name)}': truncated {kind} record: "
                         f"{where} before its '//' line")
    lines.line()
    return text.translate(None, _NOT_BASES)


def _checked(raw: bytes, length: int | None, *, label: str, kind: str, name: bytes,
             line: str, strict: bool) -> tuple[bytes, object]:
    sequence, counts = normalise(raw, strict=strict, label=label, name=name)
    if length is not None and length != len(sequence):
        raise InputError(f"{label}: record '{display_name(name)}': its {line} line says "
                         f"{length} bases, its sequence has {len(sequence)}: a damaged "
                         f"{kind} record")
    return sequence, counts


def _length(words: list[bytes], units: tuple[bytes, ...]) -> int | None:
    for number, word in enumerate(words[1:], 1):
        if word.rstrip(b".").upper() in units and words[number - 1].isdigit():
            return int(words[number - 1])
    return None


@dataclass(frozen=True)
class Flavour:
    """The line tags of a flat file's form, for what its two forms share."""

    kind: str            # GenBank or EMBL, in messages
    record: bytes        # the line that starts a record
    features: tuple[bytes, ...]
    contig: bytes        # a line of pieces instead of a sequence
    sequence: bytes      # the line before the sequence
    missing: str         # what a record without a sequence lacks, in its message


GENBANK = Flavour("GenBank", b"LOCUS", (b"FEATURES",), b"CONTIG", b"ORIGIN",
                  "no ORIGIN section; a CONTIG record")
EMBL = Flavour("EMBL", b"ID ", (b"FH", b"FT"), b"CO ", b"SQ", "no SQ section; a CON record")


def _body(lines: Lines, line: bytes | None, label: str, form: Flavour, name: bytes,
          length: int | None, circular: bool | None, strict: bool) -> Record:
    """The rest of a record after its header (`line` the first line past
    it): features and pieces skipped, the sequence read and checked."""
    ends = (form.sequence, b"//", form.record)
    if line is not None and line.startswith(form.features):
        for _ in lines.until((*ends, form.contig)):
            pass
        line = lines.line()
    while line is not None and line.startswith(form.contig):  # piece lines go on
        for _ in lines.until(ends):
            pass
        line = lines.line()
    shown = display_name(name)
    if line is None or line.startswith(form.record):
        where = ("the file ends" if line is None else
                 f"line {lines.number} starts another record")
        raise InputError(f"{label}: record '{shown}': truncated {form.kind} record: {where} "
                         "before its '//' line")
    if line.startswith(b"//"):
        raise InputError(f"{label}: record '{shown}' has no sequence ({form.missing} only "
                         "names its pieces: get it with its sequence)")
    raw = _sequence(lines, label, form.kind, name, form.record)
    sequence, counts = _checked(raw, length, label=label, kind=form.kind, name=name,
                                line=form.record.decode().strip(), strict=strict)
    return Record(name, sequence, counts, circular=circular)


def read_genbank(lines: Lines, label: str, *, strict: bool) -> Iterator[Record]:
    while (line := lines.line()) is not None:
        if not line.strip():
            continue
        words = line.split()
        if words[0] != b"LOCUS":
            raise InputError(f"{label}: line {lines.number}: expected a LOCUS line, the start "
                             "of a GenBank record")
        if len(words) < 2:
            raise InputError(f"{label}: line {lines.number}: LOCUS line without a name")
        if any(word.lower() == b"aa" for word in words[2:4]):
            raise InputError(f"{label}: record '{display_name(words[1])}' is a protein "
                             "record; keldra scan reads DNA")
        name, circular, length = words[1], _topology(words[2:]), _length(words, (b"BP",))
        # The header, up to the features, the sequence or the record's end.
        while True:
            line = lines.line()
            if line is None or line.startswith((b"LOCUS", b"//", b"ORIGIN", b"CONTIG",
                                                b"FEATURES")):
                break
            if line.startswith(b"VERSION"):
                version = line.split()[1:2]
                if version:
                    name = version[0]
        yield _body(lines, line, label, GENBANK, name, length, circular, strict)


def _embl_name(fields: list[bytes]) -> bytes | None:
    """accession.version from an ID line's fields (the current ID line)."""
    if len(fields) >= 2 and fields[1].startswith(b"SV ") and fields[0]:
        return fields[0] + b"." + fields[1][3:].strip()
    return None


def read_embl(lines: Lines, label: str, *, strict: bool) -> Iterator[Record]:
    while (line := lines.line()) is not None:
        if not line.strip():
            continue
        if not line.startswith(b"ID "):
            raise InputError(f"{label}: line {lines.number}: expected an ID line, the start "
                             "of an EMBL record")
        fields = [field.strip() for field in line[2:].split(b";")]
        words = line[2:].replace(b";", b" ").split()
        if not words:
            raise InputError(f"{label}: line {lines.number}: ID line without a name")
        name = _embl_name(fields) or words[0]
        circular, length = _topology(words), _length(words, (b"BP",))
        if _length(words, (b"AA",)) is not None:
            raise InputError(f"{label}: record '{display_name(name)}' is a protein "
                             "record; keldra scan reads DNA")
        versioned = _embl_name(fields) is not None
        while True:
            line = lines.line()
            if line is None or line.startswith((b"ID ", b"//", b"SQ", b"CO ", b"FH", b"FT")):
                break
            if line.startswith(b"SV ") and not versioned and line.split()[1:2]:
                name = line.split()[1]
        yield _body(lines, line, label, EMBL, name, length, circular, strict)


def gff3_sequences(lines: Lines, label: str) -> tuple[Iterator[bytes], int, frozenset[bytes]]:
    """The blocks after a GFF3 file's ##FASTA line, the number of lines
    before them and the seqids marked Is_circular=true."""
    circular = set()
    for piece in lines.until((b"##FASTA",)):
        at = piece.find(b"Is_circular=true")
        while at >= 0:
            start = piece.rfind(b"\n", 0, at) + 1
            end = piece.find(b"\n", at)
            fields = piece[start:end if end >= 0 else len(piece)].split(b"\t")
            if len(fields) == 9 and b"Is_circular=true" in fields[8].split(b";"):
                circular.add(fields[0])
            at = piece.find(b"Is_circular=true", at + 1)
    if lines.mark is None:
        raise InputError(f"{label}: a GFF3 file without a ##FASTA section: it holds no "
                         "sequence (give the genome's FASTA, or a GFF3 with its sequences "
                         "after ##FASTA)")
    lines.line()
    return lines.rest(), lines.number, frozenset(circular)
