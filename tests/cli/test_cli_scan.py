"""`keldra scan` through the command line, checked against Engine.predict."""

import fcntl
import math
import os
import pty
import struct
import subprocess
import sys
import termios

import keldra
import pytest
from cli_support import EXAMPLES, bgzf_compress, example_sequence, keldra_command, scan, write_fasta  # noqa: F401

MINDN, MAXDN = 2, 6  # small windows keep the hand-checked cases short
WINDOW = 2 * MAXDN

LAMBDA = example_sequence("lambda_virus.fa")
PLASMID = example_sequence("pKPHS4.fa")

# Linear and circular records, one circular record shorter than a window
# (its context repeats), one linear record too short for any start position.
RECORDS = [
    ("lambda_part", LAMBDA[:1500], False),
    ("plasmid_part", PLASMID[:700], True),
    ("tiny_ring", "GCGCAGT", True),
    ("too_short", "ACGTACG", False),
]
CIRCULAR = "plasmid_part,tiny_ring"


def params(*extra):
    return ["--mindn", MINDN, "--maxdn", MAXDN, *extra]


def expected_rows(name, sequence, circular, threshold=0.0):
    p = keldra.Engine(MINDN, MAXDN, threshold, circular).predict(sequence.encode())
    return [(name, s, e, k, q, c) for s, e, k, q, c
            in zip(p.start, p.end, p.kdscore, p.sequence, p.conformation)]


def parse_tsv(text):
    lines = text.splitlines()
    assert lines[0] == "record\tstart\tend\tkdscore\tsequence\tconformation"
    rows = []
    for line in lines[1:]:
        name, start, end, score, bases, conformation = line.split("\t")
        rows.append((name, int(start), int(end), float(score), bases, conformation))
    return rows


@pytest.fixture
def records_file(write_fasta):
    return write_fasta([(name, seq) for name, seq, _ in RECORDS])


@pytest.mark.parametrize("fmt", ["bed", "bedgraph", "tsv"])
def test_output_identical_for_every_thread_count(scan, records_file, fmt):
    outputs = {
        (threads, size): scan(records_file, "-f", fmt, "--threads", threads,
                              "--circular-records", CIRCULAR, *size, *params()).stdout
        for threads in (1, 2, 7)
        for size in ((), ("--slice-size", 1), ("--slice-size", 97))
    }
    reference = outputs[(1, ())]
    assert reference.count("\n") > 1000
    for key, text in outputs.items():
        assert text == reference, key


def test_tsv_equals_one_predict_per_record(scan, records_file):
    text = scan(records_file, "-f", "tsv", "--threads", 7, "--slice-size", 50,
                "--circular-records", CIRCULAR, *params()).stdout
    expected = [row for name, seq, circular in RECORDS
                for row in expected_rows(name, seq, circular)]
    assert parse_tsv(text) == expected
    # The circular record really wraps: its last windows end past its length.
    assert any(e > 700 for name, s, e, *_ in expected if name == "plasmid_part")


def test_circular_flag_applies_to_every_record(scan, write_fasta):
    records = [("a", LAMBDA[:300]), ("b", PLASMID[:200])]
    path = write_fasta(records)
    text = scan(path, "-f", "tsv", "--circular", "--threads", 3, "--slice-size", 7,
                *params()).stdout
    expected = [row for name, seq in records for row in expected_rows(name, seq, True)]
    assert parse_tsv(text) == expected


def bed_expected(name, sequence, circular, threshold):
    """Each window as BED; a window past the end of a circular record is split
    into [start, length) and [0, end - length). Sorted by start (a stable
    sort: pieces from 0 in window order)."""
    n = len(sequence)
    lines = []
    for _, s, e, score, _, _ in expected_rows(name, sequence, circular, threshold):
        shade = max(0, min(1000, round(100 * math.log10(score))))
        pieces = [(s, e)] if e <= n else [(s, n), (0, e - n)]
        lines += [(a, f"{name}\t{a}\t{b}\t{score:.6g}\t{shade}\t.") for a, b in pieces]
    return [line for _, line in sorted(lines, key=lambda piece: piece[0])]


def test_bed_coordinates_scores_and_wrap_split(scan, write_fasta):
    # A CG-rich junction, so windows across the end of the ring score high.
    ring = "GCGCGCAC" + PLASMID[:384] + "ACGCGTGC"
    path = write_fasta([("line", LAMBDA[:400]), ("ring", ring)])
    threshold = 20.0
    lines = scan(path, "--threshold", threshold, "--circular-records", "ring",
                 "--threads", 4, "--slice-size", 33, *params()).stdout.splitlines()
    expected = (bed_expected("line", LAMBDA[:400], False, threshold)
                + bed_expected("ring", ring, True, threshold))
    assert lines == expected
    for line in lines:
        name, start, end, label, shade, strand = line.split("\t")
        assert 0 <= int(start) < int(end) <= 400
        assert float(label) >= threshold
    assert any(line.startswith("ring\t0\t") for line in lines), "no wrapped piece"


def test_bed_of_documented_window():
    """Twelve bases CGCG...: one start position, whose 12-base window scores
    about 941334.2 (log10 5.97, so browser score 597)."""
    process = subprocess.run(
        keldra_command() + ["scan", "-", "--mindn", "6", "--maxdn", "6"],
        input=">cg\nCGCGCGCGCGCG\n", capture_output=True, text=True, check=True)
    assert process.stdout == "cg\t0\t12\t941334\t597\t.\n"


def test_bedgraph_one_value_per_start_position(scan, write_fasta):
    ring = PLASMID[:150]
    path = write_fasta([("ring", ring)])
    for log10 in (False, True):
        extra = ["--log10"] if log10 else []
        lines = scan(path, "-f", "bedgraph", "--circular", *extra,
                     *params()).stdout.splitlines()
        rows = expected_rows("ring", ring, True)
        assert len(lines) == len(ring) == len(rows)
        for line, (_, s, _, score, _, _) in zip(lines, rows):
            name, start, end, value = line.split("\t")
            assert (name, int(start), int(end)) == ("ring", s, s + 1)
            wanted = math.log10(score) if log10 else score
            assert math.isclose(float(value), wanted, rel_tol=1e-5, abs_tol=1e-5)


def test_plain_gzip_bgzip_and_stdin_read_alike(scan, write_fasta, tmp_path):
    records = [("one", LAMBDA[:200]), ("two", LAMBDA[200:450])]
    plain = write_fasta(records)
    gz = write_fasta(records, name="input.fa.gz", compress="gzip")
    bgz = tmp_path / "input.bgz.fa.gz"
    bgz.write_bytes(bgzf_compress(plain.read_bytes()))
    reference = scan(plain, "-f", "tsv", *params()).stdout
    assert len(parse_tsv(reference)) == (200 - WINDOW + 1) + (250 - WINDOW + 1)
    for path in (gz, bgz):
        assert scan(path, "-f", "tsv", *params()).stdout == reference
    process = subprocess.run(
        keldra_command() + ["scan", "-", "-f", "tsv", *map(str, params())],
        input=gz.read_bytes(), capture_output=True, check=True)
    assert process.stdout.decode() == reference


def test_case_whitespace_and_ambiguity_codes(scan, write_fasta):
    core = LAMBDA[:120]
    # Soft-masked bases, spaces and tabs in lines, and ambiguity codes.
    messy = core[:30].lower() + " R y\t" + core[30:60] + "U" + core[60:] + "nB"
    path = write_fasta([("messy", messy), ("clean", core)])
    process = scan(path, "-f", "tsv", *params())
    cleaned = core[:30] + "NN" + core[30:60] + "N" + core[60:] + "NN"
    assert parse_tsv(process.stdout) == (expected_rows("messy", cleaned, False)
                                         + expected_rows("clean", core, False))
    summary = process.stderr
    assert "messy: 125 bases, linear" in summary
    assert "4 ambiguity codes scored as N (R=1, Y=1, B=1, U=1)" in summary
    assert f"clean: 120 bases, linear, {120 - WINDOW + 1} windows\n" in summary


def test_iupac_error_mode(scan, write_fasta):
    path = write_fasta([("ok", LAMBDA[:50]), ("amb", "ACGTAcgtkAC")])
    process = scan(path, "--iupac", "error", *params(), check=False)
    assert process.returncode == 1
    assert f"{path}: record 'amb', position 9 (1-based): ambiguity code 'k'" in process.stderr


@pytest.mark.parametrize("sequence, position, shown", [
    ("ACGTXACGT", 5, "'X' (byte 88)"),
    ("ACGT-ACGT", 5, "'-' (byte 45)"),
    ("AC GT\t*", 5, "'*' (byte 42)"),          # whitespace is not counted
    ("ACGTACGT\xe9", 9, "byte 233"),           # not ASCII, not UTF-8
    ("ACGT1", 5, "'1' (byte 49)"),
])
def test_invalid_bytes_name_file_record_and_position(scan, write_fasta, tmp_path,
                                                     sequence, position, shown):
    path = write_fasta([("good", LAMBDA[:40]), ("bad", sequence)])
    output = tmp_path / "out.bed"
    process = scan(path, "-o", output, *params(), check=False)
    assert process.returncode == 1
    assert "Traceback" not in process.stderr
    assert (f"{path}: record 'bad', position {position} (1-based): invalid character "
            f"{shown}") in process.stderr
    assert not output.exists(), "a failed scan must not leave a partial track"
    assert not [p for p in tmp_path.iterdir() if p.name.endswith(".part")]


@pytest.mark.parametrize("args, status, message", [
    (["--mindn", 8, "--maxdn", 4],
     2, "Window lengths must satisfy 1 <= mindn <= maxdn (got mindn=8, maxdn=4)"),
    (["--threshold", -1], 2, "Threshold must be >= 0 and not NaN (got -1)"),
    (["--threshold", "nan"], 2, "Threshold must be >= 0 and not NaN (got NaN)"),
    (["--mindn", 0], 2, "--mindn: must be at least 1"),
    (["--threads", 0], 2, "--threads/-p/-@: must be at least 1"),
    (["--log10"], 2, "--log10 applies to --format bedgraph and bigwig only"),
])
def test_parameter_errors_are_clean(scan, write_fasta, args, status, message):
    path = write_fasta([("r", LAMBDA[:60])])
    process = scan(path, *args, check=False)
    assert process.returncode == status
    assert message in process.stderr
    assert "Traceback" not in process.stderr


@pytest.mark.parametrize("content, message", [
    (None, "cannot read: no such file"),
    (b"ACGTACGT\nACGT\n", "line 1: text before the first record"),
    (b"", "no FASTA records found"),
])
def test_unreadable_inputs(scan, tmp_path, content, message):
    path = tmp_path / "in.fa"
    if content is not None:
        path.write_bytes(content)
    process = scan(path, check=False)
    assert process.returncode == 1
    assert f"{path}: {message}" in process.stderr
    assert "Traceback" not in process.stderr


def test_empty_and_short_records_are_reported(scan, write_fasta):
    path = write_fasta([("first", LAMBDA[:40]), ("hollow", ""), ("stub", "ACGT"),
                        ("last", LAMBDA[40:80])])
    process = scan(path, "-f", "tsv", "--circular-records", "last,nosuch", *params())
    assert "record 'hollow' is empty; skipped" in process.stderr
    assert "record 'stub' has 4 bases, fewer than one 12-base window" in process.stderr
    assert "--circular-records: no record named 'nosuch'" in process.stderr
    rows = parse_tsv(process.stdout)
    assert rows == expected_rows("first", LAMBDA[:40], False) + expected_rows(
        "last", LAMBDA[40:80], True)
    # hollow is skipped; stub counts as a record with no windows.
    assert "3 records, 84 bases" in process.stderr


def test_bundled_example_writes_track_and_summary(scan, tmp_path):
    output = tmp_path / "lambda.bed"
    process = scan(EXAMPLES / "lambda_virus.fa", "--threshold", 500, "-o", output)
    lines = output.read_text().splitlines()
    assert lines
    for line in lines:
        name, start, end, label, shade, strand = line.split("\t")
        assert name == "gi|9626243|ref|NC_001416.1|"
        assert 0 <= int(start) < int(end) <= 48502 and strand == "."
        assert float(label) >= 500
    assert process.stdout == ""
    summary = process.stderr.splitlines()[-1]
    assert summary.startswith(f"keldra scan: 1 record, 48502 bases, {len(lines)} windows "
                              "reported in ")
    assert "\r" not in process.stderr, "no progress bar when stderr is not a terminal"


def on_terminal(*args):
    """What `keldra scan ARGS` shows on a terminal of 100 columns."""
    leader, follower = pty.openpty()
    fcntl.ioctl(follower, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))
    process = subprocess.Popen(keldra_command() + ["scan", *map(str, args)],
                               stdout=subprocess.DEVNULL, stderr=follower)
    os.close(follower)
    chunks = []
    while True:
        try:
            chunk = os.read(leader, 4096)
        except OSError:  # the terminal closes when the command exits
            break
        if not chunk:
            break
        chunks.append(chunk)
    os.close(leader)
    assert process.wait() == 0
    return b"".join(chunks).decode(errors="replace")


def test_progress_bar_on_terminal(write_fasta):
    """One bar for the whole scan: its total the bases of every plain input
    (so a share and the time left), none for a compressed one."""
    one = write_fasta([("r", LAMBDA[:3000])], "one.fa")
    two = write_fasta([("s", LAMBDA[5000:6000]), ("t", LAMBDA[7000:9000])], "two.fa")
    shown = on_terminal(one, two, *params())
    assert "bp/s" in shown and "\r" in shown
    assert "/6.00k " in shown and "%|" in shown
    assert "3 records, 6000 bases" in shown
    packed = write_fasta([("r", LAMBDA[:3000])], "packed.fa.gz", compress="gzip")
    shown = on_terminal(packed, *params())
    assert "bp/s" in shown and "%|" not in shown


def test_plot_writes_png(scan, write_fasta, tmp_path):
    pytest.importorskip("matplotlib")
    # A record without windows and one too short for any get panels that say so.
    path = write_fasta([("one", LAMBDA[:500]), ("two", PLASMID[:300]), ("flat", "AT" * 300),
                        ("stub", "ACG")])
    picture = tmp_path / "track.png"
    scan(path, "--plot", picture, "--threshold", 10, "-o", tmp_path / "t.bed", *params())
    assert picture.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_plot_without_matplotlib_is_a_clean_error(scan, write_fasta, tmp_path):
    blocker = tmp_path / "blocker" / "matplotlib"
    blocker.mkdir(parents=True)
    (blocker / "__init__.py").write_text("raise ImportError('blocked for the test')\n")
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(blocker.parent),
                                                      env.get("PYTHONPATH")]))
    path = write_fasta([("one", LAMBDA[:100])])
    process = scan(path, "--plot", tmp_path / "x.png", *params(), env=env, check=False)
    assert process.returncode == 2
    assert "--plot needs matplotlib: pip install matplotlib" in process.stderr
    assert "Traceback" not in process.stderr


def test_batches_cover_every_position_once_in_order():
    from keldra_cli.batch import Batch, Params, start_positions
    from keldra_cli.scan import Budget, batch_cost, plan

    class Record:
        ambiguity = {}

        def __init__(self, name, sequence):
            self.name, self.sequence = name, sequence.encode()

    # Many small records, one too short for a start position, a large one.
    records = [(Record(f"c{i}", LAMBDA[i * 50:i * 50 + 40 + i]), i % 3 == 0) for i in range(60)]
    records.insert(7, (Record("stub", "ACGT"), False))
    records.append((Record("big", LAMBDA[:40000]), False))
    params = Params(MINDN, MAXDN, 0.0, "values")
    for threads, fixed, seconds_per_position in ((1, None, 1e-6), (16, None, 1e-5), (4, 1, 0),
                                                 (4, 97, 0)):
        budget = Budget(threads, fixed)
        covered = []
        for batch, infos in plan(records, params, budget):
            # A batch closes as soon as it reaches its budget.
            assert batch_cost(Batch(params, batch.slices[:-1])) < budget.size
            for piece in batch.slices:
                assert infos[piece.record].positions == start_positions(
                    piece.length, MAXDN, piece.circular)
                covered.append((piece.record, piece.first, piece.last))
            cost = batch_cost(batch)
            budget.observe(cost, cost * seconds_per_position)
        for index, (record, circular) in enumerate(records):
            positions = start_positions(len(record.sequence), MAXDN, circular)
            mine = [c for c in covered if c[0] == index]
            assert mine[0][1] == 0 and mine[-1][2] == positions
            assert all(a[2] == b[1] for a, b in zip(mine, mine[1:]))
            if fixed:
                assert all(c[2] - c[1] <= fixed for c in mine)
        assert [c[0] for c in covered] == sorted(c[0] for c in covered)


def test_batch_size_follows_the_measured_cost():
    from keldra_cli.scan import FIRST_BATCH, MAX_BATCH, TARGET_SECONDS, Budget

    budget = Budget(threads=8, fixed=None)
    sizes = []
    for _ in range(20):  # cheap positions: doubling up to the largest batch
        budget.observe(budget.size, budget.size * 1e-8)
        sizes.append(budget.size)
    assert sizes[:3] == [2 * FIRST_BATCH, 4 * FIRST_BATCH, 8 * FIRST_BATCH]
    assert sizes[-1] == MAX_BATCH
    budget.observe(1000, 1000 * 1e-3)  # one slow batch among fast ones: no change
    assert budget.size == MAX_BATCH
    for _ in range(8):  # 1 ms per position from now on
        budget.observe(1000, 1000 * 1e-3)
    assert budget.size == int(TARGET_SECONDS / 1e-3)
    assert budget.slice_limit(10**6) == budget.size
    fixed = Budget(threads=8, fixed=300)
    fixed.observe(300, 10.0)
    assert fixed.size == fixed.slice_limit(10**6) == 300


def test_cluster_batches_follow_their_rows_not_a_position_cap():
    from keldra_cli.cluster import SIZING
    from keldra_cli.scan import MAX_BATCH, MAX_ROWS, RECENT_BATCHES, Budget

    budget = Budget(threads=16, fixed=None, sizing=SIZING)
    assert budget.size == SIZING.first and not budget.timed()
    # Sparse and cheap (1 row per 1000 positions, 0.1 us each): past the
    # local cap, up to the bases a batch may hold.
    budget.observe(SIZING.first, SIZING.first * 1e-7, SIZING.first // 1000)
    assert budget.timed() and budget.size == SIZING.positions > MAX_BATCH
    # Every position a row: no more rows than MAX_ROWS are expected.
    budget.observe(budget.size, budget.size * 1e-7, budget.size)
    assert budget.size == MAX_ROWS
    # Half the positions rows: twice as many positions.
    for _ in range(RECENT_BATCHES):
        budget.observe(1000, 1000 * 1e-7, 500)
    assert budget.size == 2 * MAX_ROWS
    # Slow positions (1 ms): half a second of them.
    for _ in range(RECENT_BATCHES):
        budget.observe(1000, 1.0, 0)
    assert budget.size == int(SIZING.seconds / 1e-3)


def test_a_cluster_times_one_batch_before_it_sends_the_rest():
    from concurrent.futures import ThreadPoolExecutor

    from keldra_cli.batch import Params
    from keldra_cli.cluster import SIZING
    from keldra_cli.scan import scan

    class Executor:
        """A thread pool that counts what was submitted before the first wait."""
        sizing, threads = SIZING, 4

        def __init__(self, pool):
            self.pool, self.submitted, self.before_first_wait = pool, 0, None

        def submit(self, function, argument):
            self.submitted += 1
            future, executor = self.pool.submit(function, argument), self

            class Future:
                def result(self, timeout=None):
                    if executor.before_first_wait is None:
                        executor.before_first_wait = executor.submitted
                    return future.result(timeout)

                def cancel(self):
                    future.cancel()
            return Future()

    class Record:
        ambiguity = {}

        def __init__(self, name, sequence):
            self.name, self.sequence = name, sequence.encode()

    records = [(Record("lambda", LAMBDA), False)]
    params = Params(MINDN, MAXDN, 500.0, "bed")
    with ThreadPoolExecutor(4) as pool:
        executor = Executor(pool)
        remote = b"".join(step.result.text for step in scan(records, params, 4, executor=executor))
    local = b"".join(step.result.text for step in scan(records, params, 4))
    assert executor.before_first_wait == 1 and executor.submitted > 1
    assert remote == local


def test_batches_give_the_rows_of_one_predict():
    import random

    from keldra_cli.batch import Params
    from keldra_cli.scan import scan

    rng = random.Random(5)
    # Long sparse stretches around dense CG islands.
    parts = []
    for _ in range(6):
        parts.append("".join(rng.choice("AT") for _ in range(30_000)))
        parts.append("CG" * 3000)
    sequence = "".join(parts)

    class Record:
        name = "r"
        ambiguity = {}

    record = Record()
    record.sequence = sequence.encode()
    whole = keldra.Engine(2, 5, 100.0).predict(record.sequence)
    for threads, cost in ((1, None), (3, None), (3, 1000)):
        got = ([], [], [])
        params = Params(2, 5, 100.0, "values")
        for step in scan([(record, False)], params, threads, cost):
            for _, _, _, values in step.slices():
                got[0].extend(values.start.tolist())
                got[1].extend(values.end.tolist())
                got[2].extend(values.score.tolist())
        assert got == (list(whole.start), list(whole.end), list(whole.kdscore))


def test_a_local_scan_does_not_import_the_cluster_module(tmp_path):
    # Its imports cost every scan's start-up; only --cluster needs them.
    code = ("import sys; from keldra_cli.main import main; main(sys.argv[1:]); "
            "print('keldra_cli.cluster' in sys.modules)")
    process = subprocess.run(
        [sys.executable, "-c", code, "scan", "-q", "-o", str(tmp_path / "out.bed"),
         str(EXAMPLES / "pKPHS4.fa")], capture_output=True, text=True, timeout=60)
    assert process.returncode == 0, process.stderr
    assert process.stdout.strip() == "False"
