import re
import threading

import pytest


def note_of(parameter):
    return f"while processing '{parameter}'"


@pytest.fixture
def raises_noted():
    """pytest.raises that also checks the single note naming the parameter."""

    def check(exception, parameter, call, match=None):
        with pytest.raises(exception) as info:
            call()
        assert type(info.value) is exception
        if match is not None:
            assert re.search(match, str(info.value)), str(info.value)
        assert info.value.__notes__ == [note_of(parameter)]
        return info.value

    return check


def call_error(call):
    """(class, message) of the exception a call raises."""
    try:
        call()
    except Exception as error:  # noqa: BLE001 - the error is the result here
        return type(error), str(error)
    raise AssertionError("no exception raised")


def progress_during(call):
    """How often this thread could count while `call` ran on another thread.

    With the interpreter lock held by the call this stays near 0; with it
    released, this thread counts freely until the call returns."""
    started = threading.Event()
    count = 0
    seen = []

    def work():
        started.set()
        call()
        seen.append(count)

    thread = threading.Thread(target=work)
    thread.start()
    started.wait()
    while thread.is_alive():
        count += 1
    thread.join()
    return seen[0]
