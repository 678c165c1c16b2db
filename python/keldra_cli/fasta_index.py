"""FASTA records read through an index beside the file: a `.fai` (name,
length, byte offset of the first base, bases and bytes per line), and for a
BGZF file also a `.gzi` (where each block starts, compressed and not).

A scan with regions reads only the bytes their windows need; a record's
other bases are never read, so neither checked nor counted (its N and
ambiguity counts are those of the bases read).

An index that no longer fits its file must not give other rows than the
file's: an index older than the file is not used (the file is read whole,
as without one), and every read checks what it can see cheaply: the
record's header line just before its first base, the line ends where the
index puts them, and, when a read reaches the record's end, that the
record ends there. A mismatch is an InputError telling to rebuild it.
"""

from __future__ import annotations

import os
import struct
from collections import Counter
from typing import Iterator

from .bgzf_reader import inflate_member
from .fasta import WHITESPACE, InputError, Record, display_name, normalise
from .fasta_native import FileBases

# Bytes of header line read at once, looking back from a record's first base.
HEADER_LOOK = 4096
_NOT_SEQUENCE = WHITESPACE + b"\r>"


class IndexEntry:
    __slots__ = ("name", "length", "offset", "line_bases", "line_bytes")

    def __init__(self, name: bytes, length: int, offset: int, line_bases: int, line_bytes: int):
        self.name, self.length, self.offset = name, length, offset
        self.line_bases, self.line_bytes = line_bases, line_bytes

    def byte_of(self, base: int) -> int:
        """The file offset (uncompressed) of base number `base`."""
        if not self.line_bases:
            return self.offset
        return self.offset + base // self.line_bases * self.line_bytes + base % self.line_bases


def index_paths(path: str) -> tuple[str, str | None] | None:
    """The .fai (and for BGZF the .gzi) to read `path` by, or None where
    there is none to use: no index, an index older than the file, or a
    compressed file other than BGZF with its .gzi."""
    if path == "-":
        return None
    fai = path + ".fai"
    try:
        with open(path, "rb") as stream:
            head = stream.read(18)
        fasta_time = os.stat(path).st_mtime_ns
        if os.stat(fai).st_mtime_ns < fasta_time:
            return None
    except OSError:
        return None
    if head[:2] != b"\x1f\x8b":
        return fai, None
    bgzf = len(head) == 18 and head[3] & 4 and head[12:14] == b"BC"
    gzi = path + ".gzi"
    if not bgzf or not os.path.isfile(gzi) or os.stat(gzi).st_mtime_ns < fasta_time:
        return None
    return fai, gzi


def _stale(label: str, what: str) -> InputError:
    return InputError(f"{label}: its index {label}.fai does not match the file ({what}); "
                      "make it anew (samtools faidx)")


def read_fai(fai: str, label: str) -> list[IndexEntry]:
    try:
        with open(fai, "rb") as stream:
            text = stream.read()
    except OSError as error:
        from .output import reason

        raise InputError(f"{fai}: cannot read: {reason(error)}") from None
    entries = []
    for number, line in enumerate(text.splitlines(), 1):
        fields = line.split(b"\t")
        try:
            length, offset, line_bases, line_bytes = (int(f) for f in fields[1:5])
            if min(length, offset, line_bases, line_bytes) < 0 or not fields[0]:
                raise ValueError
            if length > line_bases and not line_bases < line_bytes:
                raise ValueError
        except ValueError:
            raise InputError(f"{fai}: line {number}: not a FASTA index line "
                             "(name, length, offset, bases and bytes per line)") from None
        entries.append(IndexEntry(fields[0], length, offset, line_bases, line_bytes))
    return entries


class _PlainFile:
    """Bytes of an uncompressed file by offset."""

    def __init__(self, path: str):
        self.file = open(path, "rb")  # closed with the last record that reads it

    def read(self, start: int, stop: int) -> bytes:
        pieces = []
        while start < stop:  # one pread gives at most about 2 GB
            piece = os.pread(self.file.fileno(), min(stop - start, 1 << 30), start)
            if not piece:
                break
            pieces.append(piece)
            start += len(piece)
        return b"".join(pieces)


class _BgzfFile:
    """Bytes of a BGZF file by uncompressed offset, from its .gzi: each read
    decompresses only the blocks it spans."""

    def __init__(self, path: str, gzi: str, label: str):
        with open(gzi, "rb") as stream:
            data = stream.read()
        count = struct.unpack_from("<Q", data)[0] if len(data) >= 8 else -1
        if count < 0 or len(data) != 8 + 16 * count:
            raise InputError(f"{gzi}: not a BGZF index")
        pairs = struct.unpack_from(f"<{2 * count}Q", data, 8)
        self.compressed = [0, *pairs[0::2]]
        self.uncompressed = [0, *pairs[1::2]]
        self.file = open(path, "rb")  # closed with the last record that reads it
        self.label = label

    def read(self, start: int, stop: int) -> bytes:
        import bisect

        if stop <= start:
            return b""
        block = bisect.bisect_right(self.uncompressed, start) - 1
        at, skip = self.compressed[block], start - self.uncompressed[block]
        pieces, have = [], 0
        while have < stop - start + skip:
            header = os.pread(self.file.fileno(), 18, at)
            if len(header) < 18:
                break
            if header[:4] != b"\x1f\x8b\x08\x04" or header[12:14] != b"BC":
                raise _stale(self.label, f"no BGZF block at byte {at} where its .gzi puts one")
            size = struct.unpack_from("<H", header, 16)[0] + 1
            raw = os.pread(self.file.fileno(), size, at)
            text = inflate_member(raw, 0, size) if len(raw) == size else None
            if text is None:
                raise InputError(f"{self.label}: corrupt BGZF file (block at byte {at})")
            if not text and size == 28:  # the end-of-file block
                break
            pieces.append(text)
            have += len(text)
            at += size
        data = b"".join(pieces)
        return data[skip:skip + stop - start]


class IndexedSequence(FileBases):
    """A record's bases read from its file by the index, where the scan
    needs them: `need` reads the bases of the given ranges once (checked and
    normalised, ambiguity codes counted into `ambiguity`); `context`, `count`
    and slicing serve what was read, slicing reads more where asked."""

    def __init__(self, file, entry: IndexEntry, label: str, strict: bool):
        self.file, self.entry, self.label, self.strict = file, entry, label, strict
        self.length = entry.length
        self.ambiguity: Counter = Counter()
        self.pieces: list[tuple[int, bytes]] = []  # (first base, bases), not overlapping
        self.header_checked = False

    def need(self, ranges: list[tuple[int, int]], extra: int, circular: bool) -> None:
        """Read the bases the windows of start ranges [first, last) read."""
        from .regions import join_intervals

        n = self.entry.length
        wanted = []
        for first, last in ranges:
            if first < last:
                stop = last + extra
                wanted.append((first, min(n, stop)))
                if stop > n:  # a ring's windows past its origin read its first bases again
                    wanted.append((0, min(n, stop - n)))
        for first, stop in join_intervals(wanted):
            self.pieces.append((first, self.read(first, stop, count=True)))
        self.pieces.sort()

    def read(self, first: int, stop: int, count: bool = False) -> bytes:
        """Bases [first, stop) of the record, normalised, from the file."""
        entry, n = self.entry, self.entry.length
        if not 0 <= first <= stop <= n:
            raise IndexError("bases outside the record")
        if not self.header_checked:
            self._check_header()
        if first == stop:
            return b""
        start_byte = entry.byte_of(first)
        # Past the record's end, its last line end and the next header's '>'.
        end_byte = entry.byte_of(stop - 1) + 1 + (entry.line_bytes - entry.line_bases + 1
                                                  if stop == n else 0)
        raw = self.file.read(start_byte, end_byte)
        bases = self._unwrap(raw, first, stop)
        if len(bases.translate(None, _NOT_SEQUENCE)) != len(bases):
            raise _stale(self.label, f"record '{display_name(entry.name)}' has a line break "
                         "where its index puts none")
        sequence, ambiguity = normalise(bases, strict=self.strict, label=self.label,
                                        name=entry.name, offset=first)
        if count:
            self.ambiguity.update(ambiguity)
        return sequence

    def _unwrap(self, raw: bytes, first: int, stop: int) -> bytes:
        """The bases of `raw` (the bytes of bases first .. stop - 1 and, when
        stop is the record's end, what follows them), the line ends taken
        out where the index puts them and checked to be line ends."""
        entry = self.entry
        per, ending = entry.line_bases, entry.line_bytes - entry.line_bases
        line_end = b"\r\n"[2 - ending:] if ending <= 2 else None
        pieces, at, base = [], 0, first
        while base < stop:
            take = min(per - base % per, stop - base)
            pieces.append(raw[at:at + take])
            at, base = at + take, base + take
            if base < stop:
                if raw[at:at + ending] != line_end:
                    raise _stale(self.label, f"record '{display_name(entry.name)}' has no "
                                 f"line end after base {base}")
                at += ending
        bases = b"".join(pieces)
        if len(bases) != stop - first:
            raise _stale(self.label, f"the file ends inside record '{display_name(entry.name)}'")
        if stop == entry.length and raw[at:].lstrip(b"\r\n")[:1] not in (b"", b">"):
            raise _stale(self.label, f"record '{display_name(entry.name)}' goes on past "
                         f"its {entry.length} bases")
        return bases

    def _check_header(self) -> None:
        entry = self.entry
        look = HEADER_LOOK
        while True:
            start = max(0, entry.offset - look)
            before = self.file.read(start, entry.offset)
            line_start = before.rfind(b"\n", 0, len(before) - 1) + 1
            if line_start or start == 0:
                break
            look *= 4
        header = before[line_start:].rstrip(b"\r\n")
        words = header[1:].split(None, 1)
        if not before.endswith(b"\n") or header[:1] != b">" or not words \
                or words[0] != entry.name:
            raise _stale(self.label, f"no header of record '{display_name(entry.name)}' "
                         f"before byte {entry.offset}")
        self.header_checked = True

    def _served(self, first: int, stop: int) -> bytes:
        import bisect

        # The pieces are sorted and apart: only the last one starting at or
        # before `first` can hold the range (a scan asks once per slice).
        at = bisect.bisect_right(self.pieces, first, key=lambda piece: piece[0]) - 1
        if at >= 0:
            start, bases = self.pieces[at]
            if stop <= start + len(bases):
                return bases[first - start:stop - start]
        return self.read(first, stop)

    def count(self, letter: bytes) -> int:
        return sum(bases.count(letter) for _, bases in self.pieces)


def indexed_records(path: str, label: str, fai: str, gzi: str | None, *,
                    strict: bool) -> Iterator[Record]:
    """The records of `path` as its index lists them, each read lazily."""
    entries = read_fai(fai, label)
    try:
        file = _PlainFile(path) if gzi is None else _BgzfFile(path, gzi, label)
    except OSError as error:
        from .fasta import _unreadable

        raise _unreadable(label, error) from None
    for entry in entries:
        sequence = IndexedSequence(file, entry, label, strict)
        yield Record(entry.name, sequence, sequence.ambiguity)
