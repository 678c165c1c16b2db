"""Regions read through a .fai (and a .gzi for BGZF) beside the FASTA: the
same rows as the same scan of a copy without the index, and an index that
no longer fits its file refused rather than trusted. The indexes are
written here by hand, from the layout the test writes."""

import os
import struct
import zlib

import pytest
from cli_support import example_sequence, scan  # noqa: F401

MINDN, MAXDN = 3, 8
LAMBDA = example_sequence("lambda_virus.fa")[:20000]
PLASMID = "GCGCGCGCGC" + example_sequence("pKPHS4.fa")[10:2990] + "GCGCGCGCGC"
GAPPED = LAMBDA[:900] + "N" * 40 + LAMBDA[940:1500] + "RY" + LAMBDA[1502:2000]
RECORDS = [("lam", LAMBDA), ("ring", PLASMID), ("tiny", "GCGCG"), ("gap", GAPPED)]
REGIONS = ["lam:100-900", "lam:3001-9000", "lam:19950-20000", "ring:2950-3000",
           "ring:1-20", "tiny", "gap"]
BLOCK = 5000  # small BGZF blocks, so that regions span several


def fasta_and_index(records, width=60, newline=b"\n"):
    """FASTA bytes of lines of `width` bases and the .fai that fits them."""
    data, fai = bytearray(), []
    for name, sequence in records:
        data += b">" + name.encode() + b" a description" + newline
        fai.append(f"{name}\t{len(sequence)}\t{len(data)}\t{width}\t{width + len(newline)}\n")
        for at in range(0, len(sequence), width):
            data += sequence[at:at + width].encode() + newline
    return bytes(data), "".join(fai).encode()


def bgzf_and_gzi(data):
    """BGZF of BLOCK-byte members and its .gzi (every member's start, compressed
    and not, but the first)."""
    members, starts, at = [], [], 0
    for start in range(0, len(data), BLOCK):
        chunk = data[start:start + BLOCK]
        packer = zlib.compressobj(6, zlib.DEFLATED, -15)
        body = packer.compress(chunk) + packer.flush()
        member = (b"\x1f\x8b\x08\x04\0\0\0\0\0\xff\x06\0BC\x02\0"
                  + struct.pack("<H", 18 + len(body) + 8 - 1) + body
                  + struct.pack("<II", zlib.crc32(chunk), len(chunk)))
        if start:
            starts.append((at, start))
        members.append(member)
        at += len(member)
    end = bytes.fromhex("1f8b08040000000000ff0600424302001b0003000000000000000000")
    gzi = struct.pack("<Q", len(starts)) + b"".join(struct.pack("<QQ", *s) for s in starts)
    return b"".join(members) + end, gzi


def write_forms(folder, form, records=RECORDS):
    """The FASTA with its index, and a copy without one."""
    data, fai = fasta_and_index(records, newline=b"\r\n" if form == "crlf" else b"\n")
    name = "genome.fa"
    files = {name: data, name + ".fai": fai}
    if form == "bgzf":
        name = "genome.fa.gz"
        packed, gzi = bgzf_and_gzi(data)
        files = {name: packed, name + ".fai": fai, name + ".gzi": gzi}
    for file, content in files.items():
        (folder / file).write_bytes(content)
    (folder / "bare").mkdir()
    (folder / "bare" / name).write_bytes(files[name])
    return folder / name, folder / "bare" / name


def rows(scan, path, *args, check=True):
    process = scan(path, "--mindn", MINDN, "--maxdn", MAXDN, "--threshold", "5", "-q",
                   "--circular-records", "ring,tiny", *args, "-o", "-", check=check)
    return process.stdout if check else process


@pytest.mark.parametrize("form", ["plain", "crlf", "bgzf"])
def test_indexed_regions_give_the_unindexed_rows(scan, tmp_path, form):
    indexed, bare = write_forms(tmp_path, form)
    regions = [arg for region in REGIONS for arg in ("--region", region)]
    for kind in ("tsv", "bed"):
        got = rows(scan, indexed, *regions, "-f", kind)
        assert got == rows(scan, bare, *regions, "-f", kind)
        assert got.count("\n") > 100
    # The same from a BED of regions, and the ambiguity codes read as N.
    (tmp_path / "regions.bed").write_text("lam\t3000\t9000\ngap\t1490\t1510\n")
    got = rows(scan, indexed, "--regions", tmp_path / "regions.bed", "-f", "tsv")
    assert got == rows(scan, bare, "--regions", tmp_path / "regions.bed", "-f", "tsv")


def test_errors_in_the_bases_read_name_the_record_and_position(scan, tmp_path):
    bad = LAMBDA[:4999] + "X" + LAMBDA[5000:]
    indexed, bare = write_forms(tmp_path, "plain", [("lam", bad), ("ring", PLASMID)])
    for path in (indexed, bare):
        process = scan(path, "--region", "lam:4000-6000", "-q", "-o", os.devnull, check=False)
        assert process.returncode == 1
        assert f"{path}: record 'lam', position 5000 (1-based): invalid character 'X'" \
            in process.stderr
    # Bases the regions' windows do not read are not read at all with an index.
    assert scan(indexed, "--region", "lam:1-1000", "-q", "-o", os.devnull).returncode == 0


def test_a_damaged_block_read_through_the_index_is_an_error(scan, tmp_path):
    """A BGZF block whose text no longer has its trailer's CRC32 fails as
    it does when the file is read without the index, never giving bases."""
    indexed, bare = write_forms(tmp_path, "bgzf")
    data = bytearray(indexed.read_bytes())
    gzi = indexed.with_name("genome.fa.gz.gzi").read_bytes()
    second = struct.unpack_from("<Q", gzi, 8)[0]  # the second block's start
    data[second - 8] ^= 0xFF  # the first block's CRC32
    for path in (indexed, bare):
        path.write_bytes(bytes(data))
    os.utime(indexed.with_name("genome.fa.gz.fai"), ns=(os.stat(indexed).st_mtime_ns + 10**9,) * 2)
    os.utime(indexed.with_name("genome.fa.gz.gzi"), ns=(os.stat(indexed).st_mtime_ns + 10**9,) * 2)
    for path in (indexed, bare):
        process = rows(scan, path, "--region", "lam:1-2000", "-f", "tsv", check=False)
        # At most the header, written to standard output before the damage is read.
        assert process.returncode == 1 and process.stdout.count("\n") <= 1
        line = process.stderr.strip()
        assert "\n" not in line and f"{path}:" in line


def lengthen_a_line(data, at):
    cut = data.index(b"\n", at)
    return data[:cut] + b"A" + data[cut:]


# (change to the file after its index was made, region, the error's text or
# None where the rows must be the unindexed ones)
STALE = [
    ("a line made longer inside the region", lambda d: lengthen_a_line(d, 6000),
     "lam:5001-7000", "record 'lam' has no line end after base"),
    ("a line made longer before the record", lambda d: lengthen_a_line(d, 100),
     "ring:100-200", "no header of record 'ring' before byte"),
    ("bases added at the record's end", lambda d: d.replace(b"\n>ring", b"\nACGT\n>ring"),
     "lam:19950-20000", "record 'lam' goes on past its 20000 bases"),
    ("a line made longer outside the region", lambda d: lengthen_a_line(d, 10000),
     "lam:100-900", None),
]


@pytest.mark.parametrize("case, change, region, message", STALE, ids=[c[0] for c in STALE])
def test_an_index_that_does_not_fit_its_file(scan, tmp_path, case, change, region, message):
    indexed, bare = write_forms(tmp_path, "plain")
    changed = change(indexed.read_bytes())
    indexed.write_bytes(changed)
    bare.write_bytes(changed)
    os.utime(indexed.with_name("genome.fa.fai"), ns=(os.stat(indexed).st_mtime_ns + 10**9,) * 2)
    process = rows(scan, indexed, "--region", region, "-f", "tsv", check=False)
    if message is None:
        assert process.stdout == rows(scan, bare, "--region", region, "-f", "tsv")
        return
    assert process.returncode == 1
    line = process.stderr.strip()
    assert "\n" not in line and message in line
    assert f"{indexed}: its index {indexed}.fai does not match the file" in line


def test_an_index_older_than_its_file_is_not_used(scan, tmp_path):
    indexed, bare = write_forms(tmp_path, "plain")
    changed = indexed.read_bytes().replace(b">lam a description\n", b">lam\n")
    indexed.write_bytes(changed)
    bare.write_bytes(changed)
    fai = indexed.with_name("genome.fa.fai")
    os.utime(fai, ns=(os.stat(indexed).st_mtime_ns - 10**9,) * 2)
    assert rows(scan, indexed, "--region", "ring:10-900", "-f", "tsv") == \
        rows(scan, bare, "--region", "ring:10-900", "-f", "tsv")
