"""Throughput of `keldra scan --cluster` on one machine, as a stand-in for many.

For 1, 2 and 4 Dask worker processes of 4 threads each on 127.0.0.1,
interleaved in one run (the machine is shared, so each repeat runs both
variants one after the other and the best of each is kept):

- local: the scan pipeline on a thread pool with as many threads as the
  cluster has in all, written to a file, as `keldra scan --threads N` does;
- cluster: the scan pipeline with a Dask client feeding those workers,
  results taken in order and written to a file, as `keldra scan --cluster`
  does; its output is checked against the local scan byte for byte.

"cluster / local" is the ratio of their throughputs, the goal being at
least 0.7. The client's own CPU time per batch (submitting, serializing,
ordering, receiving, writing) and the worker thread time per batch give how
many worker threads one client can keep busy.

    python bench/cluster_scaling.py                                  # 2 Mb, threshold 0
    python bench/cluster_scaling.py --bases 0 --threshold 500 --workers 1,4
"""

from __future__ import annotations

import argparse
import hashlib
import os
import pickle
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "cluster"))

from keldra_cli.batch import Params, run_batch  # noqa: E402
from keldra_cli.cluster import ClusterExecutor, keldra_version  # noqa: E402
from keldra_cli.inputs import read_records  # noqa: E402
from keldra_cli.formats import header  # noqa: E402
from keldra_cli.scan import Budget, plan, scan  # noqa: E402
from loopback import LoopbackCluster  # noqa: E402

THREADS = 4
DEFAULT_GENOME = HERE.parent / "build" / "data" / "Klebs_HS11286.fna"


def load(path: Path, bases: int):
    """(record, circular) pairs of the first `bases` bases (0: all)."""
    pairs, total = [], 0
    for record in read_records(str(path)):
        if bases and total + len(record.sequence) > bases:
            record.sequence = record.sequence[:bases - total]
        pairs.append((record, False))
        total += len(record.sequence)
        if bases and total >= bases:
            break
    return pairs, total


def scan_to(path: str, pairs, params: Params, threads: int, executor=None):
    """Seconds, client CPU seconds, batches, worker seconds, sha256 of the file."""
    cpu, started = time.process_time(), time.perf_counter()
    batches, worker_seconds = 0, 0.0
    with open(path, "wb") as out:
        out.write(header(params.kind).encode("ascii"))
        for step in scan(pairs, params, threads, executor=executor):
            out.write(step.result.text)
            batches += 1
            worker_seconds += step.result.seconds
    elapsed, cpu = time.perf_counter() - started, time.process_time() - cpu
    digest = hashlib.sha256(Path(path).read_bytes()).hexdigest()
    return elapsed, cpu, batches, worker_seconds, digest


def client_costs(pairs, params: Params, size: int) -> tuple[float, float, float, int]:
    """Per batch of `size` positions, in the client alone: pickling a batch,
    unpickling its result, writing its rows (ms); and the mean result size
    (bytes)."""
    batches = [batch for batch, _ in plan(pairs, params, Budget(1, size))][:100]
    results = [run_batch(batch) for batch in batches]
    version = keldra_version()
    pickle.loads(pickle.dumps(results[0]))  # the first call of each imports and warms up
    dumped = [pickle.dumps(result, protocol=5) for result in results]  # done on the workers
    started = time.perf_counter()
    for batch in batches:
        pickle.dumps((version, run_batch, batch), protocol=5)
    middle = time.perf_counter()
    for blob in dumped:
        pickle.loads(blob)
    loaded = time.perf_counter()
    with tempfile.TemporaryFile() as out:
        for result in results:
            out.write(result.text)
        out.flush()
    written = time.perf_counter()
    n = len(batches)
    size = sum(len(result.text) for result in results) // n
    return ((middle - started) * 1e3 / n, (loaded - middle) * 1e3 / n,
            (written - loaded) * 1e3 / n, size)


def client_peak_rss(address: str, genomes: list[Path]) -> int:
    """Peak resident set size (MiB) of `keldra scan --cluster` over the genomes."""
    import subprocess

    measure = ("import resource, subprocess, sys; subprocess.run(sys.argv[1:], check=True); "
               "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)")
    keldra = Path(sys.executable).parent / "keldra"
    result = subprocess.run(
        [sys.executable, "-c", measure, str(keldra), "scan", *map(str, genomes), "-q",
         "-o", os.devnull, "--cluster", address], check=True, capture_output=True, text=True)
    return int(result.stdout) // 1024


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--genome", type=Path, default=DEFAULT_GENOME)
    parser.add_argument("--bases", type=int, default=2_000_000, help="0: the whole file")
    parser.add_argument("--workers", default="1,2,4")
    parser.add_argument("--threshold", type=float, default=0.0)
    parser.add_argument("--repeat", type=int, default=3, help="best of this many runs")
    parser.add_argument("--memory", action="store_true",
                        help="also the client's peak memory for one genome and for all "
                             "genomes beside it")
    args = parser.parse_args()
    if not args.genome.is_file():
        sys.exit(f"{args.genome}: missing; bench/fetch_genomes.sh fetches it")
    counts = [int(item) for item in args.workers.split(",")]
    pairs, total = load(args.genome, args.bases)
    params = Params(6, 12, args.threshold, "bed")
    print(f"{args.genome.name}: {total:,} bases, threshold {args.threshold:g}, BED rows; "
          f"workers of {THREADS} threads on 127.0.0.1; best of {args.repeat}, interleaved; "
          f"{os.cpu_count()} cores, load average {os.getloadavg()[0]:.1f}")

    rows = []
    with tempfile.TemporaryDirectory() as folder:
        local_file = os.path.join(folder, "local.bed")
        for count in counts:
            local_runs, runs = [], []
            with LoopbackCluster(Path(folder) / f"cluster{count}", workers=count,
                                 threads=THREADS) as cluster:
                with ClusterExecutor(cluster.address) as executor:
                    for _ in range(args.repeat):
                        local_runs.append(scan_to(local_file, pairs, params, count * THREADS))
                        runs.append(scan_to(os.path.join(folder, f"cluster{count}.bed"), pairs,
                                            params, executor.threads, executor))
            local = min(local_runs, key=lambda run: run[0])
            best = min(runs, key=lambda run: run[0])
            same = all(r[4] == local[4] for r in local_runs + runs)
            rows.append((count, local, best, same))

    print()
    print("| workers x threads | local Mb/s | cluster Mb/s | cluster / local | batches "
          "| client CPU ms/batch | worker ms/batch | same bytes |")
    print("|---|---|---|---|---|---|---|---|")
    for count, local, (seconds, cpu, batches, worker_seconds, _), same in rows:
        print(f"| {count} x {THREADS} | {total / local[0] / 1e6:.2f} | {total / seconds / 1e6:.2f} "
              f"| {local[0] / seconds:.2f} | {batches} | {cpu * 1e3 / batches:.2f} "
              f"| {worker_seconds * 1e3 / batches:.1f} | {'yes' if same else 'NO'} |")
    seconds, cpu, batches, worker_seconds, _ = rows[-1][2]
    dumps, loads, writes, size = client_costs(pairs, params, total // batches)
    per_batch = cpu / batches
    print()
    print(f"client per batch (mean result {size / 1e3:.0f} kB): pickle batch {dumps:.3f} ms, "
          f"unpickle result {loads:.3f} ms, write rows {writes:.3f} ms; all client CPU "
          f"{per_batch * 1e3:.2f} ms")
    print(f"one client keeps about {worker_seconds / batches / per_batch:.0f} worker threads "
          f"busy at these batch sizes ({worker_seconds * 1e3 / batches:.1f} ms of scoring each); "
          f"load average now {os.getloadavg()[0]:.1f}")
    if args.memory:
        genomes = sorted(args.genome.parent.glob("*.fna"))
        with tempfile.TemporaryDirectory() as folder, \
                LoopbackCluster(Path(folder), workers=counts[-1], threads=THREADS) as cluster:
            one = client_peak_rss(cluster.address, [args.genome])
            every = client_peak_rss(cluster.address, genomes)
        print(f"client peak memory, keldra scan --cluster to {os.devnull}: {one} MiB for "
              f"{args.genome.name}, {every} MiB for {len(genomes)} genomes "
              f"({sum(g.stat().st_size for g in genomes) / 1e6:.0f} MB of FASTA)")
    return 0 if all(same for *_, same in rows) else 1


if __name__ == "__main__":
    sys.exit(main())
