"""Engine.stream(sequence, chunk=1024) and PredictionIterator:
conversion, errors, exhaustion, consume, concurrent consumers and lifetime."""

import gc
import random
import sys
import threading

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from conftest import progress_during
from predictions import joined
from keldra import Engine, Prediction, PredictionIterator

SEQUENCE = bytes(b"ACGTCGCGTA"[(i * 7) % 10] for i in range(200)) + b"CGCGCGCGCG" * 3


@pytest.mark.parametrize(
    "args, exception, parameter",
    [
        (("ACGT",), TypeError, "sequence"),
        ((bytearray(b"ACGT"),), TypeError, "sequence"),
        ((None, 0), TypeError, "sequence"),  # sequence is reported before chunk
        ((b"ACGT", -1), OverflowError, "chunk"),
        ((b"ACGT", 2**64), OverflowError, "chunk"),
        ((b"ACGT", 1.0), TypeError, "chunk"),
        ((b"ACGT", "1"), TypeError, "chunk"),
        ((b"ACGX", -1), OverflowError, "chunk"),  # conversion before reading
    ],
)
def test_conversion_failures(raises_noted, args, exception, parameter):
    raises_noted(exception, parameter, lambda: Engine(1, 2).stream(*args))


@pytest.mark.parametrize(
    "engine, sequence, chunk, exception, message",
    [
        (Engine(1, 2), b"ACGT", 0, ValueError, "Stream size cannot be zero"),
        (Engine(1, 2), b"ACGX", 0, ValueError, "Stream size cannot be zero"),
        (Engine(1, 2), SEQUENCE + b"x", 1, ValueError, "Invalid nucleotide byte: 120"),
        (
            Engine(1, 2**63 - 1, wrap=True),
            b"A",
            1,
            OverflowError,
            "Sequence and window context exceed the supported length",
        ),
    ],
)
def test_stream_errors(engine, sequence, chunk, exception, message):
    before = sys.getrefcount(engine)
    with pytest.raises(exception) as info:
        engine.stream(sequence, chunk)
    assert type(info.value) is exception
    assert info.value.args == (message,)
    del info
    assert sys.getrefcount(engine) == before  # no reference left behind


def test_impossible_circular_extension_is_a_memory_error():
    engine = Engine(1, 2**61, wrap=True)
    before = sys.getrefcount(engine)
    with pytest.raises(MemoryError):
        engine.stream(b"ACGT")
    assert sys.getrefcount(engine) == before


def test_default_chunk_matches_explicit_1024():
    engine = Engine(1, 1)
    sequence = b"ACGT" * 700  # 2799 start positions with windows of 2
    sizes = [[len(c) for c in it] for it in (
        engine.stream(sequence),
        engine.stream(sequence, 1024),
        engine.stream(sequence, chunk=1024),
        engine.stream(sequence=sequence),
    )]
    assert sizes == [[1024, 1024, 751]] * 4


def test_iterator_protocol_and_exhaustion():
    it = Engine(1, 2).stream(b"ACGTACGTAC", 3)
    assert type(it) is PredictionIterator
    assert iter(it) is it
    assert [len(chunk) for chunk in it] == [3, 3, 1]
    for _ in range(2):
        with pytest.raises(StopIteration) as info:
            next(it)
        assert info.value.args == ()
    for _ in range(2):
        with pytest.raises(StopIteration) as info:
            it.consume()
        assert info.value.args == ("No predictions left",)
    assert list(it) == []


@pytest.mark.parametrize("sequence", [b"", b"CG" * 5 + b"C"])
def test_stream_without_start_positions(sequence):
    engine = Engine(2, 6)
    assert engine.predict(sequence) == Prediction([], [], [], [], [])
    with pytest.raises(StopIteration) as info:
        next(engine.stream(sequence))
    assert info.value.args == ()
    with pytest.raises(StopIteration) as info:
        engine.stream(sequence).consume()
    assert info.value.args == ("No predictions left",)


def test_consume_returns_the_rest_after_next():
    engine = Engine(1, 3, wrap=True)
    it = engine.stream(SEQUENCE, 10)
    first = [next(it), next(it)]
    rest = it.consume()
    assert type(rest) is Prediction
    assert rest.start[0] == 20
    assert joined(first + [rest]) == engine.predict(SEQUENCE)
    with pytest.raises(StopIteration):
        next(it)


def test_chunks_below_the_threshold_arrive_empty():
    # Only the CG block at the end scores high; the chunks before it are empty.
    sequence = b"AT" * 50 + b"CG" * 10
    engine = Engine(3, 3, 500.0)
    chunks = list(engine.stream(sequence, 10))
    assert len(chunks) == 12
    assert len(chunks[0]) == 0 and not chunks[0]
    assert len(chunks[-1]) > 0
    assert joined(chunks) == engine.predict(sequence)


def test_circular_stream_equals_predict():
    engine = Engine(2, 5, wrap=True)
    assert [len(c) for c in engine.stream(b"ACGCGTTA", 3)] == [3, 3, 2]
    assert joined(engine.stream(b"ACGCGTTA", 3)) == engine.predict(b"ACGCGTTA")


@settings(max_examples=150, deadline=None)
@given(
    sequence=st.binary(max_size=50).map(lambda raw: bytes(b"ACGTNacgtn"[b % 10] for b in raw)),
    maxdn=st.integers(1, 4),
    wrap=st.booleans(),
    threshold=st.sampled_from([0.0, 1.0, 100.0]),
    chunk=st.integers(1, 60),
)
def test_joined_chunks_equal_predict(sequence, maxdn, wrap, threshold, chunk):
    engine = Engine(1, maxdn, threshold, wrap)
    chunks = list(engine.stream(sequence, chunk))
    assert all(type(c) is Prediction for c in chunks)
    positions = len(sequence) if wrap else max(0, len(sequence) - 2 * maxdn + 1)
    assert len(chunks) == -(-positions // chunk)
    assert joined(chunks) == engine.predict(sequence)


@pytest.mark.parametrize("mindn, maxdn", [(1, 12), (24, 24), (1, 70)])
def test_windows_that_share_a_conformation_read_as_when_scored_alone(mindn, maxdn):
    # A result's windows with the same conformation may share its text: few
    # patterns (1..12), more than can be shared (24), longer than 64 steps (70).
    rng = random.Random(7)
    sequence = bytes(rng.choice(b"ACGT") for _ in range(20000 if maxdn == 24 else 3000))
    engine = Engine(mindn, maxdn, 0.0)
    whole = engine.predict(sequence)
    if maxdn == 24:
        assert len(set(whole.conformation)) > 2048
    assert joined(engine.stream(sequence, 1)) == whole


def test_four_threads_drain_one_stream():
    engine = Engine(1, 4)
    sequence = SEQUENCE * 3
    expected = engine.predict(sequence)
    it = engine.stream(sequence, 7)
    barrier = threading.Barrier(4)
    received = [[] for _ in range(4)]

    def drain(k):
        barrier.wait()
        for chunk in it:
            received[k].append(chunk)

    threads = [threading.Thread(target=drain, args=(k,)) for k in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()

    chunks = sorted((c for got in received for c in got), key=lambda c: c.start[0])
    starts = [s for c in chunks for s in c.start]
    # With threshold 0 every start position yields a row: each arrives once.
    assert sorted(starts) == list(range(len(expected)))
    assert all(len(c) <= 7 for c in chunks)
    assert joined(chunks) == expected


def test_consume_and_next_race_hands_out_everything_once():
    engine = Engine(1, 3)
    expected = engine.predict(SEQUENCE)
    it = engine.stream(SEQUENCE, 5)
    results = []

    def take_next():
        for chunk in it:
            results.append(chunk)

    def take_rest():
        try:
            results.append(it.consume())
        except StopIteration:
            pass

    threads = [threading.Thread(target=take_next), threading.Thread(target=take_rest)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    results = [c for c in results if len(c)]
    assert joined(sorted(results, key=lambda c: c.start[0])) == expected


def test_iterator_keeps_its_engine_alive():
    engine = Engine(1, 3, 0.5, True)
    expected = engine.predict(SEQUENCE)
    before = sys.getrefcount(engine)
    it = engine.stream(SEQUENCE, 16)
    assert sys.getrefcount(engine) == before + 1
    del engine
    gc.collect()
    assert joined(it) == expected
    engine = Engine(1, 2)
    before = sys.getrefcount(engine)
    it = engine.stream(SEQUENCE)
    del it
    assert sys.getrefcount(engine) == before


def test_iterator_built_from_a_temporary_engine():
    it = Engine(2, 4).stream(SEQUENCE, 50)
    gc.collect()
    assert joined(it) == Engine(2, 4).predict(SEQUENCE)


def test_interpreter_lock_is_released_during_a_step():
    it = Engine(1, 14).stream(b"ACGTTGCAAC" * 6000, 10_000)
    assert progress_during(it.consume) > 1000
