"""keldra_cli.arrays as pandas DataFrames, against Engine.predict of each record."""

import sys

import keldra
import numpy
import pytest
from cli_support import example_sequence, write_fasta  # noqa: F401

from keldra_cli.arrays import score_fasta, score_fasta_frame, score_sequence, to_frame

pandas = pytest.importorskip("pandas")

LAMBDA = example_sequence("lambda_virus.fa")
PLASMID = example_sequence("pKPHS4.fa")
# A record without a window at threshold 2 keeps its category; a name used
# twice is one category.
RECORDS = [("one", LAMBDA[:3000]), ("ring", PLASMID[:900]), ("stub", "ACGT"),
           ("two", LAMBDA[3000:4000]), ("one", LAMBDA[5000:5600])]


def expected_columns(sequences):
    columns = {key: [] for key in ("chrom", "start", "end", "score", "length",
                                   "sequence", "conformation")}
    for name, sequence in RECORDS:
        p = keldra.Engine(3, 8, 2.0, name == "ring").predict(sequence.encode())
        columns["chrom"] += [name] * len(p.start)
        columns["start"] += list(p.start)
        columns["end"] += list(p.end)
        columns["score"] += list(p.kdscore)
        columns["length"] += [(e - s) // 2 for s, e in zip(p.start, p.end)]
        columns["sequence"] += list(p.sequence)
        columns["conformation"] += list(p.conformation)
    if not sequences:
        del columns["sequence"], columns["conformation"]
    return columns


@pytest.mark.parametrize("sequences", [False, True])
def test_a_whole_fasta_in_one_frame(write_fasta, sequences):
    path = write_fasta(RECORDS)
    frame = score_fasta_frame(str(path), mindn=3, maxdn=8, threshold=2.0, circular={"ring"},
                              sequences=sequences, threads=3)
    want = expected_columns(sequences)
    assert list(frame.columns) == list(want)
    assert {column: frame[column].tolist() for column in frame.columns} == want
    assert frame.index.equals(pandas.RangeIndex(len(want["start"])))
    assert isinstance(frame["chrom"].dtype, pandas.CategoricalDtype)
    assert frame["chrom"].cat.categories.tolist() == ["one", "ring", "stub", "two"]
    assert [frame[c].dtype for c in ("start", "end", "score", "length")] == [
        numpy.int64, numpy.int64, numpy.float64, numpy.int32]
    assert frame["chrom"].cat.codes.dtype == numpy.int8  # one byte per row for the names


def test_one_record_and_none():
    track = score_sequence(PLASMID[:500], mindn=3, maxdn=8, name="p")
    frame = track.to_pandas()
    assert frame["chrom"].tolist() == ["p"] * len(track)
    assert frame["score"].to_numpy().tobytes() == track.score.tobytes()
    empty = to_frame([])
    assert list(empty.columns) == ["chrom", "start", "end", "score", "length"]
    assert len(empty) == 0 and empty["start"].dtype == numpy.int64


def test_without_pandas_the_error_names_the_extra(monkeypatch, write_fasta):
    monkeypatch.setitem(sys.modules, "pandas", None)  # import pandas raises ImportError
    track = score_sequence("ACGT" * 20, mindn=3, maxdn=8)
    message = r"DataFrames need pandas: pip install pandas \(or '\.\[pandas\]'"
    with pytest.raises(ImportError, match=message):
        track.to_pandas()
    with pytest.raises(ImportError, match=message):  # before the file is read
        score_fasta_frame("no such file.fa")
    assert len(list(score_fasta(str(write_fasta(RECORDS)), mindn=3, maxdn=8))) == 5
