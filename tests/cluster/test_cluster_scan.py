"""`keldra scan --cluster` against a scheduler and workers on 127.0.0.1.

Every cluster here is started by the test and stopped by it; every wait
is bounded. The output of a cluster scan must be the local scan's, byte
for byte; faults must end in one line on standard error and no file.
"""

import os
import random
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

pytest.importorskip("distributed")

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "cli"))
from cli_support import EXAMPLES, example_sequence, fasta_text, keldra_command  # noqa: E402
from loopback import LoopbackCluster  # noqa: E402

# Bounds of the waits below: generous, for a loaded two-core machine.
SCAN_TIMEOUT = 120
# The --cluster-timeout the fault tests give, and how long past it the scan
# may take to stop (a poll, closing the client, interpreter exit).
FAULT_TIMEOUT = 2
FAULT_GRACE = 15


def random_bases(rng, n):
    return "".join(rng.choice("ACGT") for _ in range(n))


@pytest.fixture(scope="module")
def inputs(tmp_path_factory):
    """A multi-record genome (linear and circular records, N runs, a record
    shorter than a window) and an assembly of many small contigs."""
    folder = tmp_path_factory.mktemp("inputs")
    rng = random.Random(13)
    lam = example_sequence("lambda_virus.fa")
    plasmid = example_sequence("pKPHS4.fa")
    genome = [("lambda", lam), ("pKPHS4", plasmid),
              ("gapped", random_bases(rng, 10000) + "N" * 500 + random_bases(rng, 10000)),
              ("short", "GCGCGCGTAC"), ("chunk", random_bases(rng, 20000))]
    contigs = [(f"contig_{i}", random_bases(rng, rng.randint(5, 200))) for i in range(800)]
    paths = {}
    for name, records in (("genome", genome), ("contigs", contigs)):
        paths[name] = folder / f"{name}.fa"
        paths[name].write_text(fasta_text(records))
    return paths


@pytest.fixture(scope="module")
def cluster(tmp_path_factory):
    with LoopbackCluster(tmp_path_factory.mktemp("cluster"), workers=2, threads=2) as running:
        yield running


@pytest.fixture
def own_cluster(tmp_path):
    """A cluster for one test that breaks it."""
    with LoopbackCluster(tmp_path / "cluster", workers=2, threads=2) as running:
        yield running


def run_scan(*args, timeout=SCAN_TIMEOUT):
    return subprocess.run(keldra_command() + ["scan", *map(str, args)],
                          capture_output=True, timeout=timeout)


def scanned(path, *args, cluster=None, suffix=".out"):
    """Bytes of the track `keldra scan` writes to a file, locally or on a cluster."""
    out = path.parent / f"{path.stem}-{len(os.listdir(path.parent))}{suffix}"
    extra = ["--cluster", cluster.address] if cluster else []
    process = run_scan(path, "-o", out, "-q", *args, *extra)
    assert process.returncode == 0, process.stderr.decode()
    return out.read_bytes()


def one_line_error(stderr: bytes) -> str:
    lines = stderr.decode().splitlines()
    assert len(lines) == 1, lines
    assert lines[0].startswith("keldra scan: error: "), lines
    return lines[0]


@pytest.mark.parametrize("name, suffix, args", [
    ("genome", ".bed", ["--circular-records", "pKPHS4,short", "--threshold", "200"]),
    ("genome", ".bedGraph.gz", ["--log10", "--slice-size", "700", "--mindn", "3",
                                "--maxdn", "8"]),
    ("genome", ".bw", ["--circular-records", "pKPHS4"]),
    ("contigs", ".tsv", ["--circular", "--mindn", "2", "--maxdn", "5"]),
    ("genome", ".gff3", ["--circular-records", "pKPHS4", "--threshold", "100", "--mask-n"]),
    ("genome", ".bed", ["-f", "regions", "--circular-records", "pKPHS4", "--threshold", "20",
                        "--slice-size", "500"]),
])
def test_cluster_scan_is_the_local_scan(cluster, inputs, name, suffix, args):
    local = scanned(inputs[name], *args, suffix=suffix)
    assert len(local) > 20000  # a real track, not just a header
    assert scanned(inputs[name], *args, cluster=cluster, suffix=suffix) == local


@pytest.mark.parametrize("suffix", [".bedGraph.gz", ".bw"])
def test_one_output_per_input_on_a_cluster(cluster, inputs, tmp_path, suffix):
    # The genome second: its records are numbered from 0 in their own output.
    args = ["--threshold", "50", "--output-suffix", suffix, "-q"]
    files = [inputs["contigs"], inputs["genome"]]
    for where, extra in (("local", []), ("cluster", ["--cluster", cluster.address])):
        process = run_scan(*files, "--output-dir", tmp_path / where, *args, *extra)
        assert process.returncode == 0, process.stderr.decode()
    for name in ("genome" + suffix, "contigs" + suffix):
        local = (tmp_path / "local" / name).read_bytes()
        assert len(local) > 1000 and (tmp_path / "cluster" / name).read_bytes() == local


def test_cluster_summary_is_the_local_summary(cluster, inputs, tmp_path):
    def table(*extra):
        out = tmp_path / f"summary-{len(os.listdir(tmp_path))}.tsv"
        scanned(inputs["genome"], "--circular-records", "pKPHS4", "--threshold", "50",
                "--summary", out, *extra, suffix=".bed")
        # Seconds aside: they are the time each scan took.
        from keldra_cli.summary import COLUMNS

        at = COLUMNS.index("seconds")
        return [line.split("\t")[:at] + line.split("\t")[at + 1:]
                for line in out.read_text().splitlines()]

    local = table()
    assert len(local) > 2
    assert table("--cluster", cluster.address) == local


def test_python_functions_on_a_client_and_an_address(cluster, inputs, tmp_path):
    import numpy
    from distributed import Client

    from keldra_cli.arrays import score_fasta, score_sequence
    from keldra_cli.cluster import scan_arrays, scan_file

    options = dict(mindn=3, maxdn=8, threshold=50, circular={"pKPHS4", "ring"})
    ring = "GCGCGCATGCGTACGCGCGTAT" * 7
    local = [*score_fasta(inputs["genome"], **options),
             score_sequence(ring, name="ring", circular=True, mindn=3, maxdn=8, threshold=50)]
    with Client(cluster.address, timeout=30) as client:
        remote = list(scan_arrays(client, [inputs["genome"], ("ring", ring)], **options))
        assert client.status == "running"  # a client given is left open
    assert [r.name for r in remote] == [r.name for r in local]
    for mine, theirs in zip(remote, local):
        for column in ("start", "end", "score", "length"):
            assert numpy.array_equal(getattr(mine, column), getattr(theirs, column))
    assert sum(map(len, local)) > 500

    out = tmp_path / "api.bed"
    windows = scan_file(cluster.address, inputs["genome"], str(out), kind="bed",
                        circular={"pKPHS4"}, threshold=200)
    expected = scanned(inputs["genome"], "-f", "bed", "--circular-records", "pKPHS4",
                       "--threshold", "200")
    assert out.read_bytes() == expected
    assert windows == expected.count(b"\n")


def test_calls_frame_on_a_cluster_is_the_local_frame(cluster, inputs, tmp_path):
    """With gene models: a gene on each strand of lambda, one across the
    plasmid's origin; pKPHS4 a ring, 'gapped' not named by them."""
    import pandas.testing

    from keldra_cli import arrays
    from keldra_cli.cluster import calls_frame

    genes = tmp_path / "genes.gff3"
    genes.write_text("##gff-version 3\n##sequence-region pKPHS4 1 3751\n"
                     "lambda\t.\tgene\t1001\t4000\t.\t+\t.\tID=a\n"
                     "lambda\t.\tgene\t20001\t26000\t.\t-\t.\tID=b\n"
                     "pKPHS4\t.\tgene\t3601\t3900\t.\t+\t.\tID=c\n")
    options = dict(mindn=3, maxdn=8, threshold=100, circular={"pKPHS4"})
    with pytest.warns(UserWarning):
        local = arrays.calls_frame(inputs["genome"], str(genes), **options)
    with pytest.warns(UserWarning):
        remote = calls_frame(cluster.address, inputs["genome"], str(genes), **options)
    pandas.testing.assert_frame_equal(remote, local)
    assert len(local) > 50 and set(local["gene_id"].dropna()) == {"a", "b", "c"}
    plain = calls_frame(cluster.address, inputs["genome"], **options)
    pandas.testing.assert_frame_equal(plain, arrays.calls_frame(inputs["genome"], **options))


# (output ending, command options, the same as scan_file's keywords).
FILE_REQUESTS = [
    (".bedGraph", ["--bin-size", "50", "--bin-stat", "max", "--log10"],
     {"bin_size": 50, "bin_stat": "max", "log10": True}),
    (".bw", ["--bin-size", "20", "--mask-n"], {"bin_size": 20, "mask_n": True}),
    (".bw", ["--value-at", "cover", "--circular-records", "pKPHS4", "--threshold", "20"],
     {"value_at": "cover", "circular": ["pKPHS4"], "threshold": 20.0}),
    (".gff3.gz", ["--region", "lambda:1001-9000", "--region", "gapped", "--threshold", "30"],
     {"regions": ["lambda:1001-9000", "gapped"], "threshold": 30.0}),
    (".regions.bed", ["-f", "regions", "--circular-records", "pKPHS4", "--threshold", "50"],
     {"kind": "regions", "circular": ["pKPHS4"], "threshold": 50.0}),
]


@pytest.mark.parametrize("suffix, options, keywords", FILE_REQUESTS,
                         ids=[case[0] for case in FILE_REQUESTS])
def test_scan_file_writes_the_command_bytes(cluster, inputs, tmp_path, suffix, options,
                                            keywords):
    from keldra_cli.cluster import scan_file

    expected = scanned(inputs["genome"], *options, suffix=suffix)
    assert len(expected) > 1000
    out = tmp_path / f"api{suffix}"
    scan_file(cluster.address, inputs["genome"], str(out), **keywords)
    assert out.read_bytes() == expected


def test_a_worker_with_another_keldra_refuses_the_batch(cluster):
    from keldra_cli.cluster import ClusterError, ClusterExecutor, keldra_version

    with ClusterExecutor(cluster.address, timeout=FAULT_TIMEOUT) as executor:
        assert executor.submit(len, b"ACGT").result() == 4
        executor.version = "0.0.0-elsewhere"  # as if this client were another build
        with pytest.raises(ClusterError) as raised:
            executor.submit(len, b"ACGT").result()
    assert str(raised.value) == (f"a worker failed on a batch: VersionMismatch: a worker has "
                                 f"keldra {keldra_version()}, this client 0.0.0-elsewhere")


def freeze_a_busy_worker(cluster, client, timeout=60):
    """Stops (SIGSTOP) a worker process that holds batches of the running
    scan, so the scan cannot end until the test lets it; returns it."""
    pids = client.run(os.getpid)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for address, keys in client.processing().items():
            if not keys:
                continue
            worker = next(w for w in cluster.workers if w.pid == pids[address])
            worker.send_signal(signal.SIGSTOP)
            if client.processing().get(address):
                return worker
            worker.send_signal(signal.SIGCONT)  # it finished them meanwhile
        time.sleep(0.01)
    raise AssertionError("no batches in flight")


def scan_with_fault(cluster, fault, *args, timeout=SCAN_TIMEOUT):
    """Runs `keldra scan ARGS --cluster`; `fault(client, frozen_worker)` strikes
    while a frozen worker holds batches. Returns (exit status, standard
    error, seconds from the fault to the end of the scan)."""
    from distributed import Client

    process = subprocess.Popen(
        keldra_command() + ["scan", *map(str, args), "-q", "--cluster", cluster.address],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        with Client(cluster.address, timeout=30) as client:
            fault(client, freeze_a_busy_worker(cluster, client))
        started = time.monotonic()
        _, stderr = process.communicate(timeout=timeout)
        return process.returncode, stderr, time.monotonic() - started
    finally:
        process.kill()
        process.wait()


def test_worker_killed_mid_scan_loses_nothing(own_cluster, inputs, tmp_path):
    args = [inputs["genome"], "-f", "bed", "--slice-size", "2000"]
    local = scanned(*args)
    out = tmp_path / "cluster.bed"

    def kill(client, frozen):
        own_cluster.kill_worker(frozen)

    status, stderr, _ = scan_with_fault(own_cluster, kill, *args, "-o", out)
    assert status == 0, stderr.decode()
    assert own_cluster.worker_count() == 1
    assert out.read_bytes() == local


@pytest.mark.parametrize("lose", ["workers", "scheduler"])
def test_losing_the_cluster_mid_scan_is_one_line_and_no_file(own_cluster, inputs, tmp_path, lose):
    def lose_it(client, frozen):
        if lose == "workers":
            for worker in own_cluster.workers:
                own_cluster.kill_worker(worker)
        else:
            own_cluster.scheduler.kill()

    status, stderr, elapsed = scan_with_fault(
        own_cluster, lose_it, inputs["genome"], "-o", tmp_path / "lost.bed",
        "--cluster-timeout", FAULT_TIMEOUT, "--slice-size", "2000",
        timeout=FAULT_TIMEOUT + FAULT_GRACE)
    assert status == 1
    line = one_line_error(stderr)
    expected = (f"has had no workers for {FAULT_TIMEOUT} s" if lose == "workers"
                else "lost the connection")
    assert expected in line and own_cluster.address in line, line
    assert elapsed < FAULT_TIMEOUT + FAULT_GRACE
    assert sorted(os.listdir(tmp_path)) == ["cluster"]  # no track, no temporary file


def free_loopback_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def test_unreachable_scheduler_is_one_line_within_the_timeout(tmp_path):
    address = f"tcp://127.0.0.1:{free_loopback_port()}"
    out = tmp_path / "never.bed"
    started = time.monotonic()
    process = run_scan(EXAMPLES / "pKPHS4.fa", "-o", out, "--cluster", address,
                       "--cluster-timeout", FAULT_TIMEOUT, timeout=FAULT_TIMEOUT + FAULT_GRACE)
    assert time.monotonic() - started < FAULT_TIMEOUT + FAULT_GRACE
    assert process.returncode == 1
    assert one_line_error(process.stderr) == (f"keldra scan: error: cannot reach the Dask scheduler "
                                       f"at {address} within {FAULT_TIMEOUT} s")
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("address", ["nonsense", "foo://127.0.0.1:8786", "tcp://:8786",
                                     "127.0.0.1:port", "tcp://127.0.0.1:99999"])
def test_malformed_address_is_refused_before_connecting(address):
    from keldra_cli.cluster import ClusterUsageError, scheduler_address

    with pytest.raises(ClusterUsageError, match="not a Dask scheduler address"):
        scheduler_address(address)


def test_scheduler_file_gives_the_address(tmp_path):
    from keldra_cli.cluster import ClusterUsageError, scheduler_address

    good, bad = tmp_path / "scheduler.json", tmp_path / "bad.json"
    good.write_text('{"type": "Scheduler", "address": "tcp://127.0.0.1:8786"}')
    bad.write_text("{")
    assert scheduler_address(str(good)) == "tcp://127.0.0.1:8786"
    with pytest.raises(ClusterUsageError, match="not a Dask scheduler file"):
        scheduler_address(str(bad))


def test_malformed_address_is_a_usage_error():
    process = run_scan(EXAMPLES / "pKPHS4.fa", "--cluster", "nonsense", timeout=FAULT_GRACE)
    assert process.returncode == 2
    assert "not a Dask scheduler address: 'nonsense'" in one_line_error(process.stderr)


def test_without_dask_the_option_says_what_to_install(tmp_path):
    # An interpreter where importing distributed fails, as where it is not installed.
    code = ("import sys; sys.modules['distributed'] = None; sys.argv[0] = 'keldra'; "
            "from keldra_cli.main import main; sys.exit(main())")
    process = subprocess.run(
        [sys.executable, "-c", code, "scan", str(EXAMPLES / "pKPHS4.fa"),
         "--cluster", "tcp://127.0.0.1:8786"], capture_output=True, timeout=FAULT_GRACE)
    assert process.returncode == 2
    assert one_line_error(process.stderr).startswith(
        "keldra scan: error: --cluster needs Dask: pip install dask distributed "
        "(or '.[cluster]' from keldra's source tree)")


LAMBDA_440 = example_sequence("lambda_virus.fa")[:440]


@pytest.mark.parametrize("records, circular", [
    ([("empty", ""), ("real", LAMBDA_440)], ()),
    ([("real", LAMBDA_440), ("empty", ""), ("tail", LAMBDA_440[:30])], ()),
    ([("stub", "ACGTAC"), ("real", LAMBDA_440.lower())], ()),           # no start position
    ([("tiny", "GCGCA"), ("real", LAMBDA_440)], ("tiny", "real")),      # circular, < a window
    ([("only", "")], ()),
])
@pytest.mark.parametrize("suffix", [".bw", ".bed"])
def test_odd_inputs_give_the_same_bytes_from_the_command_and_scan_file(
        cluster, tmp_path, records, circular, suffix):
    from keldra_cli.cluster import scan_file
    from keldra_cli.output import OutputError

    path = tmp_path / "odd.fa"
    path.write_text(fasta_text(records))
    command = tmp_path / f"command{suffix}"
    extra = ["--circular-records", ",".join(circular)] if circular else []
    process = run_scan(path, "-o", command, "-q", *extra)
    function = tmp_path / f"function{suffix}"
    if not any(sequence for _, sequence in records):  # nothing to write a bigWig of
        assert process.returncode == (1 if suffix == ".bw" else 0)
        if suffix == ".bw":
            with pytest.raises(OutputError, match="no record to write a bigWig of"):
                scan_file(cluster.address, str(path), str(function), circular=set(circular))
            assert not function.exists() and not command.exists()
            return
    assert process.returncode == 0, process.stderr.decode()
    scan_file(cluster.address, str(path), str(function), circular=set(circular))
    assert function.read_bytes() == command.read_bytes()
    if suffix == ".bw":
        import pyBigWig

        bigwig = pyBigWig.open(str(function))
        # Empty records are skipped, as the command documents.
        assert bigwig.chroms() == {name: len(seq) for name, seq in records if seq}
        bigwig.close()
