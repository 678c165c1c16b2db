"""keldra_cli.arrays against Engine.predict of the same record."""

import keldra
import numpy
import pytest
from cli_support import example_sequence, write_fasta  # noqa: F401

from keldra_cli.arrays import score_fasta, score_sequence

LAMBDA = example_sequence("lambda_virus.fa")
PLASMID = example_sequence("pKPHS4.fa")


def assert_rows(track, sequence, mindn, maxdn, threshold, circular, sequences=False):
    p = keldra.Engine(mindn, maxdn, threshold, circular).predict(sequence.encode())
    assert track.start.tolist() == list(p.start)
    assert track.end.tolist() == list(p.end)
    assert track.score.tolist() == list(p.kdscore)  # bit for bit
    assert track.length.tolist() == [(e - s) // 2 for s, e in zip(p.start, p.end)]
    if sequences:
        assert track.sequence == list(p.sequence)
        assert track.conformation == list(p.conformation)
    else:
        assert track.sequence is None and track.conformation is None


@pytest.mark.parametrize("sequence, mindn, maxdn, threshold, circular, threads", [
    (LAMBDA[:20000], 6, 12, 0.0, False, None),
    (LAMBDA[:20000].lower(), 6, 12, 100.0, False, 3),
    (PLASMID, 2, 6, 0.0, True, 2),
    ("GCGCAGT", 2, 6, 0.0, True, 1),     # circular, shorter than a window
    ("ACGTACG", 2, 6, 0.0, False, 1),    # no start position
])
def test_score_sequence_equals_predict(sequence, mindn, maxdn, threshold, circular, threads):
    track = score_sequence(sequence, mindn=mindn, maxdn=maxdn, threshold=threshold,
                           circular=circular, threads=threads)
    assert_rows(track, sequence, mindn, maxdn, threshold, circular)
    assert [track.start.dtype, track.end.dtype, track.score.dtype, track.length.dtype] == \
        [numpy.int64, numpy.int64, numpy.float64, numpy.int32]
    assert sum(column.itemsize for column in (track.start, track.end, track.score,
                                              track.length)) <= 32


def test_score_fasta_every_record_in_order_with_text(write_fasta):
    records = [("one", LAMBDA[:3000]), ("ring", PLASMID[:900]), ("stub", "ACGT"),
               ("two", LAMBDA[3000:4000])]
    path = write_fasta(records)
    tracks = list(score_fasta(str(path), mindn=3, maxdn=8, threshold=2.0, circular={"ring"},
                              sequences=True, threads=4))
    assert [t.name for t in tracks] == [name for name, _ in records]
    for track, (name, sequence) in zip(tracks, records):
        assert_rows(track, sequence, 3, 8, 2.0, name == "ring", sequences=True)


def test_errors_are_the_module_errors():
    with pytest.raises(ValueError, match="Invalid nucleotide"):
        score_sequence("ACGT" * 10 + "X" + "ACGT" * 10)
    with pytest.raises(ValueError, match="mindn"):
        score_sequence("ACGT" * 10, mindn=9, maxdn=4)


def _predict_error(sequence):
    """The exception Engine.predict raises for `sequence`, as (type, text)."""
    try:
        keldra.Engine(6, 12).predict(sequence)
    except (TypeError, ValueError) as error:
        return type(error), str(error)
    raise AssertionError("predict accepted it")


@pytest.mark.parametrize("call, error, text", [
    (lambda: score_sequence(10), TypeError, "'int' object is not an instance of 'bytes' or 'str'"),
    (lambda: score_sequence(24), TypeError, "'int' object is not an instance of 'bytes' or 'str'"),
    (lambda: score_sequence(None), TypeError, "'NoneType' object is not an instance of"),
    (lambda: score_sequence("ACGT" * 10, name=5), TypeError, "name must be a str or bytes, not int"),
    (lambda: score_fasta(b"ring.fa"), TypeError, "path must be a str or os.PathLike, not bytes"),
    (lambda: score_fasta("ring.fa", circular=5), TypeError, "circular must be a bool"),
    (lambda: score_fasta("ring.fa", circular=[b"a", 5]), TypeError,
     "circular must be a str or bytes, not int"),
    # Shorter than one window: the bases are still checked, as predict does.
    (lambda: score_sequence("CGXCG"), *_predict_error(b"CGXCG")),
    (lambda: score_sequence("ACGT" * 10, threads=0), ValueError, "threads must be at least 1 (got 0)"),
    (lambda: score_sequence("ACGT" * 10, threads=-3), ValueError, "threads must be at least 1"),
    (lambda: score_sequence("ACGT" * 10, threads=2.5), TypeError,
     "threads must be an int or None, not float"),
    (lambda: score_sequence("ACGT" * 10, threads="2"), TypeError,
     "threads must be an int or None, not str"),
    (lambda: score_sequence("ACGT" * 10, threads=True), TypeError,
     "threads must be an int or None, not bool"),
    (lambda: score_sequence("ACGT" * 10, mindn=0), ValueError, "invalid zero value"),
    (lambda: score_sequence("ACGT" * 10, mask_n="yes"), TypeError,
     "mask_n must be a bool, not str"),
    (lambda: score_sequence("ACGT" * 10, sequences=1), TypeError,
     "sequences must be a bool, not int"),
    (lambda: score_sequence("ACGT" * 10, executor=object()), TypeError,
     "executor must have a submit(function, argument) method"),
    (lambda: score_fasta("ring.fa", regions=5), ValueError,
     "regions must be texts NAME[:START-END], (name, start, end) tuples or a list of them, "
     "not int"),
])
def test_arguments_of_the_wrong_type_or_value_fail_at_the_call(call, error, text):
    with pytest.raises(error) as raised:
        call()
    assert text in str(raised.value)
    assert "\n" not in str(raised.value)


def test_one_circular_name_given_as_text(write_fasta):
    ring = PLASMID[:900]
    path = write_fasta([("ring", ring), ("line", LAMBDA[:900])])
    for circular in ("ring", b"ring", ["ring"]):
        ring_track, line_track = score_fasta(str(path), mindn=3, maxdn=8, circular=circular)
        assert_rows(ring_track, ring, 3, 8, 0.0, True)
        assert_rows(line_track, LAMBDA[:900], 3, 8, 0.0, False)


def test_parameters_are_validated_once_per_scan(write_fasta, monkeypatch):
    """One Engine is made per scan, whatever the number of batches, and the
    native batch call takes only such an Engine."""
    import signal
    import types

    from keldra_cli import _tracks, parameters
    from keldra_cli.main import main

    made = []
    batches = []

    def engine(*args):
        made.append(args)
        return keldra.Engine(*args)

    real_run = _tracks.run_batch

    def run_batch(*args, **options):
        batches.append(args[0])
        return real_run(*args, **options)

    monkeypatch.setattr(parameters, "keldra", types.SimpleNamespace(Engine=engine))
    monkeypatch.setattr(_tracks, "run_batch", run_batch)
    monkeypatch.setattr(signal, "signal", lambda *args: None)  # main's stop handlers
    path = write_fasta([("one", LAMBDA[:3000]), ("two", LAMBDA[3000:5000]), ("stub", "ACG")])
    out = path.parent / "out.bed"
    assert main(["scan", str(path), "-o", str(out), "--slice-size", "100", "--threads", "2",
                 "-q"]) == 0
    assert len(made) == 1 and len(batches) > 20
    assert all(e is batches[0] for e in batches)  # the one Engine, as made
    list(score_fasta(str(path), threads=2))
    assert len(made) == 2
    with pytest.raises(TypeError, match="engine must be a keldra.Engine, not tuple"):
        real_run((6, 12, 0.0), [], kind="bed")


# (case, what the path holds or None for nothing there, the exception, the message's end)
INPUT_FAULTS = [
    ("missing", None, FileNotFoundError, "cannot read: no such file"),
    ("a folder", "folder", IsADirectoryError, "cannot read: is a directory"),
    ("not FASTA", b"\x89PNG\r\n\x1a\n" + bytes(64), OSError,
     "not a FASTA file: it looks like a PNG image"),
    ("invalid byte", b">r\nACGTX\n", OSError, "position 5 (1-based): invalid character 'X'"),
]


@pytest.mark.parametrize("case, content, kind, message", INPUT_FAULTS,
                         ids=[fault[0] for fault in INPUT_FAULTS])
def test_an_input_that_cannot_be_used_raises_an_os_error(tmp_path, case, content, kind,
                                                         message):
    from keldra_cli.fasta import InputError

    path = tmp_path / "input.fa"
    if content == "folder":
        path.mkdir()
    elif content is not None:
        path.write_bytes(content)
    with pytest.raises(kind) as raised:
        list(score_fasta(str(path)))
    assert isinstance(raised.value, InputError) and isinstance(raised.value, OSError)
    assert str(raised.value).startswith(f"{path}: ") and message in str(raised.value)
