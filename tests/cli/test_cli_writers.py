"""Output files of `keldra scan`: bigWig, BGZF text and the format taken
from the output name."""

import gzip
import math
import shutil
import struct
import subprocess

import keldra
import numpy as np
import pyBigWig
import pytest
from cli_support import example_sequence, scan, write_fasta  # noqa: F401
from keldra_cli.formats import kind_from_path

MINDN, MAXDN = 2, 6
PLASMID = example_sequence("pKPHS4.fa")
LAMBDA = example_sequence("lambda_virus.fa")

# Linear and circular records, a circular one shorter than a window, one
# linear record with no start position (it still has a size in a bigWig).
RECORDS = [
    ("lambda_part", LAMBDA[:900], False),
    ("too_short", "ACGTACG", False),
    ("plasmid_part", PLASMID[:600], True),
    ("tiny_ring", "GCGCAGT", True),
]
CIRCULAR = ["--circular-records", "plasmid_part,tiny_ring"]


def params(*extra):
    return ["--mindn", MINDN, "--maxdn", MAXDN, *CIRCULAR, *extra]


@pytest.fixture
def records_file(write_fasta):
    return write_fasta([(name, seq) for name, seq, _ in RECORDS])


def bedgraph_rows(text):
    rows = []
    for line in text.splitlines():
        name, start, end, value = line.split("\t")
        rows.append((name, int(start), int(end), float(value)))
    return rows


@pytest.mark.parametrize("threshold, log10", [(0.0, False), (0.0, True), (30.0, False)])
def test_bigwig_holds_the_bedgraph_values(scan, records_file, tmp_path, threshold, log10):
    options = params("--threshold", threshold, *(["--log10"] if log10 else []))
    bigwig = tmp_path / "track.bw"
    # Small slices: the values of one record arrive in many pieces.
    scan(records_file, "-o", bigwig, "--slice-size", 7, "--threads", 3, *options)
    bedgraph = bedgraph_rows(scan(records_file, "-f", "bedgraph", *options).stdout)
    if threshold:
        assert 0 < len(bedgraph) < 1000  # sparse: positions with gaps
    reader = pyBigWig.open(str(bigwig))
    assert reader.chroms() == {name: len(seq) for name, seq, _ in RECORDS}
    got = [(name, *interval) for name, _, _ in RECORDS
           for interval in reader.intervals(name) or ()]
    assert [row[:3] for row in got] == [row[:3] for row in bedgraph]
    # Every value is the float32 nearest the exact score (the core's own),
    # and agrees with the bedGraph's six digits.
    exact = []
    for name, seq, circular in RECORDS:
        p = keldra.Engine(MINDN, MAXDN, threshold, circular).predict(seq.encode())
        exact += [math.log10(k) if log10 else k for k in p.kdscore]
    assert [row[3] for row in got] == [float(np.float32(v)) for v in exact]
    for (_, _, _, value), (_, _, _, shown) in zip(got, bedgraph):
        assert value == pytest.approx(shown, rel=5e-6, abs=5e-6 if log10 else 0)


def test_bigwig_from_standard_input_to_standard_output(scan, records_file, tmp_path):
    by_path = tmp_path / "track.bigWig"
    scan(records_file, "-o", by_path, *params())
    piped = scan("-", "-f", "bigwig", *params(), input=records_file.read_bytes())
    assert piped.stdout == by_path.read_bytes()


def test_bigwig_without_values_is_a_valid_file(scan, records_file, tmp_path):
    bigwig = tmp_path / "empty.bw"
    scan(records_file, "-o", bigwig, "--threshold", 1e300, *params())
    reader = pyBigWig.open(str(bigwig))
    assert reader.chroms() == {name: len(seq) for name, seq, _ in RECORDS}
    assert all(reader.intervals(name) is None for name, _, _ in RECORDS)


def bgzf_blocks(data):
    """Sizes of the gzip members of `data`, each checked to carry the BGZF
    extra field (subfield BC holding the member's size less one)."""
    sizes, at = [], 0
    while at < len(data):
        magic, method, flags, xlen = struct.unpack_from("<HBB6xH", data, at)
        assert (magic, method, flags & 4) == (0x8B1F, 8, 4), f"no BGZF header at {at}"
        s1, s2, slen, bsize = struct.unpack_from("<BBHH", data, at + 12)
        assert (bytes([s1, s2]), slen, xlen) == (b"BC", 2, 6)
        sizes.append(bsize + 1)
        at += bsize + 1
    assert at == len(data)
    return sizes


@pytest.mark.parametrize("fmt, name", [("bed", "x.bed.gz"), ("bedgraph", "x.bg.gz"),
                                       ("tsv", "x.tsv.gz")])
def test_gz_output_is_bgzf_of_the_plain_output(scan, records_file, tmp_path, fmt, name):
    path = tmp_path / name
    scan(records_file, "-o", path, *params())
    plain = scan(records_file, "-f", fmt, *params()).stdout.encode()
    data = path.read_bytes()
    assert gzip.decompress(data) == plain
    sizes = bgzf_blocks(data)
    assert len(sizes) > 1 and sizes[-1] == 28  # several blocks; the empty end marker


@pytest.mark.skipif(shutil.which("tabix") is None, reason="tabix is not installed")
def test_gz_bedgraph_is_indexed_and_read_by_tabix(scan, records_file, tmp_path):
    path = tmp_path / "x.bedGraph.gz"
    scan(records_file, "-o", path, *params())
    subprocess.run(["tabix", "-p", "bed", str(path)], check=True, capture_output=True)
    plain = scan(records_file, "-f", "bedgraph", *params()).stdout
    for name, _, _ in RECORDS:
        got = subprocess.run(["tabix", str(path), f"{name}:101-300"], check=True,
                             capture_output=True, text=True).stdout
        assert got == "".join(line + "\n" for line in plain.splitlines()
                              if line.split("\t")[0] == name
                              and 100 <= int(line.split("\t")[1]) < 300)
    assert path.with_suffix(".gz.tbi").exists()


def test_gz_bytes_do_not_depend_on_threads_or_batches(scan, records_file, tmp_path):
    made = set()
    for number, extra in enumerate([["--threads", 1], ["--threads", 5, "--slice-size", 11],
                                    ["--threads", 3, "--slice-size", 300]]):
        out = tmp_path / f"t{number}.tsv.gz"
        scan(records_file, "-o", out, *params(), *extra)
        made.add(out.read_bytes())
    assert len(made) == 1 and len(bgzf_blocks(made.pop())) > 2


def test_gz_output_of_nothing_is_the_end_marker(scan, records_file, tmp_path):
    path = tmp_path / "none.bed.gz"
    scan(records_file, "-o", path, "--threshold", 1e300, *params())
    assert gzip.decompress(path.read_bytes()) == b""
    assert bgzf_blocks(path.read_bytes()) == [28]


@pytest.mark.parametrize("path, expected", [
    ("a.bed", ("bed", False)), ("a.BED.gz", ("bed", True)),
    ("a.bedGraph", ("bedgraph", False)), ("a.bedgraph.gz", ("bedgraph", True)),
    ("a.bg", ("bedgraph", False)), ("dir.bw/a.bg.gz", ("bedgraph", True)),
    ("a.tsv", ("tsv", False)), ("a.tsv.gz", ("tsv", True)),
    ("a.bw", ("bigwig", False)), ("a.bigWig", ("bigwig", False)),
    ("a.bw.gz", ("bigwig", True)), ("a.txt", (None, False)), ("a.gz", (None, True)),
    ("bed", (None, False)), ("-", (None, False)),
])
def test_kind_from_path(path, expected):
    assert kind_from_path(path) == expected


@pytest.mark.parametrize("args, prefix, columns", [
    (["-o", "{}/t.TSV"], "record\tstart\tend\tkdscore\tsequence\tconformation", 6),
    (["-o", "{}/t.bg"], "lambda_part\t0\t1\t", 4),
    (["-o", "{}/t.txt"], "lambda_part\t0\t", 6),  # unknown ending: BED
    (["-f", "bedgraph", "-o", "{}/t.tsv"], "lambda_part\t0\t1\t", 4),  # -f wins
])
def test_format_from_output_name(scan, records_file, tmp_path, args, prefix, columns):
    args = [arg.format(tmp_path) for arg in args]
    scan(records_file, *args, *params())
    line = open(args[-1]).readline()
    assert line.startswith(prefix) and len(line.split("\t")) == columns


@pytest.mark.parametrize("header, args, status, message", [
    ("n\xff", ["-o", "{}/t.bw"], 1,
     "t.bw: record name 'n\\xff' is not UTF-8 text, which a bigWig cannot hold"),
    ("lambda_part", ["-o", "{}/t.bw"], 1,
     "input.fa: record name 'lambda_part' appears more than once; a bigWig holds one track "
     "per name"),
    ("x", ["-o", "{}/t.bw.gz"], 2, "a bigWig is compressed already; drop the '.gz'"),
    ("x", ["-f", "bigwig", "-o", "{}/t.bed.gz"], 2, "a bigWig is compressed already"),
    ("x", ["-o", "{}/t.bed", "--log10"], 2, "--log10 applies to --format bedgraph and bigwig"),
    ("x", ["-o", "{}/t.tsv", "--bin-size", "10"], 2,
     "--bin-size applies to --format bedgraph and bigwig only"),
    ("x", ["-o", "{}/t.bw", "--bin-size", "0"], 2, "--bin-size: must be at least 1"),
    ("x", ["-o", "{}/t.bw", "--bin-size", "100000000"], 2,
     "--bin-size 100000000: at most 67108864 bases"),
    ("x", ["-o", "{}/t.bw", "--bin-stat", "median"], 2, "--bin-stat: invalid choice"),
])
def test_output_errors_are_one_line(scan, write_fasta, tmp_path, header, args, status,
                                    message):
    path = write_fasta([("lambda_part", LAMBDA[:300]), (header, LAMBDA[:200])])
    process = scan(path, *[arg.format(tmp_path) for arg in args], *params(), check=False)
    assert process.returncode == status
    assert message in process.stderr
    assert "Traceback" not in process.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["input.fa"]  # nothing left


def test_an_ending_of_no_format_writes_bed_and_says_so(scan, write_fasta, tmp_path):
    path = write_fasta([("lambda_part", LAMBDA[:300])])
    out = tmp_path / "calls.csv"
    process = scan(path, "-o", out, "-q")
    assert process.stderr == (f"keldra scan: warning: --output {out}: its ending names no "
                              "format; writing bed (-f chooses one)\n")
    assert out.read_text() == scan(path, "-f", "bed", "-q").stdout


@pytest.mark.parametrize("extra, line", [
    ([], 'track type=bedGraph name="shown" description="keldra kdscore" visibility=full '
         'graphType=bar windowingFunction=maximum autoScale=off viewLimits=0:1000 '
         'color=0,110,180'),
    (["--log10", "--bin-size", "20"],
     'track type=bedGraph name="shown" description="keldra log10(kdscore)" visibility=full '
     'graphType=bar windowingFunction=maximum autoScale=off viewLimits=-1:7 color=0,110,180'),
])
def test_track_line_heads_the_same_rows(scan, write_fasta, tmp_path, extra, line):
    path = write_fasta([("lambda_part", LAMBDA[:3000])])
    shown = tmp_path / "shown.bedGraph"
    scan(path, "-o", shown, "--track-line", "-q", *extra)
    plain = scan(path, "-f", "bedgraph", "-q", *extra).stdout
    first, rest = shown.read_text().split("\n", 1)
    assert first == line
    assert rest == plain
    if shutil.which("bedtools"):  # a track line is a header line to bedtools
        (tmp_path / "plain.bedGraph").write_text(plain)
        merged = [subprocess.run(["bedtools", "merge", "-i", str(p)], capture_output=True,
                                 text=True, check=True).stdout
                  for p in (shown, tmp_path / "plain.bedGraph")]
        assert merged[0] == merged[1] and merged[0].startswith("lambda_part\t0\t")
    process = scan(path, "-o", tmp_path / "t.bed", "--track-line", check=False)
    assert process.returncode == 2
    assert "--track-line applies to --format bedgraph only" in process.stderr


def test_igv_session_names_the_genome_and_every_drawn_track(scan, write_fasta, tmp_path):
    import csv
    import xml.etree.ElementTree as ElementTree

    path = write_fasta([("lambda_part", LAMBDA[:3000])])
    out = tmp_path / "tracks"
    out.mkdir()
    scan(path, "-q", "-o", out / "t.bw", "-o", f"regions:{out / 'c.bed'}", "-o", out / "t.tsv",
         "--igv-session", out / "s.xml")
    session = ElementTree.parse(out / "s.xml").getroot()
    assert (out / session.get("genome")).resolve() == path.resolve()
    drawn = [r.get("path") for r in session.iter("Resource")]
    assert drawn == ["t.bw", "c.bed"]  # paths beside the session; TSV is no browser track
    # It opens at the best window, as the TSV finds it, 200 bases either side.
    rows = list(csv.reader((out / "t.tsv").read_text().splitlines()[1:], delimiter="\t"))
    best = max(rows, key=lambda row: float(row[3]))
    assert session.get("locus") == (f"lambda_part:{max(1, int(best[1]) + 1 - 200)}-"
                                    f"{min(3000, int(best[2]) + 200)}")
    bigwig, calls = session.iter("Track")
    scale = bigwig.find("DataRange")
    assert (scale.get("type"), float(scale.get("minimum"))) == ("LOG", 1.0)
    assert float(scale.get("maximum")) == pytest.approx(float(best[3]), rel=1e-5)
    assert calls.get("displayMode") == "EXPANDED"
    for args, message in (([path, "-o", out / "x.bed"], "give one input file"),
                          (["--output-dir", tmp_path / "d"], "applies without --output-dir")):
        process = scan(path, *args, "--igv-session", out / "x.xml", check=False)
        assert process.returncode == 2 and message in process.stderr
