"""Genomes as they come: GenBank, EMBL and GFF3 with ##FASTA, read as FASTA is."""

import bz2
import gzip
import lzma
import os
import re
import subprocess
from pathlib import Path

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from cli_support import (bgzf_compress, example_sequence, fasta_text, keldra_command,  # noqa: F401
                         scan)

from keldra_cli import flatfile
from keldra_cli.fasta import InputError
from keldra_cli.inputs import read_records

PARAMS = ["--mindn", 2, "--maxdn", 6]
LAMBDA = example_sequence("lambda_virus.fa")
PLASMID = example_sequence("pKPHS4.fa")

# (name in the track, LOCUS name, topology word, sequence): an NCBI record
# named by its VERSION, a ring, and a Prokka record without VERSION or topology.
RECORDS = [
    ("NC_001416.1", "NC_001416", "linear", LAMBDA[:900]),
    ("CP003226.1", "KPHS4", "circular", PLASMID[:700]),
    ("BAC_00003", "BAC_00003", "", LAMBDA[900:1250]),
]
RINGS = "CP003226.1"


def genbank(records=RECORDS):
    """The records as NCBI lays a GenBank file out (ORIGIN numbered, bases in tens)."""
    lines = []
    for name, locus, topology, sequence in records:
        version = name if name != locus else ""
        lines += [f"LOCUS       {locus:<16}{len(sequence):>12} bp    DNA     {topology:<8} "
                  "BCT 01-JAN-2020",
                  "DEFINITION  A test record.",
                  f"ACCESSION   {version.split('.')[0]}",
                  f"VERSION     {version}",
                  "FEATURES             Location/Qualifiers",
                  f"     source          1..{len(sequence)}",
                  '                     /mol_type="genomic DNA"',
                  "ORIGIN"]
        for start in range(0, len(sequence), 60):
            chunk = sequence[start:start + 60].lower()
            lines.append(f"{start + 1:>9} " + " ".join(chunk[i:i + 10]
                                                       for i in range(0, len(chunk), 10)))
        lines.append("//")
    return "\n".join(lines) + "\n"


def embl(records=RECORDS):
    lines = []
    for name, _, topology, sequence in records:
        accession, _, version = name.partition(".")
        lines += [f"ID   {accession}; SV {version or 1}; {topology or 'linear'}; genomic DNA; "
                  f"STD; PRO; {len(sequence)} BP.",
                  "XX", f"AC   {accession};", "XX",
                  "FH   Key             Location/Qualifiers", "FH",
                  f"FT   source          1..{len(sequence)}", "XX",
                  f"SQ   Sequence {len(sequence)} BP;"]
        for start in range(0, len(sequence), 60):
            chunk = sequence[start:start + 60].lower()
            groups = " ".join(chunk[i:i + 10] for i in range(0, len(chunk), 10))
            lines.append(f"     {groups:<66}{min(start + 60, len(sequence)):>9}")
        lines.append("//")
    return "\n".join(lines) + "\n"


def embl_names(records=RECORDS):
    return [name if "." in name else name + ".1" for name, *_ in records]


def gff3(records=RECORDS):
    """Prokka's layout, with a region line marking the ring (Bakta's Is_circular)."""
    lines = ["##gff-version 3"]
    lines += [f"##sequence-region {name} 1 {len(sequence)}" for name, _, _, sequence in records]
    for name, _, topology, sequence in records:
        ring = ";Is_circular=true" if topology == "circular" else ""
        lines.append(f"{name}\ttest\tregion\t1\t{len(sequence)}\t.\t+\t.\tID={name}{ring}")
        lines.append(f"{name}\tProdigal:2.6\tCDS\t3\t62\t.\t+\t0\tID=x;product=hypothetical")
    lines.append("##FASTA")
    return "\n".join(lines) + "\n" + fasta_text([(name, s) for name, _, _, s in records])


FORMS = {"genbank": genbank, "embl": embl, "gff3": gff3}
COMPRESS = {"plain": lambda data: data, "gzip": gzip.compress, "bgzf": bgzf_compress,
            "xz": lzma.compress, "bzip2": bz2.compress,
            "crlf": lambda data: data.replace(b"\n", b"\r\n")}


def summary_topologies(stderr):
    return dict(re.findall(r"^keldra scan: (\S+): \d+ bases, (circular|linear)", stderr, re.M))


@pytest.mark.parametrize("form, packing, stdin", [
    ("genbank", "plain", False), ("genbank", "gzip", False), ("genbank", "bzip2", True),
    ("genbank", "crlf", False), ("embl", "plain", False), ("embl", "xz", False),
    ("gff3", "plain", False), ("gff3", "bgzf", False), ("gff3", "plain", True),
])
def test_each_form_gives_the_tracks_of_the_same_fasta(scan, tmp_path, form, packing, stdin):
    names = embl_names() if form == "embl" else [name for name, *_ in RECORDS]
    reference = tmp_path / "same.fa"
    reference.write_text(fasta_text([(n, r[3]) for n, r in zip(names, RECORDS)]))
    rings = [n for n, r in zip(names, RECORDS) if r[2] == "circular"]
    wanted = scan(reference, "--circular-records", ",".join(rings), *PARAMS, "-o",
                  tmp_path / "fasta.bed")
    data = COMPRESS[packing](FORMS[form]().encode())
    path = tmp_path / "genome.txt"  # the form is told by the content, not the name
    path.write_bytes(data)
    output = tmp_path / "flat.bed"
    if stdin:
        process = subprocess.run(keldra_command() + ["scan", "-", *map(str, PARAMS), "-o",
                                                     str(output)],
                                 input=data, capture_output=True, check=True)
        stderr = process.stderr.decode()
    else:
        stderr = scan(path, *PARAMS, "-o", output).stderr
    assert output.read_bytes() == (tmp_path / "fasta.bed").read_bytes()
    assert output.stat().st_size > 0
    assert summary_topologies(stderr) == summary_topologies(wanted.stderr)
    assert summary_topologies(stderr)[rings[0]] == "circular"


@pytest.mark.parametrize("options, circular", [
    ([], {"CP003226.1"}),
    (["--circular"], {"NC_001416.1", "CP003226.1", "BAC_00003"}),
    # A name given adds a ring; the rings the file marks stay rings.
    (["--circular-records", "BAC_00003"], {"CP003226.1", "BAC_00003"}),
    (["--circular-records", "CP003226.1,NC_001416.1"], {"CP003226.1", "NC_001416.1"}),
])
def test_topology_from_locus_and_options(scan, tmp_path, options, circular):
    path = tmp_path / "genome.gbk"
    path.write_text(genbank())
    process = scan(path, *PARAMS, *options, "-f", "tsv")
    shapes = summary_topologies(process.stderr)
    assert shapes == {name: "circular" if name in circular else "linear"
                      for name, *_ in RECORDS}
    assert "no record named" not in process.stderr
    # A ring has a start position per base, a linear record 2*maxdn - 1 fewer.
    rows = {}
    for line in process.stdout.splitlines()[1:]:
        rows[line.split("\t")[0]] = rows.get(line.split("\t")[0], 0) + 1
    for name, _, _, sequence in RECORDS:
        assert rows[name] == len(sequence) - (0 if name in circular else 11)


@pytest.mark.parametrize("text, name, circular", [
    # NCBI: the VERSION; Prokka: no VERSION, the LOCUS name.
    (genbank(RECORDS[:1]), b"NC_001416.1", False),
    (genbank(RECORDS[2:]), b"BAC_00003", None),
    ("LOCUS       pUC 20 bp ds-DNA circular SYN 01-JAN-2020\nVERSION\nORIGIN\n"
     "        1 acgtacgtac gtacgtacgt\n//\n", b"pUC", True),
    (embl(RECORDS[1:2]), b"CP003226.1", True),
    # An ID line of the old layout names no version: the SV line does.
    ("ID   ECLAC      standard; circular DNA; PRO; 20 BP.\nXX\nAC   J01636;\nSV   J01636.1\n"
     "SQ   Sequence 20 BP;\n     acgtacgtac gtacgtacgt        20\n//\n", b"J01636.1", True),
    ("\n\n##gff-version 3\n##FASTA\n>contig_1 len=4\nACGT\n", b"contig_1", None),
])
def test_record_names_and_topology(tmp_path, text, name, circular):
    path = tmp_path / "one"
    path.write_text(text)
    [record] = read_records(str(path))
    assert (record.name, record.circular) == (name, circular)


@pytest.mark.parametrize("size", [1, 2, 7, 64, 1000])
def test_records_cut_anywhere_between_blocks(size):
    text = (genbank() + "\n").encode()
    whole = list(flatfile.read_genbank(flatfile.Lines([text]), "x", strict=False))
    pieces = [text[i:i + size] for i in range(0, len(text), size)]
    assert list(flatfile.read_genbank(flatfile.Lines(pieces), "x", strict=False)) == whole
    assert [r.sequence.decode() for r in whole] == [r[3] for r in RECORDS]
    # A line number counted across the cuts.
    cut = text.replace(b"\n//\nLOCUS       KPHS4", b"\nLOCUS       KPHS4")
    line = cut[:cut.index(b"LOCUS       KPHS4")].count(b"\n") + 1
    with pytest.raises(InputError, match=f"line {line} starts another record"):
        list(flatfile.read_genbank(flatfile.Lines(
            [cut[i:i + size] for i in range(0, len(cut), size)]), "x", strict=False))


def outcome(read, text, size):
    """The records, or the message, of `text` read in blocks of `size`."""
    try:
        return list(read(flatfile.Lines([text[i:i + size] for i in range(0, len(text), size)]),
                         "x", strict=False))
    except InputError as error:
        return str(error)


@settings(max_examples=300, deadline=None)
@given(st.sampled_from(["genbank", "embl"]), st.data())
def test_damaged_flat_files_read_alike_in_any_blocks(form, data):
    # Cuts, insertions and a truncation anywhere: records or an InputError,
    # never another exception, and the same whatever the block size.
    text = bytearray(FORMS[form](RECORDS[:2]).encode())
    for _ in range(data.draw(st.integers(1, 4))):
        at = data.draw(st.integers(0, len(text)))
        if data.draw(st.booleans()):
            del text[at:at + data.draw(st.integers(1, 80))]
        else:
            text[at:at] = data.draw(st.binary(max_size=12) | st.sampled_from(
                [b"\n//\n", b"\nLOCUS       x\n", b"\nID   y\n", b"\nORIGIN\n", b"\nSQ   \n"]))
    read = flatfile.read_genbank if form == "genbank" else flatfile.read_embl
    whole = outcome(read, bytes(text), len(text) + 1)
    assert outcome(read, bytes(text), data.draw(st.integers(1, 50))) == whole


ONE = genbank(RECORDS[:1])
ORIGIN_AT = ONE.index("ORIGIN")


@pytest.mark.parametrize("text, message", [
    (ONE[:ORIGIN_AT + 200], "record 'NC_001416.1': truncated GenBank record: the file ends "
                            "before its '//' line"),
    (ONE[:ORIGIN_AT - 30], "record 'NC_001416.1': truncated GenBank record: the file ends "
                           "before its '//' line"),
    (ONE[:-3] + genbank(RECORDS[2:]), "record 'NC_001416.1': truncated GenBank record: line "
                                      f"{ONE.count(chr(10))} starts another record"),
    (ONE.replace(" 900 bp", " 960 bp"), "record 'NC_001416.1': its LOCUS line says 960 "
                                        "bases, its sequence has 900"),
    (ONE.replace("       61 " + LAMBDA[60:64].lower(), "       61 " + LAMBDA[60:63].lower() + "j"),
     "record 'NC_001416.1', position 64 (1-based): invalid character 'j' (byte 106)"),
    (ONE[:ORIGIN_AT] + "CONTIG      join(AB000001.1:1..900)\n//\n",
     "record 'NC_001416.1' has no sequence"),
    (ONE.replace(" bp ", " aa "), "record 'NC_001416' is a protein record"),
    (ONE + "Send to: file\n", f"line {ONE.count(chr(10)) + 1}: expected a LOCUS line"),
    ((ONE + "Send to: file\n").replace("\n", "\r\n"),
     f"line {ONE.count(chr(10)) + 1}: expected a LOCUS line"),
    (embl(RECORDS[:1])[:-3], "record 'NC_001416.1': truncated EMBL record: the file ends "
                             "before its '//' line"),
    (gff3().split("##FASTA")[0], "a GFF3 file without a ##FASTA section"),
    (gff3().split("##FASTA")[0] + "##FASTA\n", "no FASTA records found after its ##FASTA line"),
    (gzip.compress(ONE.encode())[:-30], "truncated gzip file"),
])
def test_damaged_inputs_are_one_line_errors(scan, tmp_path, text, message):
    path = tmp_path / "genome.gbk"
    path.write_bytes(text if isinstance(text, bytes) else text.encode())
    output = tmp_path / "out.bed"
    process = scan(path, *PARAMS, "-o", output, check=False)
    assert process.returncode == 1
    [line] = process.stderr.splitlines()
    assert line.startswith(f"keldra scan: error: {path}: {message}"), line
    assert not output.exists()


# Debian packages of example files, installed or unpacked (dpkg -x) under
# KELDRA_DEBIAN_ROOT: a FASTA converter's examples (an NCBI draft genome as
# GenBank, 75 records; a Prokka GFF3 with ##FASTA; two EMBL records) and
# EMBOSS's test data (GenBank and EMBL release files of the old layout).
DEBIAN = Path(os.environ.get("KELDRA_DEBIAN_ROOT", "/"))
EXAMPLES = DEBIAN / "usr/share/doc/any2fasta/examples"
EMBOSS = DEBIAN / "usr/share/EMBOSS/test"


def biopython_records(path, form):
    """(id, sequence with ambiguity codes as N, topology) as Biopython reads them."""
    SeqIO = pytest.importorskip("Bio.SeqIO")
    opener = gzip.open if path.suffix == ".gz" else open
    with opener(path, "rt") as handle:
        return [(r.id.encode(), re.sub(rb"[RYKMSWBDHVU]", b"N", bytes(r.seq).upper()),
                 r.annotations.get("topology") == "circular") for r in SeqIO.parse(handle, form)]


def our_records(path):
    return [(r.name, r.sequence, bool(r.circular)) for r in read_records(str(path))]


@pytest.mark.skipif(not (EXAMPLES / "test.gbk.gz").is_file(),
                    reason="any2fasta-examples not installed (or KELDRA_FLATFILE_EXAMPLES)")
def test_debian_example_genomes(scan, tmp_path):
    for name, form in (("test.gbk.gz", "genbank"), ("test.embl", "embl")):
        wanted = biopython_records(EXAMPLES / name, form)
        assert our_records(EXAMPLES / name) == wanted, name
        if form == "genbank":
            versions = {r[0].decode() for r in wanted}
    # Prokka's seqids are its FASTA names; their lengths are in ##sequence-region.
    with gzip.open(EXAMPLES / "test.gff.gz", "rt") as handle:
        regions = {f[1]: int(f[3]) for f in (line.split() for line in handle)
                   if f and f[0] == "##sequence-region"}
    records = {r.name.decode(): len(r.sequence)
               for r in read_records(str(EXAMPLES / "test.gff.gz"))}
    assert records == regions and len(records) == 226
    process = scan(EXAMPLES / "test.gbk.gz", "--threshold", 500, "-o", tmp_path / "draft.bed")
    assert "75 records, 4594734 bases" in process.stderr
    named = {line.split("\t")[0] for line in (tmp_path / "draft.bed").read_text().splitlines()}
    assert named and named <= versions


@pytest.mark.skipif(not (EMBOSS / "genbank/gbbct1.seq").is_file(),
                    reason="emboss-test not installed (or KELDRA_DEBIAN_ROOT)")
def test_debian_release_files():
    files = sorted(EMBOSS.glob("genbank/*.seq")) + sorted(EMBOSS.glob("embl/*.dat"))
    rings = 0
    for path in files:
        if path.name == "condiv.dat":  # CON records: names of pieces, no bases
            with pytest.raises(InputError, match="has no sequence"):
                our_records(path)
            continue
        wanted = biopython_records(path, "genbank" if path.suffix == ".seq" else "embl")
        assert our_records(path) == wanted, path.name
        rings += sum(circular for *_, circular in wanted)
    assert len(files) > 20 and rings >= 1
