"""--genes: hand-placed genes and calls with hand-computed answers (a
two-transcript gene and a gene on "-" in GTF, a ring whose gene crosses the
origin in GFF3), and the errors."""

import gzip
import shutil
import subprocess

import pytest

from cli_support import scan, write_fasta  # noqa: F401

from keldra_cli.annotate import CLASSES, annotate_rows
from keldra_cli.genes import GeneError, read_genes

# G1 "+": T1 exons [1000,1200) [1500,1700) [2000,2300), CDS [1100,1200)
# [1500,1700) [2000,2100); T2 (no CDS) exons [1400,1700) [2000,2100).
# G2 "-", no gene or transcript line: exons [5000,5100) [5400,5600), CDS
# [5050,5100) [5400,5500), its UTRs as GTF's plain "UTR".
# chr2: L and R on "+", equally far from a call between them.
GTF = """\
#!genome-build test
chr1\tt\tgene\t1001\t2300\t.\t+\t.\tgene_id "G1"; gene_name "one"; gene_biotype "protein_coding";
chr1\tt\ttranscript\t1001\t2300\t.\t+\t.\tgene_id "G1"; transcript_id "T1";
chr1\tt\texon\t1001\t1200\t.\t+\t.\tgene_id "G1"; transcript_id "T1";
chr1\tt\texon\t1501\t1700\t.\t+\t.\tgene_id "G1"; transcript_id "T1";
chr1\tt\texon\t2001\t2300\t.\t+\t.\tgene_id "G1"; transcript_id "T1";
chr1\tt\tCDS\t1101\t1200\t.\t+\t0\tgene_id "G1"; transcript_id "T1";
chr1\tt\tCDS\t1501\t1700\t.\t+\t2\tgene_id "G1"; transcript_id "T1";
chr1\tt\tCDS\t2001\t2100\t.\t+\t1\tgene_id "G1"; transcript_id "T1";
chr1\tt\ttranscript\t1401\t2100\t.\t+\t.\tgene_id "G1"; transcript_id "T2";
chr1\tt\texon\t1401\t1700\t.\t+\t.\tgene_id "G1"; transcript_id "T2";
chr1\tt\texon\t2001\t2100\t.\t+\t.\tgene_id "G1"; transcript_id "T2";
chr1\tt\texon\t5001\t5100\t.\t-\t.\tgene_id "G2"; transcript_id "T3"; gene_name "two";
chr1\tt\tUTR\t5001\t5050\t.\t-\t.\tgene_id "G2"; transcript_id "T3";
chr1\tt\tCDS\t5051\t5100\t.\t-\t0\tgene_id "G2"; transcript_id "T3";
chr1\tt\texon\t5401\t5600\t.\t-\t.\tgene_id "G2"; transcript_id "T3";
chr1\tt\tCDS\t5401\t5500\t.\t-\t1\tgene_id "G2"; transcript_id "T3";
chr1\tt\tUTR\t5501\t5600\t.\t-\t.\tgene_id "G2"; transcript_id "T3";
chr2\tt\texon\t101\t200\t.\t+\t.\tgene_id "L"; transcript_id "L.1";
chr2\tt\texon\t301\t400\t.\t+\t.\tgene_id "R"; transcript_id "R.1";
"""

# (record, start, end): gene, distance, TSS, TES, class; --promoter 100,10,
# --downstream 200. Promoters: [900,1010) [1300,1410) [5590,5700);
# downstream: [2100,2300) [2300,2500) [4800,5000).
CASES = [
    ("chr1", 950, 960, "G1", -41, -41, -1140, "promoter"),
    ("chr1", 1050, 1060, "G1", 0, 50, -1040, "five_prime_UTR"),
    ("chr1", 1150, 1160, "G1", 0, 150, -940, "CDS_exon"),
    ("chr1", 1300, 1310, "G1", 0, -91, -790, "promoter"),  # T1's intron, T2's promoter
    ("chr1", 1420, 1430, "G1", 0, 20, -670, "CDS_exon"),  # T1's intron, T2's exon
    ("chr1", 1800, 1810, "G1", 0, 400, -290, "intron"),
    ("chr1", 2150, 2160, "G1", 0, 750, 51, "three_prime_UTR"),  # T2's downstream too
    ("chr1", 2400, 2410, "G1", 101, 1000, 101, "downstream"),
    ("chr1", 3000, 3010, "G1", 701, 1600, 701, "intergenic"),
    ("chr1", 4900, 4910, "G2", 91, 690, 91, "downstream"),
    ("chr1", 5020, 5030, "G2", 0, 570, -20, "three_prime_UTR"),
    ("chr1", 5550, 5560, "G2", 0, 40, -550, "five_prime_UTR"),
    ("chr1", 5595, 5597, "G2", 0, 3, -595, "promoter"),
    ("chr1", 5700, 5710, "G2", -101, -101, -700, "intergenic"),
    ("chr2", 240, 260, "R", -41, -41, -140, "promoter"),  # a tie: bedtools takes R
]


@pytest.fixture
def gtf(tmp_path):
    path = tmp_path / "genes.gtf.gz"
    path.write_bytes(gzip.compress(GTF.encode()))
    return path


def test_transcripts_classes_and_distances(gtf):
    from keldra_cli.annotate import GeneIndex

    index = GeneIndex(read_genes(str(gtf), "genes"), (100, 10), 200)
    for name in ("chr1", "chr2"):
        cases = [case for case in CASES if case[0] == name]
        answers = index.answer(name.encode(), 10_000, False, [c[1] for c in cases],
                               [c[2] for c in cases])
        got = [(index.genes.gene_id[g], d, s, t, CLASSES[k]) for g, d, s, t, k in
               zip(answers.gene, answers.distance, answers.tss, answers.tes, answers.klass)]
        assert got == [case[3:] for case in cases]
    # Rows of several records at once, one of them not in the annotation.
    assert annotate_rows(index, [("bed", b"chr1", 10_000, False, b"chr1\t950\t960\tx\n", None),
                                 ("bed", b"chr3", 50, False, b"chr3\t0\t5\tx\n", None),
                                 ("bed", b"chr2", 500, False, b"chr2\t240\t260\tx\n", None)]) == [
        (b"chr1\t950\t960\tx\tG1\tone\tprotein_coding\t+\t-41\t-41\t-1140\tpromoter\n", False),
        (b"chr3\t0\t5\tx\t.\t.\t.\t.\t.\t.\t.\tno_annotation\n", True),
        (b"chr2\t240\t260\tx\tR\t.\t.\t+\t-41\t-41\t-140\tpromoter\n", False)]


def ring_fasta(write_fasta):  # noqa: F811
    """Islands of (CG)8 at 150, 600, 850 and 990 of a ring of 1000 A (the
    last across the origin), and one at 100 of `other`. Each call runs 15
    bases before its island and 4 past it."""
    ring = ["A"] * 1000
    for at in (150, 600, 850, 990):
        for i in range(16):
            ring[(at + i) % 1000] = "CG"[i % 2]
    other = "A" * 100 + "CG" * 8 + "A" * 184
    return write_fasta([("ring", "".join(ring)), ("other", other)])


# gA "+" [950,1030) across the origin, gB "-" [400,500).
RING_GFF3 = """\
##gff-version 3
##sequence-region ring 1 1000
ring\t.\tregion\t1\t1000\t.\t+\t.\tID=ring;Is_circular=true
ring\t.\tgene\t951\t1030\t.\t+\t.\tID=gA;Name=al;pha;biotype=protein_coding
ring\t.\tgene\t401\t500\t.\t-\t.\tID=gB;Name=beta
"""
RING_GFF3 = RING_GFF3.replace("Name=al;pha", "Name=al%3Bpha")


def test_ring_distances_cross_the_origin(scan, write_fasta, tmp_path):  # noqa: F811
    fasta = ring_fasta(write_fasta)
    genes = tmp_path / "ring.gff3"
    genes.write_text(RING_GFF3)
    options = ["--threshold", "500", "--genes", genes, "--promoter", "110,20", "--downstream",
               "150", "-f"]
    done = scan(*options, "regions", "--circular-records", "ring", fasta)
    rows = [line.split("\t") for line in done.stdout.splitlines()]
    a = ["gA", "al;pha", "protein_coding", "+"]
    across = a + ["0", "25", "-20", "CDS_exon"]
    assert [row[:3] + row[8:] for row in rows] == [
        ["ring", "0", "10", *across],  # the call [975,1010) from the origin on
        ["ring", "135", "170", *a, "106", "185", "106", "downstream"],
        ["ring", "585", "620", "gB", "beta", ".", "-", "-86", "-86", "-185", "promoter"],
        ["ring", "835", "870", *a, "-81", "-81", "-160", "promoter"],
        ["ring", "975", "1000", *across],
        ["other", "85", "120", *["."] * 7, "no_annotation"],
    ]
    assert done.stderr.count("warning") == 1 and "'other'" in done.stderr

    gff = scan(*options, "gff3-regions", "--circular-records", "ring", fasta).stdout
    features = [line.split("\t") for line in gff.splitlines() if not line.startswith("#")]
    crossing = next(f for f in features if f[0] == "ring" and f[3] == "976")
    assert crossing[4] == "1010"
    assert crossing[8].endswith(";gene_id=gA;gene_name=al%3Bpha;gene_biotype=protein_coding;"
                                "gene_strand=+;gene_distance=0;tss_distance=25;"
                                "tes_distance=-20;feature_class=CDS_exon")
    assert features[-1][8].endswith(";feature_class=no_annotation")
    if shutil.which("gt"):  # genometools: the attributes keep the file valid GFF3
        (tmp_path / "calls.gff3").write_text(gff)
        check = subprocess.run(["gt", "gff3validator", str(tmp_path / "calls.gff3")],
                               capture_output=True, text=True)
        assert check.returncode == 0, check.stderr

    # Both tracks from one scan: each annotated as alone, from one annotator.
    both = scan(*options[:-1], "--circular-records", "ring", fasta, "-o",
                f"regions:{tmp_path / 'a.bed'}", "-o", f"gff3-regions:{tmp_path / 'b.gff3'}")
    assert (tmp_path / "a.bed").read_text() == done.stdout
    assert (tmp_path / "b.gff3").read_text() == gff
    assert both.stderr.count("warning") == 1

    # As a linear record the nearest gene of [135,170) is gB, 231 bases on.
    linear = scan(*options, "regions", fasta).stdout.splitlines()
    assert linear[0].split("\t")[8:] == ["gB", "beta", ".", "-", "231", "330", "231",
                                         "intergenic"]


@pytest.mark.parametrize("options, text, status, message", [
    (["-f", "bed"], None, 2, "--genes annotates merged calls: it applies to --format regions "
                            "and gff3-regions only"),
    (["-f", "regions", "--promoter", "5"], None, 2, "--promoter: give UP,DOWN"),
    (["-f", "regions", "--promoter", "0,0"], None, 2, "not both 0"),
    (["-f", "regions"], "chr1\tt\tgene\t1\t10\n", 1, "line 1: 5 tab-separated columns"),
    (["-f", "regions"], "chr1\tt\tgene\tone\t10\t.\t+\t.\tID=a\n", 1,
     "line 1: start and end must be whole numbers"),
    (["-f", "regions"], "##gff-version 3\nchr1\tt\tregion\t1\t10\t.\t+\t.\tID=a\n", 1,
     "no genes"),
    (["-f", "regions"], "chr1\tt\texon\t1\t10\t.\t+\t.\ttranscript_id \"t\";\n", 1,
     "no gene_id"),
])
def test_errors_are_one_line(scan, write_fasta, tmp_path, options, text, status,  # noqa: F811
                             message):
    fasta = write_fasta([("chr1", "CG" * 20)])
    genes = tmp_path / "genes.gtf"
    if text is not None:
        genes.write_text(text)
    done = scan(*options, "--genes", genes, fasta, "-o", tmp_path / "out", check=False)
    assert done.returncode == status
    lines = done.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("keldra scan: error: ")
    assert message in lines[0]
    assert not (tmp_path / "out").exists()


def test_missing_file_and_options_without_genes(scan, write_fasta, tmp_path):  # noqa: F811
    fasta = write_fasta([("chr1", "CG" * 20)])
    done = scan("-f", "regions", "--genes", tmp_path / "none.gff3", fasta, check=False)
    assert (done.returncode, done.stderr) == (
        1, f"keldra scan: error: --genes {tmp_path / 'none.gff3'}: cannot read: no such file\n")
    done = scan("-f", "regions", "--downstream", "5", fasta, check=False)
    assert done.returncode == 2
    assert done.stderr.startswith("keldra scan: error: --downstream applies with --genes only")


def test_reader_gff3_hierarchies(tmp_path):
    """NCBI's gene -> CDS without a transcript, gene -> mRNA -> exon with an
    exon shared by two mRNAs, a tRNA without a gene (Prokka), and seqids
    and IDs as GFF3 escapes them."""
    path = tmp_path / "mixed.gff3"
    path.write_text(
        "##gff-version 3\n"
        "c%3B1\t.\tgene\t10\t100\t.\t+\t.\tID=g1;gene_biotype=protein_coding\n"
        "c%3B1\t.\tCDS\t20\t90\t.\t+\t0\tID=cds1;Parent=g1\n"
        "c%3B1\t.\tgene\t200\t400\t.\t-\t.\tID=g%2C2;Name=two\n"
        "c%3B1\t.\tmRNA\t200\t400\t.\t-\t.\tID=m1;Parent=g%2C2\n"
        "c%3B1\t.\tmRNA\t200\t350\t.\t-\t.\tID=m2;Parent=g%2C2\n"
        "c%3B1\t.\texon\t200\t250\t.\t-\t.\tParent=m1,m2\n"
        "c%3B1\t.\texon\t300\t350\t.\t-\t.\tParent=m2\n"
        "c%3B1\t.\texon\t380\t400\t.\t-\t.\tParent=m1\n"
        "c%3B1\t.\ttRNA\t500\t570\t.\t+\t.\tID=t1;product=tRNA-Ala\n"
        "c%3B1\t.\trepeat_region\t600\t700\t.\t+\t.\tID=crispr\n"
        "##FASTA\n>c;1\nACGT\n")
    genes = read_genes(str(path), "mixed")
    assert genes.seqids == [b"c;1"]
    assert genes.gene_id == ["g1", "g,2", "t1"]
    assert genes.gene_biotype == ["protein_coding", "", "tRNA"]
    assert list(zip(genes.gene_start, genes.gene_end)) == [(9, 100), (199, 400), (499, 570)]
    assert list(genes.tx_gene) == [0, 1, 1, 2]
    # Transcripts by gene, then start, then as read: m1, then m2.
    parts = sorted(zip(genes.part_tx.tolist(), genes.part_start.tolist(),
                       genes.part_end.tolist()))
    assert parts == [(0, 19, 90), (1, 199, 250), (1, 379, 400), (2, 199, 250), (2, 299, 350)]
    with pytest.raises(GeneError, match="line 2: start 5 and end 4"):
        bad = tmp_path / "bad.gff3"
        bad.write_text("##gff-version 3\nc\t.\tgene\t5\t4\t.\t+\t.\tID=x\n")
        read_genes(str(bad), "bad")


def test_calls_frame_on_the_ring(write_fasta, tmp_path):  # noqa: F811
    """calls_frame: one row per call, the one across the origin whole, with
    the same hand-computed answers as the command's rows."""
    pandas = pytest.importorskip("pandas")
    from keldra_cli.arrays import calls_frame

    genes = tmp_path / "ring.gff3"
    genes.write_text(RING_GFF3)
    with pytest.warns(UserWarning, match="'other'"):
        frame = calls_frame(str(ring_fasta(write_fasta)), genes, promoter=(110, 20),
                            downstream=150, threshold=500, circular="ring")
    assert list(frame.chrom.cat.categories) == ["ring", "other"]
    got = frame[["chrom", "start", "end", "gene_id", "gene_strand", "gene_distance",
                 "tss_distance", "tes_distance", "feature_class"]].astype(object)
    got = got.where(pandas.notna(got), None).values.tolist()
    assert got == [
        ["ring", 135, 170, "gA", "+", 106, 185, 106, "downstream"],
        ["ring", 585, 620, "gB", "-", -86, -86, -185, "promoter"],
        ["ring", 835, 870, "gA", "+", -81, -81, -160, "promoter"],
        ["ring", 975, 1010, "gA", "+", 0, 25, -20, "CDS_exon"],
        ["other", 85, 120, None, None, None, None, None, "no_annotation"],
    ]
    assert frame.gene_name[0] == "al;pha" and pandas.isna(frame.gene_biotype[1])
    assert (frame.best_start.tolist(), frame.best_end.tolist()) == (
        [150, 600, 850, 990, 100], [166, 616, 866, 1006, 116])
    plain = calls_frame(str(ring_fasta(write_fasta)), threshold=500)
    assert list(plain.columns) == ["chrom", "start", "end", "score", "best_start", "best_end"]


@pytest.mark.parametrize("forked", [True, False], ids=["forked", "new interpreter"])
def test_annotator_process(gtf, forked, monkeypatch):
    """The annotator's process, forked (a command on one thread) or a new
    interpreter, answers as annotate_rows does here, ends when closed, and
    says a file it cannot use in one error."""
    import subprocess

    from keldra_cli import gene_models
    from keldra_cli.gene_models import GeneInputError, GeneModels

    monkeypatch.setattr(gene_models, "_one_thread", lambda: forked)
    annotator = GeneModels(gtf, "genes", (100, 10), 200).annotator()
    assert isinstance(annotator.child, subprocess.Popen) is not forked
    first, second = annotator.channel(), annotator.channel()
    annotator.ready(wait=True)
    annotator.submit(second, [("bed", b"chr2", 500, False, b"chr2\t0\t5\tx\n", None)])
    annotator.submit(first, [("bed", b"chr1", 10_000, False, b"chr1\t950\t960\tx\n", None)])
    assert annotator.answered(first, True) == [
        (b"chr1\t950\t960\tx\tG1\tone\tprotein_coding\t+\t-41\t-41\t-1140\tpromoter\n", False)]
    assert annotator.answered(second, True)[0][0].startswith(b"chr2\t0\t5\tx\tL\t")
    annotator.close()
    assert annotator.child.wait() == 0
    bad = gtf.with_name("bad.gtf")
    bad.write_text("chr1\tt\tgene\t1\tten\t.\t+\t.\tgene_id \"a\";\n")
    with pytest.raises(GeneInputError, match="line 1: start and end"):
        GeneModels(bad, "bad").annotator().ready(wait=True)


def test_ring_gene_in_two_lines_or_past_the_end(scan, write_fasta, tmp_path):  # noqa: F811
    """A gene across the origin as two lines of one ID, and one line past
    the length whose exons lie one at each end: both read as gA above."""
    fasta = ring_fasta(write_fasta)
    one = tmp_path / "one.gff3"
    one.write_text(RING_GFF3)
    split = tmp_path / "split.gff3"
    split.write_text(RING_GFF3.replace(
        "ring\t.\tgene\t951\t1030\t.\t+\t.\tID=gA;",
        "ring\t.\tgene\t951\t1000\t.\t+\t.\tID=gA;Name=al%3Bpha;biotype=protein_coding\n"
        "ring\t.\tgene\t1\t30\t.\t+\t.\tID=gA;"))
    exons = tmp_path / "exons.gff3"
    exons.write_text(RING_GFF3 + "ring\t.\tmRNA\t951\t1030\t.\t+\t.\tID=tA;Parent=gA\n"
                     "ring\t.\texon\t951\t1000\t.\t+\t.\tParent=tA\n"
                     "ring\t.\texon\t1\t30\t.\t+\t.\tParent=tA\n")
    options = ["--threshold", "500", "--promoter", "110,20", "--downstream", "150",
               "-f", "regions", "--circular-records", "ring", fasta]
    expected = scan("--genes", one, *options).stdout
    assert "\tgA\t" in expected
    assert scan("--genes", split, *options).stdout == expected
    # The two exons are one across the origin: no intron between them.
    assert scan("--genes", exons, *options).stdout == expected
