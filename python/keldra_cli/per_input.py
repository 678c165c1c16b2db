"""One output per input file (`keldra scan --output-dir DIR`).

An output is named after its input: the file name without its folder, its
compression ending (.gz .bgz .xz .bz2) and then its FASTA ending (.fa
.fasta .fna .fas .fsa .ffn .mfa), followed by the output's ending (the
format's, or --output-suffix); standard input ("-") is named "stdin". So
`assemblies/one.fna.gz` gives `DIR/one.bed`.

The scan is the one pipeline over every input; its batches never mix the
records of two inputs (scan.plan), so each Step goes to the writer of its
input's output. An output is committed when the scan reaches a later
input's records; when an input cannot be read, the scan writes the rows
of the records before it and the outputs of the inputs before it are
committed too (keep_before), so they are whole and stay. An input none of
whose records is scanned (all empty, or none with a region) still gets its
output, with no rows; but a bigWig cannot hold no record, so there that
input gets none, with a warning.
"""

from __future__ import annotations

import os
from typing import Callable

from .formats import FORMATS
from .output import OutputFile
from .writers import open_writer

COMPRESSION_ENDINGS = (".gz", ".bgz", ".xz", ".bz2")
FASTA_ENDINGS = (".fa", ".fasta", ".fna", ".fas", ".fsa", ".ffn", ".mfa")
STDIN_STEM = "stdin"


def _without(name: str, endings: tuple[str, ...]) -> str:
    lower = name.lower()
    for ending in endings:
        if lower.endswith(ending) and len(name) > len(ending):
            return name[:-len(ending)]
    return name


def output_stem(path: str) -> str:
    """The name an input's output begins with."""
    if path == "-":
        return STDIN_STEM
    name = os.path.basename(path.rstrip(os.sep)) or path
    return _without(_without(name, COMPRESSION_ENDINGS), FASTA_ENDINGS)


def output_paths(inputs: list[str], folder: str, ending: str) -> list[str]:
    """The output path of every input, in input order."""
    return [os.path.join(folder, output_stem(path) + ending) for path in inputs]


class PerInputWriter:
    """Writes the Steps of input k to output k (`paths[k]`) with the writer
    of the request's output. The first output is opened at once, so a folder that cannot
    be written stops the scan before it starts. Each output but the last is
    committed when the scan passes on to a later input; close() writes the
    outputs of the inputs after the last one scanned and closes the last
    writer, commit() publishes the last output. As a context manager it
    discards an output not committed."""

    def __init__(self, paths: list[str], request, warn: Callable[[str], None] | None = None):
        self.paths = paths
        self.choice = request.output
        self.threads = request.threads
        self.warn = warn or (lambda message: None)
        # A bigWig needs a record: one of an input without any is not written.
        self.needs_record = FORMATS[self.choice.format].writer == "bigwig"
        self.next = 0  # the input whose output opens next
        self.output: OutputFile | None = None
        self.writer = None
        self.written = False  # a record of the current input was written
        self.kept = True  # the last output is to be committed
        self._open_next()

    def _open_next(self) -> None:
        self.output = OutputFile(self.paths[self.next])
        self.next += 1
        self.written = False
        self.writer = open_writer(self.choice, self.output, self.threads)

    def _finish(self) -> bool:
        """Close the current writer; False when its output is not to be written."""
        if self.needs_record and not self.written:
            self.output.discard()
            self.warn(f"{self.output.label}: not written: no record of its input was "
                      "scanned, and a bigWig holds at least one")
            return False
        self.writer.close()
        return True

    def _commit_current(self) -> None:
        if self._finish():
            self.output.commit()

    def _move_on(self) -> None:
        self._commit_current()
        self._open_next()

    def write(self, step) -> None:
        record = step.records[step.batch.slices[0].record]
        while self.next <= record.input:
            self._move_on()
        self.written = True
        self.writer.write(step)

    def close(self) -> None:
        while self.next < len(self.paths):
            self._move_on()
        self.kept = self._finish()

    def commit(self) -> None:
        if self.kept:
            self.output.commit()

    def keep_before(self, failed: int) -> None:
        """Input `failed` could not be read: the outputs of the inputs
        before it are whole (the scan wrote their rows first); commit them."""
        if self.next > failed:  # the current output is of that input or a later one
            return
        while self.next < failed:
            self._move_on()
        self._commit_current()

    def __enter__(self) -> "PerInputWriter":
        return self

    def __exit__(self, kind, value, traceback) -> None:
        self.output.__exit__(kind, value, traceback)
