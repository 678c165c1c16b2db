"""What --summary and --report add to a scan of a whole bacterial genome
(Debian's kleborate-examples, fetched by bench/fetch_genomes.sh into
build/data): the installed `keldra scan` writing a BED track alone, with
--summary, and with --report, at threshold 500 and at 0 (every position
reported), interleaved run by run; the best wall time and peak memory of
each, and the page's size.

    python bench/report_cost.py                  # Klebs_HS11286, 3 runs each
    python bench/report_cost.py --genome Klebs_Kp1084 --repeats 5 --threads 4

--report needs igv-notebook (pip install igv-notebook).
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from genomes import GENOMES, fetch_genome  # noqa: E402


def keldra_command() -> list[str]:
    script = os.path.join(os.path.dirname(sys.executable), "keldra")
    return [script] if os.access(script, os.X_OK) else [sys.executable, "-m", "keldra_cli"]


def run_child(command: list[str]) -> tuple[float, float]:
    """(seconds, peak resident MB) of one child process."""
    started = time.perf_counter()
    child = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    err = child.stderr.read()
    _, status, usage = os.wait4(child.pid, 0)
    seconds = time.perf_counter() - started
    if os.waitstatus_to_exitcode(status):
        sys.exit(f"failed: {' '.join(command)}\n{err.decode()}")
    return seconds, usage.ru_maxrss / 1024


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--genome", choices=GENOMES, default="Klebs_HS11286")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--threads", type=int, default=os.cpu_count() or 1)
    args = parser.parse_args()
    fasta = fetch_genome(args.genome)
    with tempfile.TemporaryDirectory() as folder:
        variants = {
            "track": [],
            "track + --summary": ["--summary", os.path.join(folder, "s.tsv")],
            "track + --report": ["--report", os.path.join(folder, "page.html")],
        }
        rows = []
        for threshold in ("500", "0"):
            best: dict[str, tuple[float, float]] = {}
            for _ in range(args.repeats):
                for name, extra in variants.items():
                    command = keldra_command() + [
                        "scan", fasta, "--threshold", threshold, "--threads", str(args.threads),
                        "-q", "-o", os.path.join(folder, "t.bed"), *extra]
                    seconds, memory = run_child(command)
                    old = best.get(name)
                    best[name] = (min(seconds, old[0]) if old else seconds,
                                  max(memory, old[1]) if old else memory)
                    if name.endswith("--report"):
                        page = os.path.getsize(os.path.join(folder, "page.html")) / 1e6
            base = best["track"][0]
            for name, (seconds, memory) in best.items():
                size = f"{page:.2f} MB page" if name.endswith("--report") else ""
                rows.append((threshold, name, seconds, seconds / base, memory, size))
    print(f"{args.genome}, {args.threads} threads, best of {args.repeats}, "
          f"load {os.getloadavg()[0]:.1f}")
    print(f"{'threshold':>9}  {'output':<20} {'seconds':>8} {'ratio':>6} {'peak MB':>8}  page")
    for threshold, name, seconds, ratio, memory, size in rows:
        print(f"{threshold:>9}  {name:<20} {seconds:8.2f} {ratio:6.2f} {memory:8.0f}  {size}")


if __name__ == "__main__":
    main()
