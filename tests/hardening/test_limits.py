"""Huge requests end at once in the documented errors or MemoryError, never
in a crash or an attempt to take the machine's whole memory."""

import pytest

import keldra

TOO_LONG = "Sequence and window context exceed the supported length"


@pytest.mark.parametrize(
    "maxdn, sequence, exception, message",
    [
        (2**62, b"A", OverflowError, TOO_LONG),
        (2**63 - 1, b"ACGT", OverflowError, TOO_LONG),
        (2**61, b"A", MemoryError, None),
        (2**40, b"ACGT", MemoryError, None),
    ],
)
def test_huge_circular_windows(maxdn, sequence, exception, message):
    engine = keldra.Engine(1, maxdn, 0.0, True)
    for call in (engine.predict, engine.stream):
        with pytest.raises(exception) as info:
            call(sequence)
        if message:
            assert str(info.value) == message


@pytest.mark.parametrize("maxdn", [2**63 - 1, 2**40, 10**6])
def test_huge_linear_windows_on_short_sequences_yield_nothing(maxdn):
    engine = keldra.Engine(1, maxdn)
    assert len(engine.predict(b"ACGT" * 100)) == 0
    with pytest.raises(StopIteration):
        engine.stream(b"ACGT" * 100).consume()


@pytest.mark.parametrize("maxdn", [300, 10**6])
def test_long_circular_windows_on_short_sequences_finish_with_sound_scores(maxdn):
    engine = keldra.Engine(1, maxdn, 0.0, True)
    p = engine.predict(b"CGCGATTA")
    assert list(p.start) == list(range(8))
    assert all(0 < s < float("inf") for s in p.kdscore)
    assert all(len(seq) == e - s == len(c) for s, e, seq, c in zip(p.start, p.end, p.sequence, p.conformation))
