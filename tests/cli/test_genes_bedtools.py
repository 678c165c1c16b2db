"""--genes on a Prokka-annotated draft genome (Debian's any2fasta-examples)
against bedtools: nearest gene and distance by `closest -D b -t first`, TSS
and TES distances by the same against each gene's own TSS or TES base, the
feature class by `intersect -u` with BED6 of each class, all exported here
from the GFF3 by this test's own reading of it."""

import gzip
import os
import shutil
import subprocess
from pathlib import Path

import pytest

from cli_support import scan  # noqa: F401

EXAMPLES = Path(os.environ.get("KELDRA_FLATFILE_EXAMPLES", "/usr/share/doc/any2fasta/examples"))
GFF = EXAMPLES / "test.gff.gz"
UP, DOWN, PAST = 1000, 100, 1000

pytestmark = [
    pytest.mark.skipif(not GFF.is_file(),
                       reason="any2fasta-examples not installed (or KELDRA_FLATFILE_EXAMPLES)"),
    pytest.mark.skipif(shutil.which("bedtools") is None, reason="bedtools not installed"),
]


@pytest.fixture(scope="module")
def prokka(tmp_path_factory):
    """The genome's FASTA (the GFF3's ##FASTA part) and its genes: every
    CDS, tRNA, rRNA and tmRNA feature, none of which has a parent here."""
    folder = tmp_path_factory.mktemp("prokka")
    text = gzip.decompress(GFF.read_bytes()).decode()
    features, _, fasta = text.partition("##FASTA\n")
    (folder / "genome.fna").write_text(fasta)
    genes = []
    for line in features.splitlines():
        columns = line.split("\t")
        if line.startswith("#") or len(columns) != 9:
            continue
        assert "Parent=" not in columns[8]
        if columns[2] in ("CDS", "tRNA", "rRNA", "tmRNA"):
            ident = dict(item.split("=", 1) for item in columns[8].split(";"))["ID"]
            genes.append((columns[0], int(columns[3]) - 1, int(columns[4]), ident, columns[6]))
    # bedtools wants each file sorted by name, then start; ties keep the file's order.
    genes.sort(key=lambda gene: (gene[0], gene[1]))
    return folder, genes


def write_bed(path, rows):
    path.write_text("".join("\t".join(map(str, row)) + "\n" for row in rows))
    return path


def bedtools(*args):
    return subprocess.run(["bedtools", *map(str, args)], check=True, capture_output=True,
                          text=True).stdout.splitlines()


def closest(folder, name, calls, points):
    """Per call, `closest -D b -t first` of calls (name, start, end, key)
    against points (name, start, end, key, strand): the distance, or None."""
    a = write_bed(folder / f"{name}.a.bed", sorted(calls))
    b = write_bed(folder / f"{name}.b.bed", sorted((p[0], p[1], p[2], p[3], 0, p[4])
                                                   for p in points))
    found = {}
    for line in bedtools("closest", "-D", "b", "-t", "first", "-a", a, "-b", b):
        columns = line.split("\t")
        found[(columns[0], int(columns[1]), int(columns[2]))] = (
            None if columns[6] == "." else (columns[6], int(columns[-1])))
    return found


@pytest.mark.parametrize("threshold", [50, 500])
def test_calls_match_bedtools(scan, prokka, threshold, tmp_path):  # noqa: F811
    folder, genes = prokka
    out = tmp_path / "calls.bed"
    scan("-f", "regions", "--threshold", threshold, "--genes", GFF, folder / "genome.fna",
         "-o", out, "-q")
    rows = [line.split("\t") for line in out.read_text().splitlines()]
    assert rows and all(len(row) == 16 for row in rows)
    calls = [(row[0], int(row[1]), int(row[2])) for row in rows]

    nearest = closest(tmp_path, "genes", calls, genes)
    strand = {gene[3]: gene[4] for gene in genes}
    # Each gene's TSS and TES as a record of its own, so that closest sees only it.
    def own(call):
        return (f"{call[0]}|{nearest[call][0]}", call[1], call[2])

    located = [c for c in calls if nearest[c] is not None]
    tss = closest(tmp_path, "tss", [own(c) for c in located],
                  [(f"{g[0]}|{g[3]}", p, p + 1, g[3], g[4]) for g in genes
                   for p in [g[1] if g[4] != "-" else g[2] - 1]])
    tes = closest(tmp_path, "tes", [own(c) for c in located],
                  [(f"{g[0]}|{g[3]}", p, p + 1, g[3], g[4]) for g in genes
                   for p in [g[2] - 1 if g[4] != "-" else g[1]]])

    def clip(rows):
        return [(name, max(0, start), end, "x", 0, "+") for name, start, end in rows
                if end > 0]

    regions = {
        "promoter": clip((g[0], g[1] - UP, g[1] + DOWN) if g[4] != "-" else
                         (g[0], g[2] - DOWN, g[2] + UP) for g in genes),
        "CDS_exon": clip((g[0], g[1], g[2]) for g in genes),
        "downstream": clip((g[0], g[2], g[2] + PAST) if g[4] != "-" else
                           (g[0], g[1] - PAST, g[1]) for g in genes),
    }
    a = write_bed(tmp_path / "calls.sorted.bed", sorted(calls))
    hits = {}
    for klass, intervals in regions.items():
        b = write_bed(tmp_path / f"{klass}.bed", sorted(intervals))
        hits[klass] = {(c[0], int(c[1]), int(c[2])) for c in
                       (line.split("\t") for line in bedtools("intersect", "-u", "-a", a,
                                                                 "-b", b))}

    wrong = []
    for row, call in zip(rows, calls):
        expected_class = next((k for k in regions if call in hits[k]), "intergenic")
        if nearest[call] is None:
            expected = [".", ".", ".", ".", ".", expected_class]
        else:
            gene, distance = nearest[call]
            expected = [gene, strand[gene], str(distance), str(tss[own(call)][1]),
                        str(tes[own(call)][1]), expected_class]
        got = [row[8], row[11], row[12], row[13], row[14], row[15]]
        if got != expected:
            wrong.append((call, got, expected))
    assert not wrong, f"{len(wrong)} of {len(rows)} calls differ, e.g. {wrong[:3]}"
    classes = {row[15] for row in rows}
    assert {"promoter", "CDS_exon"} <= classes  # the comparison saw more than one class
