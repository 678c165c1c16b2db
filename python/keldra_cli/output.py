"""The output file of a scan.

A file is written under a hidden temporary name beside its target and
renamed over it on commit, so a failed or interrupted scan leaves neither a
truncated track nor the temporary behind, and an existing file stays as it
was. Replacing keeps the existing file's permission bits; a symbolic link
is followed, so the file it points to is replaced and the link stays.
Devices and pipes (/dev/null, a FIFO) are written in place; "-" is
standard output.

Every error is an OutputError that names the path the user gave, never the
temporary.
"""

from __future__ import annotations

import io
import os
import stat
import sys
import tempfile

BUFFER = 1 << 20

# Temporaries that exist right now, so a signal handler can remove them.
_live: set["OutputFile"] = set()


class OutputError(Exception):
    """An output file that cannot be written, worded for the user."""


def _reason(error: OSError) -> str:
    return (error.strerror or str(error)).lower() if error.errno else str(error)


def _umask() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return mask


class _Stream(io.BufferedWriter):
    """A buffered binary stream whose failures name the user's path."""

    def __init__(self, raw, label: str):
        super().__init__(raw, BUFFER)
        self.label = label

    def _failed(self, error: OSError):
        if isinstance(error, BrokenPipeError):
            return error  # the reader went away: not worth a message
        return OutputError(f"{self.label}: cannot write: {_reason(error)}")

    def write(self, data):
        try:
            return super().write(data)
        except OSError as error:
            raise self._failed(error) from None

    def flush(self):
        try:
            super().flush()
        except OSError as error:
            raise self._failed(error) from None


class OutputFile:
    """`.stream` is a binary file object; `commit()` publishes what was
    written, `discard()` drops it. `.temporary_path` is the file behind the
    stream for writers that must open a path themselves (None for standard
    output and devices). As a context manager it discards unless committed.
    """

    def __init__(self, path: str, option: str = "--output"):
        self.path = path
        self.label = "standard output" if path == "-" else path
        self.temporary_path: str | None = None
        self._target: str | None = None
        self._mode = 0
        if path == "-":
            self.stream = _Stream(io.FileIO(sys.stdout.fileno(), "wb", closefd=False),
                                  self.label)
            return
        if not path:
            raise OutputError(f"{option}: empty file name")
        # Through a link to the file it points to, so the link is kept.
        target = os.path.realpath(path)
        try:
            info = os.stat(target)
        except FileNotFoundError:
            info = None
        except OSError as error:
            raise OutputError(f"{path}: cannot write: {_reason(error)}") from None
        if info is not None and stat.S_ISDIR(info.st_mode):
            raise OutputError(f"{path}: cannot write: is a directory")
        try:
            if info is not None and not stat.S_ISREG(info.st_mode):
                self.stream = _Stream(io.FileIO(target, "wb"), path)
                return
            folder = os.path.dirname(target)
            if not os.path.isdir(folder):
                raise OutputError(f"{path}: cannot write: no such directory "
                                  f"{os.path.dirname(path) or '.'!r}")
        except OSError as error:
            raise OutputError(f"{path}: cannot write: {_reason(error)}") from None
        try:
            descriptor, temporary = tempfile.mkstemp(prefix=".keldra-", suffix=".part",
                                                     dir=folder)
        except OSError as error:
            raise OutputError(f"{path}: cannot create a file in "
                              f"{os.path.dirname(path) or '.'!r}: {_reason(error)}") from None
        self.temporary_path = temporary
        _live.add(self)
        self._target = target
        self._mode = stat.S_IMODE(info.st_mode) if info else 0o666 & ~_umask()
        self.stream = _Stream(io.FileIO(descriptor, "wb"), path)

    def commit(self) -> None:
        """Flush and, for a file, rename the temporary over the target."""
        if self.stream.closed:
            return
        if self.temporary_path is None:
            self.stream.close()  # standard output's descriptor stays open
            return
        try:
            self.stream.close()
            os.chmod(self.temporary_path, self._mode)
            os.replace(self.temporary_path, self._target)
        except OSError as error:
            self.discard()
            raise OutputError(f"{self.path}: cannot write: {_reason(error)}") from None
        except BaseException:
            self.discard()
            raise
        _live.discard(self)
        self.temporary_path = None

    def discard(self) -> None:
        """Drop what was written; an existing file stays as it was."""
        try:
            self.stream.close()
        except (OSError, OutputError):
            pass
        remove_temporary(self)

    def __enter__(self) -> "OutputFile":
        return self

    def __exit__(self, kind, value, traceback) -> None:
        if kind is not None or not self.stream.closed:
            self.discard()


def remove_temporary(output: OutputFile) -> None:
    path = output.temporary_path
    _live.discard(output)
    output.temporary_path = None
    if path is not None:
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass


def remove_all_temporaries() -> None:
    """Remove every temporary still open; safe to call from a signal handler."""
    for output in list(_live):
        remove_temporary(output)
