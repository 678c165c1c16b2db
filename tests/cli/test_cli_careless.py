"""`keldra scan` under careless input, options and signals: one line on
standard error, the documented status, no traceback, nothing left behind,
and an existing output untouched."""

import bz2
import gzip
import lzma
import os
import random
import signal
import stat
import subprocess
import sys
import time

import pytest
from cli_support import (EXAMPLES, bgzf_compress, example_sequence, keldra_command, long_genome,  # noqa: F401 - a fixture
                         temporary_holds_rows)

LAMBDA = example_sequence("lambda_virus.fa")
PREVIOUS = b"previous track\n"


def fasta(records, end=b"\n"):
    lines = []
    for name, sequence in records:
        lines.append(b">" + name)
        lines.extend(sequence[i:i + 60] for i in range(0, len(sequence), 60))
    return end.join(lines) + end


GENOME = fasta([(b"phage", LAMBDA.encode())])
GZIPPED = gzip.compress(GENOME)


def flipped(data, at):
    data = bytearray(data)
    data[at] ^= 0xFF
    return bytes(data)


PNG = bytes.fromhex("89504e470d0a1a0a0000000d4948445200000001000000010806000000"
                    "1f15c4890000000d49444154789c63000100000500010d0a2db40000000049454e44ae426082")

# (case, input bytes, extra options, status, the line on standard error).
# "{input}" and "{dir}" stand for the input's path and the test's folder.
CASES = [
    ("binary", bytes(range(256)) * 8, [], 1,
     "{input}: not a FASTA file: it looks like binary data"),
    ("png", PNG, [], 1, "{input}: not a FASTA file: it looks like a PNG image"),
    ("utf16", GENOME[:200].decode().encode("utf-16"), [], 1,
     "{input}: not a FASTA file: it looks like UTF-16 text"),
    ("zip", b"PK\x03\x04" + bytes(60), [], 1, "it looks like a zip archive"),
    ("fastq", b"@read1\nACGT\n+\nIIII\n", [], 1, "{input}: looks like FASTQ"),
    ("text first", b"\n  \nACGT\n>r\nACGT\n", [], 1,
     "{input}: line 3: text before the first record"),
    ("no name", b">\nACGTACGTACGTACGT\n", [], 1, "{input}: record 1 has no name after '>'"),
    ("latin-1 name, bad base", b">caf\xe9 d\xe9j\xe0\nACGTAACGTX\n", [], 1,
     "{input}: record 'caf\\xe9', position 10 (1-based): invalid character 'X'"),
    ("gzip cut at 50 %", GZIPPED[:len(GZIPPED) // 2], [], 1,
     "{input}: truncated gzip file"),
    ("gzip cut at 99 %", GZIPPED[:len(GZIPPED) * 99 // 100], [], 1,
     "{input}: truncated gzip file"),
    ("gzip without trailer", GZIPPED[:-8], [], 1, "{input}: truncated gzip file"),
    ("gzip corrupt", flipped(GZIPPED, len(GZIPPED) // 2), [], 1,
     "{input}: corrupt gzip file"),
    ("gzip wrong check", flipped(GZIPPED, len(GZIPPED) - 6), [], 1,
     "{input}: corrupt gzip file"),
    ("bgzf without end block", bgzf_compress(GENOME)[:-28], [], 1,
     "{input}: truncated BGZF file"),
    ("xz cut", lzma.compress(GENOME)[:3000], [], 1, "{input}: truncated xz file"),
    ("bzip2 cut", bz2.compress(GENOME)[:3000], [], 1, "{input}: truncated bzip2 file"),
    ("gzip of a png", gzip.compress(PNG), [], 1, "it looks like a PNG image"),
    ("empty", b"", [], 1, "{input}: no FASTA records found"),
    ("missing input", None, [], 1, "{input}: cannot read: no such file"),
    ("directory input", None, ["{dir}"], 1, "{dir}: cannot read: is a directory"),
    ("-o empty", GENOME, ["-o", ""], 1, "--output: empty file name"),
    ("-o in /proc", GENOME, ["-o", "/proc/x"], 1, "/proc/x: cannot "),
    ("-o a directory", GENOME, ["-o", "{dir}"], 1, "{dir}: cannot write: is a directory"),
    ("-o missing folder", GENOME, ["-o", "{dir}/none/x.bed"], 1,
     "{dir}/none/x.bed: cannot write: no such directory"),
    ("-o the input", GENOME, ["-o", "{input}"], 2, "--output {input} is an input file"),
    ("--plot missing folder", GENOME, ["--plot", "{dir}/none/x.png"], 1,
     "{dir}/none/x.png: cannot write: no such directory"),
    ("--summary empty", GENOME, ["--summary", ""], 1, "--summary: empty file name"),
    ("--report empty", GENOME, ["--report", ""], 1, "--report: empty file name"),
    ("--plot empty", GENOME, ["--plot", ""], 1, "--plot: empty file name"),
    ("--bin-stat of BED", GENOME, ["--bin-stat", "max"], 2,
     "--bin-stat applies to --format bedgraph and bigwig only"),

    ("bad option value", GENOME, ["--threads", "many"], 2,
     "argument --threads/-p/-@: not an integer: 'many'"),
    ("unknown option", GENOME, ["--colour"], 2, "unrecognized arguments: --colour"),
    ("mistyped option", GENOME, ["--treshold", "5"], 2,
     "unrecognized arguments: --treshold 5 (did you mean --threshold?)"),
    ("mistyped format", GENOME, ["-f", "bedgrph"], 2,
     "invalid choice: 'bedgrph' (choose from 'bed', 'bedgraph', 'tsv', 'gff3', 'regions', "
     "'gff3-regions', 'bigwig') (did you mean bedgraph?)"),
    ("model's parameter check", GENOME, ["--mindn", "9", "--maxdn", "3"], 2,
     "Window lengths must satisfy 1 <= mindn <= maxdn (got mindn=9, maxdn=3)"),
    ("window too long", GENOME, ["--maxdn", str(10**20)], 2, "--maxdn"),
    ("too many threads", GENOME, ["--threads", "100000"], 0,
     f"note: --threads 100000 is more than the "),
    ("-p for --threads", GENOME, ["-p", "100000"], 0, "note: --threads 100000 is more than"),
    ("-@ for --threads", GENOME, ["-@100000"], 0, "note: --threads 100000 is more than"),
]


@pytest.mark.parametrize("case, data, extra, status, line", CASES,
                         ids=[case[0] for case in CASES])
def test_careless_input_and_options(tmp_path, case, data, extra, status, line):
    source = tmp_path / "input.fa"
    if data is not None:
        source.write_bytes(data)
    target = tmp_path / "out.bed"
    target.write_bytes(PREVIOUS)
    target.chmod(0o640)
    fill = {"input": str(source), "dir": str(tmp_path)}
    extra = [value.format(**fill) for value in extra]
    inputs = [] if extra[:1] == [str(tmp_path)] else [str(source)]
    process = subprocess.run(
        keldra_command() + ["scan", *inputs, "--threshold", "500", "-q", "-o", str(target),
                            *extra],
        capture_output=True, timeout=120)
    stderr = process.stderr.decode("utf-8", "replace")
    assert process.returncode == status, stderr
    assert "Traceback" not in stderr
    assert len(stderr.splitlines()) == 1, stderr
    kind = "note" if status == 0 else "error"
    assert stderr.startswith(f"keldra scan: {kind}: "), stderr
    assert line.format(**fill) in stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(
        ["out.bed"] + (["input.fa"] if data is not None else []))
    if data is not None:
        assert source.read_bytes() == data
    if status == 0 or "-o" in extra:
        assert stat.S_IMODE(target.stat().st_mode) == 0o640
    if status != 0 and "-o" not in extra:
        assert target.read_bytes() == PREVIOUS


@pytest.mark.parametrize("name", ["SIGTERM", "SIGHUP", "SIGINT"])
def test_signals_stop_promptly_and_leave_nothing(tmp_path, long_genome, name):
    source = long_genome
    target = tmp_path / "out.bed"
    target.write_bytes(PREVIOUS)
    target.chmod(0o640)
    process = subprocess.Popen(
        keldra_command() + ["scan", str(source), "--mindn", "32", "--maxdn", "64",
                            "--threads", "2", "-o", str(target)],
        stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 30
        # Scoring has begun once the temporary output holds rows.
        while not temporary_holds_rows(process.pid, tmp_path):
            assert process.poll() is None and time.monotonic() < deadline
            time.sleep(0.05)
        sent = time.monotonic()
        process.send_signal(getattr(signal, name))
        status = process.wait(timeout=20)
        took = time.monotonic() - sent
    finally:
        process.kill()
        process.wait()
    stderr = process.stderr.read().decode()
    assert status == 128 + getattr(signal, name)
    assert took < 2.0, f"stopped {took:.2f} s after {name}"
    assert stderr == f"keldra scan: stopped by {name}\n"
    assert [p.name for p in tmp_path.iterdir()] == ["out.bed"]
    assert target.read_bytes() == PREVIOUS
    assert stat.S_IMODE(target.stat().st_mode) == 0o640


def test_compressed_forms_line_ends_and_byte_names_read_alike(tmp_path):
    name = b"caf\xe9|1"  # Latin-1, not UTF-8: kept as it is
    records = [(name, LAMBDA[:3000].encode()), (b"two", LAMBDA[3000:5000].lower().encode())]
    plain = fasta(records)
    forms = {
        "plain": plain, "crlf": fasta(records, b"\r\n"), "cr": fasta(records, b"\r"),
        "bom": b"\xef\xbb\xbf" + plain,
        "gzip": gzip.compress(plain), "bgzf": bgzf_compress(plain),
        "two gzip members": gzip.compress(plain[:4000]) + gzip.compress(plain[4000:]),
        "xz": lzma.compress(plain), "bzip2": bz2.compress(plain),
    }
    command = keldra_command() + ["scan", "--threshold", "20", "--mindn", "3", "--maxdn", "8",
                                  "-f", "tsv", "-q"]
    outputs = {}
    for form, data in forms.items():
        # Names that say nothing of the content: the bytes tell.
        path = tmp_path / f"{form.replace(' ', '_')}.txt"
        path.write_bytes(data)
        outputs[form] = subprocess.run(command + [str(path)], capture_output=True,
                                       check=True).stdout
        outputs[form + " on stdin"] = subprocess.run(command + ["-"], input=data,
                                                     capture_output=True, check=True).stdout
    reference = outputs["plain"]
    rows = reference.splitlines()[1:]
    assert {row.split(b"\t")[0] for row in rows} == {name, b"two"}
    assert len(rows) > 100
    for form, text in outputs.items():
        assert text == reference, form


def test_replacing_an_output_keeps_its_mode_and_links(tmp_path):
    real = tmp_path / "real.bed"
    real.write_bytes(PREVIOUS)
    real.chmod(0o604)
    link = tmp_path / "link.bed"
    link.symlink_to(real.name)
    subprocess.run(keldra_command() + ["scan", str(EXAMPLES / "lambda_virus.fa"),
                                       "--threshold", "500", "-q", "-o", str(link)], check=True)
    assert link.is_symlink()
    assert real.read_bytes().startswith(b"gi|9626243|ref|NC_001416.1|\t")
    assert stat.S_IMODE(real.stat().st_mode) == 0o604
    assert sorted(p.name for p in tmp_path.iterdir()) == ["link.bed", "real.bed"]


@pytest.mark.parametrize("fault, debug", [
    ("RuntimeError", False),
    ("RuntimeError", True),
    ("InternalFault", False),  # the module's own, a BaseException like SystemExit
])
def test_internal_error_is_one_line_unless_debugging(tmp_path, fault, debug):
    path = tmp_path / "in.fa"
    path.write_bytes(GENOME)
    # A fault inside the scanner, as a bug would raise it.
    program = ("import sys, keldra_cli.scan as s\n"
               "class InternalFault(BaseException):\n    pass\n"
               "def broken(*a, **k):\n"
               f"    raise {fault}('a bug')\n"
               "    yield\n"
               "s.scan = broken\n"
               "from keldra_cli.main import main\n"
               "sys.exit(main(sys.argv[1:]))\n")
    env = dict(os.environ, KELDRA_DEBUG="1" if debug else "0")
    process = subprocess.run([sys.executable, "-c", program, "scan", str(path), "-o",
                              str(tmp_path / "o.bed")],
                             capture_output=True, text=True, env=env, timeout=60)
    assert [p.name for p in tmp_path.iterdir()] == ["in.fa"]
    if debug:
        assert process.returncode == 1  # the interpreter's own status for a traceback
        assert "Traceback" in process.stderr and f"{fault}: a bug" in process.stderr
    else:
        assert process.returncode == 3
        assert process.stderr == (f"keldra scan: error: internal error: {fault}: a bug "
                                  "(run with --debug for the traceback and report it)\n")


def test_records_read_alike_whatever_the_block_boundaries():
    """The reader takes input in blocks; a header, a line end or a '>' cut by
    a block boundary must give the records a line-by-line reading gives."""
    from keldra_cli.fasta import WHITESPACE, _records

    def by_lines(data):
        records = []
        for line in data.replace(b"\r\n", b"\n").replace(b"\r", b"\n").split(b"\n"):
            if line.startswith(b">"):
                records.append((line[1:], []))
            elif records:
                records[-1][1].append(line)
        return [(header, b"".join(lines).translate(None, WHITESPACE))
                for header, lines in records]

    rng = random.Random(3)
    for _ in range(400):
        parts = []
        for _ in range(rng.randint(1, 4)):
            end = rng.choice([b"\n", b"\r\n", b"\r"])
            parts.append(b">" + bytes(rng.choices(b"ab \t>\xe9", k=rng.randint(0, 5))) + end)
            parts += [bytes(rng.choices(b"ACGTacgt >", k=rng.randint(0, 9))) + end
                      for _ in range(rng.randint(0, 4))]
        data = b"".join(parts)
        if rng.random() < 0.3:
            data = data.rstrip(b"\r\n")  # no line end at the end of the file
        expected = by_lines(data)
        for size in (1, 2, 3, 7, len(data) or 1):
            blocks = (data[i:i + size].replace(b"\r", b"\n") for i in range(0, len(data), size))
            got = [(header, raw.translate(None, WHITESPACE))
                   for header, raw in _records(blocks, "x")]
            assert got == expected, (data, size)


# (record name, the header start it is warned for, or None)
HEADER_LIKE_NAMES = [(b"#contig", "#"), (b"track", "track"), (b"track_7", "track"),
                     (b"browser", "browser"), (b"chr#1", None), (b"trac", None)]


@pytest.mark.parametrize("kind", ["bed", "bedgraph", "tsv", "bigwig"])
def test_record_names_that_bed_readers_take_for_headers(tmp_path, kind):
    names = [name for name, _ in HEADER_LIKE_NAMES]
    path = tmp_path / "in.fa"
    # #contig twice: still one warning for it.
    path.write_bytes(fasta([(name, LAMBDA[:60].encode()) for name in names + [b"#contig"]]))
    process = subprocess.run(
        keldra_command() + ["scan", str(path), "-q", "-f", kind, "-o", str(tmp_path / "out")],
        capture_output=True, text=True, timeout=120)
    warned = [line for line in process.stderr.splitlines() if "header lines" in line]
    expected = [] if kind == "bigwig" else [
        f"keldra scan: warning: {path}: record name '{name.decode()}' starts with '{start}': "
        "BED readers (bedtools, tabix, genome browsers) take its rows for header lines"
        for name, start in HEADER_LIKE_NAMES if start is not None]
    # A bedGraph or a bigWig cannot hold a name twice: that is its error, after
    # the other warnings.
    assert process.returncode == (1 if kind in ("bedgraph", "bigwig") else 0), process.stderr
    assert warned == expected


def test_one_base_and_the_version_of_the_scan_command(tmp_path):
    path = tmp_path / "in.fa"
    path.write_bytes(b">x\nA\n")
    process = subprocess.run(keldra_command() + ["scan", str(path)], capture_output=True,
                             text=True, timeout=120)
    lines = process.stderr.splitlines()
    assert lines[0] == (f"keldra scan: warning: {path}: record 'x' has 1 base, fewer than "
                        "one 24-base window; no start positions")
    assert lines[1] == "keldra scan: x: 1 base, linear, 0 windows"
    assert lines[2].startswith("keldra scan: 1 record, 1 base, 0 windows reported in ")
    versions = [subprocess.run(keldra_command() + command, capture_output=True, text=True,
                               timeout=120) for command in (["--version"], ["scan", "--version"])]
    assert [(v.returncode, v.stderr) for v in versions] == [(0, ""), (0, "")]
    assert versions[0].stdout == versions[1].stdout
    assert versions[0].stdout.startswith("keldra ") and len(versions[0].stdout.split()) == 2
