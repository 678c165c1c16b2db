"""--value-at center and cover: each base's value is the highest score of
the windows centred on it or covering it. The reference is computed here
from the windows of a TSV scan of the same records (NumPy maxima over the
bases), and every slicing and thread count must give its bytes: windows
cross slice edges (slices of 7 start positions, windows of up to 12
bases), a ring's origin, the gaps between regions and a ring shorter than
a window."""

import math

import numpy as np
import pyBigWig
import pytest
from cli_support import example_sequence, scan, write_fasta  # noqa: F401

from keldra_cli.request import RequestError, choose_output, make_request

MINDN, MAXDN = 2, 6
RECORDS = [
    ("lambda_part", example_sequence("lambda_virus.fa")[:3000]),
    ("gapped", example_sequence("lambda_virus.fa")[3000:3400] + "N" * 9
     + example_sequence("lambda_virus.fa")[3400:3800]),
    ("too_short", "ACGTACG"),
    ("plasmid_ring", example_sequence("pKPHS4.fa")[:2000]),
    ("tiny_ring", "GCGCAGT"),
]
LENGTHS = {name: len(sequence) for name, sequence in RECORDS}
RINGS = {"plasmid_ring", "tiny_ring"}
BASE = ["--mindn", MINDN, "--maxdn", MAXDN, "--circular-records", ",".join(sorted(RINGS)), "-q"]
SLICINGS = [["--threads", 1], ["--threads", 4, "--slice-size", 7], ["--threads", 3,
                                                                     "--slice-size", 50]]
# Regions a few bases apart (less than a window) and on both sides of the origin.
REGIONS = ["--region", "lambda_part:101-300", "--region", "lambda_part:305-640",
           "--region", "plasmid_ring:1901-2000", "--region", "plasmid_ring:1-40",
           "--region", "tiny_ring:3-5"]
CASES = {"every position": ["--threshold", 0], "sparse": ["--threshold", 20],
         "regions": ["--threshold", 0, *REGIONS], "mask N": ["--threshold", 5, "--mask-n"]}


@pytest.fixture
def records_file(write_fasta):
    return write_fasta(RECORDS)


def windows(text):
    """{record: [(start, end, kdscore)]} from TSV text."""
    out = {}
    for line in text.splitlines()[1:]:
        name, start, end, score = line.split("\t")[:4]
        out.setdefault(name, []).append((int(start), int(end), float(score)))
    return out


def placed(rows, at):
    """{record: (bases, values)}: per base the highest score of the windows
    placed on it, bases with none left out."""
    out = {}
    for name, sequence in RECORDS:
        n = len(sequence)
        best = np.full(n, -np.inf)
        for start, end, score in rows.get(name, ()):
            if end == start:
                continue
            if at == "cover":
                bases = np.arange(start, end)
            else:
                bases = np.array([start + (end - start) // 2])
            if name in RINGS:
                bases %= n
            np.maximum.at(best, bases, score)
        where = np.flatnonzero(best > -np.inf)
        if len(where):
            out[name] = (where, best[where])
    return out


def bedgraph_text(values, log10=False):
    lines = []
    for name, (bases, scores) in values.items():
        for base, score in zip(bases.tolist(), scores.tolist()):
            shown = "%.6g" % (math.log10(score) if log10 else score)
            lines.append(f"{name}\t{base}\t{base + 1}\t{shown}\n")
    return "".join(lines)


@pytest.mark.parametrize("case", CASES)
@pytest.mark.parametrize("at", ["center", "cover"])
def test_bedgraph_holds_the_highest_window_of_every_base(scan, records_file, case, at):
    options = [*BASE, *CASES[case]]
    reference = placed(windows(scan(records_file, "-f", "tsv", *options).stdout), at)
    assert "lambda_part" in reference and "tiny_ring" in reference
    want = bedgraph_text(reference)
    for slicing in SLICINGS:
        got = scan(records_file, "-f", "bedgraph", "--value-at", at, *options, *slicing).stdout
        assert got == want, slicing
    logged = scan(records_file, "-f", "bedgraph", "--value-at", at, "--log10", *options,
                  *SLICINGS[1]).stdout
    assert logged == bedgraph_text(reference, log10=True)


def test_start_is_the_default_and_unchanged(scan, records_file):
    plain = scan(records_file, "-f", "bedgraph", *BASE, "--threshold", 20).stdout
    assert scan(records_file, "-f", "bedgraph", "--value-at", "start", *BASE,
                "--threshold", 20).stdout == plain
    rows = windows(scan(records_file, "-f", "tsv", *BASE, "--threshold", 20).stdout)
    assert plain == "".join(f"{name}\t{s}\t{s + 1}\t{'%.6g' % score}\n"
                            for name, part in rows.items() for s, _, score in part)


def test_a_windows_centre_starts_its_second_half(scan, write_fasta):
    # One window of 12 bases at 0 (mindn = maxdn = 6, a 12-base record).
    path = write_fasta([("one", "CGCGCGCGCGCG")])
    got = scan(path, "-f", "bedgraph", "--value-at", "center", "--mindn", 6, "--maxdn", 6,
               "-q").stdout
    assert got.split("\t")[1:3] == ["6", "7"]


@pytest.mark.parametrize("at", ["center", "cover"])
def test_bigwig_values_and_bytes(scan, records_file, tmp_path, at):
    options = [*BASE, "--threshold", 0, "--value-at", at]
    reference = placed(windows(scan(records_file, "-f", "tsv", *BASE, "--threshold", 0).stdout),
                       at)
    files = []
    for number, slicing in enumerate(SLICINGS):
        path = tmp_path / f"{number}.bw"
        scan(records_file, "-o", path, *options, *slicing)
        files.append(path.read_bytes())
    assert files[1:] == files[:1] * (len(files) - 1)
    track = pyBigWig.open(str(tmp_path / "0.bw"))
    try:
        for name, (bases, scores) in reference.items():
            got = track.intervals(name)
            assert [start for start, _, _ in got] == bases.tolist()
            assert all(end == start + 1 for start, end, _ in got)
            assert np.array_equal(np.array([v for _, _, v in got], np.float32),
                                  scores.astype(np.float32))
    finally:
        track.close()


def test_bins_take_the_placed_values(scan, records_file, tmp_path):
    options = [*BASE, "--threshold", 20, "--value-at", "cover", "--bin-size", 10]
    reference = placed(windows(scan(records_file, "-f", "tsv", *BASE, "--threshold", 20).stdout),
                       "cover")
    got = scan(records_file, "-f", "bedgraph", *options, *SLICINGS[1]).stdout.splitlines()
    want = []
    for name, (bases, scores) in reference.items():
        for index in np.unique(bases // 10).tolist():
            inside = scores[bases // 10 == index]
            end = min(10 * index + 10, LENGTHS[name])
            want.append((name, 10 * index, end, math.fsum(inside) / len(inside)))
    assert [tuple(line.split("\t")[:3]) for line in got] == \
        [(name, str(a), str(b)) for name, a, b, _ in want]
    assert [float(line.split("\t")[3]) for line in got] == \
        pytest.approx([value for *_, value in want], rel=1e-5)
    bigwig = tmp_path / "bins.bw"
    scan(records_file, "-o", bigwig, *options)
    track = pyBigWig.open(str(bigwig))
    try:
        got = [(name, *interval) for name in reference for interval in track.intervals(name)]
    finally:
        track.close()
    assert [row[:3] for row in got] == [row[:3] for row in want]
    assert [row[3] for row in got] == pytest.approx([row[3] for row in want], rel=1e-6)


def test_several_outputs_place_the_tracks_of_values_only(scan, records_file, tmp_path):
    options = [*BASE, "--threshold", 20, *SLICINGS[1]]
    one = {suffix: tmp_path / f"one{suffix}" for suffix in (".bedGraph", ".bw", ".bed")}
    scan(records_file, *(x for path in one.values() for x in ("-o", path)),
         "--value-at", "cover", *options)
    for suffix, path in one.items():
        alone = tmp_path / f"alone{suffix}"
        extra = [] if suffix == ".bed" else ["--value-at", "cover"]
        scan(records_file, "-o", alone, *extra, *options)
        assert path.read_bytes() == alone.read_bytes(), suffix


@pytest.mark.parametrize("options, message", [
    (["-f", "bed", "--value-at", "cover"],
     "--value-at applies to --format bedgraph and bigwig only"),
    (["-o", "{tmp}/a.bed", "-o", "{tmp}/b.tsv", "--value-at", "center"],
     "--value-at applies to --format bedgraph and bigwig only"),
    (["-f", "bedgraph", "--value-at", "centre"], "invalid choice: 'centre'"),
])
def test_refused_in_one_line(scan, records_file, tmp_path, options, message):
    process = scan(records_file, *(o.format(tmp=tmp_path) for o in options), check=False)
    assert process.returncode == 2
    assert message in process.stderr
    assert len(process.stderr.strip().splitlines()) == 1


def test_python_doors_check_it():
    with pytest.raises(RequestError, match="value_at applies to format bedgraph and bigwig"):
        choose_output("x.bed", value_at="cover")
    with pytest.raises(RequestError, match="value_at must be 'start', 'center' or 'cover'"):
        choose_output("x.bw", value_at="middle")
    tracks = (choose_output("x.bw", value_at="cover"), choose_output("x.bedGraph"))
    with pytest.raises(RequestError, match="place their values alike"):
        make_request(outputs=tracks)
    request = make_request(outputs=(tracks[0], choose_output("x.bed")))
    assert request.params.value_at == "cover"
    assert request.rows_of("bedgraph").value_at == "start"
