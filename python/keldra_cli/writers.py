"""Writers of a scan's output: plain text, BGZF-compressed text and bigWig.

Text tracks come from the scan as bytes and are written as they are, or as
BGZF (blocked gzip, which tabix indexes) when the file name ends in `.gz`.

A bigWig lists every record's name and length before its values, but
records arrive as a stream (possibly from standard input), so the values
are spooled to an anonymous temporary file beside the output: float32
values (the precision of a bigWig), and starts only where positions are
not consecutive. When the scan ends the sizes are known, and the bigWig is
written from the spool in bounded chunks.
"""

from __future__ import annotations

import io
import os
import shutil
import signal
import tempfile
import time
from collections import deque
from typing import TYPE_CHECKING

from .fasta import display_name
from .formats import FORMATS
from .output import OutputError
from .threads import ThreadPool

if TYPE_CHECKING:
    import numpy

# Values per addEntries call when the spool is written out.
CHUNK = 1 << 20
# bigWig blocks are zlib-compressed; zoom levels let browsers draw whole
# records at once.
ZOOM_LEVELS = 10
# Text per BGZF block, as bgzip has it (a block holds at most 64 KiB), and
# per compression task.
BGZF_BLOCK = 0xFF00
BGZF_TASK = 1 << 20
# How often the scan looks up from waiting for the bigWig child.
WAIT_SECONDS = 0.05
# Chromosome sizes in a bigWig are 32-bit.
MAX_LENGTH = (1 << 32) - 1


def open_writer(kind: str, output, compress: bool = False, threads: int = 1):
    """A writer of format `kind` into `output` (an output.OutputFile) with
    write(step) for every scan.Step and close() at the end; close() does not
    commit the output. `compress`: BGZF, for a text kind. `threads`
    compress BGZF. The writer of each format is WRITERS[its writer entry]."""
    form = FORMATS.get(kind)
    if form is None:
        raise ValueError(f"unknown output kind {kind!r}")
    if compress and form.binary:
        raise ValueError(f"a {kind} file is compressed already; it is never BGZF")
    return WRITERS[form.writer](form, output, compress, threads)


def text_writer(form, output, compress: bool, threads: int):
    """The rows as the batches made them, after the format's header."""
    writer = BgzfTextWriter(output, threads) if compress else TextWriter(output)
    writer.write_text(form.header.encode("ascii"))
    return writer


def calls_writer(form, output, compress: bool, threads: int):
    """The merged calls of the calls kind, as BED or GFF3 rows."""
    return CallsWriter(text_writer(form, output, compress, threads), form.calls)


def bigwig_writer(form, output, compress: bool, threads: int):
    """The values kind's scores (log10 applied when the scan was asked for
    it) as a bigWig."""
    return BigWigWriter(output)


class TextWriter:
    def __init__(self, output):
        self.stream = output.stream

    def write(self, step) -> None:
        self.stream.write(step.result.text)

    def write_text(self, data: bytes) -> None:
        self.stream.write(data)

    def close(self) -> None:
        self.stream.flush()


class CallsWriter:
    """Merged calls: the batches give each slice's calls, packed; they are
    joined here in input order (a call may span slices) and written as BED
    or GFF3 rows by the native join_calls. A linear record's calls are
    written as they close; a circular record's when it ends, since its last
    call may run across the origin into its first."""

    def __init__(self, sink, form: str):
        self.sink = sink
        self.form = form
        self.open = b""  # the last call of a linear record, which may still grow
        self.parts: list[bytes] = []  # a circular record's calls so far

    def write(self, step) -> None:
        from . import _tracks

        for piece, calls in zip(step.batch.slices, step.result.calls):
            if piece.opens:
                self.open, self.parts = b"", []
                if self.form == "gff3":
                    self.sink.write_text(_tracks.gff3_record(piece.name, piece.length,
                                                             piece.circular))
            if piece.circular:
                self.parts.append(calls)
                if not piece.closes:
                    continue
                text, _ = _tracks.join_calls(self.form, piece.name, piece.length, True,
                                             self.parts, True)
                self.parts = []
            else:
                text, self.open = _tracks.join_calls(self.form, piece.name, piece.length, False,
                                                     (self.open, calls), piece.closes)
            self.sink.write_text(text)

    def close(self) -> None:
        self.sink.close()


class _KeepOpen:
    """The output stream as the BGZF writer sees it: its close() only
    flushes, so the output file is still there to commit."""

    def __init__(self, stream):
        self.stream = stream
        self.write = stream.write
        self.flush = stream.flush

    def close(self) -> None:
        self.stream.flush()


def bgzf_blocks(data: bytes) -> bytes:
    """`data` as whole BGZF blocks (no end marker). zlib releases the
    interpreter lock, so several of these run at once on threads."""
    from Bio.bgzf import BgzfWriter

    sink = io.BytesIO()
    writer = BgzfWriter(fileobj=sink)
    for at in range(0, len(data), BGZF_BLOCK):
        writer.write(data[at:at + BGZF_BLOCK])
        writer.flush()  # one block per piece: never an empty one
    return sink.getvalue()


class BgzfTextWriter(TextWriter):
    """BGZF blocks compressed on a thread pool, written in order; at most a
    few pieces of text are in flight."""

    def __init__(self, output, threads: int):
        self.stream = output.stream
        self.pool = ThreadPool(threads, "compression")
        self.in_flight = 2 * threads
        self.pending: deque = deque()
        self.buffer = bytearray()

    def write_text(self, data: bytes) -> None:
        self.buffer += data
        if len(self.buffer) >= BGZF_TASK:
            self._submit()

    def write(self, step) -> None:
        self.write_text(step.result.text)

    def _submit(self) -> None:
        self.pending.append(self.pool.submit(bgzf_blocks, bytes(self.buffer)))
        self.buffer.clear()
        while len(self.pending) > self.in_flight:
            self.stream.write(self.pending.popleft().result())

    def close(self) -> None:
        from Bio.bgzf import BgzfWriter

        try:
            if self.buffer:
                self._submit()
            while self.pending:
                self.stream.write(self.pending.popleft().result())
            BgzfWriter(fileobj=_KeepOpen(self.stream)).close()  # the end-of-file marker
        finally:
            self.pool.shutdown(wait=True, cancel_futures=True)


class BigWigWriter:
    """One value per reported start position p, on [p, p + 1): the
    bedGraph's values as float32."""

    def __init__(self, output):
        self.output = output
        folder = output.folder
        self.spool = tempfile.TemporaryFile(prefix=".keldra-", suffix=".spool", dir=folder)
        # Records in input order: (name as text, length).
        self.records: list[tuple[str, int]] = []
        self.names: set[str] = set()
        # Runs of spooled values: [record, first start, count, consecutive,
        # spool offset]; a consecutive run holds only values, others values
        # then starts.
        self.runs: list[list] = []
        self.offset = 0
        # Arrays of the current record not yet spooled: (start, score).
        self.pending: list[tuple[numpy.ndarray, numpy.ndarray]] = []
        self.pending_count = 0

    def write(self, step) -> None:
        for piece, record, _rows, values in step.slices():
            if piece.opens:
                self._begin(record.name, record.length)
            if values is not None and len(values.start):
                self.pending.append((values.start, values.score))
                self.pending_count += len(values.start)
                if self.pending_count >= CHUNK:
                    self._flush()

    def _begin(self, name: bytes, length: int) -> None:
        self._flush()
        where = self.output.label
        try:
            text = name.decode("utf-8")
        except UnicodeDecodeError:
            raise OutputError(f"{where}: record name '{display_name(name)}' is not UTF-8 "
                              "text, which a bigWig cannot hold") from None
        if text in self.names:
            raise OutputError(f"{where}: record name '{display_name(name)}' appears more "
                              "than once; a bigWig holds one track per name")
        if length > MAX_LENGTH:
            raise OutputError(f"{where}: record '{display_name(name)}' has {length} bases, "
                              f"more than a bigWig can hold ({MAX_LENGTH})")
        self.names.add(text)
        self.records.append((text, length))

    def _flush(self) -> None:
        """Spool the pending values of the current record as one run (few
        large runs make few large bigWig blocks)."""
        import numpy  # here: text scans start faster without it

        if not self.pending:
            return
        start = numpy.concatenate([s for s, _ in self.pending])
        values = numpy.concatenate([v for _, v in self.pending]).astype(numpy.float32)
        self.pending, self.pending_count = [], 0
        record = len(self.records) - 1
        first, count = int(start[0]), len(start)
        consecutive = int(start[-1]) - first == count - 1
        last = self.runs[-1] if self.runs else None
        offset = self.offset
        self._spool(values.tobytes())
        if consecutive and last and last[0] == record and last[3] and last[1] + last[2] == first:
            last[2] += count
            return
        self.runs.append([record, first, count, consecutive, offset])
        if not consecutive:
            self._spool(start.astype(numpy.uint32).tobytes())

    def _spool(self, data: bytes) -> None:
        try:
            self.spool.write(data)
        except OSError as error:
            raise OutputError(f"{self.output.label}: cannot spool the bigWig's values: "
                              f"{error.strerror or error}") from None
        self.offset += len(data)

    def close(self) -> None:
        self._flush()
        if not self.records:
            raise OutputError(f"{self.output.label}: no record to write a bigWig of")
        try:
            if self.output.temporary_path is not None:
                self._finish(self.output.temporary_path)
            else:
                # Standard output or a device: a bigWig is written by seeking,
                # so it is made in an anonymous temporary file and copied.
                with tempfile.TemporaryFile(prefix=".keldra-", suffix=".bw") as scratch:
                    self._finish(f"/dev/fd/{scratch.fileno()}")
                    scratch.seek(0)
                    shutil.copyfileobj(scratch, self.output.stream, 1 << 20)
                    self.output.stream.flush()
        finally:
            self.spool.close()

    def _finish(self, path: str) -> None:
        """Write the bigWig in a child process: the library holds the
        interpreter lock for seconds while it builds the zoom levels, and
        Ctrl-C must still stop the scan at once. The child dies with us."""
        if not hasattr(os, "fork"):
            self._write_bigwig(path)
            return
        readable, writable = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(readable)
            _die_with_parent()
            status = 0
            try:
                self._write_bigwig(path)
            except OutputError as error:
                os.write(writable, str(error).encode("utf-8", "replace"))
                status = 1
            except BaseException as error:
                os.write(writable, f"{self.output.label}: cannot write the bigWig "
                                   f"({type(error).__name__}: {error})".encode("utf-8", "replace"))
                status = 1
            os._exit(status)
        os.close(writable)
        try:
            while True:
                done, status = os.waitpid(pid, os.WNOHANG)
                if done:
                    break
                time.sleep(WAIT_SECONDS)  # signal handlers run in between
        except BaseException:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            raise
        finally:
            with os.fdopen(readable, "rb") as messages:
                message = messages.read().decode("utf-8", "replace")
        if os.waitstatus_to_exitcode(status) != 0:
            raise OutputError(message or f"{self.output.label}: cannot write the bigWig")

    def _write_bigwig(self, path: str) -> None:
        import pyBigWig

        label = self.output.label
        try:
            bigwig = pyBigWig.open(path, "w")
            if bigwig is None:
                raise RuntimeError("cannot open")
            try:
                bigwig.addHeader(self.records, maxZooms=ZOOM_LEVELS)
                self._replay(bigwig)
            finally:
                bigwig.close()
            # Closing reports no failure (a full disk while the zoom levels
            # are written): reading the file back does.
            check = pyBigWig.open(path)
            if check is None or len(check.chroms()) != len(self.records):
                raise RuntimeError("unreadable")
            check.close()
        except (RuntimeError, OSError) as error:
            raise OutputError(f"{label}: cannot write the bigWig ({error})") from None

    def _replay(self, bigwig) -> None:
        import numpy  # here: text scans start faster without it
        spool = self.spool
        spool.flush()
        for record, first, count, consecutive, offset in self.runs:
            name = self.records[record][0]
            if consecutive:
                for at in range(0, count, CHUNK):
                    take = min(CHUNK, count - at)
                    values = _read(spool, offset + 4 * at, take, numpy.float32)
                    bigwig.addEntries(name, first + at, values=values, span=1, step=1)
            else:
                # At most CHUNK values: a run is spooled from one pending batch.
                values = _read(spool, offset, count, numpy.float32)
                starts = _read(spool, offset + 4 * count, count, numpy.uint32)
                bigwig.addEntries(name, starts.astype(numpy.int64), values=values, span=1)


def _die_with_parent() -> None:
    """In the bigWig child: the stop signals end it as they would anything,
    and Linux ends it when the scan's process goes (its handler exits
    without waiting)."""
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, signal.SIG_DFL)
    try:
        import ctypes

        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


def _read(spool, offset: int, count: int, dtype) -> numpy.ndarray:
    import numpy  # here: text scans start faster without it
    spool.seek(offset)
    data = spool.read(count * numpy.dtype(dtype).itemsize)
    return numpy.frombuffer(data, dtype=dtype)


# How each format's writer is made: (Format, OutputFile, compress, threads).
WRITERS = {"text": text_writer, "calls": calls_writer, "bigwig": bigwig_writer}
