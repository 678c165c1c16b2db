"""Gene models for `--genes`: a GFF3 or GTF file (plain or gzipped) read
into genes, their transcripts and the transcripts' parts, then indexed as
NumPy arrays for annotate.py; a GenBank or EMBL file's features are read
as GFF3 lines first (flat_features.py).

What counts as a gene:
- GFF3: a feature without Parent whose type is a gene (gene, pseudogene,
  ncRNA_gene, ...: a type ending in "gene"), an RNA or transcript (mRNA,
  tRNA, rRNA, tmRNA, ncRNA, transcript, ...) or a CDS. Bacterial
  annotations (Prokka, Bakta, NCBI's prokaryotic GFF3) often give a CDS,
  tRNA or rRNA with no gene above it: that feature is the gene and its own
  transcript. A gene's children that are not parts (exon, CDS, UTRs,
  start and stop codons) are its transcripts; a gene without such children
  is its own transcript, with the parts hung on it directly.
- GTF: every gene_id (its "gene" line, or else the span of its lines), its
  transcripts by transcript_id.
A transcript's exons are its exon parts, else its CDS and UTR parts, else
its whole span; its coding span runs over its CDS and codons.

Coordinates are kept 0-based and half-open. On a circular record a feature
that crosses the origin ends past the record's length, as GFF3 writes it.

gene_models.py opens the file for a scan and has it read, in a process of
its own for the command.
"""

from __future__ import annotations

import os
import zlib
from array import array

# How a part of a transcript counts.
EXON, CDS, UTR5, UTR3, UTR = range(5)
PART_TYPES = {
    b"exon": EXON, b"CDS": CDS, b"start_codon": CDS, b"stop_codon": CDS,
    b"five_prime_UTR": UTR5, b"five_prime_utr": UTR5, b"5UTR": UTR5,
    b"three_prime_UTR": UTR3, b"three_prime_utr": UTR3, b"3UTR": UTR3, b"UTR": UTR,
}
STRANDS = {b"+": 1, b"-": -1}
# Features that stand for a whole record, from 1 to its length.
LANDMARKS = {b"region", b"chromosome", b"contig", b"supercontig", b"plasmid"}
CHUNK = 1 << 24
# The attributes a gene's name and biotype are read from, in order.
NAME_KEYS = (b"Name", b"gene_name", b"gene", b"locus_tag")
BIOTYPE_KEYS = (b"biotype", b"gene_biotype", b"gene_type")


class GeneError(ValueError):
    """A gene-model file that cannot be used; one line. (Not the command's
    InputError: this module is also all that the annotator's process reads,
    and keeps its start-up short; gene_models.py turns it into one.)"""


def gene_type(kind: bytes) -> bool:
    """Whether a feature of type `kind` without a parent is a gene."""
    return (kind.endswith(b"gene") or kind.endswith(b"RNA") or kind.endswith(b"transcript")
            or kind == b"CDS")


def _describe(gff3: bool, key: bytes, attributes: bytes, kind: bytes) -> tuple[str, str, str]:
    if gff3:
        # The attributes split once (the first of a key counts), not looked
        # up key by key: a third of a bacterial annotation's reading.
        values: dict[bytes, bytes] = {}
        for item in attributes.split(b";"):
            name, equals, value = item.partition(b"=")
            if equals:
                values.setdefault(name, value.strip())
        name = _first(values, NAME_KEYS, dict.get)
        biotype = _first(values, BIOTYPE_KEYS, dict.get)
        if not biotype and not kind.endswith(b"gene"):
            biotype = "protein_coding" if kind == b"CDS" else kind.decode("utf-8", "replace")
    else:
        name = _first(attributes, (b"gene_name", b"Name", b"gene"), _attribute_gtf)
        biotype = _first(attributes, (b"gene_biotype", b"gene_type", b"biotype"), _attribute_gtf)
    ident = key.decode("utf-8", "replace") if key else ""
    return ident or name, name, biotype


class Genes:
    """Genes, transcripts and parts of one annotation, as arrays; genes in
    the order of (record, start, the file's order). seqids: the record
    names, by code. gene_*: per gene; its id, name and biotype from
    describe(), read from its attributes when asked (most genes of a large
    annotation are never reported). tx_gene: each transcript's gene; parts
    belong to transcripts."""

    seqids: list[bytes]
    gene_seq: "object"
    gene_start: "object"
    gene_end: "object"
    gene_strand: "object"
    gff3: bool
    gene_key: list
    gene_attributes: list
    gene_kind: list
    gene_described: list | None
    tx_gene: "object"
    tx_start: "object"
    tx_end: "object"
    part_tx: "object"
    part_kind: "object"
    part_start: "object"
    part_end: "object"

    def __init__(self, **fields):
        for name, value in fields.items():
            setattr(self, name, value)

    def describe(self, gene: int) -> tuple[str, str, str]:
        """(id, name, biotype) of a gene, "" where not given. A GFF3 gene
        that is an RNA or CDS feature has its type as biotype (a CDS:
        protein_coding); its id is its ID, else its name."""
        if self.gene_described is not None:
            return self.gene_described[gene]
        return _describe(self.gff3, self.gene_key[gene], self.gene_attributes[gene],
                         self.gene_kind[gene])

    @property
    def gene_id(self) -> list[str]:
        return [self.describe(g)[0] for g in range(len(self.gene_key))]

    @property
    def gene_name(self) -> list[str]:
        return [self.describe(g)[1] for g in range(len(self.gene_key))]

    @property
    def gene_biotype(self) -> list[str]:
        return [self.describe(g)[2] for g in range(len(self.gene_key))]


def _text_chunks(path: str, label: str):
    """The file's text in pieces ending at a line end; gzip told by its
    first bytes; a GFF3's ##FASTA section and what follows it left out."""
    try:
        raw = open(path, "rb")
    except OSError as error:
        raise GeneError(f"{label}: cannot read: {error.strerror or error}") from None
    with raw:
        head = raw.read(2)
        raw.seek(0)
        unpack = zlib.decompressobj(zlib.MAX_WBITS | 16) if head == b"\x1f\x8b" else None
        rest = b""
        while True:
            try:
                block = raw.read(CHUNK)
                if unpack is not None:
                    data = block
                    block = b""
                    while data:
                        block += unpack.decompress(data)
                        data = unpack.unused_data
                        if data:  # a further gzip member (BGZF)
                            unpack = zlib.decompressobj(zlib.MAX_WBITS | 16)
            except (OSError, zlib.error, EOFError) as error:
                raise GeneError(f"{label}: cannot read: {error}") from None
            text = rest + block
            if not block:
                if text:
                    yield text if text.endswith(b"\n") else text + b"\n"
                return
            cut = text.rfind(b"\n") + 1
            rest = text[cut:]
            text = text[:cut]
            fasta = text.find(b"##FASTA")
            if fasta >= 0 and (fasta == 0 or text[fasta - 1] == 10):
                yield text[:fasta]
                return
            yield text


def _attribute_gtf(attributes: bytes, key: bytes) -> bytes | None:
    """A GTF attribute's value (key "value";), None when absent."""
    at = attributes.find(key + b' "')
    while at > 0 and attributes[at - 1] not in b" ;\t":
        at = attributes.find(key + b' "', at + 1)
    if at < 0:
        return None
    at += len(key) + 2
    return attributes[at:attributes.find(b'"', at)]


def _attribute_gff3(attributes: bytes, key: bytes) -> bytes | None:
    """A GFF3 attribute's value (key=value;), unescaped; None when absent."""
    at = attributes.find(key + b"=")
    while at > 0 and attributes[at - 1] != 59:  # ';'
        at = attributes.find(key + b"=", at + 1)
    if at < 0:
        return None
    at += len(key) + 1
    end = attributes.find(b";", at)
    value = attributes[at:] if end < 0 else attributes[at:end]
    return value.strip()


def _unescape(value: bytes) -> bytes:
    """GFF3's %XX escapes decoded."""
    if b"%" not in value:
        return value
    pieces = value.split(b"%")
    out = bytearray(pieces[0])
    for piece in pieces[1:]:
        try:
            out += bytes.fromhex(piece[:2].decode("ascii")) + piece[2:]
        except ValueError:
            out += b"%" + piece
    return bytes(out)


def _first(attributes: bytes, keys, lookup) -> str:
    for key in keys:
        value = lookup(attributes, key)
        if value:
            return _unescape(value).decode("utf-8", "replace")
    return ""


def annotation_form(path: str, first_line: bytes | None) -> str:
    """"gff3" or "gtf": the version line, else the name, else the first
    feature's attributes."""
    name = os.path.basename(path).lower()
    if name.endswith(".gz"):
        name = name[:-3]
    if first_line is not None and first_line.startswith(b"##gff-version"):
        return "gtf" if first_line.split()[1:2] == [b"2"] and name.endswith(".gtf") else "gff3"
    if name.endswith(".gtf"):
        return "gtf"
    if name.endswith((".gff", ".gff3")):
        return "gff3"
    return ""


class _Table:
    """Feature lines as read: parts in arrays; GFF3's other features in a
    list; GTF's genes and transcripts by their ids, spans widened as their
    lines come."""

    def __init__(self):
        self.seqids: dict[bytes, int] = {}
        self.written: dict[bytes, int] = {}  # seqids as written (GFF3 escapes them)
        # Parts: (record, kind, start, end, owner key).
        self.p_seq, self.p_kind = array("i"), array("b")
        self.p_start, self.p_end, self.p_owner = array("q"), array("q"), array("q")
        self.owners: dict[bytes, int] = {}
        # GFF3: (record, start, end, strand, ID, parents, type, attributes).
        self.features: list[tuple] = []
        # GTF: gene_id -> [record, start, end, strand, from a gene line, attributes];
        # transcript_id -> [gene_id, start, end, from a transcript line].
        self.gtf_genes: dict[bytes, list] = {}
        self.gtf_tx: dict[bytes, list] = {}
        # Record lengths a GFF3 gives (##sequence-region, a landmark from 1).
        self.lengths: dict[bytes, int] = {}

    def seq(self, seqid: bytes) -> int:
        code = self.seqids.get(seqid)
        if code is None:
            code = self.seqids[seqid] = len(self.seqids)
        return code

    def owner(self, key: bytes) -> int:
        code = self.owners.get(key)
        if code is None:
            code = self.owners[key] = len(self.owners)
        return code


def read_genes(path: str, label: str, finish: bool = True) -> Genes:
    """The annotation at `path`, read and sorted; GeneError for a file that
    is not GFF3 or GTF, or holds no gene. `finish` false: what
    finish_genes() makes the Genes of, read without NumPy (picklable)."""
    table = _Table()
    form = ""
    line_no = 0
    named: set[bytes] = set()
    chunks = _text_chunks(path, label)
    for text in chunks:
        lines = text.split(b"\n")
        lines.pop()  # after the last line end
        if not form:
            first = next((line for line in lines if line.strip()), None)
            if first is None:
                continue
            if first.startswith((b"LOCUS", b"ID ")):  # GenBank, EMBL: their features
                form = "gff3"
                line_no = _read_lines(_flat_lines(text + b"".join(chunks), first, label), 0,
                                      table, True, label, named)
                break
            form = annotation_form(path, first)
            if not form:
                data = next((line for line in lines if line and line[:1] != b"#"), b"")
                columns = data.split(b"\t")
                if len(columns) != 9:
                    raise GeneError(f"{label}: not GFF3 or GTF (name it .gff3 or .gtf, "
                                    "or give a ##gff-version line)")
                attrs = columns[8].strip()
                form = "gtf" if attrs.split(b" ", 1)[0].find(b"=") < 0 and b'"' in attrs \
                    else "gff3"
        line_no = _read_lines(lines, line_no, table, form == "gff3", label, named)
    if not form:
        raise GeneError(f"{label}: empty file")
    for seqid in named:
        table.seq(seqid)
    parts = (_gff3_genes if form == "gff3" else _gtf_genes)(table, label)
    if finish:
        return finish_genes(*parts)
    # Handed to another process: the genes described here, and as flat
    # arrays, which pickle and load at once.
    build, table, owner_tx = parts[:3]
    build.described = [_describe(form == "gff3", row[4], row[5], row[6]) for row in build.genes]
    build.flat = [array("q", (row[i] for row in build.genes)) for i in range(4)]
    build.keys = [row[4] for row in build.genes]
    build.kinds = [row[6] for row in build.genes]
    build.genes = None
    build.tx = array("q", (value for row in build.tx for value in row))
    owners = array("q", bytes(8 * len(owner_tx)))
    for code, index in owner_tx.items():
        owners[code] = index
    table.features, table.owners, table.written = [], {}, {}
    table.gtf_genes, table.gtf_tx = {}, {}
    return build, table, owners, *parts[3:]


def _flat_lines(text: bytes, first: bytes, label: str) -> list[bytes]:
    """A GenBank or EMBL file's genes as GFF3 lines (flat_features.py)."""
    from .flat_features import FeatureError, gff3_lines

    try:
        return gff3_lines(text, first.startswith(b"ID "), label)
    except FeatureError as error:
        raise GeneError(str(error)) from None


def _read_lines(lines: list[bytes], line_no: int, table: _Table, gff3: bool, label: str,
                named: set[bytes]) -> int:
    parts = PART_TYPES
    written = table.written
    p_seq, p_kind, p_start, p_end, p_owner = (table.p_seq, table.p_kind, table.p_start,
                                              table.p_end, table.p_owner)
    features = table.features
    owners = table.owners
    genes, transcripts = table.gtf_genes, table.gtf_tx
    lookup = _attribute_gff3 if gff3 else _attribute_gtf
    for line in lines:
        line_no += 1
        if not line or line[0] == 35:  # '#'
            if gff3 and line.startswith(b"##sequence-region"):
                words = line.split()
                if len(words) > 1:
                    named.add(_unescape(words[1]))
                if len(words) > 3 and words[3].isdigit():
                    table.lengths[_unescape(words[1])] = int(words[3])
            continue
        columns = line.split(b"\t")
        if len(columns) != 9:
            if not line.strip():
                continue
            raise GeneError(f"{label}: line {line_no}: {len(columns)} tab-separated columns, "
                            "not the 9 of GFF3 or GTF")
        seqid, _, kind, start, end, _, strand, _, attributes = columns
        try:
            first, last = int(start), int(end)
        except ValueError:
            raise GeneError(f"{label}: line {line_no}: start and end must be whole numbers, "
                            f"not {start.decode('utf-8', 'replace')!r} and "
                            f"{end.decode('utf-8', 'replace')!r}") from None
        if first < 1 or last < first:
            raise GeneError(f"{label}: line {line_no}: start {first} and end {last} do not "
                            "make a feature (1 <= start <= end)")
        code = written.get(seqid)
        if code is None:
            code = written[seqid] = table.seq(_unescape(seqid) if gff3 else seqid)
        part = parts.get(kind)
        if gff3:
            parents = lookup(attributes, b"Parent")
            if part is not None and parents:
                for parent in parents.split(b","):
                    key = _unescape(parent)
                    owner = owners.get(key)
                    if owner is None:
                        owner = owners[key] = len(owners)
                    p_seq.append(code)
                    p_kind.append(part)
                    p_start.append(first - 1)
                    p_end.append(last)
                    p_owner.append(owner)
                continue
            ident = lookup(attributes, b"ID")
            features.append((code, first - 1, last, STRANDS.get(strand, 0),
                             _unescape(ident) if ident else None,
                             [_unescape(p) for p in parents.split(b",")] if parents else [],
                             kind, attributes))
        else:
            gene = lookup(attributes, b"gene_id")
            if gene is None:
                raise GeneError(f"{label}: line {line_no}: no gene_id (GTF lines name "
                                "their gene)")
            transcript = lookup(attributes, b"transcript_id") if kind != b"gene" else None
            strand_code = STRANDS.get(strand, 0)
            known = genes.get(gene)
            if kind == b"gene":
                if known is None or not known[4]:
                    genes[gene] = [code, first - 1, last, strand_code, True, attributes]
                continue
            if known is None:
                genes[gene] = [code, first - 1, last, strand_code, False, attributes]
            elif not known[4]:
                if first - 1 < known[1]:
                    known[1] = first - 1
                if last > known[2]:
                    known[2] = last
            if transcript:
                tx = transcripts.get(transcript)
                line = part is None and kind in (b"transcript", b"mRNA")
                if tx is None:
                    transcripts[transcript] = [gene, first - 1, last, line]
                elif line and not tx[3]:
                    tx[1], tx[2], tx[3] = first - 1, last, True
                elif not tx[3]:
                    if first - 1 < tx[1]:
                        tx[1] = first - 1
                    if last > tx[2]:
                        tx[2] = last
            if part is not None:
                key = b"t\0" + transcript if transcript else b"g\0" + gene
                owner = owners.get(key)
                if owner is None:
                    owner = owners[key] = len(owners)
                p_seq.append(code)
                p_kind.append(part)
                p_start.append(first - 1)
                p_end.append(last)
                p_owner.append(owner)
    return line_no


class _Builder:
    """Genes, transcripts and the owners of parts, in the file's order."""

    def __init__(self):
        self.genes: list[list] = []  # [seq, start, end, strand, key, attributes, type]
        self.described: list | None = None  # (id, name, biotype) per gene, when made
        self.tx: list[list] = []  # [gene, start, end]
        self.owner_tx: dict[int, int] = {}

    def gene(self, seq, start, end, strand, key, attributes, kind) -> int:
        self.genes.append([seq, start, end, strand, key, attributes, kind])
        return len(self.genes) - 1

    def transcript(self, gene: int, start: int, end: int) -> int:
        self.tx.append([gene, start, end])
        return len(self.tx) - 1


def _across_origin(feature: list, pieces: list[tuple[int, int]], length: int | None) -> None:
    """A feature of several lines that holds both ends of a record of
    `length` bases: the record is circular and the feature runs across its
    origin, from after its widest gap to past the length (GFF3's way)."""
    if length is None or len(pieces) < 2:
        return
    pieces.sort()
    if pieces[0][0] != 0 or max(end for _, end in pieces) != length:
        return
    reach, widest, cut = pieces[0][1], -1, None
    for at in range(1, len(pieces)):
        gap = pieces[at][0] - reach
        if gap > widest:
            widest, cut = gap, at
        reach = max(reach, pieces[at][1])
    if widest > 0:
        feature[1] = pieces[cut][0]
        feature[2] = max(end for _, end in pieces[:cut]) + length


def _gff3_genes(table: _Table, label: str) -> Genes:
    build = _Builder()
    # Features by ID; lines that share an ID are one feature.
    by_id: dict[bytes, list] = {}
    segments: dict[bytes, list] = {}  # the lines of IDs given more than once
    lengths = table.lengths
    names = {code: name for name, code in table.seqids.items()}
    anonymous = []
    for seq, start, end, strand, ident, parents, kind, attributes in table.features:
        if ident is None:
            anonymous.append([seq, start, end, strand, None, parents, kind, attributes])
            continue
        known = by_id.get(ident)
        if known is None:
            by_id[ident] = [seq, start, end, strand, ident, parents, kind, attributes]
            if not parents and start == 0 and kind in LANDMARKS:
                lengths.setdefault(names[seq], end)
        else:
            segments.setdefault(ident, [(known[1], known[2])]).append((start, end))
            known[1] = min(known[1], start)
            known[2] = max(known[2], end)
    for ident, pieces in segments.items():
        _across_origin(by_id[ident], pieces, lengths.get(names[by_id[ident][0]]))
    children: dict[bytes, list] = {}
    for feature in list(by_id.values()) + anonymous:
        parents = [p for p in feature[5] if p in by_id]
        feature[5] = parents
        if parents:
            for parent in parents:
                children.setdefault(parent, []).append(feature)
    tx_of_key: dict[bytes, int] = {}
    for feature in list(by_id.values()) + anonymous:
        seq, start, end, strand, ident, parents, kind, attributes = feature
        if parents:
            continue
        if not gene_type(kind) and kind not in PART_TYPES:
            continue
        gene = build.gene(seq, start, end, strand, ident, attributes, kind)
        transcripts = [child for child in children.get(ident, ()) if child[6] not in PART_TYPES]
        if transcripts:
            for child in transcripts:
                tx = build.transcript(gene, child[1], child[2])
                if child[4] is not None:
                    tx_of_key[child[4]] = tx
        else:
            tx = build.transcript(gene, start, end)
            if ident is not None:
                tx_of_key[ident] = tx
            if kind in PART_TYPES:  # a CDS as its own gene: its own part
                table.p_seq.append(seq)
                table.p_kind.append(PART_TYPES[kind])
                table.p_start.append(start)
                table.p_end.append(end)
                table.p_owner.append(table.owner(ident if ident else b"\0%d" % gene))
                tx_of_key.setdefault(ident if ident else b"\0%d" % gene, tx)
    owner_tx = {code: tx_of_key.get(key, -1) for key, code in table.owners.items()}
    return build, table, owner_tx, label, True


def _gtf_genes(table: _Table, label: str) -> Genes:
    build = _Builder()
    genes, transcripts = table.gtf_genes, table.gtf_tx
    gene_index = {}
    for gene, (seq, start, end, strand, _, attributes) in genes.items():
        gene_index[gene] = build.gene(seq, start, end, strand, gene, attributes or b"", b"gene")
    tx_of_key: dict[bytes, int] = {}
    with_tx = set()
    for transcript, (gene, start, end, _) in transcripts.items():
        tx_of_key[b"t\0" + transcript] = build.transcript(gene_index[gene], start, end)
        with_tx.add(gene)
    for gene, index in gene_index.items():
        if gene not in with_tx:
            _, start, end = build.genes[index][:3]
            tx_of_key[b"g\0" + gene] = build.transcript(index, start, end)
    owner_tx = {code: tx_of_key.get(key, -1) for key, code in table.owners.items()}
    return build, table, owner_tx, label, False


def finish_genes(build: _Builder, table: _Table, owner_tx, label: str, gff3: bool) -> Genes:
    """The Genes of what read_genes(finish=False) read, as NumPy arrays.
    owner_tx: each part owner's transcript (-1: none), by owner code."""
    import numpy as np

    if build.genes is not None:  # as read here
        build.flat = [np.array([g[i] for g in build.genes], np.int64) for i in range(4)]
        build.keys = [g[4] for g in build.genes]
        build.kinds = [g[6] for g in build.genes]
        attributes = [g[5] for g in build.genes]
        tx = np.array(build.tx, np.int64).reshape(-1, 3)
    else:  # as another process handed it over
        build.flat = [np.frombuffer(column, np.int64) for column in build.flat]
        attributes = [b""] * len(build.keys)
        tx = np.frombuffer(build.tx, np.int64).reshape(-1, 3)
    if not build.keys:
        raise GeneError(f"{label}: no genes (no gene, transcript, CDS or RNA feature)")
    seq, start, end = build.flat[:3]
    strand = build.flat[3].astype(np.int8)
    order = np.lexsort((np.arange(len(seq)), start, seq))
    rank = np.empty_like(order)
    rank[order] = np.arange(len(order))
    tx_gene = rank[tx[:, 0]]
    tx_order = np.lexsort((tx[:, 1], tx_gene))
    tx_rank = np.empty_like(tx_order)
    tx_rank[tx_order] = np.arange(len(tx_order))
    if isinstance(owner_tx, dict):
        owners = np.full(max(len(owner_tx), 1), -1, np.int64)
        for code, index in owner_tx.items():
            owners[code] = index
    else:
        owners = np.frombuffer(owner_tx, np.int64) if len(owner_tx) else np.full(1, -1)
    p_owner = np.frombuffer(table.p_owner, np.int64)
    p_tx = owners[p_owner] if len(p_owner) else np.empty(0, np.int64)
    keep = p_tx >= 0
    p_tx = tx_rank[p_tx[keep]]
    p_kind = np.frombuffer(table.p_kind, np.int8)[keep]
    p_start = np.frombuffer(table.p_start, np.int64)[keep]
    p_end = np.frombuffer(table.p_end, np.int64)[keep]
    if table.lengths:
        # A transcript across a ring's origin: its parts from the origin on
        # count past the record's length, as the transcript's end does.
        length = np.zeros(len(table.seqids), np.int64)
        for name, bases in table.lengths.items():
            if name in table.seqids:
                length[table.seqids[name]] = bases
        tx_start, tx_end = tx[tx_order, 1], tx[tx_order, 2]
        reach = length[seq[order][tx_gene[tx_order]]][p_tx]
        before = (reach > 0) & (tx_end[p_tx] > reach) & (p_end <= tx_start[p_tx])
        p_start = p_start + before * reach
        p_end = p_end + before * reach
    p_order = np.lexsort((p_start, p_tx))
    ranked = order.tolist()
    seqids = [name for name, _ in sorted(table.seqids.items(), key=lambda item: item[1])]
    return Genes(
        seqids=seqids, gene_seq=seq[order], gene_start=start[order], gene_end=end[order],
        gene_strand=strand[order], gff3=gff3, gene_key=[build.keys[i] for i in ranked],
        gene_attributes=[attributes[i] for i in ranked],
        gene_kind=[build.kinds[i] for i in ranked],
        gene_described=None if build.described is None else [build.described[i]
                                                              for i in ranked],
        tx_gene=tx_gene[tx_order], tx_start=tx[tx_order, 1], tx_end=tx[tx_order, 2],
        part_tx=p_tx[p_order], part_kind=p_kind[p_order], part_start=p_start[p_order],
        part_end=p_end[p_order])


# Files smaller than this are read in a process forked for it while this
# one imports NumPy (45 ms or more, as long as such a file takes to read),
# when there are cores to spare; a larger one is read here, without
# handing its tables over.
FORK_BELOW = 32 << 20


def read_beside_numpy(path: str, label: str) -> Genes:
    import os
    import pickle

    try:
        small = os.path.getsize(path) < FORK_BELOW
    except OSError:
        small = False
    # On a few cores the scan has them all: a second reader would only add work.
    if not small or len(os.sched_getaffinity(0)) < 4:
        return read_genes(path, label)
    readable, writable = os.pipe()
    pid = os.fork()
    if pid == 0:  # the reader
        os.close(readable)
        try:
            result = read_genes(path, label, finish=False)
        except BaseException as error:  # noqa: BLE001 - handed over whole
            result = error if isinstance(error, (GeneError, MemoryError)) else GeneError(
                f"{label}: {type(error).__name__}: {error}")
        with os.fdopen(writable, "wb") as sink:
            pickle.dump(result, sink, pickle.HIGHEST_PROTOCOL)
        os._exit(0)
    os.close(writable)
    import numpy  # noqa: F401 - while the reader reads
    with os.fdopen(readable, "rb") as source:
        try:
            result = pickle.load(source)
        except EOFError:
            result = GeneError(f"{label}: its reader ended unexpectedly")
    os.waitpid(pid, 0)
    if isinstance(result, BaseException):
        raise result
    return finish_genes(*result)
