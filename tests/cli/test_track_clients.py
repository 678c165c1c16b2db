"""Tracks read by the clients they are for: tabix indexes every BGZF track
of a ring and a line and answers queries with the plain track's rows, and
genometools' gff3validator accepts the GFF3 against the SOFA types it ships.
Each test is skipped without its Debian package (tabix, genometools)."""

import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest
from cli_support import example_sequence, scan, write_fasta  # noqa: F401

MINDN, MAXDN = 3, 8
LINE = example_sequence("lambda_virus.fa")[:1500]
# Alternating CG at both ends: windows and a merged call run across the origin.
RING = "GCGCGCGCGC" + example_sequence("pKPHS4.fa")[10:2990] + "GCGCGCGCGC"
RECORDS = [("line", LINE), ("ring", RING)]
LENGTHS = {name: len(sequence) for name, sequence in RECORDS}

# (format, output ending, tabix's options, threshold, more options): the
# columns that tabix reads are those its preset names (a TSV's are given,
# 0-based, its header line skipped).
TRACKS = [
    ("bed", ".bed.gz", ["-p", "bed"], 0, []),
    ("bedgraph", ".bedGraph.gz", ["-p", "bed"], 0, []),
    ("bedgraph", ".bedGraph.gz", ["-p", "bed"], 0, ["--bin-size", 50]),
    ("tsv", ".tsv.gz", ["-s", "1", "-b", "2", "-e", "3", "-0", "-S", "1"], 0, []),
    ("gff3", ".gff3.gz", ["-p", "gff"], 0, []),
    ("regions", ".regions.bed.gz", ["-p", "bed"], 30, []),
    ("gff3-regions", ".regions.gff3.gz", ["-p", "gff"], 30, []),
]
# Regions (1-based, inclusive) at the ring's origin, at its end and inside
# both records; a whole record's query gives its rows in the file's order.
QUERIES = ["ring:1-20", f"ring:{len(RING) - 30}-{len(RING)}", "ring:1200-1300", "ring",
           "line:1-40", "line:700-760", "line"]
# Ring scored whole and in slices of a few positions (held by the writer).
CUTS = [[], ["--slice-size", 97, "--threads", 4]]

needs_tabix = pytest.mark.skipif(shutil.which("tabix") is None, reason="tabix is not installed")


def options(threshold, *extra):
    return ["--mindn", MINDN, "--maxdn", MAXDN, "--circular-records", "ring",
            "--threshold", threshold, *extra]


def interval(line, form):
    """The row's record and 0-based, half-open interval."""
    fields = line.split("\t")
    if form.startswith("gff3"):
        return fields[0], int(fields[3]) - 1, int(fields[4])
    return fields[0], int(fields[1]), int(fields[2])


def rows(text, form):
    lines = text.splitlines()
    if form == "tsv":
        lines = lines[1:]
    return [line for line in lines if not line.startswith("#")]


def overlapping(lines, form, query):
    """The rows that overlap a query, as tabix defines it: intervals that share a base."""
    name, _, span = query.partition(":")
    first, last = map(int, span.split("-")) if span else (1, 1 << 40)
    found = []
    for line in lines:
        record, start, end = interval(line, form)
        if record == name and start < last and end > first - 1:
            found.append(line)
    return found


@needs_tabix
@pytest.mark.parametrize("form, ending, preset, threshold, extra", TRACKS)
def test_tabix_indexes_every_track_and_answers_with_its_rows(scan, write_fasta, tmp_path, form,
                                                              ending, preset, threshold,
                                                              extra):
    path = write_fasta(RECORDS)
    plain = rows(scan(path, "-f", form, *options(threshold, *extra)).stdout, form)
    ring = [line for line in plain if line.startswith("ring\t")]
    starts = [interval(line, form)[1] for line in ring]
    assert starts == sorted(starts)
    assert overlapping(plain, form, QUERIES[0])  # rows at the origin to ask for
    made = set()
    for number, cut in enumerate(CUTS):
        track = tmp_path / f"track{number}{ending}"
        scan(path, "-o", track, "-f", form, *options(threshold, *extra, *cut))
        subprocess.run(["tabix", *preset, str(track)], check=True, capture_output=True)
        for query in QUERIES:
            got = subprocess.run(["tabix", str(track), query], check=True, capture_output=True,
                                 text=True).stdout.splitlines()
            assert got == overlapping(plain, form, query), (query, cut)
        made.add(track.read_bytes())
    assert len(made) == 1  # the same bytes, however the ring was cut


@needs_tabix
def test_bed_pieces_past_the_origin_come_first(scan, write_fasta, tmp_path):
    """A ring's BED: each window across the origin is two rows, its piece
    from 0 among the record's rows at 0, in window order."""
    path = write_fasta(RECORDS)
    n = len(RING)
    windows = [(int(w[1]), int(w[2])) for w in (line.split("\t") for line in
               scan(path, "-f", "tsv", *options(0)).stdout.splitlines()[1:])
               if w[0] == "ring" and w[1] != w[2]]
    crossing = [(start, end) for start, end in windows if end > n]
    assert len(crossing) > 5
    tail = [(start, min(end, n)) for start, end in windows if start >= crossing[0][0]]
    for cut in CUTS:
        bed = [tuple(map(int, line.split("\t")[1:3])) for line in
               scan(path, *options(0, *cut)).stdout.splitlines() if line.startswith("ring\t")]
        first = [(0, min(end, n)) for start, end in windows if start == 0]
        assert [row for row in bed if row[0] == 0] == first + [(0, end - n) for _, end in crossing]
        assert bed[-len(tail):] == tail
    # The same rows when the BED is one of several outputs of the scan.
    alone = scan(path, *options(0, *CUTS[1])).stdout
    beside = tmp_path / "beside.bed"
    scan(path, *options(0, *CUTS[1]), "-o", tmp_path / "first.bedGraph", "-o", beside)
    assert beside.read_text() == alone


# The SOFA subset of the Sequence Ontology, as genometools' Debian package
# installs it (or unpacks it under KELDRA_DEBIAN_ROOT).
SOFA = Path(os.environ.get("KELDRA_DEBIAN_ROOT", "/")) / \
    "usr/share/genometools/gtdata/obo_files/sofa.obo"
gt = shutil.which("gt")
sofa = SOFA if SOFA.is_file() else None


@pytest.mark.skipif(gt is None or sofa is None,
                    reason="genometools (gt, with its SOFA obo) is not installed")
@pytest.mark.parametrize("form, threshold", [("gff3", 0), ("gff3", 30), ("gff3-regions", 30)])
def test_gff3_passes_gff3validator_with_sofa_types(scan, write_fasta, tmp_path, form, threshold):
    path = write_fasta(RECORDS)
    track = tmp_path / "track.gff3"
    scan(path, "-f", form, "-o", track, *options(threshold))
    checked = subprocess.run([gt, "gff3validator", "-typecheck", str(sofa), str(track)],
                             capture_output=True, text=True)
    assert checked.returncode == 0, checked.stderr
    assert "input is valid GFF3" in checked.stdout
    features = [line.split("\t") for line in rows(track.read_text(), form)]
    ids = [re.search(r"(?:^|;)ID=([^;]*)", f[8]).group(1) for f in features]
    assert len(set(ids)) == len(ids) > 50
    # A feature past the ring's origin, on the circular landmark.
    assert any(f[0] == "ring" and int(f[4]) > len(RING) for f in features)
    for f in features:
        if f[2] == "chromosome":
            continue
        attributes = dict(pair.split("=", 1) for pair in f[8].split(";"))
        assert attributes["Name"] == format(float(attributes["kdscore"]), ".4g")
