"""Engine(mindn, maxdn, threshold=0.0, wrap=False): conversion,
validation, attributes, repr, comparison and pickling."""

import copy
import pickle
import sys

import pytest
from hypothesis import given
from hypothesis import strategies as st

from conftest import call_error
from keldra import Engine


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Floaty:
    def __float__(self):
        return 2.5


class FakeNumpyBool:
    """Stands in for a NumPy boolean: recognised by name and module only."""

    def __init__(self, value):
        self.value = value

    def __bool__(self):
        return self.value


def fake_bool_type(name, module):
    return type(name, (FakeNumpyBool,), {"__module__": module})


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({"mindn": 6, "maxdn": 12}, (6, 12, 0.0, False)),
        ({"mindn": 6, "maxdn": 12, "threshold": 3, "wrap": True}, (6, 12, 3.0, True)),
        ({"mindn": True, "maxdn": Index(4)}, (1, 4, 0.0, False)),
        ({"mindn": 2, "maxdn": 2, "threshold": Floaty()}, (2, 2, 2.5, False)),
        ({"mindn": 2, "maxdn": 2, "threshold": Index(7)}, (2, 2, 7.0, False)),
        ({"mindn": 1, "maxdn": 1, "threshold": float("inf")}, (1, 1, float("inf"), False)),
        ({"mindn": 1, "maxdn": 2**63 - 1}, (1, 2**63 - 1, 0.0, False)),
        ({"mindn": 1, "maxdn": 2, "wrap": fake_bool_type("bool_", "numpy")(True)}, (1, 2, 0.0, True)),
        ({"mindn": 1, "maxdn": 2, "wrap": fake_bool_type("bool", "numpy")(False)}, (1, 2, 0.0, False)),
    ],
)
def test_accepted_parameters(kwargs, expected):
    engine = Engine(**kwargs)
    assert (engine.mindn, engine.maxdn, engine.threshold, engine.wrap) == expected
    assert type(engine.mindn) is int and type(engine.maxdn) is int
    assert type(engine.threshold) is float and type(engine.wrap) is bool


def test_positional_and_keyword_binding_agree():
    assert Engine(2, 5, 1.5, True) == Engine(wrap=True, threshold=1.5, maxdn=5, mindn=2)


def test_negative_zero_threshold_is_stored_unchanged():
    engine = Engine(1, 2, -0.0)
    assert str(engine.threshold) == "-0.0"
    assert engine == Engine(1, 2, 0.0)


def test_real_numpy_bool_is_accepted():
    numpy = pytest.importorskip("numpy")
    assert Engine(1, 2, wrap=numpy.bool_(True)).wrap is True
    assert Engine(1, 2, wrap=numpy.False_).wrap is False


@pytest.mark.parametrize(
    "kwargs, exception, parameter, match",
    [
        ({"mindn": 0, "maxdn": 2}, ValueError, "mindn", "^invalid zero value$"),
        ({"mindn": 1, "maxdn": 0}, ValueError, "maxdn", "^invalid zero value$"),
        ({"mindn": -1, "maxdn": 2}, OverflowError, "mindn", None),
        ({"mindn": 1, "maxdn": 2**64}, OverflowError, "maxdn", None),
        ({"mindn": 1.0, "maxdn": 2}, TypeError, "mindn", None),
        ({"mindn": "1", "maxdn": 2}, TypeError, "mindn", None),
        ({"mindn": 1, "maxdn": 2, "threshold": "0"}, TypeError, "threshold", None),
        ({"mindn": 1, "maxdn": 2, "threshold": None}, TypeError, "threshold", None),
        ({"mindn": 1, "maxdn": 2, "threshold": 10**400}, OverflowError, "threshold", None),
        ({"mindn": 1, "maxdn": 2, "wrap": 1}, TypeError, "wrap", None),
        ({"mindn": 1, "maxdn": 2, "wrap": 0}, TypeError, "wrap", None),
        ({"mindn": 1, "maxdn": 2, "wrap": None}, TypeError, "wrap", "^'None' is not an instance of"),
        ({"mindn": 1, "maxdn": 2, "wrap": "yes"}, TypeError, "wrap", None),
        (
            {"mindn": 1, "maxdn": 2, "wrap": fake_bool_type("bool_", "notnumpy")(True)},
            TypeError,
            "wrap",
            None,
        ),
        (
            {"mindn": 1, "maxdn": 2, "wrap": fake_bool_type("int_", "numpy")(True)},
            TypeError,
            "wrap",
            None,
        ),
    ],
)
def test_conversion_failures_carry_the_parameter_note(raises_noted, kwargs, exception, parameter, match):
    raises_noted(exception, parameter, lambda: Engine(**kwargs), match=match)


def test_conversion_keeps_the_interpreters_message(raises_noted):
    import operator

    expected = call_error(lambda: operator.index(1.5))
    error = raises_noted(TypeError, "maxdn", lambda: Engine(1, 1.5))
    assert (type(error), str(error)) == expected


def test_first_failing_conversion_wins(raises_noted):
    raises_noted(ValueError, "mindn", lambda: Engine(0, -1, "x", 1))
    raises_noted(TypeError, "threshold", lambda: Engine(1, 2, "x", 1))


@pytest.mark.parametrize(
    "args, exception, message",
    [
        ((3, 2), ValueError, "Window lengths must satisfy 1 <= mindn <= maxdn (got mindn=3, maxdn=2)"),
        ((12, 6), ValueError, "Window lengths must satisfy 1 <= mindn <= maxdn (got mindn=12, maxdn=6)"),
        ((1, 2, -1), ValueError, "Threshold must be >= 0 and not NaN (got -1)"),
        ((1, 2, -1.5), ValueError, "Threshold must be >= 0 and not NaN (got -1.5)"),
        ((1, 2, -0.25), ValueError, "Threshold must be >= 0 and not NaN (got -0.25)"),
        ((1, 2, float("nan")), ValueError, "Threshold must be >= 0 and not NaN (got NaN)"),
        ((1, 2, float("-inf")), ValueError, "Threshold must be >= 0 and not NaN (got -inf)"),
        ((1, 2, -(2.0**60)), ValueError, "Threshold must be >= 0 and not NaN (got -1152921504606847000)"),
        ((1, 2, -1e300), ValueError, f"Threshold must be >= 0 and not NaN (got -1{'0' * 300})"),
        ((1, 2, -1e23), ValueError, f"Threshold must be >= 0 and not NaN (got -1{'0' * 23})"),
        (
            (1, 2, -sys.float_info.max),
            ValueError,
            f"Threshold must be >= 0 and not NaN (got -17976931348623157{'0' * 292})",
        ),
        ((1, 2**63), OverflowError, "Maximum window length is too large: 9223372036854775808 dinucleotides"),
        ((5, 3, -1.0), ValueError, "Window lengths must satisfy 1 <= mindn <= maxdn (got mindn=5, maxdn=3)"),
        ((2, 2**63, float("nan")), ValueError, "Threshold must be >= 0 and not NaN (got NaN)"),
    ],
)
def test_validation_errors(args, exception, message):
    with pytest.raises(exception) as info:
        Engine(*args)
    assert type(info.value) is exception
    assert info.value.args == (message,)
    assert not getattr(info.value, "__notes__", None)


@pytest.mark.parametrize("attribute", ["mindn", "maxdn", "threshold", "wrap", "maxnt"])
def test_attributes_are_read_only(attribute):
    engine = Engine(6, 12)
    with pytest.raises(AttributeError):
        setattr(engine, attribute, 1)
    assert not hasattr(engine, "maxnt")


@pytest.mark.parametrize(
    "threshold, text",
    [
        (0.0, "0.0"),
        (-0.0, "-0.0"),
        (5, "5.0"),
        (2.5, "2.5"),
        (0.0001, "0.0001"),
        (0.00001, "1e-5"),
        (1.5e20, "1.5e20"),
        (1e16, "1e16"),
        (9999999999999998.0, "9999999999999998.0"),
        (123.456, "123.456"),
        (0.1, "0.1"),
        (1 / 3, "0.3333333333333333"),
        (2.5e-7, "2.5e-7"),
        (5e-324, "5e-324"),
        (1.7976931348623157e308, "1.7976931348623157e308"),
        (float("inf"), "inf"),
    ],
)
def test_repr_threshold_formatting(threshold, text):
    assert repr(Engine(1, 2, threshold)) == f"Engine(mindn=1, maxdn=2, threshold={text}, wrap=False)"


@given(st.floats(min_value=0.0, allow_nan=False))
def test_repr_threshold_reads_back_and_follows_the_layout(threshold):
    text = repr(Engine(1, 2, threshold)).split("threshold=")[1].split(",")[0]
    assert float(text) == threshold
    # The same shortest digits as the interpreter's own repr.
    significant = lambda t: t.split("e")[0].replace(".", "").strip("0")  # noqa: E731
    assert significant(text) == significant(repr(threshold))
    assert "+" not in text and "e0" not in text and "e-0" not in text
    exponent_form = threshold != 0 and not (1e-4 <= threshold < 1e16)
    if threshold == float("inf"):
        assert text == "inf"
    elif exponent_form:
        mantissa = text.split("e")[0]
        assert not mantissa.endswith(".0") and len(mantissa.replace(".", "")) <= 17
    else:
        assert "e" not in text and "." in text and not text.endswith(".")


@given(st.floats(max_value=-5e-324, allow_nan=False, allow_infinity=False))
def test_threshold_message_and_repr_show_the_same_digits(threshold):
    with pytest.raises(ValueError) as info:
        Engine(1, 2, threshold)
    text = str(info.value).split("(got ")[1].rstrip(")")
    assert "e" not in text and float(text) == threshold
    mantissa = repr(Engine(1, 2, -threshold)).split("threshold=")[1].split(",")[0].split("e")[0]
    digits = lambda t: t.lstrip("-").replace(".", "").strip("0")  # noqa: E731
    assert digits(text) == digits(mantissa)


def test_repr_and_str():
    engine = Engine(6, 12)
    assert repr(engine) == "Engine(mindn=6, maxdn=12, threshold=0.0, wrap=False)"
    assert str(engine) == repr(engine)
    assert repr(Engine(1, 2**63 - 1, 3, True)) == (
        "Engine(mindn=1, maxdn=9223372036854775807, threshold=3.0, wrap=True)"
    )


@pytest.mark.parametrize(
    "left, right, equal",
    [
        (Engine(6, 12), Engine(6, 12, 0.0, False), True),
        (Engine(6, 12, 0.0), Engine(6, 12, -0.0), True),
        (Engine(6, 12), Engine(6, 12, wrap=True), False),
        (Engine(6, 12), Engine(6, 13), False),
        (Engine(6, 12), Engine(5, 12), False),
        (Engine(6, 12, 1.0), Engine(6, 12, 1.5), False),
    ],
)
def test_equality(left, right, equal):
    assert (left == right) is equal
    assert (left != right) is not equal


def test_comparison_with_other_types_and_ordering():
    engine = Engine(6, 12)
    assert (engine == (6, 12)) is False
    assert (engine != (6, 12)) is True
    assert engine.__eq__((6, 12)) is NotImplemented
    for compare in (
        lambda: engine < Engine(6, 12),
        lambda: engine <= engine,
        lambda: engine > 1,
        lambda: engine >= engine,
    ):
        with pytest.raises(TypeError):
            compare()


ENGINES = [Engine(6, 12), Engine(1, 2, -0.0, True), Engine(3, 3, 1e-5), Engine(1, 2**63 - 1, float("inf"))]


@pytest.mark.parametrize("engine", ENGINES, ids=repr)
def test_pickle_and_copy_round_trip(engine):
    assert engine.__reduce__() == (
        Engine,
        (engine.mindn, engine.maxdn, engine.threshold, engine.wrap),
    )
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        restored = pickle.loads(pickle.dumps(engine, protocol))
        assert restored == engine and repr(restored) == repr(engine)
    for clone in (copy.copy(engine), copy.deepcopy(engine)):
        assert clone is not engine and clone == engine and repr(clone) == repr(engine)
