"""Ctrl-C in the first 70 ms of `keldra scan`, and the command's start-up
time, against an older install of it, side by side in one run.

SIGINT goes to a scan of the bundled lambda genome (long windows: it
runs past the last moment) at 35 moments 2 ms apart from its start; each outcome is
counted:

- one line, 130: `keldra scan: stopped by SIGINT` and status 130;
- traceback in keldra's code: a traceback through the command's script or
  keldra_cli (line 0 of the script, before its first statement, excluded);
- interpreter start-up: a traceback or message from before keldra's code;
- killed silently: the signal came before the interpreter set its handler
  (the shell shows status 130, nothing is printed);
- lost: exit 0, the scan ran to the end.

Then the median seconds of a whole small scan (pKPHS4, threshold 500).

    python bench/early_interrupt.py --base OLD_VENV/bin/keldra --rounds 3
"""

from __future__ import annotations

import argparse
import collections
import os
import re
import signal
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLES = os.path.join(os.path.dirname(HERE), "examples")
NEW = os.path.join(os.path.dirname(sys.executable), "keldra")
OUTCOMES = ("one line, 130", "traceback in keldra's code", "interpreter start-up",
            "killed silently", "lost", "other")


def outcome(status: int, stderr: str) -> str:
    if stderr == "keldra scan: stopped by SIGINT\n" and status == 130:
        return "one line, 130"
    ours = [line for path, line in re.findall(r'File "([^"]+)", line (\d+)', stderr)
            if "keldra_cli" in path or os.path.basename(path) == "keldra"]
    if any(line != "0" for line in ours):
        return "traceback in keldra's code"
    if stderr:
        return "interpreter start-up"
    if status == -signal.SIGINT:
        return "killed silently"
    return "lost" if status == 0 else "other"


def interrupt(keldra: str, delay: float) -> str:
    process = subprocess.Popen([keldra, "scan", os.path.join(EXAMPLES, "lambda_virus.fa"),
                                "--mindn", "64", "--maxdn", "256", "-o", os.devnull],
                               stderr=subprocess.PIPE)
    time.sleep(delay)
    process.send_signal(signal.SIGINT)
    stderr = process.stderr.read().decode("utf-8", "replace")
    return outcome(process.wait(), stderr)


def small_scan(keldra: str) -> float:
    started = time.perf_counter()
    subprocess.run([keldra, "scan", os.path.join(EXAMPLES, "pKPHS4.fa"), "--threshold", "500",
                    "-q", "-o", os.devnull], check=True)
    return time.perf_counter() - started


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--base", help="the older install's keldra command")
    parser.add_argument("--rounds", type=int, default=3, help="sweeps of 35 moments (default 3)")
    parser.add_argument("--starts", type=int, default=30, help="small scans timed (default 30)")
    args = parser.parse_args()
    variants = {"now": NEW} | ({"base": args.base} if args.base else {})
    counts = {name: collections.Counter() for name in variants}
    for _ in range(args.rounds):
        for step in range(35):
            for name, keldra in variants.items():  # interleaved: the same load for both
                counts[name][interrupt(keldra, step * 0.002)] += 1
    starts = {name: [] for name in variants}
    for _ in range(args.starts):
        for name, keldra in variants.items():
            starts[name].append(small_scan(keldra))
    print(f"load {os.getloadavg()[0]:.1f}; {args.rounds} x 35 interrupts per variant")
    print("| outcome | " + " | ".join(variants) + " |")
    print("|---|" + "---|" * len(variants))
    for kind in OUTCOMES:
        print(f"| {kind} | " + " | ".join(str(counts[n][kind]) for n in variants) + " |")
    print("| small scan, median ms | "
          + " | ".join(f"{statistics.median(starts[n]) * 1000:.1f}" for n in variants) + " |")


if __name__ == "__main__":
    main()
