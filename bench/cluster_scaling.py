"""Scaling of `keldra scan --cluster` on one machine, as a stand-in for many.

For 1, 2 and 4 Dask worker processes of 4 threads each on 127.0.0.1, side
by side in one run:

- reference: the same batches scored by as many plain processes of 4
  threads, each on its own share with nothing shared or ordered: what this
  machine gives that many threads right now (it is shared, so this is the
  limit the cluster is held to);
- cluster: the scan pipeline with a Dask client feeding those workers,
  results taken in order and written to a file, as `keldra scan --cluster`
  does; its output is checked against a local scan byte for byte.

Speed-ups are over the 1-worker row of the same column; "of limit" is the
cluster's speed-up over the reference's, the goal being at least 0.7. The
client's own CPU time per batch (submitting, serializing, ordering,
receiving, writing) and the worker thread time per batch give how many
worker threads one client can keep busy.

    python bench/cluster_scaling.py                      # 2 Mb, threshold 0
    python bench/cluster_scaling.py --bases 0 --repeat 3 # the whole genome, best of 3
"""

from __future__ import annotations

import argparse
import hashlib
import multiprocessing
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
from keldra_cli.fasta import read_records  # noqa: E402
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


def _reference_process(batches, barrier, results):
    from concurrent.futures import ThreadPoolExecutor

    barrier.wait()
    started = time.monotonic()
    with ThreadPoolExecutor(THREADS) as pool:
        for _ in pool.map(run_batch, batches):
            pass
    results.put((started, time.monotonic()))


def reference(batches, processes: int) -> float:
    """Seconds for `processes` processes of THREADS threads to score the
    batches, each its own share (monotonic clock, shared by all processes)."""
    context = multiprocessing.get_context("spawn")
    barrier = context.Barrier(processes)
    results = context.Queue()
    workers = [context.Process(target=_reference_process,
                               args=(batches[i::processes], barrier, results))
               for i in range(processes)]
    for worker in workers:
        worker.start()
    spans = [results.get(timeout=600) for _ in workers]
    for worker in workers:
        worker.join(60)
    return max(end for _, end in spans) - min(start for start, _ in spans)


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
    parser.add_argument("--repeat", type=int, default=2, help="best of this many runs")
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
          f"workers of {THREADS} threads on 127.0.0.1; best of {args.repeat}; "
          f"{os.cpu_count()} cores, load average {os.getloadavg()[0]:.1f}")

    with tempfile.TemporaryDirectory() as folder:
        local = scan_to(os.path.join(folder, "local.bed"), pairs, params, THREADS)
        fixed = [batch for batch, _ in plan(pairs, params, Budget(THREADS * max(counts), 8192))]
        rows = []
        for count in counts:
            best_reference = min(reference(fixed, count) for _ in range(args.repeat))
            with LoopbackCluster(Path(folder) / f"cluster{count}", workers=count,
                                 threads=THREADS) as cluster:
                with ClusterExecutor(cluster.address) as executor:
                    runs = [scan_to(os.path.join(folder, f"cluster{count}.bed"), pairs, params,
                                    executor.threads, executor) for _ in range(args.repeat)]
            best = min(runs, key=lambda run: run[0])
            rows.append((count, best_reference, best, all(r[4] == local[4] for r in runs)))

    base_ref, base_cluster = rows[0][1], rows[0][2][0]
    print()
    print("| workers x threads | reference Mb/s | speed-up | cluster Mb/s | speed-up | of limit "
          "| batches | client CPU ms/batch | worker ms/batch | same bytes |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for count, ref_seconds, (seconds, cpu, batches, worker_seconds, _), same in rows:
        ref_up, up = base_ref / ref_seconds, base_cluster / seconds
        print(f"| {count} x {THREADS} | {total / ref_seconds / 1e6:.2f} | {ref_up:.2f} "
              f"| {total / seconds / 1e6:.2f} | {up:.2f} | {up / ref_up:.2f} | {batches} "
              f"| {cpu * 1e3 / batches:.2f} | {worker_seconds * 1e3 / batches:.1f} "
              f"| {'yes' if same else 'NO'} |")
    seconds, cpu, batches, worker_seconds, _ = rows[-1][2]
    dumps, loads, writes, size = client_costs(pairs, params, total // batches)
    per_batch = cpu / batches
    print()
    print(f"local scan, {THREADS} threads: {total / local[0] / 1e6:.2f} Mb/s")
    print(f"client per batch (mean result {size / 1e3:.0f} kB): pickle batch {dumps:.3f} ms, "
          f"unpickle result {loads:.3f} ms, write rows {writes:.3f} ms; all client CPU "
          f"{per_batch * 1e3:.2f} ms")
    print(f"one client keeps about {worker_seconds / batches / per_batch:.0f} worker threads "
          f"busy at these batch sizes ({worker_seconds * 1e3 / batches:.1f} ms of scoring each)")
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
