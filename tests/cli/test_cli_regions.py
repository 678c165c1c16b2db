"""Regions, merged calls, GFF3 and N masking, through the command and the
array functions. Expectations come from the whole-record scan (rows at the
same start positions), `bedtools merge` over the window BED, and a GFF3
reader from PyPI."""

import gzip
import shutil
import subprocess

import numpy
import pytest
from cli_support import example_sequence, scan, write_fasta  # noqa: F401

from keldra_cli.arrays import score_records, score_sequence

MINDN, MAXDN = 3, 8
LAMBDA = example_sequence("lambda_virus.fa")[:6000]
# A ring whose ends are alternating CG, so that a call runs across its origin.
PLASMID = "GCGCGCGCGC" + example_sequence("pKPHS4.fa")[10:2990] + "GCGCGCGCGC"
# A linear record, a circular one, and one with a run of N and scattered Ns.
GAPPED = LAMBDA[:900] + "N" * 40 + LAMBDA[940:1500] + "N" + LAMBDA[1501:2000]
RECORDS = [("lam", LAMBDA), ("ring", PLASMID), ("gap", GAPPED)]


def params(*extra):
    return ["--mindn", MINDN, "--maxdn", MAXDN, "--circular-records", "ring", *extra]


@pytest.fixture
def fasta(write_fasta):
    return write_fasta(RECORDS)


LENGTHS = {name: len(sequence) for name, sequence in RECORDS}


def keyed_lines(text, kind, windows=""):
    """(record, start position, line) of every row of a BED, bedGraph or
    TSV output. A BED line is keyed by its window, from `windows`, the TSV
    of the same scan: a window cut at the ring's origin gives two lines,
    its piece from the origin among the record's rows at 0 (after the
    window that starts there, in window order)."""
    lines = text.splitlines()[1:] if kind == "tsv" else text.splitlines()
    if kind != "bed":
        return [(line.split("\t")[0], int(line.split("\t")[1]), line) for line in lines]
    spans = {}
    for row in windows.splitlines()[1:]:
        name, start, end = row.split("\t")[:3]
        if start != end:
            spans.setdefault(name, []).append((int(start), int(end)))
    keys = []
    for name, record in spans.items():
        keys += [(name, s) for s, _ in record if s == 0]
        keys += [(name, s) for s, e in record if s and e > LENGTHS[name]]
        keys += [(name, s) for s, _ in record if s]
    assert len(keys) == len(lines)
    return [(*key, line) for key, line in zip(keys, lines)]


@pytest.mark.parametrize("kind", ["bed", "bedgraph", "tsv"])
def test_region_rows_are_the_whole_records_rows(scan, fasta, tmp_path, kind):
    whole = scan(fasta, "-f", kind, *params()).stdout
    bed = tmp_path / "regions.bed"
    # 0-based BED beside 1-based --region; the ring's regions end at its end,
    # where windows wrap; overlapping regions count once.
    bed.write_text("lam\t100\t250\nring\t2900\t3000\n# note\nring\t2950\t3000\n")
    cut = scan(fasta, "-f", kind, *params("--region", "lam:1,001-1,500", "--region", "ring:1-40",
                                          "--regions", bed, "--slice-size", 37)).stdout
    wanted = {("lam", p) for p in [*range(100, 250), *range(1000, 1500)]}
    wanted |= {("ring", p) for p in [*range(0, 40), *range(2900, 3000)]}
    header = whole.splitlines(keepends=True)[0] if kind == "tsv" else ""
    windows = scan(fasta, "-f", "tsv", *params()).stdout if kind == "bed" else ""
    kept = [line for name, start, line in keyed_lines(whole, kind, windows)
            if (name, start) in wanted]
    assert len(kept) >= len(wanted)
    assert cut == header + "".join(line + "\n" for line in kept)


@pytest.mark.parametrize("args, message", [
    (["--region", "nope"], "--region nope: no record named 'nope'"),
    (["--region", "lam:5990-6001"], "--region lam:5990-6001: record 'lam' has 6000 bases, "
                                    "fewer than the region's end 6001"),
    (["--region", "lam:0-10"], "--region lam:0-10: positions start at 1"),
    (["--region", "lam:20-10"], "--region lam:20-10: the start 20 is after the end 10"),
    (["--regions", "BED"], "--regions BED line 2: expected a name, a start and an end"),
    (["--regions", "SIGNED"], "--regions SIGNED line 1: the start and the end must be whole "
                              "numbers"),
    (["--regions", "GROUPED"], "--regions GROUPED line 1: the start and the end must be whole "
                               "numbers"),
    (["--regions", "CUT"], "--regions CUT: cannot read: truncated gzip data"),
])
def test_regions_that_cannot_be_used(scan, fasta, tmp_path, args, message):
    files = {"BED": "lam\t0\t10\nlam 5\n", "SIGNED": "lam\t+100\t200\n",
             "GROUPED": "lam\t1_10\t200\n"}
    for key, text in files.items():
        (tmp_path / f"{key}.bed").write_text(text)
    (tmp_path / "CUT.bed").write_bytes(gzip.compress(b"lam\t0\t10\n" * 50)[:30])
    paths = {key: str(tmp_path / f"{key}.bed") for key in [*files, "CUT"]}
    args = [paths.get(a, a) for a in args]
    for key, path in paths.items():
        message = message.replace(key, path)
    out = tmp_path / "out.bed"
    process = scan(fasta, *params(*args), "-o", out, check=False)
    assert process.returncode == 2
    assert process.stderr.splitlines() == [
        f"keldra scan: error: {message} (see 'keldra scan --help')"]
    assert not out.exists()


# (case, regions as one form gives them, the same regions in a form known good).
EQUIVALENT = [
    ("from a start to the end", ["--region", "lam:4001"], ["--region", "lam:4001-6000"]),
    ("an open range, grouped", ["--region", "lam:4,001-"], ["--region", "lam:4001-6000"]),
    ("a gzipped BED", ["--regions", "GZ"], ["--regions", "PLAIN"]),
    ("a BED on standard input", ["--regions", "-"], ["--regions", "PLAIN"]),
]


@pytest.mark.parametrize("case, given, known", EQUIVALENT, ids=[c[0] for c in EQUIVALENT])
def test_region_forms_read_alike(scan, fasta, tmp_path, case, given, known):
    text = b"lam\t100\t250\nring\t2900\t3000\n"
    (tmp_path / "plain.bed").write_bytes(text)
    (tmp_path / "regions.bed.gz").write_bytes(gzip.compress(text))
    files = {"GZ": str(tmp_path / "regions.bed.gz"), "PLAIN": str(tmp_path / "plain.bed")}
    expected = scan(fasta, *params(*[files.get(a, a) for a in known])).stdout
    assert expected
    got = scan(fasta, *params(*[files.get(a, a) for a in given]),
               input=text.decode() if "-" in given else None).stdout
    assert got == expected


def test_regions_of_none_score_nothing(scan, fasta, tmp_path):
    for text in ("", "track name=x\n# nothing\n"):
        bed = tmp_path / "none.bed"
        bed.write_text(text)
        process = scan(fasta, *params("--regions", bed, "-f", "bedgraph", "-q"))
        assert process.stdout == ""
        assert process.stderr == (f"keldra scan: warning: --regions {bed}: no regions; "
                                  "no start position is scored\n")


def test_a_name_with_a_colon_is_taken_whole_first(scan, write_fasta, tmp_path):
    """samtools' rule: a record named by the whole text wins; with both
    records in the input the text is an error naming both readings, and
    braces say which is meant."""
    cut = LAMBDA[:600]
    alone = write_fasta([("c:11-60", cut)], "alone.fa")
    whole = scan(alone, *params()).stdout
    assert whole and scan(alone, *params("--region", "c:11-60")).stdout == whole
    both = write_fasta([("c", LAMBDA[:900]), ("c:11-60", cut)], "both.fa")
    process = scan(both, *params("--region", "c:11-60", "-o", tmp_path / "t.bed"), check=False)
    assert process.returncode == 2
    assert process.stderr == (
        "keldra scan: error: --region c:11-60: names record 'c:11-60' and bases 11-60 of "
        "record 'c', both in the input; write {c:11-60} for the one, {c}:11-60 for the other "
        "(see 'keldra scan --help')\n")
    assert not (tmp_path / "t.bed").exists()
    span = scan(both, *params("--region", "{c}:11-60")).stdout
    assert span == scan(write_fasta([("c", LAMBDA[:900])], "c.fa"),
                        *params("--region", "c:11-60")).stdout
    assert scan(both, *params("--region", "{c:11-60}")).stdout == whole


def bedtools_merge(bed_text, tmp_path):
    source = tmp_path / "windows.bed"
    source.write_text(bed_text)
    sorted_bed = subprocess.run(["sort", "-k1,1", "-k2,2n", str(source)], capture_output=True,
                                text=True, check=True, env={"LC_ALL": "C"}).stdout
    merged = subprocess.run(["bedtools", "merge", "-c", "4", "-o", "max", "-i", "stdin"],
                            input=sorted_bed, capture_output=True, text=True, check=True).stdout
    return [(f[0], int(f[1]), int(f[2]), float(f[3])) for f in map(str.split, merged.splitlines())]


needs_bedtools = pytest.mark.skipif(shutil.which("bedtools") is None, reason="needs bedtools")


@needs_bedtools
def test_merged_calls_are_bedtools_merge_and_wrap_around_the_origin(scan, fasta, tmp_path):
    threshold = ["--threshold", "30"]
    windows = scan(fasta, *params(*threshold)).stdout
    merged = bedtools_merge(windows, tmp_path)
    outputs = {scan(fasta, "-f", "regions", *params(*threshold, "--threads", threads,
                                                       "--slice-size", size)).stdout
               for threads, size in ((1, 100000), (4, 29), (3, 7))}
    assert len(outputs) == 1  # byte for byte, however the scan is cut
    calls = [line.split("\t") for line in outputs.pop().splitlines()]
    got = [(c[0], int(c[1]), int(c[2]), float(c[3])) for c in calls]
    linear = [row for row in merged if row[0] != "ring"]
    assert sorted(row for row in got if row[0] != "ring") == linear  # bedtools sorts names
    assert len(linear) > 20
    # On the ring bedtools stops at the origin: its piece ending at 3000 and
    # its piece starting at 0 are one call, whose best score both rows carry.
    ring = [row for row in merged if row[0] == "ring"]
    head, tail = ring[0], ring[-1]
    assert head[1] == 0 and tail[2] == len(PLASMID)  # the fixture has a call across
    best = max(head[3], tail[3])
    expected = [(*head[:3], best), *ring[1:-1], (*tail[:3], best)]
    assert [row for row in got if row[0] == "ring"] == expected
    for c in calls:  # the best window lies in its row's stretch, shade as BED's
        start, end, thick_start, thick_end = int(c[1]), int(c[2]), int(c[6]), int(c[7])
        assert start <= thick_start <= thick_end <= end and c[5] == "."


def assert_valid_gff3(path):
    """No line of the file breaks a rule of the `gff3` package's checker."""
    from gff3 import Gff3

    errors = [(line.get("line_index"), line["line_errors"]) for line in Gff3(str(path)).lines
              if line.get("line_errors")]
    assert errors == []


def test_gff3_features_read_by_a_gff3_parser(scan, fasta, tmp_path):
    from BCBio import GFF

    threshold = ["--threshold", "30"]
    tsv = scan(fasta, "-f", "tsv", *params(*threshold)).stdout.splitlines()[1:]
    path = tmp_path / "windows.gff3"
    scan(fasta, *params(*threshold), "-o", path)
    text = path.read_text()
    assert text.startswith("##gff-version 3\n")
    assert_valid_gff3(path)
    with open(path) as handle:
        records = {r.id: r for r in GFF.parse(handle)}
    assert set(records) == {"lam", "ring", "gap"}
    features = [(record, f) for record in records.values() for f in record.features
                if f.type != "chromosome"]
    assert len(features) == len(tsv)
    by_start = {(f"{r.id}", int(f.location.start)): f for r, f in features}
    for line in tsv:
        name, start, end, score, bases, conformation = line.split("\t")
        feature = by_start[(name, int(start))]
        q = feature.qualifiers
        assert q["kdscore"] == [score]  # repr(), as TSV
        assert q["conformation"] == [conformation]
        assert int(q["dinucleotides"][0]) == len(bases) // 2
        assert int(feature.location.end) == int(end) or name == "ring"
    regions = [f for f in records["ring"].features if f.type == "chromosome"]
    assert [r.qualifiers["Is_circular"] for r in regions] == [["true"]]
    assert [(int(r.location.start), int(r.location.end)) for r in regions] == [(0, 3000)]
    # '#' lines only at the top, as tabix wants them.
    lines = text.splitlines()
    assert [line for line in lines if line.startswith("#")] == lines[:2]


def test_gff3_calls_match_the_bed_calls(scan, fasta, tmp_path):
    from BCBio import GFF

    threshold = ["--threshold", "30"]
    bed = [line.split("\t") for line in
           scan(fasta, "-f", "regions", *params(*threshold)).stdout.splitlines()]
    path = tmp_path / "calls.gff3"
    scan(fasta, "-f", "gff3-regions", *params(*threshold), "-o", path)
    assert_valid_gff3(path)
    with open(path) as handle:
        calls = [(r.id, f) for r in GFF.parse(handle) for f in r.features
                 if f.type != "chromosome"]
    # A BED call across the ring's origin is two rows, one feature in GFF3.
    linear = [(c[0], int(c[1]), int(c[2]), c[3]) for c in bed if c[0] != "ring"]
    assert sorted((n, int(f.location.start), int(f.location.end), f.qualifiers["score"][0])
                  for n, f in calls if n != "ring") == sorted(linear)
    ring = [f for n, f in calls if n == "ring"]
    assert len(ring) == sum(1 for c in bed if c[0] == "ring") - 1
    assert int(ring[-1].location.end) > len(PLASMID)


def test_mask_n_leaves_out_windows_that_read_n(scan, fasta):
    plain = scan(fasta, "-f", "tsv", *params()).stdout.splitlines()[1:]
    masked = scan(fasta, "-f", "tsv", *params("--mask-n")).stdout.splitlines()[1:]
    clean = [line for line in plain if "N" not in line.split("\t")[4]]
    assert masked == clean
    assert len(clean) < len(plain)
    gaps = scan(fasta, "-f", "bedgraph", *params("--mask-n")).stdout
    starts = {int(line.split("\t")[1]) for line in gaps.splitlines() if line.startswith("gap")}
    assert not starts & set(range(900 - 2 * MINDN + 1, 940))  # no value in the gap


def test_array_functions_take_regions_and_mask_n(fasta):
    whole = {r.name: r for r in score_records(str(fasta), mindn=MINDN, maxdn=MAXDN,
                                              circular={"ring"}, sequences=True)}
    cut = list(score_records(str(fasta), mindn=MINDN, maxdn=MAXDN, circular={"ring"},
                             regions=["ring:2991-3000", ("lam", 10, 20)], mask_n=True))
    assert [r.name for r in cut] == ["lam", "ring"]
    for record in cut:
        full = whole[record.name]
        keep = numpy.isin(full.start, record.start)
        assert numpy.array_equal(full.score[keep], record.score)
    assert list(cut[1].start) == list(range(2990, 3000))
    masked = score_sequence(GAPPED, mindn=MINDN, maxdn=MAXDN, mask_n=True, sequences=True)
    assert all("N" not in bases for bases in masked.sequence)
    with pytest.raises(ValueError, match="no record named 'nope'"):
        list(score_records(str(fasta), regions=["nope"]))
