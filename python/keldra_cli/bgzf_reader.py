"""BGZF decompressed with its blocks in parallel.

A BGZF file is gzip members of at most 64 KiB, each naming its size in an
extra field, so a read of many members can be cut into members without
decompressing them, and the members decompressed on several threads (zlib
releases the interpreter lock). Anything not as BGZF says (a member without
its size, a size past the data, a deflate stream that fails, a wrong CRC or
length) hands the stream from that read's first member on to Python's gzip
module, which decompresses it as before, so a damaged file fails with the
message it always did.
"""

from __future__ import annotations

import bisect
import concurrent.futures
import gzip
import os
import struct
import zlib
from array import array
from collections import deque
from typing import BinaryIO

from .threads import _START_FAILED

# Compressed bytes read at once, and members decompressed per task.
CHUNK = 1 << 22
MEMBERS_PER_TASK = 32
HEADER = 18
_MAGIC = b"\x1f\x8b\x08\x04"

_pool: concurrent.futures.ThreadPoolExecutor | None = None


def _threads() -> concurrent.futures.ThreadPoolExecutor:
    global _pool
    if _pool is None:
        _pool = concurrent.futures.ThreadPoolExecutor(
            max_workers=min(8, os.cpu_count() or 1), thread_name_prefix="bgzf")
    return _pool


def inflate_member(data, start: int, end: int) -> bytes | None:
    """The text of the BGZF member data[start:end], or None if it does not
    inflate to the length and CRC32 its trailer gives."""
    try:
        text = zlib.decompress(data[start + HEADER:end - 8], -15)
    except zlib.error:
        return None
    crc, size = struct.unpack_from("<II", data, end - 8)
    if len(text) != size or zlib.crc32(text) != crc:
        return None
    return text


def _inflate(data: memoryview, members: list[tuple[int, int]]) -> bytes | None:
    """The members' text joined, or None if one is not as BGZF says."""
    out = []
    for start, end in members:
        text = inflate_member(data, start, end)
        if text is None:
            return None
        out.append(text)
    return b"".join(out)


class _Inflated:
    """Members inflated in this thread, as a finished task."""

    def __init__(self, text: bytes | None):
        self.text = text

    def result(self) -> bytes | None:
        return self.text


class ParallelBgzf:
    """The decompressed bytes of the BGZF stream `raw` (read from its first
    member on), by read(size) as a gzip file gives them. The next read's
    members are decompressed while the last read's bytes are handed out."""

    AHEAD = 2  # reads of members in flight

    def __init__(self, raw: BinaryIO):
        self.raw = raw
        self.pending = b""  # compressed bytes read but not yet cut into members
        # Where each member starts, in the text and in the file, while they
        # are as BGZF says (locate()).
        self.text_starts, self.file_starts = array("Q"), array("Q")
        self.text_read = self.file_read = 0  # the text and the file cut into members so far
        self.mapped = True
        self.flight: deque = deque()  # (the members' bytes, their tasks) per read
        self.broken: bytes | None = None  # from a read not as BGZF says, on
        self.text, self.at = b"", 0  # decompressed bytes, those from `at` not handed out
        self.fallback = None

    def read(self, size: int) -> bytes:
        if self.at == len(self.text):
            self.text, self.at = b"", 0
            while not self.text and self.fallback is None and self._fill():
                pass
            if not self.text and self.fallback is not None:
                return self.fallback.read(size)
        data = self.text[self.at:self.at + size]
        self.at += len(data)
        return data

    def _fill(self) -> bool:
        """The next read's text into self.text; False at the end."""
        while len(self.flight) < self.AHEAD and self.broken is None and self._submit():
            pass
        if not self.flight:
            if self.broken is None:
                return False
            return self._fall_back(self.broken)
        data, tasks = self.flight.popleft()
        texts = [task.result() for task in tasks]
        if any(text is None for text in texts):
            rest = b"".join(d for d, _ in self.flight)
            self.flight.clear()
            return self._fall_back(data + rest + (self.broken or self.pending))
        self.text = b"".join(texts)
        return True

    def _submit(self) -> bool:
        """Cut the next read into members and hand them to the threads;
        False at the end of the data or at bytes that are not BGZF."""
        data = self.pending + self._read(CHUNK)
        self.pending = b""
        if not data:
            return False
        members, at = [], 0
        while len(data) - at >= HEADER:
            if data[at:at + 4] != _MAGIC or data[at + 10:at + 16] != b"\x06\x00BC\x02\x00":
                members = []
                break
            end = at + struct.unpack_from("<H", data, at + 16)[0] + 1
            if end > len(data):
                break
            members.append((at, end))
            at = end
        if not members:  # bytes that are not BGZF, or a member cut by the end
            self.broken = data
            return False
        if self.mapped:
            for start, end in members:
                self.text_starts.append(self.text_read)
                self.file_starts.append(self.file_read + start)
                self.text_read += struct.unpack_from("<I", data, end - 4)[0]
            self.file_read += at
        view = memoryview(data)
        parts = [members[i:i + MEMBERS_PER_TASK] for i in range(0, len(members),
                                                                  MEMBERS_PER_TASK)]
        try:
            tasks = [_threads().submit(_inflate, view, part) for part in parts]
        except RuntimeError as error:  # no memory left for a thread: inflate here
            if str(error) != _START_FAILED:
                raise
            tasks = [_Inflated(_inflate(view, part)) for part in parts]
        self.flight.append((data[:at], tasks))
        self.pending = data[at:]
        return True

    def _read(self, size: int) -> bytes:
        pieces, have = [], 0
        while have < size:
            piece = self.raw.read(size - have)
            if not piece:
                break
            pieces.append(piece)
            have += len(piece)
        return b"".join(pieces)

    def locate(self, offset: int) -> tuple[int, int] | None:
        """The file offset of the member holding text byte `offset` and the
        bytes of its text before it; None past the members known."""
        if offset >= self.text_read:
            return None
        at = bisect.bisect_right(self.text_starts, offset) - 1
        return self.file_starts[at], offset - self.text_starts[at]

    def _fall_back(self, data: bytes) -> bool:
        # Not as BGZF says: no member is located from here on.
        self.mapped, self.text_read = False, 0
        from .fasta import _Rejoined

        self.fallback = gzip.GzipFile(fileobj=_Rejoined(data, self.raw), mode="rb")
        return True
