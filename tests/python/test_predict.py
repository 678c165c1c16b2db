"""Engine.predict(sequence): conversion, input errors, the shape of
results, worked examples, threads and the released interpreter lock."""

import threading

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from conftest import progress_during
from keldra import Engine, Prediction


def test_sequence_by_keyword():
    assert Engine(1, 2).predict(sequence=b"ACGT") == Engine(1, 2).predict(b"ACGT")


@pytest.mark.parametrize(
    "value, message",
    [
        ("ACGT", "'str' object is not an instance of 'bytes'"),
        (bytearray(b"ACGT"), "'bytearray' object is not an instance of 'bytes'"),
        (memoryview(b"ACGT"), "'memoryview' object is not an instance of 'bytes'"),
        (None, "'None' is not an instance of 'bytes'"),
        ([65], "'list' object is not an instance of 'bytes'"),
    ],
)
def test_sequence_must_be_bytes(raises_noted, value, message):
    error = raises_noted(TypeError, "sequence", lambda: Engine(1, 2).predict(value))
    assert str(error) == message


def test_bytes_subclass_is_accepted():
    class Sequence(bytes):
        pass

    assert Engine(1, 2).predict(Sequence(b"CGCG")) == Engine(1, 2).predict(b"CGCG")


@pytest.mark.parametrize(
    "sequence, byte",
    [
        (b"ACGX", 88),
        (b"ACGT\n", 10),
        (b"ACGU", 85),
        (b"AC GT", 32),
        (b"\xff", 255),
        (b"\x00ACGT", 0),
        (b"ACGT-ACGT", 45),
        (b"A" * 500 + b"1" + b"Z", 49),
    ],
)
@pytest.mark.parametrize("wrap", [False, True])
def test_invalid_nucleotide(sequence, byte, wrap):
    with pytest.raises(ValueError) as info:
        Engine(1, 2, wrap=wrap).predict(sequence)
    assert info.value.args == (f"Invalid nucleotide byte: {byte}",)


def test_circular_extension_beyond_the_supported_length():
    with pytest.raises(OverflowError) as info:
        Engine(1, 2**63 - 1, wrap=True).predict(b"A")
    assert info.value.args == ("Sequence and window context exceed the supported length",)
    # Linear, the same window simply finds no start position.
    assert len(Engine(1, 2**63 - 1).predict(b"A")) == 0


def test_impossible_circular_extension_is_a_memory_error():
    # Within the supported length, but far beyond any machine's memory.
    with pytest.raises(MemoryError):
        Engine(1, 2**61, wrap=True).predict(b"A")


@pytest.mark.parametrize("wrap", [False, True])
def test_empty_input_gives_an_empty_prediction(wrap):
    p = Engine(6, 12, wrap=wrap).predict(b"")
    assert type(p) is Prediction
    assert p == Prediction([], [], [], [], [])


def test_linear_start_positions_need_a_full_window():
    engine = Engine(6, 12)
    assert len(engine.predict(b"CG" * 11 + b"C")) == 0
    assert engine.predict(b"CG" * 12).start == (0,)
    # With threshold 0 every start position yields a row.
    assert Engine(1, 2).predict(b"ACGTACGTAC").start == tuple(range(7))


@pytest.mark.parametrize("maxdn", [1, 3, 12])
def test_circular_sequence_scores_every_position(maxdn):
    p = Engine(1, maxdn, wrap=True).predict(b"ACGCG")
    assert p.start == tuple(range(5))
    # Windows near the end run on into the beginning of the sequence.
    circular = b"ACGCG" * (2 * maxdn + 1)
    for start, end, sequence in zip(p.start, p.end, p.sequence):
        assert sequence == circular[start:end].decode()


def test_lowercase_reads_like_uppercase():
    engine = Engine(2, 5, wrap=True)
    assert engine.predict(b"acgtnCGCGcgcgATat") == engine.predict(b"ACGTNCGCGCGCGATAT")


def test_threshold_filters_rows():
    sequence = b"CGCGCGCGCGCGATATATATATATAAAATTTTCGCGCGCG"
    everything = Engine(2, 4).predict(sequence)
    threshold = sorted(everything.kdscore)[len(everything) // 2]
    kept = Engine(2, 4, threshold).predict(sequence)
    expected = [i for i, score in enumerate(everything.kdscore) if score >= threshold]
    assert kept.start == tuple(everything.start[i] for i in expected)
    assert kept.kdscore == tuple(everything.kdscore[i] for i in expected)
    assert len(Engine(2, 4, float("inf")).predict(sequence)) == 0


@pytest.mark.parametrize(
    "sequence, mindn, maxdn, rows",
    [
        (b"CGCGCGCGCGCG", 6, 6, [(0, 12, "CGCGCGCGCGCG", "AS" * 6, 941334.2)]),
        (b"CGCGCGAAAAAA", 1, 6, [(0, 6, "CGCGCG", "AS" * 3, 883.58)]),
        (b"ATCGCGCGCGAT", 1, 6, [(0, 10, "ATCGCGCGCG", "SA" + "AS" * 4, 339.66)]),
        (b"A" * 12, 6, 6, [(0, 12, "A" * 12, "SA" * 6, 6.108e-05)]),
        (
            b"CG" * 7,
            1,
            6,
            [
                (0, 12, "CG" * 6, None, None),
                (1, 13, "GC" * 6, "SA" * 6, None),
                (2, 14, "CG" * 6, None, None),
            ],
        ),
    ],
)
def test_worked_examples(sequence, mindn, maxdn, rows):
    p = Engine(mindn, maxdn).predict(sequence)
    assert len(p) == len(rows)
    for i, (start, end, letters, conformation, score) in enumerate(rows):
        assert (p.start[i], p.end[i], p.sequence[i]) == (start, end, letters)
        if conformation is not None:
            assert p.conformation[i] == conformation
        if score is not None:
            assert p.kdscore[i] == pytest.approx(score, rel=1e-4)


def test_equal_linking_differences_score_alike():
    # The three windows of CG repeats share one linking difference.
    p = Engine(1, 6).predict(b"CG" * 7)
    assert p.kdscore[0] == p.kdscore[1] == p.kdscore[2]


def check_rows(p):
    assert len(p.start) == len(p.end) == len(p.kdscore) == len(p.sequence) == len(p.conformation)
    assert list(p.start) == sorted(set(p.start))
    for start, end, score, letters, conformation in zip(
        p.start, p.end, p.kdscore, p.sequence, p.conformation
    ):
        assert len(letters) == end - start == len(conformation)
        assert set(letters) <= set("ACGTN")
        pairs = {conformation[i : i + 2] for i in range(0, len(conformation), 2)}
        assert pairs <= {"AS", "SA"}
        assert 0 < score < float("inf")


sequences = st.binary(max_size=60).map(lambda raw: bytes(b"ACGTN"[b % 5] for b in raw))


@st.composite
def engines(draw):
    maxdn = draw(st.integers(1, 4))
    return Engine(
        draw(st.integers(1, maxdn)),
        maxdn,
        draw(st.sampled_from([0.0, 0.5, 10.0, 1000.0])),
        draw(st.booleans()),
    )


@settings(max_examples=200, deadline=None)
@given(engine=engines(), sequence=sequences)
def test_rows_are_well_formed(engine, sequence):
    p = engine.predict(sequence)
    check_rows(p)
    assert all(score >= engine.threshold for score in p.kdscore)
    positions = len(sequence) if engine.wrap else max(0, len(sequence) - 2 * engine.maxdn + 1)
    assert all(start < positions for start in p.start)
    if engine.threshold == 0.0:
        assert p.start == tuple(range(positions))


@settings(max_examples=200, deadline=None)
@given(engine=engines(), sequence=sequences)
def test_lowercase_equals_uppercase(engine, sequence):
    assert engine.predict(sequence.lower()) == engine.predict(sequence)


def test_concurrent_calls_match_sequential_calls():
    engine = Engine(2, 6, 1.0)
    inputs = [bytes(b"ACGT"[(i * 7 + k * 3) % 4] for i in range(300)) for k in range(4)]
    expected = [engine.predict(s) for s in inputs]
    results = [None] * len(inputs)

    def work(k):
        results[k] = engine.predict(inputs[k])

    threads = [threading.Thread(target=work, args=(k,)) for k in range(len(inputs))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert results == expected


def test_interpreter_lock_is_released_during_predict():
    sequence = b"ACGTTGCAAC" * 6000
    assert progress_during(lambda: Engine(1, 14).predict(sequence)) > 1000
