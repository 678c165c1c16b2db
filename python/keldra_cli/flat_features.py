"""GenBank and EMBL feature tables as gene models (--genes genome.gbk): a
flat file's genes, transcripts and parts written as GFF3 lines, which
genes.py then reads as it reads a GFF3 file.

Records are named as the scan names them (flatfile.py: VERSION's
accession.version, else the LOCUS name; EMBL's accession and SV), so the
models line up with the tracks of the same file. Features are tied by
their /locus_tag, else their /gene:
- `gene`: a gene (ID its tag), with its feature's span;
- `mRNA`, `tRNA`, `rRNA`, `ncRNA`, `tmRNA`, `misc_RNA`, `precursor_RNA`:
  a transcript of the gene of its tag, its segments its exons;
- `CDS`: the coding parts of the gene's mRNAs (of each, when the counts
  differ), else of the gene itself (NCBI's prokaryotic gene -> CDS);
- a CDS or an RNA without a gene: a gene of its own, as in GFF3.
Locations: a..b, a, complement(), join() and order(), partial ends (<a,
>b) as the bases given; a site between bases (a^b) and a segment of
another record (ACC:a..b) are left out. A record's length comes from its
LOCUS or ID line, so that a feature across a ring's origin (join(4000..4500,
1..200)) is read as one.
"""

from __future__ import annotations

import re

from .flatfile import _embl_name, _length, _topology

RNA_KEYS = {b"mRNA", b"tRNA", b"rRNA", b"ncRNA", b"tmRNA", b"misc_RNA", b"precursor_RNA"}
WANTED = RNA_KEYS | {b"gene", b"CDS"}
_SEGMENT = re.compile(rb"^(\d+)(?:\.\.(\d+))?$")


class FeatureError(ValueError):
    """A feature table that cannot be read; one line (genes.py words it)."""


def _escape(value: bytes) -> bytes:
    for old, new in ((b"%", b"%25"), (b";", b"%3B"), (b"=", b"%3D"), (b"&", b"%26"),
                     (b",", b"%2C"), (b"\t", b"%09")):
        value = value.replace(old, new)
    return value


def location(text: bytes) -> tuple[list[tuple[int, int]], bytes]:
    """The segments (0-based, half-open, in the order given) and the strand
    of a location."""
    strand = b"-" if b"complement(" in text else b"+"
    for word in (b"complement(", b"join(", b"order(", b")"):
        text = text.replace(word, b" " if word != b")" else b"")
    segments = []
    for piece in text.replace(b",", b" ").split():
        if b":" in piece or b"^" in piece:
            continue
        found = _SEGMENT.match(piece.replace(b"<", b"").replace(b">", b""))
        if found is None:
            raise FeatureError(f"location {text.decode('latin-1').strip()!r} is not one of "
                               "a..b, complement(), join() or order()")
        first = int(found[1])
        last = int(found[2]) if found[2] else first
        segments.append((min(first, last) - 1, max(first, last)))
    if strand == b"-":
        segments.reverse()
    return segments, strand


def _features(lines, start: int):
    """(key, location, qualifiers, line number) of a feature table's
    lines from `start`, up to the end of its section."""
    feature = None
    qualifier = None
    for number in range(start, len(lines)):
        line = lines[number]
        if line.startswith(b"FT"):
            line = line[2:].rjust(len(line))  # EMBL's FT as GenBank's indent
        elif not line.startswith(b" "):
            break
        key = line[5:21].strip()
        value = line[21:].rstrip()
        if key:
            if feature is not None:
                yield feature
            feature = [key, value, {}, number + 1]
            qualifier = None
        elif feature is None:
            continue
        elif value.startswith(b"/"):
            name, _, said = value[1:].partition(b"=")
            qualifier = name
            feature[2][name] = said.strip(b'"')
        elif qualifier is None:
            feature[1] += value.strip()
        elif qualifier in (b"locus_tag", b"gene"):
            feature[2][qualifier] += value.strip().strip(b'"')
    if feature is not None:
        yield feature


def _records(text: bytes, embl: bool):
    """(name, length, circular, features) per record of the file."""
    lines = text.split(b"\n")
    number = 0
    while number < len(lines):
        line = lines[number]
        if not line.strip() or line.startswith(b"//"):
            number += 1
            continue
        words = line.split()
        if embl:
            fields = [field.strip() for field in line[2:].split(b";")]
            words = line[2:].replace(b";", b" ").split()
            name = _embl_name(fields) or (words[0] if words else b"")
            versioned = _embl_name(fields) is not None
        else:
            name = words[1] if len(words) > 1 else b""
        length, circular = _length(words, (b"BP",)), bool(_topology(words[2:] if not embl
                                                                    else words))
        features = []
        number += 1
        while number < len(lines) and not lines[number].startswith(b"//"):
            line = lines[number]
            if not embl and line.startswith(b"VERSION") and line.split()[1:2]:
                name = line.split()[1]
            elif embl and line.startswith(b"SV ") and not versioned and line.split()[1:2]:
                name = line.split()[1]
            if line.startswith(b"FEATURES") or (embl and line.startswith(b"FT")):
                features = list(_features(lines, number if embl else number + 1))
                while number + 1 < len(lines) and (lines[number + 1].startswith((b" ", b"FT"))):
                    number += 1
            if line.startswith((b"ORIGIN", b"SQ")):  # the sequence, to its '//' line
                while number + 1 < len(lines) and not lines[number + 1].startswith(b"//"):
                    number += 1
            number += 1
        yield name, length, circular, features


def gff3_lines(text: bytes, embl: bool, label: str) -> list[bytes]:
    """The GFF3 lines of the genes of a GenBank (or EMBL) file's text."""
    out = [b"##gff-version 3"]
    ids = _Ids()
    for name, length, circular, features in _records(text, embl):
        seqid = _escape(name)
        if length:
            out.append(b"##sequence-region %s 1 %d" % (seqid, length))
        tagged: dict[bytes, dict[bytes, list]] = {}
        loose = []
        for key, where, qualifiers, line in features:
            if key not in WANTED:
                continue
            try:
                segments, strand = location(where)
            except FeatureError as error:
                raise FeatureError(f"{label}: line {line}: {error}") from None
            if not segments:
                continue
            tag = qualifiers.get(b"locus_tag") or qualifiers.get(b"gene")
            item = (key, segments, strand, qualifiers)
            if tag:
                tagged.setdefault(tag, {}).setdefault(key, []).append(item)
            else:
                loose.append(item)
        for tag, kinds in tagged.items():
            for locus in _loci(kinds):
                _locus(out, seqid, _escape(tag), locus, ids)
        for key, segments, strand, qualifiers in loose:
            _lines(out, seqid, key, segments, strand, b"ID=" + ids.new(b"feature"), qualifiers)
    return out


class _Ids:
    """IDs unique in the file: a tag as it is, then with a number."""

    def __init__(self):
        self.used: set[bytes] = set()

    def new(self, tag: bytes) -> bytes:
        ident, number = tag, 1
        while ident in self.used:
            number += 1
            ident = b"%s_%d" % (tag, number)
        self.used.add(ident)
        return ident


def _loci(kinds: dict) -> list[dict]:
    """The features of one tag by gene: each gene feature with the others
    that overlap it most (a tag such as a tRNA's /gene may name several
    genes of a record); without a gene feature, all in one."""
    genes = kinds.get(b"gene", [])
    if len(genes) < 2:
        return [kinds]
    loci = [{b"gene": [gene]} for gene in genes]

    for key, items in kinds.items():
        if key == b"gene":
            continue
        for item in items:
            low, high = min(s for s, _ in item[1]), max(e for _, e in item[1])
            best = max(range(len(genes)), key=lambda g: min(high, max(
                e for _, e in genes[g][1])) - max(low, min(s for s, _ in genes[g][1])))
            loci[best].setdefault(key, []).append(item)
    return loci


def _locus(out, seqid: bytes, tag: bytes, kinds: dict, ids: _Ids) -> None:
    """The GFF3 lines of one locus's features."""
    genes = kinds.get(b"gene", [])
    cds = kinds.get(b"CDS", [])
    rnas = [item for key in sorted(RNA_KEYS) for item in kinds.get(key, [])]
    biotype = b"protein_coding" if cds else (rnas[0][0] if rnas else b"")
    if not genes:  # each of its features a gene of its own, as GFF3 has them
        for key, segments, strand, qualifiers in cds + rnas:
            _lines(out, seqid, key, segments, strand, b"ID=" + ids.new(tag), qualifiers)
        return
    key, segments, strand, qualifiers = genes[0]
    gene = ids.new(tag)
    attributes = b"ID=%s" % gene + (b";gene_biotype=" + biotype if biotype else b"")
    _lines(out, seqid, b"gene", segments, strand, attributes, qualifiers)
    parents = []
    for key, segments, strand, qualifiers in rnas:
        ident = ids.new(gene + b".t")
        parents.append((key, ident))
        _lines(out, seqid, key, segments, strand, b"ID=%s;Parent=%s" % (ident, gene),
               qualifiers)
        for first, last in segments:
            out.append(b"%s\tkeldra\texon\t%d\t%d\t.\t%s\t.\tParent=%s"
                       % (seqid, first + 1, last, strand, ident))
    mrnas = [ident for key, ident in parents if key == b"mRNA"]
    for at, (key, segments, strand, qualifiers) in enumerate(cds):
        if len(mrnas) == len(cds):
            owner = mrnas[at]
        else:
            owner = b",".join(mrnas) if mrnas else gene
        for first, last in segments:
            out.append(b"%s\tkeldra\tCDS\t%d\t%d\t.\t%s\t0\tParent=%s"
                       % (seqid, first + 1, last, strand, owner))


def _lines(out, seqid: bytes, key: bytes, segments, strand: bytes, attributes: bytes,
           qualifiers: dict) -> None:
    """A feature as GFF3 lines: one per segment, sharing its ID (so that one
    across a ring's origin is read as one feature)."""
    name = qualifiers.get(b"gene") or qualifiers.get(b"locus_tag")
    if name:
        attributes += b";Name=" + _escape(name)
    if b"pseudo" in qualifiers:
        attributes += b";pseudo=true"
    for first, last in segments:
        out.append(b"%s\tkeldra\t%s\t%d\t%d\t.\t%s\t.\t%s"
                   % (seqid, key, first + 1, last, strand, attributes))
