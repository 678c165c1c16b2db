"""The command's process: how signals stop it and what it makes of closed
standard streams.

`install_stop_handlers()` is the first thing the `keldra` command does, so a
Ctrl-C from then on stops it with one line and 128 + the signal, never with
a traceback. It imports nothing that the interpreter has not loaded already.
"""

import os
import signal
import sys

STOP_SIGNALS = tuple(getattr(signal, name) for name in ("SIGINT", "SIGTERM", "SIGHUP")
                     if hasattr(signal, name))

# Set by the first stop signal's handler. Two signals sent together run the
# handler twice, the second inside the first (the interpreter looks for
# pending signals after each call); the second then leaves the stop to the
# first, so one line is written and one status returned.
_stopping = False
# While a scan's outputs take their places (stops_held), stop signals wait.
_holding = False
_held: list[int] = []

# Standard streams (0, 1, 2) that were closed when the command started; each
# now holds /dev/null, so no file the scan opens takes its number.
closed_streams: set[int] = set()


def stop(signum: int, frame=None) -> None:
    """Stop at once, even while scoring threads run: remove the temporaries
    (an existing output stays as it was) and exit with 128 + the signal.
    Imports nothing: the signal may have come in the middle of an import."""
    # The test and the assignment are one step to other handlers: no call
    # between them, so no pending signal can run in between.
    global _stopping
    if _stopping:
        return
    if _holding:
        _held.append(signum)
        return
    _stopping = True
    output = sys.modules.get(f"{__package__}.output")
    if output is not None:
        try:
            output.remove_all_temporaries()
        except Exception:  # noqa: BLE001 - the exit below matters more
            pass
    terminal = sys.modules.get(f"{__package__}.terminal")
    bar = getattr(terminal, "active_bar", None) is not None
    try:
        name = signal.Signals(signum).name
    except ValueError:
        name = f"signal {signum}"
    try:
        # os.write: the handler may have interrupted a write to sys.stderr.
        os.write(2, f"{chr(10) if bar else ''}keldra scan: stopped by {name}\n".encode())
    except OSError:
        pass
    os._exit(128 + signum)


class stops_held:
    """A context in which stop signals are held and acted on at its end: a
    few renames that must all happen, or none."""

    def __enter__(self):
        global _holding
        _holding = True

    def __exit__(self, *exc):
        global _holding
        _holding = False
        if _held:
            stop(_held[0])


def install_stop_handlers() -> None:
    for number in STOP_SIGNALS:
        signal.signal(number, stop)


class _Dropping:
    """Standard error that drops what it cannot show (a closed or full
    stream) rather than failing the scan over a message."""

    def __init__(self, stream):
        self._stream = stream

    def write(self, text):
        try:
            return self._stream.write(text)
        except (OSError, ValueError):
            return len(text)

    def flush(self):
        try:
            self._stream.flush()
        except (OSError, ValueError):
            pass

    def __getattr__(self, name):
        return getattr(self._stream, name)


def guard_standard_streams() -> None:
    """Give each closed standard stream /dev/null, so that files opened later
    cannot take descriptors 0 to 2 (messages would go into the track), and
    make standard error drop messages it cannot show."""
    for number in (0, 1, 2):
        try:
            os.fstat(number)
        except OSError:
            closed_streams.add(number)
            null = os.open(os.devnull, os.O_RDONLY if number == 0 else os.O_WRONLY)
            if null != number:
                os.dup2(null, number)
                os.close(null)
    if 2 in closed_streams or sys.stderr is None:
        sys.stderr = open(os.devnull, "w", encoding="utf-8")
    if 1 in closed_streams or sys.stdout is None:
        sys.stdout = open(os.devnull, "w", encoding="utf-8")
    if not isinstance(sys.stderr, _Dropping):
        sys.stderr = _Dropping(sys.stderr)


# glibc's malloc option for the most arenas (mallopt's M_ARENA_MAX).
_ARENA_MAX = -8
# The address space glibc reserves for each arena it adds, on 64-bit systems.
_ARENA_BYTES = 64 << 20


def share_allocator_arenas() -> None:
    """Under an address-space limit (`ulimit -v`), let threads share malloc's
    arenas. glibc gives each new thread an arena of its own and reserves
    64 MB of address space for each: with the scoring and compression
    threads that is what a limit runs out of, long before memory, and a
    thread that cannot start ends the scan. Shared, the arenas take at most
    a quarter of the address space the limit leaves (one arena at least; a
    limit that leaves room for all of them changes nothing: sharing makes
    the threads wait for each other's allocations)."""
    import resource

    limit = resource.getrlimit(resource.RLIMIT_AS)[0]
    if limit == resource.RLIM_INFINITY:
        return
    try:
        with open("/proc/self/statm") as statm:
            mapped = int(statm.read().split()[0]) * resource.getpagesize()
    except (OSError, ValueError, IndexError):
        mapped = 0
    try:
        import ctypes

        mallopt = ctypes.CDLL(None).mallopt
    except (OSError, AttributeError):  # not glibc: its allocator has its own ways
        return
    mallopt(_ARENA_MAX, max(1, (limit - mapped) // (4 * _ARENA_BYTES)))



def check_numpy_fits() -> None:
    """Under an address-space limit, NumPy's linear-algebra library ends the
    process with a line of its own when its buffers do not fit. Try the
    import in a forked copy of this process first (the same limit, the same
    memory in use) and raise MemoryError when it fails there. Called before
    any thread starts; nothing to do without a limit or once NumPy is in."""
    import resource

    if "numpy" in sys.modules or \
            resource.getrlimit(resource.RLIMIT_AS)[0] == resource.RLIM_INFINITY:
        return
    try:
        pid = os.fork()
    except OSError:
        raise MemoryError("not enough memory to load NumPy") from None
    if pid == 0:
        try:
            null = os.open(os.devnull, os.O_WRONLY)
            os.dup2(null, 1)
            os.dup2(null, 2)
            import numpy  # noqa: F401

            os._exit(0)
        except BaseException:
            os._exit(1)
    _, status = os.waitpid(pid, 0)
    if status != 0:
        raise MemoryError("not enough memory to load NumPy")
