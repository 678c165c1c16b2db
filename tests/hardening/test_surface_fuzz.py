"""Every entry point called with arguments of random types and values raises
only the exception classes its rules allow, or succeeds; never another class."""

import copy
import math
import pickle

from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import keldra


class Lie(Exception):
    """Raised by the hostile objects below; it must come through unchanged."""


class BadIndex:
    def __index__(self):
        raise Lie("index")


class BigIndex:
    def __index__(self):
        return 2**70


class BadFloat:
    def __float__(self):
        raise Lie("float")


class WrongFloat:
    def __float__(self):
        return "not a float"


class LyingLength(list):
    def __len__(self):
        raise Lie("len")


class ShortLength(list):
    def __len__(self):
        return 10**9


class BadIter(list):
    def __iter__(self):
        raise Lie("iter")


class IntSub(int):
    pass


class BytesSub(bytes):
    pass


class StrSub(str):
    pass


scalars = st.one_of(
    st.integers(min_value=-(2**70), max_value=2**70),
    st.integers(min_value=0, max_value=20),
    st.floats(allow_nan=True, allow_infinity=True),
    st.sampled_from([-0.0, 0.0, math.nan, math.inf, -math.inf, True, False, None]),
    st.binary(max_size=40),
    st.text(max_size=10),
    st.builds(IntSub, st.integers(min_value=-5, max_value=30)),
    st.builds(BytesSub, st.binary(max_size=20)),
    st.builds(StrSub, st.text(max_size=5)),
    st.sampled_from([BadIndex(), BigIndex(), BadFloat(), WrongFloat(), object(), bytearray(b"ACGT")]),
)

columns = st.one_of(
    scalars,
    st.lists(scalars, max_size=4),
    st.lists(scalars, max_size=4).map(tuple),
    st.lists(scalars, max_size=3).map(LyingLength),
    st.lists(scalars, max_size=3).map(ShortLength),
    st.lists(scalars, max_size=3).map(BadIter),
    st.just(range(3)),
    st.just(iter([1, 2])),
    st.just({1, 2}),
)

sequences = st.one_of(
    st.binary(max_size=60),
    st.text(alphabet="ACGTNacgtn", max_size=60).map(str.encode),
    st.text(alphabet="ACGTNacgtn", max_size=60).map(lambda s: BytesSub(s.encode())),
    scalars,
)

CONVERSION = (TypeError, ValueError, OverflowError, Lie)
FUZZ = settings(max_examples=400, deadline=None, suppress_health_check=list(HealthCheck))


def small_engine(mindn, maxdn, threshold, wrap):
    """An Engine, or None when the arguments are refused by the documented rules."""
    try:
        return keldra.Engine(mindn, maxdn, threshold, wrap)
    except CONVERSION:
        return None


@FUZZ
@given(st.lists(scalars, max_size=5), st.dictionaries(st.sampled_from(["mindn", "maxdn", "threshold", "wrap", "x"]), scalars, max_size=3))
def test_engine_constructor(args, kwargs):
    try:
        engine = keldra.Engine(*args, **kwargs)
    except CONVERSION:
        return
    assert 1 <= engine.mindn <= engine.maxdn < 2**63
    assert engine.threshold >= 0
    assert pickle.loads(pickle.dumps(engine)) == engine


@FUZZ
@given(
    st.integers(min_value=1, max_value=5),
    st.integers(min_value=0, max_value=3),
    st.sampled_from([0.0, 1.0, 500.0, math.inf]),
    st.booleans(),
    sequences,
)
def test_predict(mindn, extra, threshold, wrap, sequence):
    engine = keldra.Engine(mindn, mindn + extra, threshold, wrap)
    try:
        p = engine.predict(sequence)
    except (TypeError, ValueError):
        return
    assert isinstance(sequence, bytes)
    for s, e, score, seq, conf in zip(p.start, p.end, p.kdscore, p.sequence, p.conformation):
        assert len(seq) == e - s == len(conf)
        assert 0 < score < math.inf and score >= threshold


@FUZZ
@given(
    st.integers(min_value=1, max_value=4),
    st.booleans(),
    sequences,
    st.one_of(scalars, st.integers(min_value=1, max_value=9)),
    st.lists(st.sampled_from(["next", "consume"]), max_size=6),
)
def test_stream_steps(maxdn, wrap, sequence, chunk, steps):
    engine = keldra.Engine(1, maxdn, 0.0, wrap)
    try:
        it = engine.stream(sequence, chunk)
    except CONVERSION:
        return
    for step in steps:
        try:
            result = next(it) if step == "next" else it.consume()
        except StopIteration:
            continue
        assert isinstance(result, keldra.Prediction)


@FUZZ
@given(st.lists(columns, min_size=0, max_size=6), columns)
def test_prediction_constructor_equality_and_pickling(args, other):
    try:
        p = keldra.Prediction(*args)
    except CONVERSION + (UnicodeEncodeError,):
        return
    assert len(p) == len(p.start)
    assert (p == other) is False or isinstance(other, keldra.Prediction)
    assert (p != other) is not (p == other)
    if not any(math.isnan(s) for s in p.kdscore):
        assert pickle.loads(pickle.dumps(p)) == p
        assert copy.deepcopy(p) == p
