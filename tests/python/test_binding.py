"""Argument binding of every callable of the module: the interpreter's own
wording for the same signature, and the module's literal templates."""

import re

import pytest

import keldra
import signatures
from conftest import call_error

ROW = ([0], [2], [1.0], ["AC"], ["AS"])


def predict(*args, **kwargs):
    return keldra.Engine(1, 2).predict(*args, **kwargs)


def stream(*args, **kwargs):
    return keldra.Engine(1, 2).stream(*args, **kwargs)


def reference_error(call):
    """(class, message) of the same binding error from a Python function.

    Two known departures are removed: the "Did you mean" suggestion that 3.13
    and later append to an unexpected keyword, and the interpreter's singular
    "takes 1 positional argument", where the module's template always says
    "arguments"."""
    cls, message = call_error(call)
    message = re.sub(r"\. Did you mean '[^']*'\?$", "", message)
    return cls, message.replace(" takes 1 positional argument but ", " takes 1 positional arguments but ")


# (callable, Python function with the same signature, args, kwargs)
CALLS = [
    (keldra.Engine, signatures.Engine.__new__, (), {}),
    (keldra.Engine, signatures.Engine.__new__, (1,), {}),
    (keldra.Engine, signatures.Engine.__new__, (), {"maxdn": 2}),
    (keldra.Engine, signatures.Engine.__new__, (), {"threshold": 1.0, "wrap": True}),
    (keldra.Engine, signatures.Engine.__new__, (1, 2, 0.0, False, 5), {}),
    (keldra.Engine, signatures.Engine.__new__, (1, 2, 0.0, False, 5, 6), {}),
    (keldra.Engine, signatures.Engine.__new__, (1, 2), {"window": 3}),
    (keldra.Engine, signatures.Engine.__new__, (1, 2), {"mindn": 1}),
    (keldra.Engine, signatures.Engine.__new__, (1, 2, 0.0, False, 5), {"wrap": False}),
    (keldra.Engine, signatures.Engine.__new__, (1,), {"maxdn": 2, "maxdm": 3}),
    (predict, signatures.Engine.predict, (), {}),
    (predict, signatures.Engine.predict, (b"A", b"C"), {}),
    (predict, signatures.Engine.predict, (), {"seq": b"A"}),
    (predict, signatures.Engine.predict, (b"A",), {"sequence": b"A"}),
    (stream, signatures.Engine.stream, (), {}),
    (stream, signatures.Engine.stream, (b"A", 1, 2), {}),
    (stream, signatures.Engine.stream, (b"A",), {"size": 1}),
    (stream, signatures.Engine.stream, (b"A", 1), {"chunk": 1}),
    (stream, signatures.Engine.stream, (), {"chunk": 1}),
    (keldra.Prediction, signatures.Prediction.__new__, (), {}),
    (keldra.Prediction, signatures.Prediction.__new__, ([],), {}),
    (keldra.Prediction, signatures.Prediction.__new__, ROW[:3], {}),
    (keldra.Prediction, signatures.Prediction.__new__, ROW + ([],), {}),
    (keldra.Prediction, signatures.Prediction.__new__, ROW, {"start": [0]}),
    (keldra.Prediction, signatures.Prediction.__new__, ROW[:4], {"conformations": ["AS"]}),
]


@pytest.mark.parametrize("call, reference, args, kwargs", CALLS)
def test_binding_errors_use_the_interpreters_wording(call, reference, args, kwargs):
    assert call_error(lambda: call(*args, **kwargs)) == reference_error(lambda: reference(*args, **kwargs))


# Literal messages; unconvertible values ("x") show that binding is checked
# before any conversion.
MESSAGES = [
    (keldra.Engine, (1,), {}, "Engine.__new__() missing 1 required positional argument: 'maxdn'"),
    (keldra.Engine, (), {}, "Engine.__new__() missing 2 required positional arguments: 'mindn' and 'maxdn'"),
    (keldra.Engine, (1, 2, 0.0, False, 5), {}, "Engine.__new__() takes from 2 to 4 positional arguments but 5 were given"),
    (keldra.Engine, ("x", 2, 0.0, False, 5), {}, "Engine.__new__() takes from 2 to 4 positional arguments but 5 were given"),
    (keldra.Engine, (1, 2), {"x": 1}, "Engine.__new__() got an unexpected keyword argument 'x'"),
    (keldra.Engine, (1, 2), {"maxdn": 2}, "Engine.__new__() got multiple values for argument 'maxdn'"),
    (predict, (b"A", b"C"), {}, "Engine.predict() takes 1 positional arguments but 2 were given"),
    (predict, ("x", "y"), {}, "Engine.predict() takes 1 positional arguments but 2 were given"),
    (predict, (), {}, "Engine.predict() missing 1 required positional argument: 'sequence'"),
    (stream, (b"A", 1, 2), {}, "Engine.stream() takes from 1 to 2 positional arguments but 3 were given"),
    (
        keldra.Prediction,
        ("x", "y", "z", "w"),
        {},
        "Prediction.__new__() missing 1 required positional argument: 'conformation'",
    ),
    (
        keldra.Prediction,
        (),
        {},
        "Prediction.__new__() missing 5 required positional arguments: "
        "'start', 'end', 'kdscore', 'sequence', and 'conformation'",
    ),
]


@pytest.mark.parametrize("call, args, kwargs, message", MESSAGES)
def test_binding_messages(call, args, kwargs, message):
    assert call_error(lambda: call(*args, **kwargs)) == (TypeError, message)
