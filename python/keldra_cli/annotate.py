"""Merged calls in terms of gene models (genes.py): per call the nearest
gene, the distances to it and to its nearest TSS and TES, and one feature
class; the calls of all linear records at once, with NumPy.

Distances are those of `bedtools closest -D b`: 0 when the call and the
gene (or the TSS or TES base) share a base, else the bases between them
plus one, negative when the call lies upstream of it (before it on a gene
of strand "+"; after it on "-"). For a gene of strand "." bedtools takes
the reference's direction, negative when the call lies after it; so here.
Of genes equally near, the one the call lies upstream of (a negative
distance) is taken, then the one that starts first, then the first in the
file: what `-t first` takes (found by trying bedtools 2.30). The same for
a gene's TSSs and TESs.

The feature class is the first of CLASSES that the call overlaps, by any
base, among all transcripts of the record:
promoter (UP bases upstream of a TSS to DOWN bases downstream of it, the
TSS base counting as downstream), 5' UTR, CDS or exon (a coding
transcript's exons within its coding span; every exon of a transcript
without CDS), intron (between a transcript's exons), 3' UTR, downstream
(within `downstream` bases past a transcript's end), else intergenic. A
coding transcript's UTRs are its exons outside its coding span.

On a circular record genes, TSSs and classes are seen one record length
before and after as well, so distances run across the origin the shorter
way.
"""

from __future__ import annotations

import numpy as np

from .genes import CDS, EXON, Genes

CLASSES = ("promoter", "five_prime_UTR", "CDS_exon", "intron", "three_prime_UTR",
           "downstream", "intergenic")
NO_ANNOTATION = "no_annotation"
PROMOTER, UTR5_CLASS, EXON_CLASS, INTRON, UTR3_CLASS, DOWNSTREAM, INTERGENIC = range(7)
# Keys of positions: per record in linear tracks (records up to 2**36
# bases), per gene for TSS and TES (positions, shifted a ring's length
# either way, stay within _ROOM).
_SPAN = 1 << 36
_ROOM = 1 << 38
_OFFSET = 1 << 36


class Answers:
    """Per call: gene (index into the GeneIndex's genes, -1: none on the
    record), distance, tss and tes (meaningless where gene is -1) and
    klass (an index into CLASSES)."""

    __slots__ = ("gene", "distance", "tss", "tes", "klass")

    def __init__(self, gene, distance, tss, tes, klass):
        self.gene, self.distance, self.tss, self.tes, self.klass = gene, distance, tss, tes, klass


def _merge(group: np.ndarray, start: np.ndarray, end: np.ndarray):
    """Intervals sorted by (group, start) and joined where they overlap or
    touch within a group (a record, a transcript)."""
    order = np.lexsort((start, group))
    group, start, end = group[order], start[order], end[order]
    if not len(group):
        return group, start, end
    new = np.ones(len(group), bool)
    new[1:] = group[1:] != group[:-1]
    # A running maximum of the ends that starts again in each group: the
    # groups' ends lifted apart by more than their range.
    rank = np.cumsum(new) - 1
    low = int(end.min())
    room = int(end.max()) - low + 1
    if (int(rank[-1]) + 1) * room >= 1 << 62:
        raise OverflowError("too many groups of too long intervals to merge")
    lift = rank * room - low
    reach = np.maximum.accumulate(end + lift) - lift
    new[1:] |= start[1:] > reach[:-1]
    first = np.flatnonzero(new)
    last = np.r_[first[1:], len(group)] - 1
    return group[first], start[first], reach[last]


class GeneIndex:
    """The arrays that answer for calls, per record name."""

    def __init__(self, genes: Genes, promoter: tuple[int, int] = (1000, 100),
                 downstream: int = 1000):
        self.genes = genes
        self.codes = {name: code for code, name in enumerate(genes.seqids)}
        self.promoter = promoter
        self.downstream = downstream
        up, down = promoter
        strand = genes.gene_strand
        tx_minus = strand[genes.tx_gene] == -1
        tx_seq = genes.gene_seq[genes.tx_gene]
        tss = np.where(tx_minus, genes.tx_end - 1, genes.tx_start)
        tes = np.where(tx_minus, genes.tx_start, genes.tx_end - 1)
        self.tss = self._points(genes.tx_gene, tss)
        self.tes = self._points(genes.tx_gene, tes)
        self.classes = self._classes(genes, tx_seq, tx_minus, tss, tes, up, down, downstream)
        self._linear: Track | None = None
        self._rings: dict[tuple[int, int], Track] = {}
        self.linear()  # made now, before any call waits for it
        self._text: dict[str, list] = {}

    @staticmethod
    def _points(gene: np.ndarray, position: np.ndarray):
        order = np.lexsort((position, gene))
        return gene[order], position[order]

    def _classes(self, genes: Genes, tx_seq, tx_minus, tss, tes, up, down, downstream):
        """Per class (seq, start, end), merged."""
        n_tx = len(genes.tx_gene)
        part_tx, kind = genes.part_tx, genes.part_kind
        # Exons: exon parts; a transcript without them has its CDS and UTRs,
        # one with no parts at all its span.
        has_exon = np.zeros(n_tx, bool)
        has_exon[part_tx[kind == EXON]] = True
        has_part = np.zeros(n_tx, bool)
        has_part[part_tx] = True
        use = np.where(has_exon[part_tx], kind == EXON, True)
        bare = np.flatnonzero(~has_part)
        ex_tx = np.r_[part_tx[use], bare]
        ex_start = np.r_[genes.part_start[use], genes.tx_start[bare]]
        ex_end = np.r_[genes.part_end[use], genes.tx_end[bare]]
        # Each transcript's exons merged: keys apart per transcript.
        m_tx, m_start, m_end = _merge(ex_tx, ex_start, ex_end)
        # Coding spans.
        cds = kind == CDS
        lo = np.full(n_tx, np.iinfo(np.int64).max)
        hi = np.full(n_tx, np.iinfo(np.int64).min)
        np.minimum.at(lo, part_tx[cds], genes.part_start[cds])
        np.maximum.at(hi, part_tx[cds], genes.part_end[cds])
        coding = lo < hi
        t_lo, t_hi, t_coding, t_minus = lo[m_tx], hi[m_tx], coding[m_tx], tx_minus[m_tx]
        seq = tx_seq[m_tx]
        left_end = np.minimum(m_end, t_lo)
        right_start = np.maximum(m_start, t_hi)
        mid_start = np.where(t_coding, np.maximum(m_start, t_lo), m_start)
        mid_end = np.where(t_coding, np.minimum(m_end, t_hi), m_end)
        has_left = t_coding & (m_start < left_end)
        has_right = t_coding & (right_start < m_end)
        has_mid = mid_start < mid_end
        pieces: dict[int, list] = {c: [] for c in range(INTERGENIC)}
        pieces[EXON_CLASS].append((seq[has_mid], mid_start[has_mid], mid_end[has_mid]))
        for chosen, start, end in ((has_left, m_start, left_end), (has_right, right_start, m_end)):
            left = chosen is has_left
            five = chosen & (t_minus != left)  # left of the CDS on "+" is 5'
            three = chosen & (t_minus == left)
            pieces[UTR5_CLASS].append((seq[five], start[five], end[five]))
            pieces[UTR3_CLASS].append((seq[three], start[three], end[three]))
        # Introns: between one transcript's merged exons.
        inner = np.flatnonzero(m_tx[1:] == m_tx[:-1])
        pieces[INTRON].append((seq[inner], m_end[inner], m_start[inner + 1]))
        pieces[PROMOTER].append((tx_seq, np.where(tx_minus, tss - down + 1, tss - up),
                                 np.where(tx_minus, tss + up + 1, tss + down)))
        pieces[DOWNSTREAM].append((tx_seq, np.where(tx_minus, tes - downstream, tes + 1),
                                   np.where(tx_minus, tes, tes + 1 + downstream)))
        merged = []
        for klass in range(INTERGENIC):
            parts = pieces[klass]
            seq_all = np.concatenate([p[0] for p in parts])
            start_all = np.concatenate([p[1] for p in parts])
            end_all = np.concatenate([p[2] for p in parts])
            keep = start_all < end_all
            merged.append(_merge(seq_all[keep], start_all[keep], end_all[keep]))
        return merged

    def answer(self, name: bytes, length: int, circular: bool, start, end) -> Answers | None:
        """The answers for calls [start, end) of one record, None when the
        annotation does not name it."""
        code = self.codes.get(name)
        if code is None:
            return None
        start, end = np.asarray(start, np.int64), np.asarray(end, np.int64)
        seq = np.full(len(start), code, np.int64)
        if circular:
            return self.ring(code, length).answer(start, end, seq, start, end)
        return self.linear().answer(seq * _SPAN + start, seq * _SPAN + end, seq, start, end)

    def linear(self) -> Track:
        if self._linear is None:
            self._linear = Track.linear(self)
        return self._linear

    def ring(self, code: int, length: int) -> Track:
        track = self._rings.get((code, length))
        if track is None:
            track = self._rings[code, length] = Track.ring(self, code, length)
        return track

    def gene_text(self, form: str) -> "GeneTexts":
        """Per gene, its columns (BED: id, name, biotype, strand, tab-separated)
        or attributes (GFF3), as bytes, made when first asked for."""
        text = self._text.get(form)
        if text is None:
            text = self._text[form] = GeneTexts(self.genes, form)
        return text


class GeneTexts(dict):
    """Gene index -> its text in one format, made on first use."""

    def __init__(self, genes: Genes, form: str):
        super().__init__()
        self.genes, self.form = genes, form

    def __missing__(self, gene: int) -> bytes:
        ident, name, biotype = self.genes.describe(gene)
        strand = {1: "+", -1: "-"}.get(int(self.genes.gene_strand[gene]), ".")
        if self.form == "bed":
            text = f"{ident or '.'}\t{name or '.'}\t{biotype or '.'}\t{strand}".encode()
        else:
            text = ";".join(f"{key}={gff3_escape(value)}" for key, value in
                            (("gene_id", ident), ("gene_name", name), ("gene_biotype", biotype),
                             ("gene_strand", strand)) if value).encode()
        self[gene] = text
        return text


class Track:
    """Genes sorted by start, their TSS and TES positions and the class
    intervals, searched for calls: all linear records at once, their
    coordinates keyed by record (code * _SPAN + position); or one circular
    record, its genes, points and classes also one length before and after
    the record."""

    def __init__(self, strand, seq, start, end, gene, tss, tes, classes):
        self.strand = strand  # by gene
        self.seq, self.start, self.end, self.gene = seq, start, end, gene
        self.reach = np.maximum.accumulate(end) if len(end) else end
        # bedtools' choice among genes equally near: the one the call lies
        # upstream of, then the first. Before a call: the genes that end
        # where the nearest ends, those of "-" or "." first.
        plus = strand[gene] == 1
        self.by_end = np.lexsort((np.arange(len(end)), plus, end))
        self.sorted_end = end[self.by_end]
        # After a call: among the genes that start where the nearest starts,
        # the first of "+": the next "+" gene from each position on.
        following = np.where(plus, np.arange(len(end)), len(end))
        self.next_plus = np.minimum.accumulate(following[::-1])[::-1] if len(end) else following
        self.tss, self.tes = tss, tes
        self.classes = classes

    @classmethod
    def linear(cls, index: "GeneIndex") -> "Track":
        genes = index.genes
        key = genes.gene_seq * _SPAN
        classes = []
        for seq, start, end in index.classes:
            start, end = np.maximum(start, 0), np.minimum(end, _SPAN)
            keep = start < end
            classes.append((seq[keep] * _SPAN + start[keep], seq[keep] * _SPAN + end[keep]))
        return cls(genes.gene_strand, genes.gene_seq, key + genes.gene_start,
                   key + genes.gene_end, np.arange(len(key)), _keys(index.tss, (0,)),
                   _keys(index.tes, (0,)), classes)

    @classmethod
    def ring(cls, index: "GeneIndex", code: int, length: int) -> "Track":
        genes = index.genes
        lo, hi = np.searchsorted(genes.gene_seq, [code, code + 1])
        shifts = (-length, 0, length)
        start = np.concatenate([genes.gene_start[lo:hi] + s for s in shifts])
        end = np.concatenate([genes.gene_end[lo:hi] + s for s in shifts])
        gene = np.tile(np.arange(lo, hi), 3)
        order = np.argsort(start, kind="stable")
        classes = []
        for seq, c_start, c_end in index.classes:
            a, b = np.searchsorted(seq, [code, code + 1])
            c_s = np.concatenate([c_start[a:b] + shift for shift in shifts])
            c_e = np.concatenate([c_end[a:b] + shift for shift in shifts])
            _, c_s, c_e = _merge(np.zeros(len(c_s), np.int64), c_s, c_e)
            classes.append((c_s, c_e))
        points = []
        for gene_of, position in (index.tss, index.tes):
            a, b = np.searchsorted(gene_of, [lo, hi])
            points.append(_keys((gene_of[a:b], position[a:b]), shifts))
        return cls(genes.gene_strand, genes.gene_seq, start[order], end[order], gene[order],
                   points[0], points[1], classes)

    def answer(self, key_start, key_end, seq, start, end) -> Answers:
        """The answers for calls at [start, end) of records `seq`, keyed as
        this track keys them ([key_start, key_end))."""
        n = len(start)
        klass = np.full(n, INTERGENIC, np.int8)
        for c in range(INTERGENIC - 1, -1, -1):  # the first class in order wins
            s, e = self.classes[c]
            if len(s):
                k = np.searchsorted(s, key_end, "left")
                hit = (k > 0) & (e[np.maximum(k - 1, 0)] > key_start)
                klass[hit] = c
        zeros = np.zeros(n, np.int64)
        if not len(self.start) or not n:
            return Answers(np.full(n, -1, np.int64), zeros, zeros, zeros, klass)
        g_start, reach, strand = self.start, self.reach, self.strand
        count = len(g_start)
        k = np.searchsorted(g_start, key_end, "left")  # genes [0, k) start before the call ends
        first_over = np.searchsorted(reach, key_start, "right")  # first ending after its start
        overlap = first_over < k
        # Before the call: every gene that ends where the nearest one ends.
        left_end = reach[np.maximum(k - 1, 0)]
        left = self.by_end[np.minimum(np.searchsorted(self.sorted_end, left_end, "left"),
                                      count - 1)]
        left_signed = np.where(strand[self.gene[left]] == 1, 1, -1) * (key_start - left_end + 1)
        # After it: the genes that start where the first after it starts.
        right = np.minimum(k, count - 1)
        run_end = np.searchsorted(g_start, g_start[right], "right")
        plus = self.next_plus[right]
        right = np.where(plus < run_end, plus, right)
        right_signed = np.where(strand[self.gene[right]] == 1, -1, 1) * (
            g_start[right] - key_end + 1)
        # Candidates on the call's own record only.
        has_left = (k > 0) & (self.seq[self.gene[left]] == seq)
        has_right = (k < count) & (self.seq[self.gene[right]] == seq)
        nearer_left = (np.abs(left_signed) < np.abs(right_signed)) | (
            (np.abs(left_signed) == np.abs(right_signed)) & (left_signed <= right_signed))
        use_left = has_left & (~has_right | nearer_left)
        chosen = np.where(overlap, first_over, np.where(use_left, left, right))
        gene = np.where(overlap | has_left | has_right, self.gene[chosen], -1)
        minus_like = strand[gene] != 1  # "-" and, as bedtools has it, "."
        distance = np.where(overlap, 0, np.where(use_left, left_signed, right_signed))
        tss = _distance(self.tss, gene, start, end, minus_like)
        tes = _distance(self.tes, gene, start, end, minus_like)
        return Answers(gene, distance, tss, tes, klass)


def _keys(points, shifts) -> np.ndarray:
    """Points as sorted keys gene * _ROOM + position + _OFFSET (a copy per shift)."""
    gene, position = points
    keys = np.concatenate([gene * _ROOM + position + shift + _OFFSET for shift in shifts])
    keys.sort()
    return keys


def _distance(keys, gene, start, end, minus_like):
    """Signed distance to the nearest of each call's gene's points."""
    run = gene * _ROOM
    base = run + _OFFSET
    lo = np.searchsorted(keys, base + start, "left")  # first point at or after the start
    group_start = np.searchsorted(keys, run, "left")
    group_end = np.searchsorted(keys, run + _ROOM, "left")
    at = np.minimum(lo, len(keys) - 1)
    right_pos = keys[at] - base
    has_right = lo < group_end
    inside = has_right & (right_pos < end)
    left_pos = keys[np.maximum(lo - 1, 0)] - base
    has_left = lo - 1 >= group_start
    left_distance = start - left_pos  # the point's base ends at left_pos + 1
    right_distance = right_pos - end + 1
    # Equally near: the point the call lies upstream of, as bedtools takes it.
    use_left = has_left & (~has_right | (left_distance < right_distance) | (
        (left_distance == right_distance) & minus_like))
    distance = np.where(inside, 0, np.where(use_left, left_distance, -right_distance))
    return np.where(minus_like, -distance, distance)


_GFF3_ESCAPES = {c: f"%{c:02X}" for c in b";=&,%\t\n\r"}
_GFF3_ESCAPES.update({c: f"%{c:02X}" for c in range(32) if c not in _GFF3_ESCAPES})
_GFF3_ESCAPES[127] = "%7F"


def gff3_escape(value: str) -> str:
    """An attribute value as GFF3 has it: ; = & , % and controls as %XX."""
    return value.translate(_GFF3_ESCAPES)


def columns(index: GeneIndex, answers: Answers | None, form: str) -> list[bytes]:
    """Calls' annotation: BED columns (tab-separated, after a tab) or GFF3
    attributes (after a ';'); `answers` None: the record has none."""
    if answers is None:
        return None
    names = [c.encode() for c in CLASSES]
    klass = [names[c] for c in answers.klass.tolist()]
    text = index.gene_text(form)
    out = []
    if form == "bed":
        for g, d, s, t, c in zip(answers.gene.tolist(), answers.distance.tolist(),
                                 answers.tss.tolist(), answers.tes.tolist(), klass):
            if g < 0:
                out.append(b"\t.\t.\t.\t.\t.\t.\t.\t" + c)
            else:
                out.append(b"\t%s\t%d\t%d\t%d\t%s" % (text[g], d, s, t, c))
    else:
        for g, d, s, t, c in zip(answers.gene.tolist(), answers.distance.tolist(),
                                 answers.tss.tolist(), answers.tes.tolist(), klass):
            if g < 0:
                out.append(b";feature_class=" + c)
            else:
                out.append(b";%s;gene_distance=%d;tss_distance=%d;tes_distance=%d;"
                           b"feature_class=%s" % (text[g], d, s, t, c))
    return out


def unnamed_columns(form: str, count: int) -> list[bytes]:
    if form == "bed":
        return [b"\t.\t.\t.\t.\t.\t.\t.\t" + NO_ANNOTATION.encode()] * count
    return [b";feature_class=" + NO_ANNOTATION.encode()] * count


def _coordinates(lines: list[bytes], form: str):
    """The calls' 0-based starts and ends, read back from their rows."""
    first = 1 if form == "bed" else 3
    starts, ends = [], []
    for line in lines:
        fields = line.split(b"\t", first + 2)
        starts.append(int(fields[first]))
        ends.append(int(fields[first + 1]))
    if form == "gff3":
        starts = [start - 1 for start in starts]
    return starts, ends


def annotate_rows(index: GeneIndex, chunks: list[tuple]) -> list[tuple[bytes, bool]]:
    """Rows of records' finished calls with their annotation. Each chunk:
    (form, name, length, circular, text, whole): join_calls' rows of one
    record in format `form`, and for a circular record's BED rows its calls
    as GFF3 rows (`whole`), since BED splits a call across the origin in
    two rows (its part from the origin first, the rest last), both
    annotated as the whole call. Answers (text, the record is not named);
    the linear records' calls are answered all at once."""
    work = []  # (chunk, lines, starts, ends, code, rows)
    for form, name, length, circular, text, whole in chunks:
        lines = text.split(b"\n")
        lines.pop()
        rows = None
        if whole is None:
            starts, ends = _coordinates(lines, form)
        else:
            calls = whole.split(b"\n")
            calls.pop()
            starts, ends = _coordinates(calls, "gff3")
            rows = list(range(len(starts)))
            if len(lines) > len(starts):
                rows.insert(0, len(starts) - 1)
        work.append((form, length, circular, lines, starts, ends, index.codes.get(name), rows))
    flat = [w for w in work if w[6] is not None and not w[2]]
    texts: dict[int, list] = {}
    if flat:
        seq = np.concatenate([np.full(len(w[4]), w[6], np.int64) for w in flat])
        start = np.fromiter((s for w in flat for s in w[4]), np.int64, len(seq))
        end = np.fromiter((e for w in flat for e in w[5]), np.int64, len(seq))
        together = index.linear().answer(seq * _SPAN + start, seq * _SPAN + end, seq, start, end)
        for form in {w[0] for w in flat}:
            every = columns(index, together, form)
            at = 0
            for w in flat:
                n = len(w[4])
                if w[0] == form:
                    texts[id(w)] = every[at:at + n]
                at += n
    out = []
    for w in work:
        form, length, circular, lines, starts, ends, code, rows = w
        if code is None:
            extra = unnamed_columns(form, len(starts))
        elif id(w) in texts:
            extra = texts[id(w)]
        else:  # a circular record
            start, end = np.array(starts, np.int64), np.array(ends, np.int64)
            extra = columns(index, index.ring(code, length).answer(
                start, end, np.full(len(start), code), start, end), form)
        if rows is not None:
            extra = [extra[row] for row in rows]
        out.append((b"".join(line + more + b"\n" for line, more in zip(lines, extra)),
                    code is None))
    return out
