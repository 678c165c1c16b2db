"""Records read a step ahead, by a thread of their own: parsing the next
record (natively, off the interpreter lock) overlaps planning and scoring
the one before, so the scoring threads do not wait for the reading."""

from __future__ import annotations

import queue
import threading
from typing import Iterator, TypeVar

from .threads import _START_FAILED

T = TypeVar("T")
# How often a wait returns to the interpreter, so signals are seen.
WAIT_SECONDS = 0.1
_END = object()


def read_ahead(items: Iterator[T], depth: int = 1) -> Iterator[T]:
    """The items of `items` in order, the next `depth` made on a thread
    while the caller uses one (so at most depth + 1 are held at once); what
    `items` raises is raised here, where the item would have come."""
    ready: queue.Queue = queue.Queue()
    wanted = threading.Semaphore(depth)  # items the thread may make ahead
    stopped = threading.Event()

    def work() -> None:
        iterator = iter(items)
        try:
            while True:
                while not wanted.acquire(timeout=WAIT_SECONDS):
                    if stopped.is_set():
                        return
                if stopped.is_set():
                    return
                item = next(iterator, _END)
                ready.put((item, None))
                if item is _END:
                    return
        except BaseException as error:  # noqa: BLE001 - handed to the consumer
            ready.put((_END, error))

    thread = threading.Thread(target=work, name="reading", daemon=True)
    try:
        thread.start()
    except RuntimeError as error:  # no memory left for a thread: read in this one
        if str(error) != _START_FAILED:
            raise
        yield from items
        return
    try:
        while True:
            try:
                item, error = ready.get(timeout=WAIT_SECONDS)
            except queue.Empty:
                continue
            if item is _END:
                if error is not None:
                    raise error
                return
            wanted.release()  # the next one is made while this one is used
            yield item
    finally:
        # Not joined: the thread may be blocked in a read (a pipe); it ends
        # at its next item.
        stopped.set()
