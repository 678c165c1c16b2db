"""`keldra scan` against an older install of it, side by side in one run.

Runs whole commands (startup, FASTA reading and writing the track included)
on inputs cut from a Klebsiella chromosome (bench/fetch_genomes.sh puts the
genomes in build/data), and prints seconds, peak resident memory and whether
the output bytes equal the older scanner's:

- a dense bedGraph (threshold 0) of 1 Mb, with one thread and all cores;
- 5,000 contigs of 1 kb at threshold 500, and the same bases as one record;
- a BED scan (threshold 0) of 1 Mb, of 5 Mb and of four whole genomes
  (about 21 Mb in 16 records), for peak memory.

Next to the scanner's speed-up from 1 thread to all cores (of the whole
command, and of the scan alone as its summary line times it, without the
interpreter's start-up) it prints what a trivially parallel loop gets on the
same machine in the same run: that many processes each scoring the same
fixed sequence with Engine.predict.

    python bench/scan_scaling.py --base build/base-venv/bin/keldra
    python bench/scan_scaling.py --base OLD_KELDRA --repeats 3 --threads 16
"""

from __future__ import annotations

import argparse
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
NEW = os.path.join(os.path.dirname(sys.executable), "keldra")
GENOMES = ("Klebs_HS11286", "MGH78578", "Klebs_Kp1084", "NTUH-K2044")
TIME = shutil.which("time", path="/usr/bin:/bin") or "/usr/bin/time"  # GNU time (Debian: time)


def cores() -> int:
    return len(os.sched_getaffinity(0))


def run(command: list[str]) -> tuple[float, int, float]:
    """Seconds, peak resident KiB, and the seconds of the scan itself from the
    command's summary (start-up left out) of one command. The peak is taken by
    GNU time: a child's own rusage would count the pages it shared with this
    process before exec."""
    report = tempfile.NamedTemporaryFile(prefix="keldra-time-", delete=False)
    report.close()
    started = time.perf_counter()
    process = subprocess.run([TIME, "-f", "%M", "-o", report.name, *command],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    seconds = time.perf_counter() - started
    with open(report.name) as file:
        peak = int(file.read().split()[-1])
    os.unlink(report.name)
    if process.returncode != 0:
        raise SystemExit(f"failed ({process.returncode}): {' '.join(command)}\n{process.stderr}")
    found = re.search(r"reported in ([0-9.]+) s", process.stderr)
    return seconds, peak, float(found.group(1)) if found else float("nan")


def digest(path: str) -> str:
    with open(path, "rb") as handle:
        return hashlib.file_digest(handle, "sha256").hexdigest()


def write_fasta(path: str, records) -> None:
    with open(path, "w") as out:
        for name, sequence in records:
            out.write(f">{name}\n")
            for i in range(0, len(sequence), 80):
                out.write(sequence[i:i + 80] + "\n")


LOOP = """
import keldra, sys, time
sequence = open(sys.argv[1], 'rb').read()
engine = keldra.Engine(6, 12)
sys.stdin.readline()  # start together
started = time.perf_counter()
engine.predict(sequence)
print(time.perf_counter() - started)
"""


def parallel_loop(sequence_path: str, copies: int) -> float:
    """Wall time of `copies` processes scoring the same sequence at once."""
    processes = [subprocess.Popen([sys.executable, "-c", LOOP, sequence_path],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                 for _ in range(copies)]
    time.sleep(0.5)  # let every process import keldra and read its input
    started = time.perf_counter()
    for process in processes:
        process.stdin.write("go\n")
        process.stdin.flush()
    for process in processes:
        process.communicate()
    return time.perf_counter() - started


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--base", required=True, help="the older `keldra` command")
    parser.add_argument("--new", default=NEW, help="the `keldra` command under test")
    parser.add_argument("--genome", default=os.path.join(HERE, "..", "build", "data",
                                                         "Klebs_HS11286.fna"))
    parser.add_argument("--threads", type=int, default=cores())
    parser.add_argument("--repeats", type=int, default=2)
    args = parser.parse_args()

    sys.path.insert(0, os.path.join(HERE, "..", "python"))
    from keldra_cli.inputs import read_records

    chromosome = next(iter(read_records(args.genome))).sequence.decode()
    folder = tempfile.mkdtemp(prefix="keldra-bench-")
    try:
        inputs = {
            "1mb": [("chr", chromosome[:1_000_000])],
            "5mb": [("chr", chromosome[:5_000_000])],
            "contigs": [(f"contig{i}", chromosome[i * 1000:(i + 1) * 1000]) for i in range(5000)],
        }
        paths = {}
        for key, records in inputs.items():
            paths[key] = os.path.join(folder, f"{key}.fa")
            write_fasta(paths[key], records)
        paths["genomes"] = os.path.join(folder, "genomes.fa")
        with open(paths["genomes"], "wb") as out:
            for name in GENOMES:
                with open(os.path.join(os.path.dirname(args.genome), f"{name}.fna"), "rb") as part:
                    shutil.copyfileobj(part, out)
        loop_input = os.path.join(folder, "loop.txt")
        with open(loop_input, "w") as out:
            out.write(chromosome[:100_000])

        all_cores = str(args.threads)
        cases = [
            ("dense bedGraph 1 Mb", "base", all_cores, "1mb", ["-f", "bedgraph"]),
            ("dense bedGraph 1 Mb", "new", "1", "1mb", ["-f", "bedgraph"]),
            ("dense bedGraph 1 Mb", "new", all_cores, "1mb", ["-f", "bedgraph"]),
            ("5,000 contigs of 1 kb", "base", all_cores, "contigs", ["--threshold", "500"]),
            ("5,000 contigs of 1 kb", "new", all_cores, "contigs", ["--threshold", "500"]),
            ("same bases, one record", "new", all_cores, "5mb", ["--threshold", "500"]),
            ("BED scan 1 Mb", "new", all_cores, "1mb", ["-f", "bed"]),
            ("BED scan 5 Mb", "new", all_cores, "5mb", ["-f", "bed"]),
            ("BED scan 4 genomes", "new", all_cores, "genomes", ["-f", "bed"]),
        ]
        commands = {"base": args.base, "new": args.new}
        times: dict[tuple, list[float]] = {}
        scan_times: dict[tuple, list[float]] = {}
        memory: dict[tuple, int] = {}
        digests: dict[tuple, str] = {}
        loops: dict[int, list[float]] = {1: [], args.threads: []}
        for _ in range(args.repeats):
            for case in cases:
                title, which, threads, key, extra = case
                output = os.path.join(folder, "out.txt")
                seconds, rss, scanning = run([commands[which], "scan", paths[key], "--threads",
                                              threads, "-o", output, *extra])
                times.setdefault(case[:4], []).append(seconds)
                scan_times.setdefault(case[:4], []).append(scanning)
                memory[case[:4]] = max(memory.get(case[:4], 0), rss)
                digests[case[:4]] = digest(output)
            for copies in loops:
                loops[copies].append(parallel_loop(loop_input, copies))

        print(f"{cores()} cores, {args.threads} threads for 'all', best of {args.repeats} runs, "
              f"load average {os.getloadavg()[0]:.1f} at the end")
        print(f"{'case':<24}{'scanner':>8}{'threads':>8}{'seconds':>9}{'scan s':>8}"
              f"{'peak MiB':>10}{'same bytes as base':>20}")
        for case in cases:
            key = case[:4]
            title, which, threads, name = key
            base_key = next((k for k in times if k[0] == title and k[1] == "base"), None)
            same = "-" if base_key is None or which == "base" else (
                "yes" if digests[key] == digests[base_key] else "NO")
            print(f"{title:<24}{which:>8}{threads:>8}{min(times[key]):>9.2f}"
                  f"{min(scan_times[key]):>8.2f}{memory[key] / 1024:>10.1f}{same:>20}")

        def best(title, which, threads):
            return min(times[(title, which, threads, next(k[3] for k in times if k[0] == title))])

        dense = "dense bedGraph 1 Mb"
        speedup = best(dense, "new", "1") / best(dense, "new", all_cores)
        key_1 = next(k for k in scan_times if k[:3] == (dense, "new", "1"))
        key_all = next(k for k in scan_times if k[:3] == (dense, "new", all_cores))
        scan_speedup = min(scan_times[key_1]) / min(scan_times[key_all])
        loop_speedup = args.threads * min(loops[1]) / min(loops[args.threads])
        print()
        print(f"dense 1 Mb, all cores: {best(dense, 'base', all_cores) / best(dense, 'new', all_cores):.1f}x "
              "faster than base")
        print(f"speed-up 1 -> {args.threads} threads, dense 1 Mb: whole command {speedup:.1f}x "
              f"(ratio {speedup / loop_speedup:.2f}), scan without start-up {scan_speedup:.1f}x "
              f"(ratio {scan_speedup / loop_speedup:.2f}); trivially parallel loop {loop_speedup:.1f}x")
        contigs = "5,000 contigs of 1 kb"
        print(f"contigs, all cores: {best(contigs, 'base', all_cores) / best(contigs, 'new', all_cores):.1f}x "
              f"faster than base; {best(contigs, 'new', all_cores) / best('same bases, one record', 'new', all_cores):.2f}x "
              "the time of the same bases as one record")
        peaks = [memory[(f"BED scan {what}", "new", all_cores, key)] / 1024
                 for what, key in (("1 Mb", "1mb"), ("5 Mb", "5mb"), ("4 genomes", "genomes"))]
        print("peak memory of a BED scan: 1 Mb {:.0f} MiB, 5 Mb {:.0f} MiB, "
              "four genomes {:.0f} MiB".format(*peaks))
    finally:
        shutil.rmtree(folder)
    return 0


if __name__ == "__main__":
    sys.exit(main())
