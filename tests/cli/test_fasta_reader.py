"""The native FASTA reader against the interpreter's (fasta._records and
normalise, kept as the reference) on every input form and fault the
command's careless-input tests use, in blocks cut anywhere; and records
streamed from a plain file against the same records read whole."""

import bz2
import gzip
import json
import lzma
import random

import pytest
from cli_support import bgzf_compress, example_sequence
from test_cli_careless import CASES

from keldra_cli import fasta_native
from keldra_cli.fasta import InputError, WHITESPACE, _blocks, _records, lf_blocks, normalise
from keldra_cli.fasta_native import native_records
from keldra_cli.inputs import read_records
from keldra_cli.main import main

LAMBDA = example_sequence("lambda_virus.fa")


def reference(path, strict=False):
    """The records of a FASTA file as the interpreter's reader reads them, or its message."""
    label = str(path)
    try:
        records, seen = [], 0
        for header, raw in _records(_blocks(label, label), label):
            seen += 1
            words = header.split(None, 1)
            if not words:
                raise InputError(f"{label}: record {seen} has no name after '>'")
            sequence, counts = normalise(raw, strict=strict, label=label, name=words[0])
            records.append((words[0], sequence, dict(counts),
                            words[1].strip() if len(words) > 1 else b""))
        if not seen:
            raise InputError(f"{label}: no FASTA records found (a record starts with '>')")
        return records
    except InputError as error:
        return str(error)


def native(path, strict=False):
    try:
        return [(r.name, r.sequence, dict(r.ambiguity), r.description)
                for r in read_records(str(path), strict=strict)]
    except InputError as error:
        return str(error)


def fasta(records, end=b"\n", width=60):
    lines = []
    for header, sequence in records:
        lines.append(b">" + header)
        lines.extend(sequence[i:i + width] for i in range(0, len(sequence), width))
    return end.join(lines) + end


TEXT = fasta([(b"one first record", LAMBDA[:5000].encode()),
              (b"two", LAMBDA[5000:7000].lower().encode()), (b"empty", b""),
              (b"codes", b"ACGTRYKMSWBDHVUacgtrykmswbdhvuNNNn")])
# (case, file bytes, strict): forms the reader takes and faults it refuses.
FORMS = [
    ("plain", TEXT, False),
    ("CRLF", TEXT.replace(b"\n", b"\r\n"), False),
    ("CR", TEXT.replace(b"\n", b"\r"), False),
    ("byte-order mark, blank lines first", b"\xef\xbb\xbf\n \n" + TEXT, False),
    ("gzip", gzip.compress(TEXT), False),
    ("BGZF", bgzf_compress(TEXT * 20), False),
    ("xz", lzma.compress(TEXT), False),
    ("bzip2", bz2.compress(TEXT), False),
    ("spaces and tabs in lines", TEXT.replace(b"ACG", b"A C\tG"), False),
    ("no line end at the end", TEXT.rstrip(b"\n"), False),
    ("a header at the very end", TEXT + b">last", False),
    ("ambiguity code refused", TEXT, True),
    ("a bad byte after a refused code", TEXT + b"ACGTX\n", True),
    ("a '>' inside a line", b">r\nACGT>ACGT\n", False),
    ("a '>' after spaces first", b"  >r\nACGT\n", False),
    ("text on line 3", b"\n\r\nACGT\n>r\nACGT\n", False),
    ("a bad byte on the last line", b">r\nACGT\nACGT\nAC\x00T", False),
    ("no name", b">r\nACGT\n>  \nACGT\n", False),
] + [(f"careless: {case}", data, False) for case, data, extra, _, _ in CASES
     if data is not None and not extra]


@pytest.mark.parametrize("case, data, strict", FORMS, ids=[f[0] for f in FORMS])
def test_native_reader_reads_as_the_interpreters(tmp_path, case, data, strict):
    path = tmp_path / "input.fa"
    path.write_bytes(data)
    expected = reference(path, strict)
    assert native(path, strict) == expected
    if isinstance(expected, str):
        assert "\n" not in expected and expected.startswith(str(path))


def test_records_read_alike_whatever_the_block_boundaries():
    """Random records in blocks cut anywhere (a header, a CRLF, a '>' cut in
    two): the records the interpreter's reader reads from the whole data."""
    def interpreters(data):
        return [(header.split(None, 1)[0], raw.translate(None, WHITESPACE).upper())
                for header, raw in _records(lf_blocks(iter([data])), "x")]

    rng = random.Random(5)
    for _ in range(400):
        parts = []
        for _ in range(rng.randint(1, 4)):
            end = rng.choice([b"\n", b"\r\n", b"\r"])
            parts.append(b">" + rng.choice([b"a", b"b c", b"a\t>"]) + end)
            parts += [bytes(rng.choices(b"ACGTacgt \t", k=rng.randint(0, 9))) + end
                      for _ in range(rng.randint(0, 4))]
        data = b"".join(parts)
        if rng.random() < 0.3:
            data = data.rstrip(b"\r\n")
        expected = interpreters(data)
        for size in (1, 2, 3, 7, len(data)):
            blocks = (data[i:i + size] for i in range(0, len(data), size))
            got = [(r.name, r.sequence) for r in native_records(blocks, "x", strict=False)]
            assert got == expected, (data, size)


# A linear record, a ring (with its ends alike, so windows run across its
# origin), a record of gaps and ambiguity codes, and small ones.
PLASMID = "GCGCGCGCGC" + example_sequence("pKPHS4.fa")[10:3741] + "GCGCGCGCGC"
GAPPED = LAMBDA[:3000] + "N" * 500 + LAMBDA[3500:6000] + "RYKM" + LAMBDA[6004:9000]
STREAMED = [(b"lam", LAMBDA[:30000].encode()), (b"small", b"ACGTACGTTTGCGCGCGC"),
            (b"ring", PLASMID.encode()), (b"gap", GAPPED.encode())]


@pytest.mark.parametrize("form", ["plain", "bgzf"])
@pytest.mark.parametrize("extra", [
    ["-f", "tsv"],
    ["-f", "bed"],
    ["-f", "bedgraph", "--region", "lam:2000-2100", "--region", "lam:29000-30000",
     "--region", "ring:3700-3751", "--region", "gap:3400-3700"],
    ["-f", "bedgraph", "--value-at", "cover"],
], ids=["tsv", "ring BED", "regions", "values on bases"])
def test_streamed_records_give_the_rows_of_whole_ones(tmp_path, monkeypatch, extra, form):
    path = tmp_path / "genome.fa"
    text = fasta(STREAMED, end=b"\r\n", width=70)
    # Members of 700 bytes: records start inside them.
    path.write_bytes(text if form == "plain" else bgzf_members(text, 700))
    made, restarts = [], []

    class Counted(fasta_native.StreamedSequence):
        def __init__(self, *args):
            super().__init__(*args)
            made.append(self.name)

        def _restart(self):  # once, unless bases behind are asked for again
            restarts.append(1)
            super()._restart()

    def scan(out):
        # Slices of 300 positions: windows run across the slices' edges.
        assert main(["scan", str(path), "--mindn", "3", "--maxdn", "12", "--threshold", "3",
                     "--circular-records", "ring", "--slice-size", "300", "--threads", "3",
                     "-q", "--summary", str(out) + ".json", *extra, "-o", str(out)]) == 0
        summary = json.loads((tmp_path / (out.name + ".json")).read_text())
        return out.read_bytes(), [{k: v for k, v in row.items() if k != "seconds"}
                                  for row in summary["records"]]

    whole = scan(tmp_path / "whole")
    monkeypatch.setattr(fasta_native, "STREAM_ABOVE", 1000)
    monkeypatch.setattr(fasta_native, "StreamedSequence", Counted)
    assert scan(tmp_path / "streamed") == whole
    assert made == [b"lam", b"ring", b"gap"] and len(restarts) == len(made)
    assert whole[0].count(b"\n") > 50


def bgzf_members(data, size):
    """BGZF of `size`-byte members, with the end-of-file member."""
    import struct
    import zlib

    out = []
    for start in range(0, len(data), size):
        chunk = data[start:start + size]
        packer = zlib.compressobj(6, zlib.DEFLATED, -15)
        body = packer.compress(chunk) + packer.flush()
        out.append(b"\x1f\x8b\x08\x04\0\0\0\0\0\xff\x06\0BC\x02\0"
                   + struct.pack("<H", 18 + len(body) + 8 - 1) + body
                   + struct.pack("<II", zlib.crc32(chunk), len(chunk)))
    return b"".join(out) + bytes.fromhex("1f8b08040000000000ff0600424302001b0003000000000000000000")


def flip(data, at):
    return data[:at] + bytes([data[at] ^ 0x55]) + data[at + 1:]


PACKED = bgzf_members(TEXT * 3, 3000)
STARTS = [at for at in range(len(PACKED)) if PACKED.startswith(b"\x1f\x8b\x08\x04", at)]
# BGZF as it is and damaged: each must read as Python's gzip module reads it.
DAMAGED_BGZF = {
    "whole": PACKED,
    "a flipped byte in a member": flip(PACKED, (STARTS[3] + STARTS[4]) // 2),
    "a flipped CRC": flip(PACKED, STARTS[4] - 6),
    "a flipped member size": flip(PACKED, STARTS[4] + 16),
    "cut inside a member": PACKED[:(STARTS[5] + STARTS[6]) // 2],
    "a gzip member after the BGZF ones": PACKED + gzip.compress(b">tail\nACGT\n"),
    "a gzip member between": PACKED[:STARTS[5]] + gzip.compress(b"ACGT\n") + PACKED[STARTS[5]:],
}


@pytest.mark.parametrize("case", DAMAGED_BGZF)
def test_bgzf_read_in_parallel_reads_as_the_gzip_module(monkeypatch, case):
    import io
    import zlib

    from keldra_cli import bgzf_reader

    def outcome(stream):
        try:
            pieces = []
            while piece := stream.read(1000):
                pieces.append(piece)
            return b"".join(pieces)
        except (OSError, EOFError, zlib.error) as error:
            return type(error), str(error)

    data = DAMAGED_BGZF[case]
    monkeypatch.setattr(bgzf_reader, "CHUNK", 5000)  # reads of a few members
    monkeypatch.setattr(bgzf_reader, "MEMBERS_PER_TASK", 1)
    expected = outcome(gzip.GzipFile(fileobj=io.BytesIO(data), mode="rb"))
    assert outcome(bgzf_reader.ParallelBgzf(io.BytesIO(data))) == expected
    if case == "whole":
        assert expected == TEXT * 3
