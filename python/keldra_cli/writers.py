"""Writers of a scan's output: plain text, BGZF-compressed text and bigWig.

Text tracks come from the scan as bytes and are written by native threads
as they are, or as BGZF (blocked gzip, which tabix indexes) when the file
name ends in `.gz`.

A bigWig is written natively as the batches come (src/tracks/bigwig.hpp):
each batch's values cut into blocks and zoom records by the thread that
scored it, compressed on threads and appended in order, the trees and the
header at the end.
Records arrive as a stream (possibly from standard input), so the file's
record list comes last; readers find it by its offset.
"""

from __future__ import annotations

import os
import shutil
import tempfile
from collections import deque
from typing import TYPE_CHECKING

from . import available_cores
from .batch import Batch, run_batch
from .fasta import display_name
from .formats import FORMATS
from .output import OutputError, reason

if TYPE_CHECKING:
    import numpy

# Text per BGZF block, as bgzip has it (a block holds at most 64 KiB): the
# native writer's (src/tracks/bgzf.hpp), compressed with libdeflate's level 1,
# a file 5 % smaller than zlib's level 6 gives, in a seventh of the time
# (bench/track_files.py).
BGZF_BLOCK = 0xFF00
# Threads that write plain text: more contend for the file's lock in the
# kernel (more system time, no faster).
PLAIN_WRITERS = 1
# Chromosome sizes in a bigWig are 32-bit.
MAX_LENGTH = (1 << 32) - 1


def open_writer(choice, output, threads: int = 1):
    """The writer of `choice` (request.Output: a format, BGZF or not, bins,
    checked when it was chosen) into `output` (an output.OutputFile), with
    write(step) for every scan.Step and close() at the end; close() does
    not commit the output. `threads` compress BGZF and bigWig blocks. The
    writer of each format is WRITERS[its writer entry]."""
    form = FORMATS[choice.format]
    # A cluster scan's threads are the cluster's; compression runs here.
    threads = max(1, min(threads, available_cores()))
    return WRITERS[form.writer](form, output, choice, threads)


def text_writer(form, output, choice, threads: int):
    """The rows as the batches made them, after the format's header; binned
    bedGraph rows from the values when the choice has bins."""
    writer = TextWriter(output, threads, choice.bgzf)
    writer.kind = form.rows  # the batches' text of this kind is this output's
    header = form.header
    if choice.track_line:
        from .formats import track_line

        stem = os.path.basename(output.path or "keldra").split(".")[0] or "keldra"
        header += track_line(stem, choice.log10)
    writer.write_text(header.encode("utf-8", "surrogateescape"))
    if choice.bin_size > 1:
        return BinnedBedGraphWriter(writer, choice.bin_size, choice.bin_stat)
    if form.rows == "bed":
        return RingRows(writer)
    return writer


def calls_writer(form, output, choice, threads: int):
    """The merged calls of the calls kind, as BED or GFF3 rows (annotated
    when the choice has gene models)."""
    return CallsWriter(text_writer(form, output, choice, threads), form.calls,
                       getattr(choice, "genes", None))


def bigwig_writer(form, output, choice, threads: int):
    """The values kind's scores (log10 applied when the scan was asked for
    it) as a bigWig."""
    return BigWigWriter(output, threads, choice.bin_size, choice.bin_stat)


class TextWriter:
    """The batches' text of one row kind (`kind`), as it comes, written by
    native threads in large writes (TextOutput): as it is, or as BGZF
    members of BGZF_BLOCK bytes of text each when `bgzf`. The main thread
    only hands the text over: a batch's bytes are written from where they
    lie (held until written), smaller pieces copied into reused chunks."""

    kind = "bed"

    def __init__(self, output, threads: int = 1, bgzf: bool = False):
        from ._tracks import TextOutput

        self.output = output
        output.stream.flush()  # what the stream holds goes first
        # Plain text needs few threads: they only write.
        self.file = TextOutput(output.stream.fileno(),
                               threads if bgzf else min(threads, PLAIN_WRITERS), bgzf)
        output.stream.native = self.file.flush

    def write(self, step) -> None:
        self.write_text(step.text(self.kind))

    def write_text(self, data: bytes) -> None:
        self._call(self.file.write, data)

    def close(self) -> None:
        self._call(self.file.finish)

    def _call(self, method, *args):
        try:
            return method(*args)
        except BrokenPipeError:
            raise  # the reader went away: not worth a message
        except OSError as error:
            raise OutputError(f"{self.output.label}: {reason(error)}") from None


class BinnedBedGraphWriter:
    """bedGraph rows of bins: the native binned_bedgraph sums each record's
    values in order and carries its open bin from one batch to the next."""

    def __init__(self, sink, bin_size: int, bin_stat: str):
        self.sink = sink
        self.bin_size = bin_size
        self.bin_stat = bin_stat
        self.carry = None

    def write(self, step) -> None:
        import numpy  # here: text scans start faster without it

        from . import _tracks

        for item in step.track_values():
            piece, values = item.piece, item.values
            if piece.opens:
                self.carry = None
            if values is None:
                starts, scores = numpy.empty(0, numpy.int64), numpy.empty(0)
            else:
                starts, scores = values.start, values.score
            text, self.carry = _tracks.binned_bedgraph(piece.name, piece.length, starts, scores,
                                                       self.bin_size, self.bin_stat, self.carry,
                                                       piece.closes)
            if text:
                self.sink.write_text(text)

    def write_text(self, data: bytes) -> None:
        self.sink.write_text(data)

    def close(self) -> None:
        self.sink.close()


class RingRows:
    """BED rows in order of start on circular records too. A slice's rows
    begin with those at 0 and the pieces after the origin of its windows
    that run past it (src/tracks/rows.hpp), so a ring scored in one slice
    is in order as it comes. A ring scored in several slices (each a batch
    of its own: scan.plan) has more such pieces in its last slices: they
    are scored again at its first slice, from the few start positions whose
    windows can reach past the origin (RecordInfo.wrap), written after its
    first slice's rows at 0, and left out of the last slices, which must
    begin with the same bytes."""

    def __init__(self, sink):
        self.sink = sink
        self.ahead = b""  # the pieces from 0 written ahead of their slices

    def write(self, step) -> None:
        piece = step.batch.slices[0]
        if not piece.circular or (piece.opens and piece.closes):
            self.sink.write(step)
            return
        if len(step.batch.slices) != 1:
            raise _fault("a slice of a ring in several slices shares its batch")
        text = step.text("bed")
        at, zero = 0, piece.name + b"\t0\t"
        while text.startswith(zero, at):
            at = text.index(b"\n", at) + 1
        if piece.opens:
            wrap = step.records[piece.record].wrap
            self.ahead = _pieces_from_zero(
                run_batch(Batch(_bed_rows(step.batch.params), wrap)).text, zero) if wrap else b""
            self.sink.write_text(text[:at] + self.ahead)
        elif self.ahead.startswith(text[:at]):
            self.ahead = self.ahead[at:]
        else:
            raise _fault("a ring's pieces from 0 differ from those scored ahead")
        self.sink.write_text(memoryview(text)[at:])
        if piece.closes and self.ahead:
            raise _fault("a ring's pieces from 0 scored ahead did not come")

    def write_text(self, data: bytes) -> None:
        self.sink.write_text(data)

    def close(self) -> None:
        self.sink.close()


def _bed_rows(params):
    """The batch parameters of the BED rows alone (a scan's main kind may be
    another output's)."""
    if params.kind == "bed" and not params.also:
        return params
    import dataclasses

    return dataclasses.replace(params, kind="bed", also=(), values=False, summary=False)


def _pieces_from_zero(text: bytes, zero: bytes) -> bytes:
    """The rows of `text` that begin with `zero`, in order."""
    return b"".join(line + b"\n" for line in text.split(b"\n") if line.startswith(zero))


def _fault(message: str) -> BaseException:
    from . import InternalFault

    return InternalFault(message)


class CallsWriter:
    """Merged calls: the batches give each slice's calls, packed; they are
    joined here in input order (a call may span slices) and written as BED
    or GFF3 rows by the native join_calls. A linear record's calls are
    written as they close; a circular record's when it ends, since its last
    call may run across the origin into its first.

    With gene models (gene_models.GeneModels) each row gets the annotation of its
    call (annotate.py), a record's finished calls at once, from the
    models' annotator process. Until it has read them the rows wait here,
    so that the scan goes on meanwhile."""

    def __init__(self, sink, form: str, genes=None):
        self.sink = sink
        self.form = form
        self.open = b""  # the last call of a linear record, which may still grow
        self.parts: list[bytes] = []  # a circular record's calls so far
        self.genes = genes
        # The models are read from the start, while the first rows are scored.
        self.annotator = genes.annotator() if genes is not None else None
        self.channel = self.annotator.channel() if genes is not None else None
        # (text, chunk of rows to annotate or None) not yet written, in order;
        # the chunks not yet sent to the annotator; answers come in order.
        self.waiting: deque = deque()
        self.unsent: list[tuple] = []
        self.answers: deque = deque()

    def write(self, step) -> None:
        from . import _tracks

        for piece, calls in zip(step.batch.slices, step.result.calls):
            if piece.opens:
                self.open, self.parts = b"", []
                if self.form == "gff3":
                    self._write(_tracks.gff3_record(piece.name, piece.length, piece.circular))
            record = (piece.name, piece.length, piece.circular)
            if piece.circular:
                self.parts.append(calls)
                if not piece.closes:
                    continue
                text, _ = _tracks.join_calls(self.form, piece.name, piece.length, True,
                                             self.parts, True)
                whole = None
                if self.genes is not None and self.form == "bed" and text:
                    # The calls' own ends, past the origin: what GFF3 rows give.
                    whole, _ = _tracks.join_calls("gff3", piece.name, piece.length, True,
                                                  self.parts, True)
                self.parts = []
                self._write(text, record, whole)
            else:
                text, self.open = _tracks.join_calls(self.form, piece.name, piece.length, False,
                                                     (self.open, calls), piece.closes)
                self._write(text, record)

    def _write(self, text: bytes, record=None, whole=None) -> None:
        if self.genes is None:
            self.sink.write_text(text)
            return
        chunk = (self.form, *record, text, whole) if record and text else None
        self.waiting.append((text, chunk))
        if chunk is not None:
            self.unsent.append(chunk)
        if self.annotator.ready():
            self._send()
            self._drain(False)

    def _send(self) -> None:
        if self.unsent:
            self.annotator.submit(self.channel, self.unsent)
            self.unsent = []

    def _drain(self, wait: bool) -> None:
        """The waiting rows whose answers have come, in order; with `wait`
        all of them."""
        while self.waiting:
            text, chunk = self.waiting[0]
            if chunk is not None:
                if not self.answers:
                    more = self.annotator.answered(self.channel, wait)
                    if more is None:
                        return
                    self.answers.extend(more)
                    continue
                text, unnamed = self.answers.popleft()
                if unnamed:
                    self.genes.unnamed_record(chunk[1])
            self.sink.write_text(text)
            self.waiting.popleft()

    def close(self) -> None:
        if self.waiting:
            self.annotator.ready(wait=True)
            self._send()
            self._drain(True)
        self.sink.close()


class BigWigWriter:
    """One value per reported start position p, on [p, p + 1) (or per bin
    of `bin_size` bases): the bedGraph's values as float32, written by the
    native writer as they come, compressed on `threads` threads. A batch
    whose values were cut into blocks where it was scored (BatchResult.bigwig)
    is appended whole; values of other bins are cut here. The zoom records
    wait in a scratch file beside the output until the end."""

    def __init__(self, output, threads: int = 1, bin_size: int = 1, bin_stat: str = "mean"):
        from ._tracks import BigWigFile

        self.output = output
        self.names: set[bytes] = set()
        self.records = 0
        folder = output.folder
        try:
            self.scratch = tempfile.TemporaryFile(prefix=".keldra-", suffix=".zoom", dir=folder)
            # Standard output or a device: a bigWig is written by position,
            # so it is made in an anonymous temporary file and copied.
            self.copy = None if output.temporary_path is not None else tempfile.TemporaryFile(
                prefix=".keldra-", suffix=".bw", dir=folder)
        except OSError as error:
            raise OutputError(f"{output.label}: cannot create a scratch file: "
                              f"{reason(error)}") from None
        target = output.stream.fileno() if self.copy is None else self.copy.fileno()
        self.file = BigWigFile(target, self.scratch.fileno(), max(1, threads), bin_size, bin_stat)
        self.bins = (bin_size, bin_stat)

    def write(self, step) -> None:
        cut = step.result.bigwig
        own = cut is None or cut.taken or (step.batch.params.bin_size,
                                           step.batch.params.bin_stat) != self.bins
        for item in step.track_values():
            piece, record, values = item.piece, item.record, item.values
            if piece.opens:
                self._begin(record.name, record.length)
            if own and values is not None and len(values.start):
                self._call(self.file.add, values.start, values.score)
        if not own:
            # Cut where the batch was scored: only compressed and written here.
            self._call(self.file.append, cut)

    def _begin(self, name: bytes, length: int) -> None:
        where = self.output.label
        try:
            name.decode("utf-8")
        except UnicodeDecodeError:
            raise OutputError(f"{where}: record name '{display_name(name)}' is not UTF-8 "
                              "text, which a bigWig cannot hold") from None
        if name in self.names:
            raise OutputError(f"{where}: record name '{display_name(name)}' appears more "
                              "than once; a bigWig holds one track per name")
        if length > MAX_LENGTH:
            raise OutputError(f"{where}: record '{display_name(name)}' has {length} bases, "
                              f"more than a bigWig can hold ({MAX_LENGTH})")
        self.names.add(name)
        self.records += 1
        self._call(self.file.begin_record, name, length)

    def _call(self, method, *args):
        try:
            return method(*args)
        except OSError as error:
            raise OutputError(f"{self.output.label}: {reason(error)}") from None

    def close(self) -> None:
        try:
            if not self.records:
                raise OutputError(f"{self.output.label}: no record to write a bigWig of")
            self._call(self.file.finish)
            if self.copy is not None:
                self.copy.seek(0)
                shutil.copyfileobj(self.copy, self.output.stream, 1 << 20)
                self.output.stream.flush()
        finally:
            del self.file  # joins the compressing threads
            self.scratch.close()
            if self.copy is not None:
                self.copy.close()


# How each format's writer is made: (Format, OutputFile, request.Output, threads).
WRITERS = {"text": text_writer, "calls": calls_writer, "bigwig": bigwig_writer}
