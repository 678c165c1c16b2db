"""Every field of a whole scan pinned to a checked-in file.

golden/pKPHS4-circular-6-12.tsv is the output of

    keldra scan examples/pKPHS4.fa --circular --mindn 6 --maxdn 12 --threshold 0 -f tsv

at the commit that added it; its rows were compared bit for bit
with a scan by the exhaustive reference path of the core. Threshold 0 keeps
every position, so the tails (scores near 1.6e-12 and 5.5e11) and the last
positions, whose windows run on into the record's beginning, are all pinned.
Exact float text assumes the C library's exp and log of the platform the
file was made on (glibc on x86-64)."""

from pathlib import Path

from keldra import Engine

ROOT = Path(__file__).resolve().parents[2]
GOLDEN = Path(__file__).with_name("golden") / "pKPHS4-circular-6-12.tsv"
FIELDS = ["record", "start", "end", "kdscore", "sequence", "conformation"]


def read_fasta(path):
    lines = path.read_text().splitlines()
    assert lines[0].startswith(">") and not any(line.startswith(">") for line in lines[1:])
    return lines[0][1:].split()[0], "".join(lines[1:]).encode()


def rows(record, prediction):
    for start, end, score, sequence, conformation in zip(
        prediction.start, prediction.end, prediction.kdscore, prediction.sequence, prediction.conformation
    ):
        yield [record, str(start), str(end), repr(score), sequence, conformation]


def test_circular_scan_matches_the_golden_file_field_by_field():
    record, sequence = read_fasta(ROOT / "examples" / "pKPHS4.fa")
    header, *expected = [line.split("\t") for line in GOLDEN.read_text().splitlines()]
    assert header == FIELDS
    got = list(rows(record, Engine(6, 12, 0.0, True).predict(sequence)))
    assert len(got) == len(expected) == len(sequence)
    mismatches = [
        f"row {i} {name}: {g!r} != {e!r}"
        for i, (got_row, expected_row) in enumerate(zip(got, expected))
        for name, g, e in zip(FIELDS, got_row, expected_row)
        if g != e
    ]
    assert not mismatches, f"{len(mismatches)} fields differ, first: {mismatches[:5]}"
    assert max(int(row[2]) for row in got) > len(sequence)  # the wrap is covered
