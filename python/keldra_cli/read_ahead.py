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
    """The items of `items` in order, made up to `depth` ahead on a thread;
    what `items` raises is raised here, where the item would have come."""
    ready: queue.Queue = queue.Queue(maxsize=depth)
    stopped = threading.Event()

    def put(entry) -> bool:
        while not stopped.is_set():
            try:
                ready.put(entry, timeout=WAIT_SECONDS)
                return True
            except queue.Full:
                continue
        return False

    def work() -> None:
        try:
            for item in items:
                if not put((item, None)):
                    return
            put((_END, None))
        except BaseException as error:  # noqa: BLE001 - handed to the consumer
            put((_END, error))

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
            yield item
    finally:
        # Not joined: the thread may be blocked in a read (a pipe); it ends
        # at its next item.
        stopped.set()
