"""The scan's thread pools. Under a memory limit (`ulimit -v`) the interpreter
may fail to start a thread, with a RuntimeError that would read as a bug; it
is the limit being reached, so it becomes a MemoryError like any allocation."""

from __future__ import annotations

from concurrent.futures import ThreadPoolExecutor

# How the interpreter says a thread could not be started (3.11 to 3.14).
_START_FAILED = "can't start new thread"


class ThreadStartError(MemoryError):
    """A pool thread could not be started: the memory the process may use
    (its stacks and allocator arenas count) is used up."""


class ThreadPool(ThreadPoolExecutor):
    """A ThreadPoolExecutor whose failure to start a worker raises
    ThreadStartError. Workers start as work is submitted."""

    def __init__(self, threads: int, work: str):
        """`work`: what the threads do, for their names and the error."""
        super().__init__(max_workers=threads, thread_name_prefix=f"keldra-{work}")
        self.threads = threads
        self.work = work

    def submit(self, fn, /, *args, **kwargs):
        try:
            return super().submit(fn, *args, **kwargs)
        except RuntimeError as error:
            if str(error) != _START_FAILED:
                raise
            # The work was queued and the threads already running take it,
            # but its future is lost: the caller must stop.
            raise ThreadStartError(f"could not start a {self.work} thread "
                                   f"({self.threads} asked for)") from None
