"""Prediction(start, end, kdscore, sequence, conformation): construction,
columns, len and truth, repr, equality and pickling."""

import copy
import pickle

import pytest

from keldra import Prediction

ROW = ([0], [2], [1.0], ["AC"], ["AS"])
NAMES = ["start", "end", "kdscore", "sequence", "conformation"]


def test_empty_prediction():
    p = Prediction([], [], [], [], [])
    assert len(p) == 0 and not p
    assert repr(p) == str(p) == "Prediction(windows=0)"
    assert p.start == p.end == p.kdscore == p.sequence == p.conformation == ()


def test_columns_are_converted_but_not_validated():
    p = Prediction([1], [3], [2], ["ac"], ["xy"])
    assert p.start == (1,) and p.end == (3,)
    assert p.kdscore == (2.0,) and type(p.kdscore[0]) is float
    assert p.sequence == ("ac",) and p.conformation == ("xy",)
    assert len(p) == 1 and p and repr(p) == "Prediction(windows=1)"


def test_items_become_plain_python_values():
    class Text(str):
        pass

    class Index:
        def __index__(self):
            return 7

    p = Prediction([True], [Index()], [Index()], [Text("AC")], ("AS",))
    assert p.start == (1,) and type(p.start[0]) is int
    assert p.end == (7,) and p.kdscore == (7.0,)
    assert type(p.sequence[0]) is str


@pytest.mark.parametrize(
    "columns",
    [
        ([0, 5], [2, 9], [1.5, 0.25], ["AC", "GT"], ["AS", "SA"]),
        (range(2), (2, 3), [1, 2], ("AC", "CG"), ["AS", "AS"]),
        ([2**64 - 1], [0], [float("inf")], [""], ["é"]),
    ],
)
def test_lists_and_tuples_build_equal_predictions(columns):
    from_lists = Prediction(*[list(c) for c in columns])
    from_tuples = Prediction(*[tuple(c) for c in columns])
    assert from_lists == from_tuples
    assert all(type(getattr(from_lists, name)) is tuple for name in NAMES)


@pytest.mark.parametrize(
    "position, value, exception, match",
    [
        (0, "01", TypeError, None),
        (3, "ACGT", TypeError, None),
        (4, "AS", TypeError, None),
        (0, {0}, TypeError, "^'set' object is not an instance of 'Sequence'$"),
        (1, {0: 1}, TypeError, "^'dict' object is not an instance of 'Sequence'$"),
        (2, iter([1.0]), TypeError, "^'list_iterator' object is not an instance of 'Sequence'$"),
        (0, None, TypeError, "^'None' is not an instance of 'Sequence'$"),
        (0, [-1], OverflowError, None),
        (1, [2**64], OverflowError, None),
        (0, [0.5], TypeError, None),
        (2, ["1.0"], TypeError, None),
        (2, [10**400], OverflowError, None),
        (3, [b"AC"], TypeError, None),
        (4, [1], TypeError, None),
        (3, ["\ud800"], UnicodeEncodeError, None),
    ],
)
def test_column_conversion_failures(raises_noted, position, value, exception, match):
    columns = list(ROW)
    columns[position] = value
    raises_noted(exception, NAMES[position], lambda: Prediction(*columns), match=match)


def test_object_conversion_error_is_raised_unchanged(raises_noted):
    class Bad:
        def __float__(self):
            raise ZeroDivisionError("own failure")

    error = raises_noted(ZeroDivisionError, "kdscore", lambda: Prediction([0], [2], [Bad()], ["A"], ["B"]))
    assert str(error) == "own failure"


class NoLength(list):
    def __len__(self):
        raise RuntimeError("no length")


class HugeLength(list):
    def __len__(self):
        return 10**12


@pytest.mark.parametrize("lying", [NoLength, HugeLength])
@pytest.mark.parametrize("position", range(5))
def test_length_of_a_sequence_is_only_a_hint(lying, position):
    columns = list(ROW)
    columns[position] = lying(columns[position])
    assert Prediction(*columns) == Prediction(*ROW)


@pytest.mark.parametrize("position", range(1, 5))
def test_unequal_column_lengths(position):
    columns = list(ROW)
    columns[position] = columns[position] * 2
    with pytest.raises(ValueError) as info:
        Prediction(*columns)
    assert info.value.args == ("Prediction columns must have equal lengths",)


def test_conversion_errors_come_before_the_length_check(raises_noted):
    raises_noted(TypeError, "conformation", lambda: Prediction([0, 1], [2], [1.0], ["AC"], [5]))


def test_columns_are_read_only_and_stable():
    p = Prediction(*ROW)
    assert p.start is p.start
    for name in NAMES:
        with pytest.raises(AttributeError):
            setattr(p, name, ())
        with pytest.raises(AttributeError):
            delattr(p, name)
    assert type(p).start.__doc__ == "Zero-based start coordinates."
    assert type(p).conformation.__doc__ == "Anti/syn conformations for each window."


def test_not_a_sequence_of_windows():
    p = Prediction(*ROW)
    with pytest.raises(TypeError):
        p[0]
    with pytest.raises(TypeError):
        list(p)
    with pytest.raises(TypeError):
        0 in p


@pytest.mark.parametrize("position", range(5))
def test_equality_compares_every_column(position):
    other = list(ROW)
    other[position] = [[1], [3], [2.0], ["GT"], ["SA"]][position]
    assert Prediction(*ROW) == Prediction(*ROW)
    assert Prediction(*ROW) != Prediction(*other)
    assert not Prediction(*ROW) == Prediction(*other)


def test_comparison_with_other_types_and_ordering():
    p = Prediction(*ROW)
    assert (p == 5) is False and (p != 5) is True
    assert p.__eq__(5) is NotImplemented
    with pytest.raises(TypeError):
        p < p
    with pytest.raises(TypeError):
        p >= Prediction(*ROW)


def test_nan_scores_follow_tuple_comparison():
    nan = float("nan")
    p = Prediction([0], [2], [nan], ["AC"], ["AS"])
    assert p == p and not p != p
    assert p != Prediction([0], [2], [nan], ["AC"], ["AS"])


def test_reflected_equality_is_tried_for_other_types():
    class AlwaysEqual:
        def __eq__(self, other):
            return True

    p = Prediction(*ROW)
    assert p == AlwaysEqual()
    assert not p != AlwaysEqual()


def test_pickle_and_copy_round_trip():
    p = Prediction([0, 4], [2, 10], [1.5, 3e-5], ["AC", "CGCGCG"], ["AS", "ASSAAS"])
    cls, args = p.__reduce__()
    assert cls is Prediction
    assert args == (p.start, p.end, p.kdscore, p.sequence, p.conformation)
    assert args[0] is p.start
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(p, protocol)) == p
    assert copy.copy(p) == p and copy.deepcopy(p) == p
