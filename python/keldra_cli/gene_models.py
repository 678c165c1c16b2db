"""Gene models for a scan: the file given with --genes (or `genes=`),
opened when the scan is asked for, so that a missing file fails at once,
and read by genes.py, indexed by annotate.py.

The command has it read, and its calls annotated, in a process of its own
(Annotator) while the scan scores: a scan's own thread keeps the
interpreter lock busy, and NumPy's import alone would hold it longer than a
bacterial genome takes to scan. The command starts that process first of
all (start_reading), before its models are made. Errors in the file are
met when the first calls are written after they are found, or at the end.
"""

from __future__ import annotations

import atexit
import os
import sys
from typing import Callable

from .fasta import InputError
from .genes import GeneError, read_genes


# NumPy's BLAS would start a thread per core, each taking a core from the scan.
ONE_THREAD = {"OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1", "MKL_NUM_THREADS": "1"}


class GeneInputError(InputError):
    """A gene-model file that cannot be used, worded for the user."""


class GeneModels:
    """An annotation file, opened, with the reach of the promoter (UP, DOWN)
    and of the downstream class. `label` names it in messages (e.g.
    "--genes genes.gff3"); `warn` hears of records it does not name.

    index() reads it in this process (annotate.GeneIndex; GeneInputError
    when it cannot be used); annotator() in a process of its own, which then
    annotates the rows the writers send; prefetch() starts that process
    early."""

    def __init__(self, path, label: str, promoter: tuple[int, int] = (1000, 100),
                 downstream: int = 1000, warn: Callable[[str], None] | None = None):
        self.path = os.fspath(path)
        self.label = label
        self.promoter = tuple(promoter)
        self.downstream = downstream
        self.warn = warn
        try:
            with open(self.path, "rb") as probe:
                probe.read(1)
        except OSError as error:
            from .output import reason

            why = "no such file" if isinstance(error, FileNotFoundError) else reason(error)
            raise GeneInputError(f"{label}: cannot read: {why}") from None
        self._index = None
        self._annotator: Annotator | None = None
        self._unnamed: set[bytes] = set()

    def index(self):
        if self._index is None:
            from .annotate import GeneIndex

            try:
                self._index = GeneIndex(read_genes(self.path, self.label), self.promoter,
                                        self.downstream)
            except GeneError as error:
                raise GeneInputError(str(error)) from None
        return self._index

    def unnamed_record(self, name: bytes) -> None:
        """Warns, once per name, of a record with calls that the models do
        not name."""
        if name not in self._unnamed:
            self._unnamed.add(name)
            if self.warn is not None:
                from .fasta import display_name

                self.warn(f"{self.label} names no record '{display_name(name)}': its calls "
                          "are no_annotation")

    def ask(self, kind: str, what) -> Callable[[], object]:
        """annotator.answer of a request, asked at once (of the annotator's
        process, when the scan has one); the function returned waits for
        the answer."""
        if self._annotator is not None:
            return self._annotator.ask(kind, what)
        from .annotator import answer

        result = answer(self.index(), kind, what)
        return lambda: result

    def prefetch(self) -> None:
        self.annotator()

    def annotator(self) -> "Annotator":
        """The one annotator of these models: the writers of several
        outputs (--output-dir) share it, and it ends with the process; the
        one start_reading() started for this file, when there is one."""
        if self._annotator is None:
            self._annotator = _early.pop((self.path, self.label), None) or \
                Annotator(self.path, self.label)
            self._annotator.attach(self)
        return self._annotator


# Annotators started before their models are made, by (path, label).
_early: dict[tuple[str, str], "Annotator"] = {}


def start_reading(path, label: str) -> None:
    """Starts the annotator's process on a file at once, so that it reads
    while the command checks its options and opens its outputs; the
    GeneModels of the same file and label take it."""
    key = (os.fspath(path), label)
    if key not in _early:
        _early[key] = Annotator(*key)


class Annotator:
    """The child process that reads the models and annotates chunks of call
    rows (annotate.annotate_rows). Requests are sent as they come: by a
    thread of their own while the child still reads the file (the pipe
    fills meanwhile), then at once; the child answers them in order once
    it has read the models, and another thread takes its answers. ready() says whether the
    requests may be sent (GeneInputError once the models cannot be used),
    waiting for the models only when told to."""

    def __init__(self, path: str, label: str):
        import queue
        import threading

        self.label = label
        self.models: GeneModels | None = None
        self.state = None  # None: loading; True: read; else the GeneInputError
        self.closing = False
        self.settled = threading.Event()
        self.answers: list = []  # a queue per channel
        self.outbox: queue.SimpleQueue = queue.SimpleQueue()
        self.writing = threading.Lock()  # one request written at a time
        self.queued = 0  # requests in the outbox
        self.child = _forked() if _one_thread() else _spawned()
        atexit.register(self.close)  # not left running when the command ends
        threading.Thread(target=self._post, name="keldra-annotator-send", daemon=True).start()
        threading.Thread(target=self._read_answers, name="keldra-annotator",
                         daemon=True).start()
        self._send((path, label))  # read at once; indexed once attached

    def attach(self, models: GeneModels) -> None:
        """The models' reaches, which the index needs."""
        self.models = models
        self._send((models.promoter, models.downstream))

    def _send(self, value) -> None:
        import pickle

        data = pickle.dumps(value, pickle.HIGHEST_PROTOCOL)
        message = len(data).to_bytes(8, "little") + data
        with self.writing:
            # Once the child reads requests as they come, written here: a
            # thread's wake-up per request costs the scan more than the write.
            if self.settled.is_set() and not self.queued:
                self._write(message)
                return
            self.queued += 1
        self.outbox.put(message)

    def _write(self, message: bytes) -> bool:
        try:
            self.child.stdin.write(message)
            self.child.stdin.flush()
            return True
        except (OSError, ValueError):  # the child is gone: the answers' thread says so
            return False

    def _post(self) -> None:
        """The sending thread: requests queued while the child still reads
        the models, in order, until close() ends them."""
        while (data := self.outbox.get()) is not None:
            with self.writing:
                if not self._write(data):
                    return
                self.queued -= 1
        with self.writing:
            try:
                self.child.stdin.close()
            except OSError:
                pass

    def _receive(self):
        import pickle

        size = self.child.stdout.read(8)
        if len(size) != 8:
            raise EOFError
        return pickle.loads(self.child.stdout.read(int.from_bytes(size, "little")))

    def _lost(self) -> GeneInputError:
        import time

        end = time.monotonic() + 1  # its exit status, when it comes soon
        while self.child.poll() is None and time.monotonic() < end:
            time.sleep(0.001)
        return GeneInputError(f"{self.label}: its reader ended unexpectedly "
                              f"(exit {self.child.poll()})")

    def _read_answers(self) -> None:
        """The answers' thread: first whether the models could be read, then
        each answer to its channel's queue."""
        try:
            said = self._receive()
            self.state = True if said is None else GeneInputError(said)
        except BaseException:  # the end of the stream: a lost child
            self.state = self._ended_stream()
        self.settled.set()
        if self.state is not True:
            return
        try:
            while True:
                channel, answer = self._receive()
                self.answers[channel].put(answer)
        except BaseException:
            self.state = self._ended_stream()

    def _ended_stream(self):
        """After the child's last answer: reaped here when close() ended it
        (the command does not wait for it), else lost."""
        if not self.closing:
            return self._lost()
        self.child.wait()
        self.child.stdout.close()
        return GeneInputError(f"{self.label}: its reader was closed")

    def ready(self, wait: bool = False) -> bool:
        """Whether requests may be sent: True unless the models cannot be
        used (GeneInputError); with `wait`, once they are read."""
        if wait:
            self.settled.wait()
        if isinstance(self.state, BaseException):
            raise self.state
        return True

    def channel(self) -> int:
        """A writer's own stream of answers (writers of several outputs
        share the process)."""
        import queue

        self.answers.append(queue.SimpleQueue())
        return len(self.answers) - 1

    def submit(self, channel: int, chunks: list[tuple]) -> None:
        """Asks for annotate.annotate_rows of each chunk."""
        self._send(("rows", channel, chunks))

    def ask(self, kind: str, what) -> Callable[[], object]:
        """Asks for one answer on a channel of its own (annotator.serve); the
        function returned waits for it."""
        self.ready(wait=True)
        channel = self.channel()
        self._send((kind, channel, what))
        return lambda: self.answered(channel, True)

    def answered(self, channel: int, wait: bool) -> list[tuple[bytes, bool]] | None:
        """The (text, unnamed) of the channel's next chunks asked for, in
        order, or None when none has come (and `wait` is false);
        GeneInputError when none will."""
        import queue

        answers = self.answers[channel]
        while True:
            try:
                return answers.get(wait, 0.1 if wait else None)
            except queue.Empty:
                if isinstance(self.state, BaseException):
                    raise self.state from None
                if not wait:
                    return None

    def close(self) -> None:
        """Ends the process, without waiting for it (the answers' thread
        reaps it): it ends on the end of its requests when it waits for
        rows, else is killed."""
        atexit.unregister(self.close)
        self.closing = True
        self.outbox.put(None)
        if not self.settled.is_set():
            self.child.kill()


# Room for every row a scan sends while the annotator still reads, and for
# its answers: what waits is then answered in one pass (NumPy's fixed cost
# per pass, about a millisecond, counts more than the rows).
PIPE_BYTES = 1 << 20


def _one_thread() -> bool:
    """Whether this process runs one thread (native ones included), so that
    a fork of it is safe."""
    try:
        with open("/proc/self/status", "rb") as status:
            for line in status:
                if line.startswith(b"Threads:"):
                    return int(line.split()[1]) == 1
    except (OSError, ValueError, IndexError):
        pass
    return False


def _widen(fd: int) -> None:
    import fcntl

    try:
        fcntl.fcntl(fd, fcntl.F_SETPIPE_SZ, PIPE_BYTES)
    except (AttributeError, OSError):  # not Linux, or above the system's limit
        pass


def _spawned():
    """The annotator in a new interpreter, without site (-S), given this
    one's search path, this package's folder first (an editable install
    finds it by a hook of site's): ready 10 ms sooner."""
    import subprocess

    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    start = f"import sys; sys.path[:] = {[here, *sys.path]!r}; " \
        "from keldra_cli.annotator import serve; serve()"
    child = subprocess.Popen(
        [sys.executable, "-S", "-c", start],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
        close_fds=True, env={**os.environ, **ONE_THREAD})
    _widen(child.stdin.fileno())
    _widen(child.stdout.fileno())
    return child


class _Forked:
    """A forked annotator, as much of subprocess.Popen as Annotator uses."""

    def __init__(self, pid: int, stdin, stdout):
        import threading

        self.pid, self.stdin, self.stdout = pid, stdin, stdout
        self.returncode: int | None = None
        self._reaping = threading.Lock()  # the answers' thread may ask too

    def poll(self) -> int | None:
        return self._reap(os.WNOHANG)

    def wait(self) -> int:
        return self._reap(0)

    def _reap(self, flags: int) -> int | None:
        with self._reaping:
            if self.returncode is None:
                pid, status = os.waitpid(self.pid, flags)
                if pid:
                    self.returncode = os.waitstatus_to_exitcode(status)
        return self.returncode

    def kill(self) -> None:
        import signal

        if self.returncode is None:
            os.kill(self.pid, signal.SIGKILL)


def _forked() -> _Forked:
    """The annotator as a fork of this process, which has imported what it
    needs and has not yet read the input: 10 to 15 ms sooner than a new
    interpreter, before the scan makes pages to copy."""
    requests, to_child = os.pipe()
    from_child, answers = os.pipe()
    _widen(to_child)
    _widen(answers)
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            os.close(to_child)
            os.close(from_child)
            os.environ.update(ONE_THREAD)
            # Not the command's streams: its standard output may be a pipe
            # whose reader waits for every writer to end.
            null = os.open(os.devnull, os.O_RDWR)
            for fd in (0, 1, 2):
                os.dup2(null, fd)
            from .annotator import serve

            serve(requests, answers)
            code = 0
        finally:
            os._exit(code)
    os.close(requests)
    os.close(answers)
    return _Forked(pid, os.fdopen(to_child, "wb"), os.fdopen(from_child, "rb"))

