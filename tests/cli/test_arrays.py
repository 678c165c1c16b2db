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
