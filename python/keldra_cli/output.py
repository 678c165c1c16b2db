"""The output file of a scan.

A file is written to a temporary beside its target and renamed over it on
commit, so a failed or interrupted scan leaves neither a truncated track
nor the temporary behind, and an existing file stays as it was. On Linux
the temporary is anonymous (O_TMPFILE): it has a name only from commit to
rename, so even SIGKILL leaves nothing; elsewhere it is a hidden named file
that a stop signal removes. Replacing keeps the existing file's permission
bits; a symbolic link is followed, so the file it points to is replaced and
the link stays. Devices and pipes (/dev/null, a FIFO) are written in place;
"-" is standard output.

Every write, flush, sync or close failure is an OutputError that names the
path the user gave, never the temporary, and its cause.
"""

from __future__ import annotations

import errno
import io
import os
import secrets
import stat
import sys
import tempfile

BUFFER = 1 << 20

# Temporaries that exist right now, so a signal handler can remove them.
_live: set["OutputFile"] = set()


class OutputError(Exception):
    """An output file that cannot be written, worded for the user."""


def reason(error: OSError) -> str:
    """An OS error's reason as the tail of a one-line message: "no space
    left on device"; a native writer's "cannot write: No space left on
    device" keeps its action. Every message about an OSError takes its
    reason from here."""
    text = error.strerror or str(error)
    action, _, cause = text.rpartition(": ")
    cause = cause[:1].lower() + cause[1:]
    return f"{action}: {cause}" if action else cause


def _umask() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return mask


class _Stream(io.BufferedWriter):
    """A buffered binary stream whose failures name the user's path.
    `native`: the flush() of a native writer of the same descriptor
    (writers.TextWriter), called first when the stream is flushed or
    closed, so a scan that stops leaves on a pipe what it wrote."""

    native = None

    def __init__(self, raw, label: str):
        super().__init__(raw, BUFFER)
        self.label = label

    def _failed(self, error: OSError):
        if isinstance(error, BrokenPipeError):
            return error  # the reader went away: not worth a message
        return OutputError(f"{self.label}: cannot write: {reason(error)}")

    def write(self, data):
        try:
            return super().write(data)
        except OSError as error:
            raise self._failed(error) from None

    def flush(self):
        try:
            if self.native is not None:
                self._flush_native()
            super().flush()
        except OSError as error:
            raise self._failed(error) from None

    def _flush_native(self):
        try:
            self.native()
        except BrokenPipeError:
            raise
        except OSError as error:  # its reason says what failed: "cannot write: ..."
            raise OutputError(f"{self.label}: {reason(error)}") from None

    def close(self):
        try:
            super().close()
        except OSError as error:
            raise self._failed(error) from None


def _missing_folder(path: str, target: str) -> str:
    """The folder to name when the target's folder does not exist: the one
    in the name given, or, through a symbolic link, the link's."""
    given = os.path.dirname(path) or "."
    if os.path.realpath(given) == os.path.dirname(target):
        return given
    return os.path.dirname(target)


def _anonymous_file(folder: str) -> int | None:
    """An unnamed file in `folder` (Linux's O_TMPFILE), or None where the
    system or the file system has none."""
    flag = getattr(os, "O_TMPFILE", None)
    if flag is None or not os.path.isdir("/proc/self/fd"):
        return None
    try:
        return os.open(folder, flag | os.O_RDWR | os.O_CLOEXEC, 0o600)
    except OSError as error:
        # Kernels and file systems without it answer in one of these ways.
        if error.errno in (errno.EOPNOTSUPP, errno.EISDIR, errno.EINVAL, errno.ENOENT):
            return None
        raise


def _link_anonymous(descriptor: int, name: str) -> None:
    """Give the unnamed file `descriptor` the name `name`: through /proc,
    else by AT_EMPTY_PATH (which some systems allow only to privileged
    callers), else by copying it. FileExistsError if the name is taken."""
    try:
        os.link(f"/proc/self/fd/{descriptor}", name, follow_symlinks=True)
        return
    except FileExistsError:
        raise
    except OSError:
        pass
    if not _link_empty_path(descriptor, name):
        _copy_to_new(descriptor, name)


def _link_empty_path(descriptor: int, name: str) -> bool:
    try:
        import ctypes

        linkat = ctypes.CDLL(None, use_errno=True).linkat
    except (OSError, AttributeError):
        return False
    at_fdcwd, at_empty_path = -100, 0x1000
    if linkat(descriptor, b"", at_fdcwd, os.fsencode(name), at_empty_path) == 0:
        return True
    if ctypes.get_errno() == errno.EEXIST:
        raise FileExistsError(errno.EEXIST, os.strerror(errno.EEXIST), name)
    return False


def _copy_to_new(descriptor: int, name: str) -> None:
    copy = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o600)
    try:
        os.fchmod(copy, stat.S_IMODE(os.fstat(descriptor).st_mode))
        size, offset = os.fstat(descriptor).st_size, 0
        while offset < size:
            data = os.pread(descriptor, min(BUFFER, size - offset), offset)
            if not data:
                break
            view = memoryview(data)
            while view:
                view = view[os.write(copy, view):]
            offset += len(data)
        os.fsync(copy)
    except BaseException:
        os.close(copy)
        os.unlink(name)
        raise
    os.close(copy)


class OutputFile:
    """`.stream` is a binary file object; `commit()` publishes what was
    written, `discard()` drops it. `.temporary_path` is a path that opens
    the file behind the stream, for writers that must open a path
    themselves (None for standard output and devices); `.folder` is the
    target's folder, for their scratch files. As a context manager it
    discards unless committed.
    """

    def __init__(self, path: str, option: str = "--output"):
        from .process import closed_streams

        self.path = path
        self.label = "standard output" if path == "-" else path
        self.temporary_path: str | None = None
        self.folder: str | None = None
        self._target: str | None = None
        self._named: str | None = None  # the temporary's name, while it has one
        self._anonymous = False
        self._mode = 0
        if path == "-":
            if 1 in closed_streams:
                raise OutputError("standard output is closed: give -o FILE")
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
            raise OutputError(f"{path}: cannot write: {reason(error)}") from None
        if info is not None and stat.S_ISDIR(info.st_mode):
            raise OutputError(f"{path}: cannot write: is a directory")
        if path.endswith(os.sep):
            # A trailing slash names a folder, as open(2) reads it.
            why = "not a directory" if info is not None else "is a directory"
            raise OutputError(f"{path}: cannot write: {why} (a name ending in "
                              f"'{os.sep}' is a folder)")
        try:
            if info is not None and not stat.S_ISREG(info.st_mode):
                self.stream = _Stream(io.FileIO(target, "wb"), path)
                return
            folder = os.path.dirname(target)
            if not os.path.isdir(folder):
                raise OutputError(f"{path}: cannot write: no such directory "
                                  f"{_missing_folder(path, target)!r}")
        except OSError as error:
            raise OutputError(f"{path}: cannot write: {reason(error)}") from None
        try:
            descriptor = _anonymous_file(folder)
            if descriptor is None:
                descriptor, self._named = tempfile.mkstemp(prefix=".keldra-", suffix=".part",
                                                           dir=folder)
                self.temporary_path = self._named
                _live.add(self)
            else:
                self._anonymous = True
                self.temporary_path = f"/proc/self/fd/{descriptor}"
        except OSError as error:
            raise OutputError(f"{path}: cannot create a file in "
                              f"{os.path.dirname(path) or '.'!r}: {reason(error)}") from None
        self.folder = folder
        self._target = target
        self._mode = stat.S_IMODE(info.st_mode) if info else 0o666 & ~_umask()
        self.stream = _Stream(io.FileIO(descriptor, "wb"), path)

    def commit(self) -> None:
        """Flush, sync and, for a file, put it in the target's place."""
        self.prepare()
        self.publish()

    def prepare(self) -> None:
        """Flush and sync what was written, so that publish() only names and
        renames it."""
        if self.stream.closed:
            return
        if self._target is None:
            try:
                self.stream.close()  # standard output's descriptor stays open
            except BaseException:
                self.discard()
                raise
            return
        try:
            self.stream.flush()
            descriptor = self.stream.fileno()
            os.fsync(descriptor)
            os.fchmod(descriptor, self._mode)
        except OSError as error:
            self.discard()
            raise OutputError(f"{self.path}: cannot write: {reason(error)}") from None
        except BaseException:
            self.discard()
            raise

    def park(self) -> None:
        """Prepared, named and closed, to free its descriptor until publish();
        a named temporary is what a stop signal removes."""
        self.prepare()
        self._close_named()

    def _close_named(self) -> None:
        if self._target is None or self.stream.closed:
            return
        try:
            if self._anonymous:
                self._give_name(self.stream.fileno())
            self.stream.close()
        except OSError as error:
            self.discard()
            raise OutputError(f"{self.path}: cannot write: {reason(error)}") from None

    def publish(self) -> None:
        """Put the prepared temporary in the target's place."""
        if self._target is None:
            return
        self._close_named()
        if self._named is None:
            return
        try:
            os.replace(self._named, self._target)
        except OSError as error:
            self.discard()
            raise OutputError(f"{self.path}: cannot write: {reason(error)}") from None
        _live.discard(self)
        self._named = self.temporary_path = None

    def _give_name(self, descriptor: int) -> None:
        while True:
            name = os.path.join(self.folder, f".keldra-{secrets.token_hex(6)}.part")
            self._named = name  # before the name exists: a stop signal removes it
            _live.add(self)
            try:
                _link_anonymous(descriptor, name)
                return
            except FileExistsError:
                self._named = None  # another file's name: never removed here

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


def commit_together(outputs: list[OutputFile]) -> None:
    """Publish every output of a scan, or none: each is written and synced
    first (any failure discards them all, and the files that were there
    stay), then they are named and renamed in one go, with stop signals held
    until the last rename, so a stop finds every file old or every file new."""
    from . import process

    _each_or_none(outputs, OutputFile.prepare)
    with process.stops_held():
        # Every temporary named before the first rename: the renames then
        # follow one another, the only moment a kill that cannot be held
        # (SIGKILL) finds some files new and some old.
        _each_or_none(outputs, OutputFile.park)
        for number, output in enumerate(outputs):
            try:
                output.publish()
            except OutputError as error:
                for other in outputs[number + 1:]:
                    other.discard()
                replaced = [o.path for o in outputs[:number] if o.path != "-"]
                if replaced:
                    raise OutputError(f"{error}; already replaced: {', '.join(replaced)}") \
                        from None
                raise


def _each_or_none(outputs: list[OutputFile], step) -> None:
    """step(output) for every output; any failure discards them all."""
    try:
        for output in outputs:
            step(output)
    except BaseException:
        for output in outputs:
            output.discard()
        raise


def remove_temporary(output: OutputFile) -> None:
    path = output._named
    _live.discard(output)
    output._named = output.temporary_path = None
    if path is not None:
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass


def remove_all_temporaries() -> None:
    """Remove every named temporary; safe to call from a signal handler (an
    anonymous one goes with the process)."""
    for output in list(_live):
        remove_temporary(output)
