"""The `keldra` console command; `keldra scan` scores FASTA files."""

from __future__ import annotations

import argparse
import os
import sys
import time
from typing import Iterator

from .fasta import display_name

PROG = "keldra"
DEFAULT_MINDN = 6
DEFAULT_MAXDN = 12


class UsageError(Exception):
    pass


def available_cores() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an integer: {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1 (got {value})")
    return value


def positive_seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not value > 0 or value == float("inf"):
        raise argparse.ArgumentTypeError(f"must be a positive number of seconds (got {text})")
    return value


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG, description="Z-DNA propensity of DNA sequences.")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    scan = commands.add_parser(
        "scan", help="score FASTA records and write a track",
        description="Score every start position of every FASTA record and write "
                    "the windows whose score reaches the threshold.")
    scan.add_argument("inputs", nargs="+", metavar="FASTA",
                      help="FASTA file, plain or gzip/bgzip; '-' reads standard input")
    scan.add_argument("-o", "--output", metavar="FILE", default="-",
                      help="output file (default: standard output)")
    scan.add_argument("-f", "--format", choices=("bed", "bedgraph", "tsv"), default="bed",
                      help="bed: one interval per window (default); bedgraph: one value "
                           "per start position; tsv: every prediction column")
    scan.add_argument("--mindn", type=positive_int, default=DEFAULT_MINDN,
                      help=f"shortest window, in dinucleotides (default {DEFAULT_MINDN})")
    scan.add_argument("--maxdn", type=positive_int, default=DEFAULT_MAXDN,
                      help=f"longest window, in dinucleotides (default {DEFAULT_MAXDN})")
    scan.add_argument("--threshold", type=float, default=0.0,
                      help="lowest score reported (default 0.0: every start position)")
    scan.add_argument("--circular", action="store_true",
                      help="treat every record as circular")
    scan.add_argument("--circular-records", action="append", default=[], metavar="NAME[,NAME]",
                      help="treat these records as circular (repeatable)")
    scan.add_argument("--iupac", choices=("n", "error"), default="n",
                      help="ambiguity codes R Y K M S W B D H V and U: score as N and "
                           "count them (default), or stop with an error")
    scan.add_argument("--threads", type=positive_int, default=None,
                      help=f"scoring threads (default: all cores, here {available_cores()})")
    scan.add_argument("--slice-size", type=positive_int, default=None, metavar="N",
                      help="start positions per parallel slice (default: chosen per record)")
    scan.add_argument("--cluster", metavar="ADDRESS",
                      help="score on the Dask cluster whose scheduler is at ADDRESS "
                           "(tcp://host:8786, or the file of dask scheduler --scheduler-file); "
                           "needs keldra[cluster] here and on the workers")
    scan.add_argument("--cluster-timeout", type=positive_seconds, default=30.0,
                      metavar="SECONDS",
                      help="with --cluster: stop when the scheduler cannot be reached, or has "
                           "no workers, for this long (default 30)")
    scan.add_argument("--log10", action="store_true",
                      help="bedGraph values as log10(kdscore)")
    scan.add_argument("--plot", metavar="FILE.png",
                      help="also draw log10 score along each record (needs matplotlib)")
    scan.add_argument("-q", "--quiet", action="store_true",
                      help="no summary on standard error (warnings and errors still shown)")
    return parser


_active_bar = None


def warn(message: str) -> None:
    text = f"{PROG} scan: warning: {message}"
    if _active_bar is not None:
        _active_bar.write(text, file=sys.stderr)  # keeps the bar intact
    else:
        print(text, file=sys.stderr)


def circular_names(values: list[str]) -> set[bytes]:
    # Record names are bytes; a name given here as text means its bytes.
    return {os.fsencode(name.strip()) for value in values for name in value.split(",")
            if name.strip()}


class Summary:
    def __init__(self):
        self.started = time.perf_counter()
        self.records = 0
        self.bases = 0
        self.windows = 0
        self.lines: list[str] = []
        self.current_windows = 0

    def add(self, record, rows: int, final: bool) -> None:
        self.current_windows += rows
        if final:
            self.records += 1
            self.bases += record.length
            self.windows += self.current_windows
            shape = "circular" if record.circular else "linear"
            line = (f"{display_name(record.name)}: {record.length} bases, {shape}, "
                    f"{self.current_windows} windows")
            if record.ambiguity:
                total = sum(record.ambiguity.values())
                detail = ", ".join(f"{code}={count}" for code, count in record.ambiguity.items())
                line += f"; {total} ambiguity codes scored as N ({detail})"
            self.lines.append(line)
            self.current_windows = 0

    def report(self) -> None:
        seconds = time.perf_counter() - self.started
        for line in self.lines:
            print(f"{PROG} scan: {line}", file=sys.stderr)
        rate = self.bases / seconds if seconds > 0 else 0.0
        print(f"{PROG} scan: {self.records} records, {self.bases} bases, "
              f"{self.windows} windows reported in {seconds:.2f} s "
              f"({rate:,.0f} bases/s)", file=sys.stderr)


def progress_bar():
    """A tqdm bar on a terminal, None otherwise."""
    if not sys.stderr.isatty():
        return None
    from tqdm import tqdm

    return tqdm(unit="bp", unit_scale=True, file=sys.stderr, dynamic_ncols=True,
                leave=False)


def records_to_scan(args, maxdn: int, names: set[bytes], found: set[bytes]) -> Iterator:
    from .fasta import read_records

    window = 2 * maxdn
    seen: set[bytes] = set()
    for path in args.inputs:
        for record in read_records(path, strict=args.iupac == "error"):
            label = "<stdin>" if path == "-" else path
            shown = display_name(record.name)
            if record.name in seen:
                warn(f"{label}: record name '{shown}' appears more than once; "
                     "its tracks will be mixed")
            seen.add(record.name)
            if not record.sequence:
                warn(f"{label}: record '{shown}' is empty; skipped")
                continue
            circular = args.circular or record.name in names
            if record.name in names:
                found.add(record.name)
            if not circular and len(record.sequence) < window:
                warn(f"{label}: record '{shown}' has {len(record.sequence)} bases, "
                     f"fewer than one {window}-base window; no start positions")
            yield record, circular


def cluster_executor(args):
    """The Dask cluster of --cluster, connected; None for a local scan."""
    if args.cluster is None:
        return None
    from .cluster import ClusterUsageError, executor_for_command

    if args.threads is not None:
        raise UsageError("--threads does not apply with --cluster: "
                         "the workers have their own (dask worker --nthreads)")
    try:
        return executor_for_command(args.cluster, args.cluster_timeout)
    except ClusterUsageError as error:
        raise UsageError(str(error)) from None


def run_scan(args) -> int:
    import keldra

    from .batch import Params
    from .formats import header
    from .output import OutputFile
    from .scan import scan

    if args.inputs.count("-") > 1:
        raise UsageError("standard input ('-') can be read only once")
    if args.log10 and args.format != "bedgraph":
        raise UsageError("--log10 applies to --format bedgraph only")
    if args.plot is not None and not os.path.isdir(os.path.dirname(os.path.abspath(args.plot))):
        raise UsageError(f"--plot: no such directory for {args.plot!r}")
    plot = None
    if args.plot:
        from .plot import PlotUnavailable, TrackPlot

        try:
            plot = TrackPlot(args.threshold)
        except PlotUnavailable as error:
            raise UsageError(str(error)) from None
    try:
        # Raises the module's own errors for invalid parameters.
        keldra.Engine(args.mindn, args.maxdn, args.threshold, False)
    except (ValueError, OverflowError, TypeError) as error:
        raise UsageError(str(error)) from None
    params = Params(args.mindn, args.maxdn, args.threshold, args.format,
                    log10=args.log10, values=plot is not None)

    names = circular_names(args.circular_records)
    found: set[bytes] = set()
    summary = Summary()
    global _active_bar
    executor = cluster_executor(args)
    threads = executor.threads if executor else args.threads or available_cores()
    bar = _active_bar = progress_bar()
    output = OutputFile(args.output)
    try:
        stream = output.stream
        stream.write(header(args.format).encode("ascii"))
        records = records_to_scan(args, args.maxdn, names, found)
        for step in scan(records, params, threads, args.slice_size, executor):
            stream.write(step.result.text)
            for piece, record, rows, values in step.slices():
                final = piece.last == record.positions
                summary.add(record, rows, final)
                if plot is not None:
                    plot.add(record, piece.first, values)
                if bar is not None:
                    if piece.first == 0:  # a new record: its own total and rate
                        bar.reset(total=record.positions)
                        bar.set_description(display_name(record.name), refresh=False)
                    bar.update(piece.last - piece.first)
        output.commit()
    except BaseException:
        output.discard()
        raise
    finally:
        if executor is not None:
            executor.close()
        _active_bar = None
        if bar is not None:
            bar.close()
    for name in sorted(names - found):
        warn(f"--circular-records: no record named '{display_name(name)}'")
    if plot is not None:
        plot.save(args.plot)
        if plot.left_out:
            warn(f"--plot: drew the first {len(plot.tracks)} records, left out {plot.left_out}")
    if not args.quiet:
        summary.report()
    return 0


def main(argv: list[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    from .cluster import ClusterError
    from .fasta import InputError
    from .output import OutputError

    try:
        return run_scan(args)
    except UsageError as error:
        parser.exit(2, f"{PROG} scan: error: {error}\n")
    except (InputError, OutputError, ClusterError) as error:
        print(f"{PROG} scan: error: {error}", file=sys.stderr)
        return 1
    except OSError as error:
        if isinstance(error, BrokenPipeError):
            # The reader of standard output went away (e.g. `| head`).
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, sys.stdout.fileno())
            return 1
        print(f"{PROG} scan: error: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print(f"{PROG} scan: interrupted", file=sys.stderr)
        return 130


if __name__ == "__main__":
    sys.exit(main())
