"""Scans on a Dask cluster: the scanner's batches run on the workers.

The client reads the input, cuts it into batches (bases plus their
context) and submits each as a task; the pipeline keeps a bounded number
in flight and takes the results in input order, so the output is the
local scan's, byte for byte, and the client's memory does not grow with
the genome. A worker that dies takes nothing with it: each task carries
its own bases, so the scheduler re-runs it on another worker.

Waits are bounded: reaching the scheduler, and a scheduler without any
worker, each end the scan after `timeout` seconds with a one-line
ClusterError. Workers need only keldra (and Dask) installed; they check
that their keldra is the client's, since a different build could write
different bytes.
"""

from __future__ import annotations

import functools
import json
import logging
import os
import threading
import time
from typing import Iterable, Iterator

from . import keldra_version
from .parameters import DEFAULT_MAXDN, DEFAULT_MINDN, DEFAULT_THRESHOLD
from .request import KEYWORDS, Spelling
from .scan import Sizing, write_track

INSTALL_HINT = ("--cluster needs Dask: pip install dask distributed "
                "(or '.[cluster]' from keldra's source tree)")
DEFAULT_TIMEOUT = 30.0
# How often a wait for one result looks at the cluster's health.
POLL_SECONDS = 0.5
# Each batch costs the client and the scheduler a few milliseconds whatever
# its size, so a cluster gets few, long batches: one small batch is timed
# first, then batches are sized to score for half a second, a large record
# is cut into one slice per worker thread, and the pipeline bounds the
# rows a batch is expected to hold; its bases (1 MiB at most) bound the
# client's memory.
SIZING = Sizing(seconds=0.5, first=1 << 12, positions=1 << 20, growth=1 << 10, per_worker=1,
                blind=1)
# How often the cluster's worker threads are counted again.
COUNT_SECONDS = 2.0
# scan_file calls the format `kind`.
FILE_KEYWORDS = Spelling(KEYWORDS.names | {"format": "kind"})
# Re-runs of a batch that raised (a worker lost mid-batch is re-run anyway).
RETRIES = 2


class ClusterError(Exception):
    """A scan on a cluster could not go on; the message is one line."""


class ClusterUsageError(ClusterError):
    """The user's cluster option cannot work: no Dask here, or not an address."""


class VersionMismatch(Exception):
    """Raised on a worker whose keldra is not the client's."""


@functools.cache
def _worker_version() -> str:
    return keldra_version()


def run_on_worker(job):
    """The task each batch becomes: (client's version, function, argument)."""
    version, function, argument = job
    mine = _worker_version()
    if mine != version:
        raise VersionMismatch(f"a worker has keldra {mine}, this client {version}")
    return function(argument)


def _distributed():
    try:
        import distributed
    except ImportError:
        raise ClusterUsageError(INSTALL_HINT) from None
    return distributed


def one_line(error: BaseException) -> str:
    text = " ".join(str(error).split())
    return f"{type(error).__name__}: {text}" if text else type(error).__name__


def scheduler_address(text: str) -> str:
    """A scheduler address as Dask writes it, from an address or from the
    JSON file that `dask scheduler --scheduler-file FILE` writes."""
    from distributed.comm.addressing import get_address_host_port, normalize_address

    address = text
    if os.path.isfile(text):
        try:
            with open(text, encoding="utf-8") as file:
                address = json.load(file)["address"]
        except (OSError, ValueError, KeyError, TypeError) as error:
            raise ClusterUsageError(f"{text}: not a Dask scheduler file ({one_line(error)})") from None
    # Checked here: a client given a malformed address fails untidily.
    try:
        address = normalize_address(address)
        host, port = get_address_host_port(address)
    except (ValueError, TypeError) as error:
        host, port, reason = "", 0, f" ({error})"
    else:
        reason = ""
    if not host or not 0 < port < 65536:
        raise ClusterUsageError(f"not a Dask scheduler address: {text!r}{reason}; "
                           "expected for example tcp://host:8786")
    return address


def check_timeout(timeout) -> float:
    """A cluster wait: a positive, finite number of seconds."""
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)):
        raise TypeError(f"timeout must be a number of seconds, not {type(timeout).__name__}")
    if not 0 < timeout < float("inf"):
        raise ValueError(f"timeout must be a positive number of seconds (got {timeout!r})")
    return float(timeout)


def executor_for_command(address: str, timeout: float) -> "ClusterExecutor":
    """The executor of `keldra scan --cluster`: Dask's own log lines are
    silenced, so a fault shows as the command's one-line error."""
    _distributed()
    # Dask gives some of its loggers levels of their own; later ones inherit.
    for name in ["distributed", *logging.root.manager.loggerDict]:
        if name.split(".")[0] == "distributed":
            logging.getLogger(name).setLevel(logging.CRITICAL + 1)
    return ClusterExecutor(address, timeout)


class ClusterExecutor:
    """`.submit(fn, arg)` on a Dask cluster, for the scan pipeline.

    `cluster` is a `distributed.Client` (left open on close) or a scheduler
    address (a client made here, closed on close).
    """

    sizing = SIZING

    def __init__(self, cluster, timeout: float = DEFAULT_TIMEOUT):
        timeout = check_timeout(timeout)
        distributed = _distributed()
        self.timeout = timeout
        if isinstance(cluster, distributed.Client):
            self.client, self.owned = cluster, False
        else:
            address = scheduler_address(str(cluster))
            try:
                self.client = distributed.Client(address, timeout=timeout,
                                                 set_as_default=False)
            except (OSError, TimeoutError) as error:
                raise ClusterError(f"cannot reach the Dask scheduler at {address} "
                                   f"within {timeout:g} s") from error
            self.owned = True
        self.address = self.client.scheduler.address
        self.version = keldra_version()
        self._workerless_since: float | None = None
        self._checked = 0.0
        try:
            self._threads = self._wait_for_threads()
        except BaseException:
            self.close()
            raise
        self._counted = time.monotonic()

    @property
    def threads(self) -> int:
        """Worker threads of the cluster, counted anew every few seconds:
        workers may join (a batch system starting them) or leave."""
        if time.monotonic() - self._counted >= COUNT_SECONDS:
            self._counted = time.monotonic()
            self._threads = self._worker_threads() or self._threads
        return self._threads

    def _worker_threads(self) -> int:
        try:
            return sum(self.client.nthreads().values())
        except (OSError, TimeoutError) as error:
            raise self.lost() from error

    def _wait_for_threads(self) -> int:
        while True:
            threads = self._worker_threads()
            if threads:
                self._workerless_since = None
                return threads
            self._check_workerless()
            time.sleep(POLL_SECONDS)

    def _check_workerless(self) -> None:
        now = time.monotonic()
        if self._workerless_since is None:
            self._workerless_since = now
        elif now - self._workerless_since >= self.timeout:
            raise ClusterError(f"the Dask scheduler at {self.address} has had no workers "
                               f"for {self.timeout:g} s")

    def lost(self) -> ClusterError:
        return ClusterError(f"lost the connection to the Dask scheduler at {self.address}")

    def check_health(self) -> None:
        """Raises ClusterError when the scheduler is gone or has been without
        workers for `timeout` seconds. Asks the scheduler at most once per
        POLL_SECONDS, however often it is called."""
        if self.client.status not in ("running", "connecting"):
            raise self.lost()
        now = time.monotonic()
        if now - self._checked < POLL_SECONDS:
            return
        self._checked = now
        if self._worker_threads():
            self._workerless_since = None
        else:
            self._check_workerless()

    def submit(self, function, argument) -> "ClusterFuture":
        if self.client.status != "running":
            raise self.lost()
        try:
            future = self.client.submit(run_on_worker, (self.version, function, argument),
                                        pure=False, retries=RETRIES)
        except (OSError, TimeoutError) as error:
            raise self.lost() from error
        return ClusterFuture(self, future)

    def close(self) -> None:
        if self.owned:
            self.client.close(timeout=self.timeout)

    def __enter__(self) -> "ClusterExecutor":
        return self

    def __exit__(self, *exc) -> None:
        self.close()


class ClusterFuture:
    """A batch's task; `.result()` ends in a ClusterError, never a hang."""

    def __init__(self, executor: ClusterExecutor, future):
        self.executor = executor
        self.future = future
        # Waited on here rather than with Future.result(timeout): under load
        # that call can fail with an unrelated error when its time-out races
        # the result.
        self.finished = threading.Event()
        future.add_done_callback(lambda _: self.finished.set())

    def result(self, timeout: float | None = None):
        """Waits up to `timeout` seconds (None: as long as the cluster lives),
        then raises TimeoutError like any future."""
        from distributed.client import FutureCancelledError
        from distributed.scheduler import KilledWorker

        deadline = None if timeout is None else time.monotonic() + timeout
        while not self.finished.is_set():
            left = POLL_SECONDS if deadline is None else deadline - time.monotonic()
            if self.finished.wait(max(0.0, min(POLL_SECONDS, left))):
                break
            self.executor.check_health()
            if deadline is not None and time.monotonic() >= deadline:
                raise TimeoutError(f"batch not finished after {timeout:g} s")
        try:
            return self.future.result()
        except FutureCancelledError as error:
            raise self.executor.lost() from error
        except KilledWorker as error:
            raise ClusterError("a batch was on every worker that died running it; "
                               "stopping (is a worker running out of memory?)") from error
        except Exception as error:
            raise ClusterError(f"a worker failed on a batch: {one_line(error)}") from error

    def cancel(self) -> None:
        try:
            self.future.cancel()
        except Exception:  # the scheduler may be gone already; nothing to release
            pass


def scan_arrays(cluster, inputs, *, mindn: int = DEFAULT_MINDN, maxdn: int = DEFAULT_MAXDN,
                threshold: float = DEFAULT_THRESHOLD, circular: bool | str | Iterable[str] = False,
                sequences: bool = False, timeout: float = DEFAULT_TIMEOUT, regions=(),
                mask_n: bool = False) -> Iterator:
    """Score on a Dask cluster; yields one keldra_cli.arrays.RecordArrays per
    record, in input order, equal to what score_fasta gives locally.

    `cluster`: a distributed.Client, a scheduler address or scheduler file.
    `inputs`: a FASTA path, or a list of paths and (name, sequence) pairs.
    `circular`: True for every record, or the names of the circular ones.
    `regions`, `mask_n`: as for keldra_cli.arrays.score_records.
    Raises ClusterError (one line) when the cluster fails the scan.
    """
    from .arrays import collect
    from .request import make_request

    # Bad parameters and regions fail before connecting.
    check_timeout(timeout)
    request = make_request(mindn=mindn, maxdn=maxdn, threshold=threshold, circular=circular,
                           sequences=sequences, regions=regions, mask_n=mask_n)
    source = request.source(inputs)
    with ClusterExecutor(cluster, timeout) as executor:
        yield from collect(source, request.on(executor))


def calls_frame(cluster, path, genes=None, *, promoter: tuple[int, int] | None = None,
                downstream: int | None = None, mindn: int = DEFAULT_MINDN,
                maxdn: int = DEFAULT_MAXDN, threshold: float = DEFAULT_THRESHOLD,
                circular: bool | str | Iterable[str] = False, timeout: float = DEFAULT_TIMEOUT,
                regions=(), mask_n: bool = False):
    """keldra_cli.arrays.calls_frame of a file scored on a Dask cluster: the
    merged calls as one pandas DataFrame, with the annotation columns when
    `genes` is given (read here, on the client, while the workers score),
    equal to the local frame. `cluster` as for scan_arrays. Raises
    ClusterError (one line) when the cluster fails the scan."""
    from .arrays import _pandas, calls_request, frame_of_calls

    # Bad parameters, a missing pandas and a gene file that cannot be read
    # fail before connecting.
    check_timeout(timeout)
    _pandas()
    request = calls_request(genes, promoter=promoter, downstream=downstream, mindn=mindn,
                            maxdn=maxdn, threshold=threshold, circular=circular,
                            regions=regions, mask_n=mask_n)
    with ClusterExecutor(cluster, timeout) as executor:
        return frame_of_calls(request.on(executor), path)


def scan_file(cluster, inputs, output: str, *, kind: str | None = None,
              mindn: int = DEFAULT_MINDN, maxdn: int = DEFAULT_MAXDN,
              threshold: float = DEFAULT_THRESHOLD, circular: bool | str | Iterable[str] = False,
              log10: bool = False, timeout: float = DEFAULT_TIMEOUT, regions=(),
              mask_n: bool = False, bin_size: int = 1,
              bin_stat: str | None = None, value_at: str | None = None) -> int:
    """Score on a Dask cluster and write the track to `output` ("-" for
    standard output) as `keldra scan` does: the same bytes, and no file at
    all when the scan fails. `kind` is one of keldra scan's formats (by
    default from the name's ending, else bed; a text kind is BGZF-compressed
    when the name ends in .gz); other arguments as for scan_arrays. Returns
    the number of windows written. `bin_size`, `bin_stat`: bins of a
    bedgraph or bigwig track, as --bin-size and --bin-stat; `value_at`:
    where their values sit, as --value-at. Arguments that
    cannot make a scan raise ValueError or TypeError before the cluster is
    reached."""
    from .output import OutputFile
    from .request import choose_output, make_request

    # Everything is checked before the cluster is connected or the output opened.
    from .parameters import path_text

    check_timeout(timeout)
    output = path_text(output, "output")
    choice = choose_output(output, kind, log10=log10, bin_size=bin_size, bin_stat=bin_stat,
                           value_at=value_at, spelling=FILE_KEYWORDS)
    request = make_request(mindn=mindn, maxdn=maxdn, threshold=threshold, output=choice,
                           circular=circular, regions=regions, mask_n=mask_n)
    source = request.source(inputs)
    with OutputFile(output) as out, ClusterExecutor(cluster, timeout) as executor:
        windows = write_track(source, request.on(executor), out)
        out.commit()
    return windows
