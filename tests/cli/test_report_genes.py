"""--report with --genes: the top calls carry the annotation the -f regions
rows give them, each window view the transcripts over its bases (BED12,
clipped to the view, a ring's across its origin), the page the summary's
enrichment table and its TSS profile; Chromium shows it without a console
message."""

import base64
import gzip
import re
import subprocess

import pytest
from test_cli_report import (MAXDN, MINDN, RECORDS, browse, chromium, download, page_data,
                             pixels)

from cli_support import fasta_text, keldra_command

RING = dict(RECORDS)["ring"]
# (record, name, strand, exons, coding span): g1 with two exons and a CDS,
# g2 on "-" with no parts, gR across the ring's origin.
GENES = [("lam", "g1", "+", [(500, 700), (900, 1500)], (600, 1400)),
         ("lam", "g2", "-", [(2000, 3000)], None),
         ("ring", "gR", "+", [(len(RING) - 100, len(RING) + 100)], None)]
GFF3 = f"""\
##gff-version 3
##sequence-region lam 1 4000
##sequence-region ring 1 {len(RING)}
lam\t.\tgene\t501\t1500\t.\t+\t.\tID=g1;Name=g1
lam\t.\tmRNA\t501\t1500\t.\t+\t.\tID=t1;Parent=g1
lam\t.\texon\t501\t700\t.\t+\t.\tParent=t1
lam\t.\texon\t901\t1500\t.\t+\t.\tParent=t1
lam\t.\tCDS\t601\t700\t.\t+\t0\tParent=t1
lam\t.\tCDS\t901\t1400\t.\t+\t2\tParent=t1
lam\t.\tgene\t2001\t3000\t.\t-\t.\tID=g2;Name=g2
ring\t.\tgene\t{len(RING) - 99}\t{len(RING) + 100}\t.\t+\t.\tID=gR;Name=gR
"""
THRESHOLD = "100"


def expected_bed(chrom, record, first, last):
    """The BED12 rows of the genes over [first, last), worked out apart."""
    length = dict(RECORDS)[record]
    rows = []
    for name_of, name, strand, exons, coding in GENES:
        if name_of != record:
            continue
        for shift in (-len(length), 0, len(length)) if record == "ring" else (0,):
            blocks = [(max(s + shift, first), min(e + shift, last)) for s, e in exons]
            blocks = [(s, e) for s, e in blocks if s < e]
            if not blocks:
                continue
            start, end = blocks[0][0], blocks[-1][1]
            thick = (start, start) if coding is None else (
                min(max(coding[0], start), end), max(min(coding[1], end), start))
            rows.append((start, f"{chrom}\t{start}\t{end}\t{name}({strand})\t0\t{strand}\t"
                                f"{thick[0]}\t"
                                f"{thick[1]}\t0\t{len(blocks)}\t"
                                + ",".join(str(e - s) for s, e in blocks) + "\t"
                                + ",".join(str(s - start) for s, _ in blocks)))
    return [row for _, row in sorted(rows)]


def unpacked(uri):
    return gzip.decompress(base64.b64decode(uri.split(",", 1)[1])).decode()


@pytest.fixture(scope="module")
def made(tmp_path_factory):
    folder = tmp_path_factory.mktemp("genes")
    (folder / "input.fa").write_text(fasta_text(RECORDS))
    (folder / "genes.gff3").write_text(GFF3)
    subprocess.run(keldra_command() + [
        "scan", str(folder / "input.fa"), "--mindn", str(MINDN), "--maxdn", str(MAXDN),
        "--circular-records", "ring", "-q", "--threshold", THRESHOLD, "-f", "regions",
        "--genes", str(folder / "genes.gff3"), "-o", str(folder / "calls.bed"),
        "--summary", str(folder / "summary.tsv"), "--report", str(folder / "page.html"),
        "--report-top", "50"], check=True, timeout=120)  # more than the 46 calls: all of them
    return folder


def test_top_calls_views_and_tables(made):
    text = (made / "page.html").read_text()
    data = page_data(text)
    # A top call's gene columns are those of the -f regions row of the same
    # call (the page's calls are of its highest windows: most are the scan's).
    rows = {}
    for line in (made / "calls.bed").read_text().splitlines():
        f = line.split("\t")
        rows[(f[0], f[1], f[2])] = f
    top = download(text, "calls.tsv")
    head = top[0]
    assert head[7:13] == ["gene_name", "gene_id", "gene_strand", "gene_distance",
                          "tss_distance", "feature_class"]
    same = [(call, rows[tuple(call[:3])]) for call in top[1:] if tuple(call[:3]) in rows]
    assert len(same) > 30
    for call, row in same:
        assert call[7:13] == [row[9], row[8], row[11], row[12], row[13], row[15]]
    # The views' transcripts: BED12 over each view's bases.
    seen = set()
    for view in data["views"]:
        header = unpacked(view["fasta"]).split("\n", 1)[0]
        chrom, first, last = re.match(r">(\S+):(\d+)-(\d+) ", header).groups()
        got = unpacked(view["genes"]).splitlines() if view["genes"] else []
        assert got == expected_bed(chrom, chrom, int(first) - 1, int(last))
        seen.update(row.split("\t")[3] for row in got)
    assert {"g1(+)", "gR(+)"} <= seen
    # The enrichment as --summary writes it, and the profile's bins.
    summary = (made / "summary.tsv").read_text().split("\n\n")
    assert download(text, "enrichment.tsv") == [line.split("\t")
                                                for line in summary[1].splitlines()]
    assert download(text, "tss_profile.tsv") == [line.split("\t")
                                                 for line in summary[2].splitlines()]
    assert len(data["profile"]["bins"]) == 100 and data["profile"]["tss"] == 3
    # The baseline drawn: the called share of the annotated bases.
    classes = [line.split("\t") for line in summary[1].splitlines()[1:]]
    annotated = [row for row in classes if row[0] != "no_annotation"]
    assert data["profile"]["baseline"] == pytest.approx(
        sum(int(row[2]) for row in annotated) / sum(int(row[3]) for row in annotated), rel=1e-12)


def test_chromium_shows_genes_without_a_console_message(made, tmp_path):
    command = chromium()
    url = (made / "page.html").as_uri()
    picture = tmp_path / "page.png"
    assert browse(command, url, picture, tmp_path) == []
    opened = tmp_path / "window.png"
    assert browse(command, url + "#window=1", opened, tmp_path) == []
    assert pixels(opened, {(40, 40, 40)}) > 200  # the genes track


def test_write_report_with_genes_from_python(made, tmp_path):
    from keldra_cli.report import write_report

    write_report(str(made / "input.fa"), str(tmp_path / "page.html"), mindn=MINDN,
                 maxdn=MAXDN, threshold=float(THRESHOLD), circular={"ring"}, top=50,
                 genes=str(made / "genes.gff3"))
    text, command = (tmp_path / "page.html").read_text(), (made / "page.html").read_text()
    for name in ("calls.tsv", "enrichment.tsv", "tss_profile.tsv"):
        assert download(text, name) == download(command, name)
