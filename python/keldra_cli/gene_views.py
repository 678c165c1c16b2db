"""The report's gene models: each top call's nearest gene and class, and
the transcripts its window view shows, as BED12 (exons as blocks, the
coding span as the thick part). Answered where the models are held (the
annotator's process, annotator.answer)."""

from __future__ import annotations

import numpy as np

from .annotate import CLASSES, NO_ANNOTATION, GeneIndex
from .genes import CDS, EXON

STRANDS = {1: "+", -1: "-", 0: "."}


def views_of(index: GeneIndex, views: list[tuple]) -> list[dict]:
    """Per view (name, length, circular, call start, call end, chrom, first,
    last): "call", the call's annotation (gene_id, gene_name, gene_strand,
    gene_distance, tss_distance, feature_class; no gene: only the class),
    and "bed", the BED12 rows (as `chrom`) of the transcripts over bases
    [first, last), clipped to them, each named by its gene's name (else
    id) and strand: "dnaA(+)"."""
    out = []
    for name, length, circular, start, end, chrom, first, last in views:
        answers = index.answer(name, length, circular, [start], [end])
        if answers is None:
            out.append({"call": {"feature_class": NO_ANNOTATION}, "bed": b""})
            continue
        call = {"feature_class": CLASSES[int(answers.klass[0])]}
        gene = int(answers.gene[0])
        if gene >= 0:
            ident, label, _ = index.genes.describe(gene)
            call.update(gene_id=ident, gene_name=label,
                        gene_strand=STRANDS[int(index.genes.gene_strand[gene])],
                        gene_distance=int(answers.distance[0]),
                        tss_distance=int(answers.tss[0]))
        out.append({"call": call, "bed": _transcripts(index, name, length, circular, chrom,
                                                      first, last)})
    return out


def _transcripts(index: GeneIndex, name: bytes, length: int, circular: bool, chrom: str,
                 first: int, last: int) -> bytes:
    genes = index.genes
    code = index.codes[name]
    lo, hi = np.searchsorted(genes.gene_seq, [code, code + 1])
    t_lo, t_hi = np.searchsorted(genes.tx_gene, [lo, hi])
    rows = []
    for shift in ((-length, 0, length) if circular else (0,)):
        start = genes.tx_start[t_lo:t_hi] + shift
        end = genes.tx_end[t_lo:t_hi] + shift
        for tx in (np.flatnonzero((start < last) & (end > first)) + t_lo).tolist():
            row = _bed12(index, tx, shift, chrom, first, last)
            if row:
                rows.append((int(genes.tx_start[tx]) + shift, row))
    rows.sort(key=lambda item: item[0])
    return b"".join(row for _, row in rows)


def _bed12(index: GeneIndex, tx: int, shift: int, chrom: str, first: int, last: int) -> bytes:
    """A transcript's BED12 row within [first, last): its exons (exon parts,
    else its CDS and UTRs, else its span) as blocks."""
    genes = index.genes
    a, b = np.searchsorted(genes.part_tx, [tx, tx + 1])
    kind = genes.part_kind[a:b]
    p_start, p_end = genes.part_start[a:b] + shift, genes.part_end[a:b] + shift
    use = kind == EXON if (kind == EXON).any() else np.ones(len(kind), bool)
    if len(kind) and use.any():
        exons = sorted(zip(p_start[use].tolist(), p_end[use].tolist()))
    else:
        exons = [(int(genes.tx_start[tx]) + shift, int(genes.tx_end[tx]) + shift)]
    blocks = []
    for s, e in exons:
        s, e = max(s, first), min(e, last)
        if s >= e:
            continue
        if blocks and s <= blocks[-1][1]:
            blocks[-1][1] = max(blocks[-1][1], e)
        else:
            blocks.append([s, e])
    if not blocks:
        return b""
    start, end = blocks[0][0], blocks[-1][1]
    coding = kind == CDS
    thick = (start, start)
    if coding.any():
        thick = (min(max(int(p_start[coding].min()), start), end),
                 max(min(int(p_end[coding].max()), end), start))
    gene = int(genes.tx_gene[tx])
    ident, label, _ = genes.describe(gene)
    strand = STRANDS[int(genes.gene_strand[gene])]
    # The strand in the label too: a view of a call is often all inside one
    # gene, where no arrow of the feature shows.
    shown = "".join("_" if c.isspace() else c for c in (label or ident or ".")) + f"({strand})"
    sizes = ",".join(str(e - s) for s, e in blocks)
    starts = ",".join(str(s - start) for s, _ in blocks)
    return (f"{chrom}\t{start}\t{end}\t{shown}\t0\t{strand}\t{thick[0]}\t{thick[1]}\t0\t"
            f"{len(blocks)}\t{sizes}\t{starts}\n").encode("utf-8", "backslashreplace")
