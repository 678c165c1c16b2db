"""One output per input file (`keldra scan --output-dir DIR`).

An output is named after its input: the file name without its folder, its
compression ending (.gz .bgz .xz .bz2) and then its FASTA ending (.fa
.fasta .fna .fas .fsa .ffn .mfa) or that of a GenBank, EMBL or GFF3 file
(.gbk .gb .gbff .genbank .embl .gff3 .gff), followed by the output's ending (the
format's, or --output-suffix); standard input ("-") is named "stdin". So
`assemblies/one.fna.gz` gives `DIR/one.bed`.

The scan is the one pipeline over every input; its batches never mix the
records of two inputs (scan.plan), so each Step goes to the writer of its
input's output. The outputs are committed together at the end of the scan,
with its other outputs: a scan that fails, on a later input or otherwise,
leaves every file as it was. An input none of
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
# The other forms the reader takes: GenBank, EMBL, GFF3 with its sequences.
FLAT_ENDINGS = (".gbk", ".gb", ".gbff", ".genbank", ".embl", ".gff3", ".gff")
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
    return _without(_without(name, COMPRESSION_ENDINGS), FASTA_ENDINGS + FLAT_ENDINGS)


def output_paths(inputs: list[str], folder: str, ending: str) -> list[str]:
    """The output path of every input, in input order."""
    return [os.path.join(folder, output_stem(path) + ending) for path in inputs]


class PerInputWriter:
    """Writes the Steps of input k to output k (`paths[k]`) with the writer
    of `choice` (default: the request's output). The first output is opened at once, so a
    folder that cannot be written stops the scan before it starts. An
    output is finished when the scan reaches a later input's records and
    kept, unpublished, until the scan's end: `outputs()` are then committed
    with the scan's other outputs (output.commit_together), all or none.
    As a context manager it discards every output not committed."""

    def __init__(self, paths: list[str], request, warn: Callable[[str], None] | None = None,
                 choice=None):
        self.paths = paths
        self.choice = choice if choice is not None else request.output
        self.threads = request.threads
        self.warn = warn or (lambda message: None)
        # A bigWig needs a record: one of an input without any is not written.
        self.needs_record = FORMATS[self.choice.format].writer == "bigwig"
        self.next = 0  # the input whose output opens next
        self.output: OutputFile | None = None
        self.writer = None
        self.written = False  # a record of the current input was written
        self.finished: list[OutputFile] = []  # whole, to be committed at the end
        self.opened: list[OutputFile] = []
        # Finished outputs keep their descriptors (an anonymous temporary
        # has no name until it is committed) while descriptors are plenty.
        self.spare = _spare_descriptors()
        self._open_next()

    def _open_next(self) -> None:
        self.output = OutputFile(self.paths[self.next])
        self.opened.append(self.output)
        self.next += 1
        self.written = False
        self.writer = open_writer(self.choice, self.output, self.threads)

    def _finish(self) -> None:
        """Close the current writer; its output is kept for the commit
        unless it is a bigWig without a record."""
        if self.needs_record and not self.written:
            self.output.discard()
            self.warn(f"{self.output.label}: not written: no record of its input was "
                      "scanned, and a bigWig holds at least one")
            return
        self.writer.close()
        if len(self.finished) >= self.spare:
            self.output.park()  # named and closed: a stop signal removes it
        self.finished.append(self.output)

    def _move_on(self) -> None:
        self._finish()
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
        self._finish()

    def outputs(self) -> list[OutputFile]:
        """The outputs to commit, in input order."""
        return list(self.finished)

    def __enter__(self) -> "PerInputWriter":
        return self

    def __exit__(self, kind, value, traceback) -> None:
        for output in self.opened:
            output.__exit__(kind, value, traceback)


def _spare_descriptors() -> int:
    """How many finished outputs may keep an open descriptor: the soft
    limit raised to the hard one, less a margin for the scan's own files."""
    try:
        import resource

        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard == resource.RLIM_INFINITY or hard > soft:
            wanted = hard if hard != resource.RLIM_INFINITY else max(soft, 1 << 16)
            try:
                resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))
                soft = wanted
            except (ValueError, OSError):
                pass
        return max(0, soft - 256)
    except (ImportError, OSError, ValueError):
        return 0
