"""FASTA records read by the native parser (_tracks.FastaParser): the bytes
fasta.raw_blocks gives, record by record, with the errors of fasta.py's
reader (which stays as the reference the tests compare against).

A record of up to STREAM_ABOVE bases is handed over whole. A longer one,
in a plain or BGZF file, is parsed to its end once, counted and checked
but not kept, and handed over as a StreamedSequence: its bases read again
from the file in order as the scan asks for them, so memory does not grow
with a record's length. In a gzip, xz or bzip2 file or standard input it
is kept whole (a byte a base).
"""

from __future__ import annotations

import os
from collections import Counter
from typing import Iterator

from . import _tracks
from .fasta import (AMBIGUITY_CODES, BLOCK, InputError, Record, _before_first_record,
                    invalid_base, rejected_code)

# Records longer than this many bases are streamed from a plain or BGZF file.
STREAM_ABOVE = 1 << 26
UNLIMITED = (1 << 64) - 1
_BLOCK, _HEADER, _FULL, _TEXT_BEFORE = range(4)
_CODES = [chr(c) for c in AMBIGUITY_CODES]


def _checked(label: str, name: bytes, counts, strict: bool) -> Counter:
    """The ambiguity codes of a record from its counts, or its error."""
    _, _, codes, invalid_at, invalid, ambiguous_at, ambiguous = counts
    if invalid_at >= 0:
        raise invalid_base(label, name, invalid_at, invalid)
    if ambiguous_at < 0:
        return Counter()
    if strict:
        raise rejected_code(label, name, ambiguous_at, ambiguous)
    return Counter({code: number for code, number in zip(_CODES, codes) if number})


def native_records(blocks: Iterator[bytes], label: str, *, strict: bool,
                   lines_before: int = 0, path: str | None = None, locate=None,
                   context: int | None = None) -> Iterator[Record]:
    """The records of FASTA `blocks`; `lines_before`: the lines of the file
    before them. A long record can be streamed from the file `path` where
    `locate` says where byte `offset` of the blocks is in it: (the file
    offset to read from, the bytes to skip there, whether that is BGZF), or
    None; `context`: how many of its first and last bases a streamed record
    keeps (None: none is streamed)."""
    stream = locate is not None and context is not None
    room = STREAM_ABOVE if stream else UNLIMITED
    parser = _tracks.FastaParser(lines_before, False)
    header: bytes | None = None
    seen, offset, start, streamed, where = 0, 0, 0, False, None

    def record() -> Record:
        words = header.split(None, 1)
        if not words:
            raise InputError(f"{label}: record {seen} has no name after '>'")
        name = words[0]
        counts = parser.counts()
        ambiguity = _checked(label, name, counts, strict)
        if streamed:
            sequence = StreamedSequence(path, label, name, where, counts[0], counts[1],
                                        ambiguity, parser.take()[:context], parser.tail())
        else:
            sequence = parser.take()
        return Record(name, sequence, ambiguity,
                      description=words[1].strip() if len(words) > 1 else b"")

    for block in blocks:
        at = 0
        while True:
            stop, at = parser.parse(block, at)
            if stop == _BLOCK:
                break
            if stop == _TEXT_BEFORE:
                line, byte = parser.text()
                raise InputError(_before_first_record(label, line, bytes([byte])))
            if stop == _FULL:  # too long to hold: counted to its end, read again later
                where = locate(start)
                streamed = where is not None
                parser.keep(0 if streamed else UNLIMITED, context)
                continue
            if header is not None:
                yield record()
            parser.start_record()
            parser.keep(room, 0)
            header, start, streamed = parser.header(), offset + at, False
            seen += 1
        offset += len(block)
    if parser.finish():
        if header is not None:
            yield record()
        parser.start_record()
        header, streamed = parser.header(), False
        seen += 1
    if header is not None:
        yield record()


class FileBases:
    """A record's bases read from its file where the scan asks for them
    (scan.plan: `need`, then `context` of each slice), not held whole; looks
    like the record's normalised bytes where the scan uses them: len(),
    count() of a letter, slicing. Subclasses give `length` and `_served`."""

    length: int

    def __len__(self) -> int:
        return self.length

    def __bool__(self) -> bool:
        return self.length > 0

    def __getitem__(self, index: slice) -> bytes:
        start, stop, _ = index.indices(self.length)
        return self._served(start, max(start, stop))

    def need(self, ranges, extra: int, circular: bool) -> None:
        """Told the start ranges [first, last) to be scanned, before any context."""

    def context(self, circular: bool, first: int, last: int, extra: int) -> bytes:
        """As batch.context on the whole record."""
        from .batch import context

        if first >= last:
            return b""
        n, stop = self.length, last + extra
        if stop <= n:
            return self._served(first, stop)
        if n < extra:  # a ring shorter than a window: its whole sequence, repeated
            return context(self._served(0, n), circular, first, last, extra)
        return self._served(first, n) + self._served(0, stop - n)

    def _served(self, first: int, stop: int) -> bytes:
        raise NotImplementedError


class StreamedSequence(FileBases):
    """The bases of a record read again from its file, from where its
    sequence starts (`where`: as native_records' `locate` gives it), in
    order as `context` asks for them;
    its first and last bases (`head`, `tail`) are kept for a ring's windows
    past its origin, and as many before the last bases asked for (a slice's
    lead windows start before it)."""

    def __init__(self, path: str, label: str, name: bytes, where: tuple[int, int, bool],
                 length: int, n: int, ambiguity: Counter, head: bytes, tail: bytes):
        self.path, self.label, self.name = path, label, name
        self.where, self.length, self.n = where, length, n
        self.ambiguity, self.head, self.tail = ambiguity, head, tail
        self._file = None
        self._restart()

    def _restart(self) -> None:
        self._parser = _tracks.FastaParser(0, True)
        self._parser.keep(UNLIMITED, 0)
        self._at, self._skip, bgzf = self.where  # the next byte to read, the text to skip
        self._bgzf = None
        if bgzf:
            from .bgzf_reader import ParallelBgzf

            self._bgzf = ParallelBgzf(_From(self._open(), self._at))
        self._window, self._first = b"", 0  # bases from base number _first on
        self._ended = False

    def count(self, letter: bytes) -> int:
        # As in the normalised bytes: ambiguity codes are N, all upper case.
        return self.n + sum(self.ambiguity.values()) if letter == b"N" else 0

    def _served(self, first: int, stop: int) -> bytes:
        if stop <= len(self.head):
            return self.head[first:stop]
        tail_from = self.length - len(self.tail)
        if first >= tail_from:
            return self.tail[first - tail_from:stop - tail_from]
        if first < self._first:  # asked again for bases behind: read from the start
            self._restart()
        # The window kept from `behind` bases before `first` on (a slice's
        # lead windows start there), read on to `stop`.
        low = max(0, first - len(self.head))
        data_from = max(low, self._first)
        data = self._window[data_from - self._first:]
        if not data:
            data_from = self._first + len(self._window)
        while data_from + len(data) < stop:
            more = self._read()
            if data_from + len(data) + len(more) <= low:
                data_from, data = data_from + len(data) + len(more), b""
            else:
                data += more
        if data_from < low:
            data, data_from = data[low - data_from:], low
        self._window, self._first = data, data_from
        return data[first - data_from:stop - data_from]

    def _read(self) -> bytes:
        """The next bases of the record from its file."""
        if self._ended:
            data = b""
        elif self._bgzf is not None:
            data = self._bgzf.read(BLOCK)
            while self._skip and data:
                cut = min(self._skip, len(data))
                data, self._skip = data[cut:] or self._bgzf.read(BLOCK), self._skip - cut
        else:
            data = os.pread(self._open().fileno(), BLOCK, self._at)
            self._at += len(data)
        at, stop = 0, _HEADER
        while at < len(data) and stop != _BLOCK:
            stop, at = self._parser.parse(data, at)
            if stop == _HEADER:  # the next record's: this one has ended
                self._ended = True
                break
        bases = self._parser.take()
        if not bases:
            raise self._changed()
        return bases

    def _open(self):
        if self._file is None:
            try:
                self._file = open(self.path, "rb")
            except OSError as error:
                from .fasta import _unreadable

                raise _unreadable(self.label, error) from None
        return self._file

    def _changed(self) -> InputError:
        return InputError(f"{self.label}: changed while it was read: record "
                          f"'{self.name.decode('utf-8', 'backslashreplace')}' no longer has "
                          f"{self.length} bases")


class _From:
    """A file read on from `offset`, by its own position."""

    def __init__(self, file, offset: int):
        self.file, self.at = file, offset

    def read(self, size: int) -> bytes:
        data = os.pread(self.file.fileno(), size, self.at)
        self.at += len(data)
        return data
