"""--genes with a GenBank or EMBL file: its genes, their strands and
coding spans as Biopython reads the same feature tables (real files of
Debian's any2fasta-examples and emboss-test), and a scan of a GenBank
file annotated with its own genes."""

import os
from pathlib import Path

import numpy as np
import pytest

from cli_support import scan  # noqa: F401

from keldra_cli.genes import CDS, read_genes

ANY2FASTA = Path(os.environ.get("KELDRA_FLATFILE_EXAMPLES", "/usr/share/doc/any2fasta/examples"))
EMBOSS = Path("/usr/share/EMBOSS/test")
FILES = [(ANY2FASTA / "test.gbk.gz", "genbank"), (EMBOSS / "genbank" / "gbpri1.seq", "genbank"),
         (EMBOSS / "genbank" / "gbbct1.seq", "genbank"), (EMBOSS / "embl" / "vrt.dat", "embl")]
RNA = {"mRNA", "tRNA", "rRNA", "ncRNA", "tmRNA", "misc_RNA", "precursor_RNA"}


def biopython_genes(path, form):
    """(record, start, end, strand) of each gene, per gene its coding span,
    and the genes that share their tag with others: each gene feature, with
    the CDS of its tag, else a CDS or RNA alone."""
    import gzip

    from Bio import SeqIO

    opener = gzip.open if path.suffix == ".gz" else open
    genes, coding, several = [], {}, set()
    with opener(path, "rt") as handle:
        for record in SeqIO.parse(handle, form):
            tagged = {}
            for feature in record.features:
                if feature.type not in RNA | {"gene", "CDS"}:
                    continue
                parts = [p for p in feature.location.parts if p.ref in (None, record.id)]
                if not parts:
                    continue
                span = (record.id, int(min(p.start for p in parts)),
                        int(max(p.end for p in parts)), feature.location.strand or 0)
                tag = (feature.qualifiers.get("locus_tag") or feature.qualifiers.get("gene")
                       or [None])[0]
                tagged.setdefault(tag, []).append((feature.type, span))
            for tag, items in tagged.items():
                gene = [span for kind, span in items if kind == "gene"]
                if tag is None or not gene:
                    for kind, span in items:
                        genes.append(span)
                        if kind == "CDS":
                            coding[span] = span[1:3]
                    continue
                genes += gene
                cds = [span for kind, span in items if kind == "CDS"]
                if cds and len(gene) == 1:  # of a tag of several genes, not compared
                    coding[gene[0]] = (min(s[1] for s in cds), max(s[2] for s in cds))
                elif cds:
                    several.update(gene)
    return genes, coding, several


@pytest.mark.parametrize("path, form", FILES, ids=[p.name for p, _ in FILES])
def test_genes_as_biopython_reads_them(path, form):
    if not path.is_file():
        pytest.skip(f"{path} is not installed (any2fasta-examples, emboss-test)")
    expected, coding, several = biopython_genes(path, form)
    genes = read_genes(str(path), "genes")
    names = [name.decode() for name in genes.seqids]
    got = [(names[s], int(a), int(b), int(t)) for s, a, b, t in
           zip(genes.gene_seq, genes.gene_start, genes.gene_end, genes.gene_strand)]
    assert sorted(got) == sorted(expected)
    # Each gene's coding span: its CDS parts, through its transcripts.
    cds = genes.part_kind == CDS
    gene_of = genes.tx_gene[genes.part_tx[cds]]
    spans = {}
    for gene, start, end in zip(gene_of.tolist(), genes.part_start[cds].tolist(),
                                genes.part_end[cds].tolist()):
        low, high = spans.get(gene, (start, end))
        spans[gene] = (min(low, start), max(high, end))
    assert {got[g]: span for g, span in spans.items() if got[g] not in several} == coding
    assert len(np.unique(genes.gene_key)) == len(genes.gene_key)  # every ID once


def test_a_genbank_file_annotates_its_own_calls(scan, tmp_path):  # noqa: F811
    path = ANY2FASTA / "test.gbk.gz"
    if not path.is_file():
        pytest.skip("any2fasta-examples not installed (or KELDRA_FLATFILE_EXAMPLES)")
    plain = scan(path, "--threshold", "500", "-f", "regions").stdout.splitlines()
    done = scan(path, "--threshold", "500", "-f", "regions", "--genes", path)
    rows = [line.split("\t") for line in done.stdout.splitlines()]
    assert [row[:8] for row in rows] == [line.split("\t") for line in plain]
    assert "warning" not in done.stderr  # every record named as the scan names it
    assert {row[15] for row in rows} <= {"promoter", "CDS_exon", "downstream", "intergenic"}
    assert sum(row[15] == "CDS_exon" for row in rows) > 50
